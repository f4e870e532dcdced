/*
 * Asks a WebDAV server what one backup folder holds and logs each file with its size, time and
 * checksums, followed by a command line that restores it. List drives the work: it fills in the
 * secret, has ListFolder settle the folder, sends one PROPFIND through propfind and passes the
 * body to ParseListing. Two spellings of the folder run side by side, a readable one for messages
 * and a percent-encoded one for requests and restore lines. ParseListing needs the decoded path of
 * the encoded one, because it matches every entry against it. Server text is escaped before it is
 * logged, and the bounds limit the answer's bytes, seconds and entries.
 */
#include "tools/nextcloud/listing.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "base/platform.h"
#include "base/strings.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "tools/common/backup_sources.h"
#include "tools/common/progress.h"

namespace velmor::nextcloud {

namespace {

const logger::Logger listLog(logPrefix);

// A plain function rather than a direct logger call, so that retry::Run can take it as its
// reporting callback too.
void info(const std::string& text) { listLog.Info(text); }

// The result is a view into the caller's text, which must outlive it. Text made of slashes alone
// comes back empty.
std::string_view withoutTrailingSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// The path with each run of slashes made one and none at its end: a server
// address given with a trailing "/" builds "//remote.php/...", which the
// server answers as "/remote.php/...".
std::string plainPath(std::string_view path) {
    std::string out;
    // A slash is dropped only when the last character kept is also a slash, so
    // "//remote.php//dav/" becomes "/remote.php/dav/" and the loop below makes it
    // "/remote.php/dav". A lone "/" ends up empty.
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// The decoded path of an href, whether the server wrote a path or a whole
// address, as plainPath gives it.
std::string hrefPath(std::string_view href) {
    const size_t scheme = href.find("://");
    if (scheme != std::string_view::npos && href.find('/') > scheme) {
        const size_t path = href.find('/', scheme + 3);
        href = path == std::string_view::npos ? std::string_view() : href.substr(path);
    }
    // The query and fragment are cut before decoding; the other way round, a file name holding an
    // encoded "?" (%3F) or "#" (%23) would lose its end.
    const size_t query = href.find_first_of("?#");
    if (query != std::string_view::npos) href = href.substr(0, query);
    return plainPath(PercentDecode(href));
}

// The length of a character at s[i] that a console would not show as it is
// stored, 0 for any other: a C1 control (U+0080..U+009F; C2 80..9F) or a mark
// that turns the direction of the text and so shows another name than the
// one stored (U+202A..U+202E, U+2066..U+2069; E2 80 AA..AE, E2 81 A6..A9).
size_t hiddenAt(std::string_view s, size_t i) {
    // Reads past the end give 0, which lies in none of the ranges below, so a sequence cut short
    // at the end of the text doesn't match.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;
    if (at(0) == 0xE2 && at(1) == 0x80 && at(2) >= 0xAA && at(2) <= 0xAE) return 3;
    if (at(0) == 0xE2 && at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;
    return 0;
}

std::string hexEscape(unsigned char c) {
    static const char* const kHex = "0123456789abcdef";
    return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
}

// Whether a command line may carry the word as it is, in cmd.exe,
// PowerShell and a POSIX shell alike.
bool plainWord(std::string_view word) {
    // An empty word counts as not plain, so argument writes it as "" and it keeps its place on the
    // command line.
    if (word.empty()) return false;
    return std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./:\\@%=+,~").find(c) != std::string_view::npos;
    });
}

std::string argument(const std::string& word) {
    if (plainWord(word)) return word;
    std::string out = "\"";
    for (char c : word) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The answer to the listing's PROPFIND, taken up to bounds; a server's
// passing trouble (a network error, 5xx, 429) is asked again.
Result<http::Response> propfind(WebDav& dav, const std::string& url, const ListingBounds& bounds) {
    http::Response answer;
    Error err = retry::Run(
        "список файлов", dav.retries, info, [&]() -> Error {
            http::Request req;
            req.method = "PROPFIND";
            req.url = url;
            // Depth 1 asks for the folder itself and its direct members, which is why ParseListing
            // expects an entry for the folder and skips it.
            req.headers = {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}};
            req.body =
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                "<d:propfind xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\"><d:prop>"
                "<d:resourcetype/><d:getcontentlength/><d:getlastmodified/><oc:checksums/>"
                "</d:prop></d:propfind>";
            // Held between 1 and 60: bounds of 300 seconds give 60, and bounds of 0 give 1.
            req.stallSeconds = std::clamp<std::int64_t>(bounds.seconds, 1, 60);
            // The body, the clock and the two flags belong to one attempt. Declared outside the
            // lambda, they would carry a broken attempt's bytes and elapsed time into the next.
            std::string body;
            const auto start = std::chrono::steady_clock::now();
            bool tooLong = false, tooSlow = false;
            req.sink = [&](const char* data, size_t size) {
                // Checked before the append, so body never grows past bounds.bytes; an answer of
                // exactly that length still passes.
                if (static_cast<std::int64_t>(body.size() + size) > bounds.bytes) {
                    tooLong = true;
                    return false;
                }
                if (std::chrono::steady_clock::now() - start > std::chrono::seconds(bounds.seconds)) {
                    tooSlow = true;
                    return false;
                }
                body.append(data, size);
                return true;
            };
            Result<http::Response> r = dav.Send(req);
            // The sink can only stop the transfer by returning false, so the flags keep the
            // reason. They are tested before r.err so that the message names the limit that was
            // hit.
            if (tooLong)
                return Errorf("PROPFIND %s: ответ сервера длиннее %s, список папки не кончается",
                              url, progress::IECSize(bounds.bytes));
            if (tooSlow)
                return Errorf("PROPFIND %s: ответ сервера идёт дольше %d с, список папки не "
                              "кончается",
                              url, bounds.seconds);
            if (r.err) return r.err;
            const long status = r.value.status;
            // Only passing trouble becomes an error here. Other statuses, such as 401 or 404, end
            // the attempts as a normal answer, and List words the message for them.
            if (retry::StatusKind(status) == ErrorKind::ServerTrouble && status != 207)
                return Errorf("PROPFIND %s: код ответа %d", url, status)
                    .As(ErrorKind::ServerTrouble)
                    .WithRetryAfter(r.value.retryAfter());
            // The sink collected the text, so it is put into the response here for List and
            // ParseListing to read.
            answer = std::move(r.value);
            answer.body = std::move(body);
            return {};
        });
    if (err) return {{}, err};
    return {std::move(answer), {}};
}

// The server's answer as an error shows it: its first bytes, with the
// control characters other than line ends and tabs escaped.
std::string shownAnswer(std::string_view body) {
    std::string out;
    for (char ch : CutText(body)) {
        // The unsigned value matters: where char is signed, the bytes of UTF-8 letters would be
        // negative, pass as below 0x20 and be escaped.
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) out += hexEscape(c);
        else out += ch;
    }
    return out;
}

std::string sizeText(std::int64_t size) {
    if (size < 0) return "размер неизвестен";
    return Sprintf("%s (%d байт)", progress::IECSize(size), size);
}

std::string checksumText(const std::vector<StoredChecksum>& sums) {
    if (sums.empty()) return "контрольной суммы нет";
    std::string out;
    // Pairs are joined as "type:digest type:digest". The joined text goes through ShownName
    // because it comes from the server.
    for (const StoredChecksum& c : sums) out += (out.empty() ? "" : " ") + c.type + ":" + c.digest;
    return ShownName(out);
}

}  // namespace

