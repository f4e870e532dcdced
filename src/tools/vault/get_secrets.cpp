/*
 * Turns raw Vault secrets, which are JSON texts, into the account data, password and keys that the
 * commands use. Each Get function builds a path from the settings, reads the raw text, decodes it
 * and passes the passwords or secret key to HideSecret before returning them; a failed step
 * returns its error at once. Server data is matched to the rows of kMembers, while Nextcloud and
 * S3 values are looked up in a table by exact key. Decoding errors name a key and a JSON type, not
 * the value.
 */
#include "tools/vault/get_secrets.h"

#include <utility>

#include "tools/common/host.h"
#include "logger/logger.h"
#include "base/secrets.h"
#include "tools/vault/client.h"
#include "tools/vault/json_text.h"

namespace velmor::vault {

namespace {

const logger::Logger log{logPrefix};

// The JSON type of a value, as the decoding errors name it.
const char* typeName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "логическое значение";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "число";
        case Json::value_t::object: return "объект";
        case Json::value_t::array: return "массив";
        case Json::value_t::string: return "строка";
        default: return "неизвестный тип";
    }
}

// The raw secret parsed: an object, or null. Values never reach an error text.
Result<Json> parseSecret(const std::string& raw) {
    Result<Json> decoded = DecodeJson(raw, "секрет");
    if (decoded.err) return decoded;
    Json j = std::move(decoded.value);
    // Null passes because a read whose answer holds no pairs yields the text "null", which the
    // decoders turn into an empty result. An array such as ["a"] stops here, before any value is
    // looked at.
    if (!j.is_object() && !j.is_null())
        return {{}, Errorf("секрет должен быть JSON-объектом, а получено: %s", typeName(j))};
    return {std::move(j), {}};
}

// The text of a value: a string as it is, null as empty text.
Result<std::string> textOf(const std::string& key, const Json& v) {
    if (v.is_null()) return {"", {}};
    if (!v.is_string())
        return {{}, Errorf("значение ключа %q должно быть строкой, а получено: %s", key, typeName(v))};
    return {v.get<std::string>(), {}};
}

// Folds only ASCII a to z, byte by byte, so the locale has no influence and all other bytes must
// match exactly. For 'l' the sum is 108 - 97 + 65 = 76, which is 'L'.
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// One row ties a key of the secret to its VaultServer member. Decoding, printing and hiding all
// loop over these rows, so a member without a row would stay empty and unprinted, and a password
// without its flag would be printed in full.
struct Member {
    const char* name;
    std::string VaultServer::*field;
    bool password;
};

// The members of VaultServer in their order.
const Member kMembers[] = {
    {"VELMOR_PATH", &VaultServer::VELMOR_PATH, false},
    {"CLUSTER_1C_USER", &VaultServer::CLUSTER_1C_USER, false},
    {"CLUSTER_1C_PASS", &VaultServer::CLUSTER_1C_PASS, true},
    {"COMMON_1C_USER", &VaultServer::COMMON_1C_USER, false},
    {"COMMON_1C_USER_PASSWORD", &VaultServer::COMMON_1C_USER_PASSWORD, true},
    {"JENKINS_USER", &VaultServer::JENKINS_USER, false},
    {"JENKINS_PASS", &VaultServer::JENKINS_PASS, true},
    {"MSSQL_1C_USER", &VaultServer::MSSQL_1C_USER, false},
    {"MSSQL_1C_PASS", &VaultServer::MSSQL_1C_PASS, true},
    {"TEMP_SQL_FILE", &VaultServer::TEMP_SQL_FILE, false},
};

}  // namespace

std::string VaultServer::String() const {
    std::string out = "{";
    bool first = true;
    for (const Member& m : kMembers) {
        if (!first) out += ' ';
        first = false;
        const std::string& v = this->*m.field;
        // An empty password stays empty in the text, which tells an unset one from a masked one.
        out += m.password && !v.empty() ? std::string(kHiddenMask) : v;
    }
    out += '}';
    return out;
}

Result<VaultServer> DecodeServerSecret(const std::string& raw) {
    Result<Json> parsed = parseSecret(raw);
    if (parsed.err) return {{}, parsed.err};
    VaultServer s;
    if (parsed.value.is_null()) return {s, {}};
    // Keys are applied in the secret's order; of two keys that differ only in
    // letter case, the later one wins.
    for (const auto& [key, value] : parsed.value.items()) {
        // A key that matches no row is dropped before textOf sees its value, so {"OTHER":5} is no
        // error here. A later null also counts: {"JENKINS_PASS":"p","jenkins_pass":null} leaves
        // the member empty.
        for (const Member& m : kMembers) {
            if (!equalNoCase(key, m.name)) continue;
            Result<std::string> text = textOf(key, value);
            if (text.err) return {{}, text.err};
            s.*m.field = text.value;
        }
    }
    return {s, {}};
}

