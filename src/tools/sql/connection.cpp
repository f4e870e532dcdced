/*
 * Picks an installed ODBC driver and writes the connection string for it. The system decides both
 * the last fallback driver and the form of the server address, so the same ClientSystem has to go
 * to PickDriver and ConnectionString. Settings values pass through QuoteValue, and SecretForms
 * reuses it so that its forms match what the string really holds.
 */
#include "tools/sql/connection.h"

#include "base/platform.h"

#include <algorithm>

namespace velmor::sql {

ClientSystem NativeClientSystem() { return platform::WindowsPaths() ? ClientSystem::Windows : ClientSystem::Posix; }

namespace {

constexpr const char* kFreeTDS = "FreeTDS";

// Works on ASCII alone, so the process locale cannot change which driver matches.
char lowerLatin(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerLatin(a[i]) != lowerLatin(b[i])) return false;
    }
    return true;
}

// Quotes the value but not the key, so keys must be plain literals.
void add(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty()) out += ';';
    out += key;
    out += '=';
    out += QuoteValue(value);
}

}  // namespace

std::vector<std::string> DriverCandidates(ClientSystem client) {
    std::vector<std::string> names = {"ODBC Driver 18 for SQL Server",
                                      "ODBC Driver 17 for SQL Server"};
    names.emplace_back(client == ClientSystem::Windows ? "SQL Server" : kFreeTDS);
    return names;
}

Result<std::string> PickDriver(const std::vector<std::string>& installed, ClientSystem client) {
    const std::vector<std::string> wanted = DriverCandidates(client);
    // Candidates form the outer loop, so preference beats the order of the installed list: with
    // FreeTDS listed before driver 17, 17 is still picked.
    for (const std::string& w : wanted) {
        for (const std::string& have : installed) {
            if (equalNoCase(have, w)) return {have, {}};
        }
    }
    std::string list;
    for (const std::string& w : wanted) {
        if (!list.empty()) list += ", ";
        list += Quote(w);
    }
    return {{}, Errorf("не найден ODBC-драйвер SQL Server: установите один из драйверов %s", list)};
}

std::string QuoteValue(std::string_view value) {
    if (value.find_first_of(";{}") == std::string_view::npos) return std::string(value);
    std::string out = "{";
    for (char c : value) {
        out += c;
        // Doubling keeps an inner brace from ending the value: "a}b;c" becomes "{a}}b;c}".
        if (c == '}') out += '}';
    }
    out += '}';
    return out;
}

std::string ConnectionString(const config::Sql& s, const std::string& driver, ClientSystem client) {
    std::string out;
    out = "Driver={" + driver + "}";  // installed driver names hold no brace
    const bool freeTDS = client == ClientSystem::Posix && equalNoCase(driver, kFreeTDS);
    if (client == ClientSystem::Windows) {
        // Port is not used on this branch.
        add(out, "Server", "lpc:" + s.Servername);
    } else if (freeTDS) {
        add(out, "Server", s.Servername);
        add(out, "Port", std::to_string(s.Port));
    } else {
        add(out, "Server", "tcp:" + s.Servername + "," + std::to_string(s.Port));
    }
    add(out, "Database", s.Database);
    add(out, "APP", "velmor");
    if (!freeTDS) {
        add(out, "Encrypt", "no");
        add(out, "TrustServerCertificate", "yes");
    }
    // An empty User selects the trusted connection, and SQLPassword is then ignored.
    if (!s.User.empty()) {
        add(out, "UID", s.User);
        add(out, "PWD", s.SQLPassword);
    } else {
        add(out, "Trusted_Connection", "yes");
    }
    return out;
}

std::vector<std::string> SecretForms(const std::string& password) {
    if (password.empty()) return {};
    std::vector<std::string> forms = {password};
    std::string quoted = QuoteValue(password);
    // Without special characters both forms are equal, and one is enough; "p;1" gives "p;1" and
    // "{p;1}".
    if (quoted != password) forms.push_back(quoted);
    return forms;
}


}  // namespace velmor::sql