// Returns the name untouched when nothing in it needs escaping, otherwise in quotes with those
// characters escaped. An empty name is shown as "" so that it stays visible in a log line.
std::string ShownName(std::string_view name) {
    bool plain = !name.empty();
    for (size_t i = 0; plain && i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        plain = c >= 0x20 && c != 0x7f && c != '"' && c != '\\' && hiddenAt(name, i) == 0;
    }
    if (plain) return std::string(name);
    std::string out = "\"";
    for (size_t i = 0; i < name.size(); ++i) {
        // Every byte of the hidden character is escaped, so C2 85 shows as \xc2\x85. The index
        // moves by n - 1 because the loop adds the last step.
        if (const size_t n = hiddenAt(name, i)) {
            for (size_t k = 0; k < n; ++k) out += hexEscape(static_cast<unsigned char>(name[i + k]));
            i += n - 1;
            continue;
        }
        // Quote escapes the quote, the backslash and the control characters.
        const std::string one = Quote(name.substr(i, 1));
        // Quote wraps each character in quotes of its own; cutting the first and last character
        // leaves just the escaped form, and the outer quotes are added once.
        out += one.substr(1, one.size() - 2);
    }
    return out + "\"";
}

// The folderPath must be decoded already, since it is compared with decoded hrefs. One bad entry
// fails the whole listing, so a caller never gets a partial one.
Result<std::vector<ListedFile>> ParseListing(std::string_view body, std::string_view folderPath,
                                             std::size_t maxEntries) {
    const std::string self = plainPath(folderPath);
    std::vector<ListedFile> out;
    const std::vector<XmlElement> responses = FindElements(body, "response");
    // Even an empty folder is answered with an entry for itself, so no response element at all is
    // an error and not an empty list.
    if (responses.empty()) return {{}, Errorf("в ответе PROPFIND нет ни одного элемента response")};
    // The folder's own entry counts towards maxEntries as well.
    if (responses.size() > maxEntries)
        return {{}, Errorf("в ответе PROPFIND больше %d записей: список папки не кончается",
                           static_cast<std::int64_t>(maxEntries))};
    for (const XmlElement& response : responses) {
        const std::string_view inside = response.inner;
        const std::vector<XmlElement> href = FindElements(inside, "href");
        if (href.empty() || href.front().selfClosing)
            return {{}, Errorf("в ответе PROPFIND у элемента response нет href")};
        // XML entities are decoded before percent escapes, the reverse of how the server wrapped
        // them: "a&amp;b%20c" becomes "a&b%20c", then "a&b c".
        const std::string path = hrefPath(TrimSpace(DecodeXmlText(href.front().inner)));
        if (path == self) continue;
        const size_t slash = path.rfind('/');
        const std::string_view name =
            slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
        // The text before the last slash must equal the folder exactly. For the folder "/dav/u",
        // "/dav/u/a.gz" passes, while "/dav/u/x/a.gz" and "/dav/a.gz" are refused. The name
        // therefore holds no slash and is never "." or "..".
        if (slash == std::string::npos || std::string_view(path).substr(0, slash) != self ||
            name.empty() || name == "." || name == "..")
            return {{}, Errorf("в ответе PROPFIND запись %s не из папки %s",
                               Quote(CutText(path, 1024)), Quote(self))};
        ListedFile entry;
        entry.name = std::string(name);
        entry.folder = !FindElements(inside, "collection").empty();
        // A property the server has no value for comes back empty (in a 404
        // propstat).
        for (const XmlElement& length : FindElements(inside, "getcontentlength")) {
            const std::string digits = TrimSpace(length.inner);
            if (digits.empty()) continue;
            std::int64_t size = -1;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
            // The number must use up the whole text: "12x" stops early, a value too big for 64
            // bits sets ec, and "-5" parses but is negative. All three are refused.
            if (ec != std::errc() || end != digits.data() + digits.size() || size < 0)
                return {{}, Errorf("в ответе PROPFIND недопустимый размер %s у %s",
                                   Quote(CutText(digits, 64)), ShownName(entry.name))};
            entry.size = size;
            break;
        }
        for (const XmlElement& when : FindElements(inside, "getlastmodified")) {
            // A date that can't be read is passed over rather than refused; modified then stays
            // unset and List prints the time as unknown.
            if (std::optional<std::int64_t> t = http::HttpDateSeconds(DecodeXmlText(when.inner))) {
                entry.modified = t;
                break;
            }
        }
        entry.checksums = ParseChecksums(inside);
        out.push_back(std::move(entry));
    }
    std::sort(out.begin(), out.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.name < b.name; });
    return {out, {}};
}