Result<SecretTable> DecodeSecretTable(const std::string& raw) {
    Result<Json> parsed = parseSecret(raw);
    if (parsed.err) return {{}, parsed.err};
    SecretTable table;
    if (parsed.value.is_null()) return {table, {}};
    for (const auto& [key, value] : parsed.value.items()) {
        // Each value is checked, even one that no caller looks up, so {"unused":false} fails the
        // whole secret.
        Result<std::string> text = textOf(key, value);
        if (text.err) return {{}, text.err};
        table[key] = text.value;
    }
    return {table, {}};
}

namespace {
// An absent key reads as empty text, just like a null value; the caller cannot tell the two apart.
std::string lookup(const SecretTable& t, const std::string& key) {
    auto it = t.find(key);
    return it == t.end() ? std::string() : it->second;
}
}  // namespace

Result<VaultServer> GetServerSecrets(config::Vault& c, const TransportFactory& transport) {
    // A reference, so a host name filled in below stays in the caller's settings and a later call
    // with them finds it there.
    config::ServerSecrets& ss = c.ServerSecrets;
    if (ss.ServerName.empty()) {
        Result<std::string> host = GetHostname();
        if (host.err) return {{}, host.err};
        ss.ServerName = host.value;
    }
    const std::string path = SecretPath(ss.ApiKeySecrets, ss.SecretPath, {ss.JiraKey, ss.ServerName});
    log.Info("Получаем данные по серверу " + ss.ServerName);

    Result<std::string> raw = ReadRawSecret(c, path, transport);
    if (raw.err) return {{}, raw.err};
    Result<VaultServer> server = DecodeServerSecret(raw.value);
    if (server.err) return {server.value, Errorf("Невозможно разобрать JSON секрета: %w", server.err)};
    for (const Member& m : kMembers)
        if (m.password) HideSecret(server.value.*m.field);

    log.Info("Получение данных по серверу: УСПЕХ!");
    return {server.value, {}};
}

Error FillSecretFromVault(bool missing, const config::SecretSource& from, std::string_view notGiven,
                          const std::function<Error(const config::Vault&)>& read) {
    // A secret already given wins: Vault is not asked even when UseVault is set.
    if (!missing) return {};
    // notGiven goes in as an argument, not as the format, so a percent sign in it stays plain
    // text.
    if (!from.UseVault) return Errorf("%s", std::string(notGiven));
    logger::LogOutput("Указано использование Vault, получаем логин и пароль из него", "[Vault]");
    if (from.ConfigFile.empty()) return Errorf("Не указан путь до файла настроек Vault для работы");
    // read gets the settings as const; one that calls GetServerSecrets, which may write
    // ServerName, has to give it a copy.
    return read(from.VaultSettings);
}

Result<std::string> GetNextcloudUserPass(const config::Vault& v, const TransportFactory& transport) {
    const config::NextcloudSecrets& ns = v.NextcloudSecrets;
    const std::string path = SecretPath(ns.ApiKeySecrets, ns.SecretPath, {});
    log.Info("Получаем данные по Nextcloud");

    Result<std::string> raw = ReadRawSecret(v, path, transport);
    if (raw.err) return {"", raw.err};
    Result<SecretTable> table = DecodeSecretTable(raw.value);
    if (table.err) return {"", Errorf("Невозможно разобрать JSON секрета: %w", table.err)};

    // ns.SecretKey is the name of a key in the secret, so the log line below shows that name and
    // not the password.
    const std::string password = lookup(table.value, ns.SecretKey);
    HideSecret(password);
    log.Info("Успешное получение пароля пользователя " + ns.SecretKey);
    return {password, {}};
}

Result<S3Keys> GetS3Secrets(const config::Vault& v, const TransportFactory& transport) {
    const config::S3Secrets& s3 = v.S3Secrets;
    const std::string path = SecretPath(s3.ApiKeySecrets, s3.SecretPath, {});
    log.Info("Получаем данные по S3");

    Result<std::string> raw = ReadRawSecret(v, path, transport);
    if (raw.err) return {{}, raw.err};
    Result<SecretTable> table = DecodeSecretTable(raw.value);
    if (table.err) return {{}, Errorf("Невозможно разобрать JSON секрета: %w", table.err)};

    // The settings hold key names, the result holds values: with s3.AccessId "id" and a secret
    // {"id":"AK"}, keys.AccessId becomes "AK". The order of the two lookups must follow the
    // declaration of S3Keys.
    S3Keys keys{lookup(table.value, s3.AccessId), lookup(table.value, s3.SecretKey)};
    HideSecret(keys.SecretKey);
    log.Info("Успешное получение AccessId - " + s3.AccessId + " SecretKey");
    return {keys, {}};
}

}  // namespace velmor::vault