// A folder given outright wins and leaves host unused. Otherwise the path is built with
// RemoteFolder from the upload settings, with the listing's own id and dirname put over them where
// set.
Result<std::string> ListFolder(const config::Nextcloud& nc, const std::string& host) {
    if (!nc.List.Folder.empty()) {
        // Outer slashes go because List puts its own "/" between the root and the folder:
        // "/backups/db/" becomes "backups/db".
        std::string_view folder = nc.List.Folder;
        while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
        folder = withoutTrailingSlashes(folder);
        if (Error err = CheckRemotePathPiece("--folder", std::string(folder))) return {"", err};
        return {std::string(folder), {}};
    }
    // A copy, so the overrides below leave the caller's settings unchanged.
    config::NextcloudUpload upload = nc.Upload;
    if (!nc.List.Id.empty()) upload.Id = nc.List.Id;
    if (!nc.List.Dirname.empty()) upload.Dirname = nc.List.Dirname;
    const std::pair<const char*, std::string> pieces[] = {
        {"--id", upload.Id}, {"--dirname", upload.Dirname}, {"имя сервера", host}};
    // Each piece is checked before the path is built, and the error names the flag it came from.
    for (const auto& [flag, value] : pieces)
        if (Error err = CheckRemotePathPiece(flag, value)) return {"", err};
    return {RemoteFolder(upload, host), {}};
}

std::string RestoreLine(const std::string& login, const std::string& url, const std::string& dest) {
    std::string line = "velmor nextcloud download";
    // An empty login leaves the flag out altogether, whereas an empty dest still prints one, as
    // "--dest .".
    if (!login.empty()) line += " --login " + argument(login);
    line += " --url " + argument(url);
    line += " --dest " + argument(dest.empty() ? "." : dest);
    return line;
}

Error List(Host& hostSeam, config::Nextcloud conf, const config::SecretSource& secrets,
           TransportFactory transport, const retry::Policy& retries, const ListingBounds& bounds) {
    Result<config::Nextcloud> filled = FillSecret(std::move(conf), secrets);
    if (filled.err) return filled.err;
    const config::Nextcloud& nc = filled.value;

    std::string host;
    // The host name is looked up only when the path has to be built from it, so a failed lookup
    // can't stop a listing with an explicit folder.
    if (nc.List.Folder.empty()) {
        const Result<std::string> hostName = hostSeam.HostName();
        if (hostName.err) return hostName.err;
        host = hostName.value;
        info("Имя сервера: " + host);
    }
    Result<std::string> folder = ListFolder(nc, host);
    if (folder.err) return folder.err;

    WebDav dav(nc, transport ? transport() : nullptr);
    dav.retries = retries;
    // The logs show the folder as it was built; on the wire every piece is
    // percent-encoded, as the upload sends it.
    const std::string shown = folder.value.empty() ? dav.root : dav.root + "/" + folder.value;
    const std::string wire =
        folder.value.empty() ? dav.wireRoot : dav.wireRoot + "/" + http::EscapePath(folder.value);
    // The decoded path of the request address, root included, is what ParseListing compares the
    // server's hrefs with.
    Result<std::string> wirePath = http::DecodedPath(wire);
    if (wirePath.err) return Errorf("Не удалось получить список файлов папки %s: %w", shown, wirePath.err);

    // Lives until List returns, so it spans the request with its repeats as well as the parsing
    // and printing.
    platform::InterruptScope interruptible;
    Result<http::Response> answer = propfind(dav, wire + "/", bounds);
    if (answer.err) return Errorf("Не удалось получить список файлов папки %s: %w", shown, answer.err);
    const long status = answer.value.status;
    if (status == 404)
        return Errorf("Папки %s на сервере нет (код ответа 404): в неё ещё ничего не загружали, "
                      "или указана другая папка (--folder, --id, --dirname)",
                      shown)
            .As(ErrorKind::Refused);
    if (status == 401)
        return Errorf("Не удалось получить список файлов папки %s: сервер не принял логин или "
                      "пароль (код ответа 401)",
                      shown)
            .As(ErrorKind::Refused);
    // 207 Multi-Status is the one success for PROPFIND, so even a 200 is refused here and the
    // start of its body is shown.
    if (status != 207)
        return Errorf("Не удалось получить список файлов папки %s: код ответа %d\nОтвет "
                      "сервера:\n%s",
                      shown, status, shownAnswer(answer.value.body))
            .As(ErrorKind::Refused);
    Result<std::vector<ListedFile>> entries =
        ParseListing(answer.value.body, wirePath.value, bounds.entries);
    if (entries.err)
        return Errorf("Не удалось прочитать список файлов папки %s: %w", shown, entries.err);

    info(Sprintf("Файлы папки %s:", shown));
    std::int64_t count = 0, total = 0;
    for (const ListedFile& f : entries.value) {
        if (f.folder) {
            info(Sprintf("%s/  папка", ShownName(f.name)));
            continue;
        }
        // Printed once, before the first file, so a listing with only folders doesn't explain
        // restore lines that never appear.
        if (count == 0)
            info("Под каждым файлом строка, которая его восстанавливает; добавьте к ней пароль "
                 "(--password), здесь он не показывается");
        ++count;
        // Files of unknown size are counted but add nothing: sizes 100, unknown and 50 give 3
        // files and a total of 150.
        if (f.size > 0) total += f.size;
        info(Sprintf("%s  %s  %s  %s", ShownName(f.name), sizeText(f.size),
                     f.modified ? LocalTimeText(*f.modified) : std::string("время изменения неизвестно"),
                     checksumText(f.checksums)));
        // The address takes the stored name, not its ShownName form, which would point to another
        // file. EscapeComponent encodes it as a single path piece.
        info("  " + RestoreLine(nc.Login, wire + "/" + http::EscapeComponent(f.name),
                                nc.List.Dest));
    }
    info(count == 0 ? std::string("Файлов нет")
                    : Sprintf("Файлов: %d, общий размер: %s (%d байт)", count,
                              progress::IECSize(total), total));
    return {};
}

}  // namespace velmor::nextcloud
