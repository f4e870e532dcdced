#include "tools/s3/s3_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <cctype>
#include <string>
#include <utility>

#include "base/platform.h"
#include "base/strings.h"
#include "tools/common/retry.h"
#include "tools/s3/part_hashes.h"

namespace velmor::s3 {

std::string tagText(std::string_view xml, std::string_view tag) {
    // The opening tag may carry attributes (xmlns="...").
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag) + ">";
    size_t b = 0;
    for (;; b += open.size()) {
        b = xml.find(open, b);
        if (b == std::string_view::npos) return {};
        const size_t after = b + open.size();
        if (after < xml.size() && (xml[after] == '>' || xml[after] == ' ')) break;
    }
    const size_t gt = xml.find('>', b);
    if (gt == std::string_view::npos || xml[gt - 1] == '/') return {};
    const size_t start = gt + 1;
    const size_t e = xml.find(close, start);
    if (e == std::string_view::npos) return {};
    return DecodeXmlText(xml.substr(start, e - start));
}

namespace {

constexpr std::int64_t kMiB = 1LL << 20;
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The region the location question is signed for, and the one used when a
// store does not answer it.
constexpr const char* kDefaultRegion = "us-east-1";
// Pages of the open uploads of one key asked for at most: a thousand
// uploads a page, far more than runs ever leave, and a bound on a store
// whose list never ends.
constexpr int kMaxListingPages = 1000;


std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is2xx(long status) { return status >= 200 && status < 300; }

// Whether a text can be a region of a signature's scope: AWS's names
// (eu-west-1), and the zonegroups and regions other stores name their own.
bool regionName(std::string_view s) {
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' ||
               c == '.';
    });
}

// The bucket's region as a refusal names it, the ways AWS does: the
// x-amz-bucket-region header (a 301 PermanentRedirect, an answer to HEAD)
// or <Region> of an AuthorizationHeaderMalformed error. Empty when it names
// none.
std::string namedRegion(const http::Response& r) {
    if (is2xx(r.status)) return {};
    std::string named = r.header("x-amz-bucket-region").value_or("");
    if (named.empty() && ParseError(r.body).code == "AuthorizationHeaderMalformed")
        named = tagText(r.body, "Region");
    return regionName(named) ? named : std::string();
}

// Why the file is no longer the one that was measured when its upload began:
// another size, or the same size with new content (a rewrite in place moves
// the modification and change times).
Error changedError(const std::string& path, const platform::FileIdentity& was,
                   const platform::FileIdentity& now) {
    if (now.size != was.size)
        return Errorf("файл %s изменился во время загрузки: был %d байт, стал %d", path, was.size,
                      now.size)
            .As(ErrorKind::LocalFile);
    return Errorf("файл %s изменился во время загрузки: он перезаписан при том же размере %d байт",
                  path, was.size)
        .As(ErrorKind::LocalFile);
}

// Streams length bytes of an open file as a request body, feeding the MD5
// when there is one.
struct BodySource {
    platform::File* file = nullptr;
    platform::Md5* md5 = nullptr;
    std::function<void(std::int64_t)> counted;
    std::int64_t count = 0;
    Error readErr;
    bool interrupted = false;
    // For a body that is the whole object (a single PUT): the file as it was
    // when the upload began, compared again once the last byte is read and
    // before it goes out, so that a file rewritten meanwhile never completes
    // as a stored object.
    const platform::FileIdentity* whole = nullptr;
    std::int64_t length = 0;
    std::string path;
    Error changed;

    std::int64_t read(char* buf, size_t size) {
        if (platform::Interrupted()) {
            interrupted = true;
            return -1;
        }
        Result<std::int64_t> n = file->Read(buf, size);
        if (n.err) {
            readErr = n.err;
            return -1;
        }
        if (whole != nullptr && n.value > 0 && count + n.value >= length) {
            Result<platform::FileIdentity> now = file->Identity();
            if (now.err) {
                readErr = now.err;
                return -1;
            }
            if (!(now.value == *whole)) {
                changed = changedError(path, *whole, now.value);
                return -1;
            }
        }
        if (md5 != nullptr) md5->Update(buf, static_cast<size_t>(n.value));
        count += n.value;
        if (counted) counted(n.value);
        return n.value;
    }
};

}  // namespace

std::int64_t PartSize(std::int64_t fileSize, std::int64_t minPart) {
    const std::int64_t unit = std::min(kMiB, minPart);
    std::int64_t need = (fileSize + kMaxParts - 1) / kMaxParts;
    need = (need + unit - 1) / unit * unit;
    return std::max(minPart, need);
}

std::string MultipartETag(const std::vector<platform::Md5Digest>& parts) {
    platform::Md5 md5;
    for (const platform::Md5Digest& d : parts) md5.Update(d.data(), d.size());
    return platform::HexDigest(md5.Final()) + "-" + std::to_string(parts.size());
}

bool IsMd5ETag(std::string_view etag) {
    return etag.size() == 32 && std::all_of(etag.begin(), etag.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

bool IsMultipartETag(std::string_view etag) {
    const size_t dash = etag.find('-');
    if (dash != 32 || !IsMd5ETag(etag.substr(0, 32)) || etag.size() == 33) return false;
    return std::all_of(etag.begin() + 33, etag.end(), [](char c) { return c >= '0' && c <= '9'; });
}

S3Error ParseError(std::string_view xml) {
    if (xml.find("<Error>") == std::string_view::npos) return {};
    return {tagText(xml, "Code"), tagText(xml, "Message")};
}

Result<std::unique_ptr<Client>> Client::New(const std::string& endpoint, Credentials creds,
                                            TransportFactory transport) {
    if (endpoint.find("://") != std::string::npos) {
        return {nullptr,
                Errorf("Адрес s3 %q указан со схемой: укажите только имя сервера и, если нужно, "
                       "порт, без https:// (запросы всегда идут по HTTPS)",
                       endpoint)};
    }
    if (endpoint.empty()) return {nullptr, Errorf("Не указан адрес s3")};
    const bool plain = std::all_of(endpoint.begin(), endpoint.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ||
               c == ':' || c == '[' || c == ']' || c == '_';
    });
    if (!plain || http::CheckURL("https://" + endpoint + "/")) {
        return {nullptr, Errorf("Адрес s3 %q неверен: ожидается имя сервера и, если нужно, порт "
                                "(например s3.example.ru или 10.0.0.5:9000)",
                                endpoint)};
    }
    if (!transport) transport = [] { return http::NewCurlTransport(); };
    std::unique_ptr<http::Transport> t = transport();
    std::unique_ptr<Client> c(new Client(endpoint, std::move(creds), std::move(t)));
    c->transportFactory_ = std::move(transport);
    return {std::move(c), {}};
}

Client::Client(std::string endpoint, Credentials creds, std::unique_ptr<http::Transport> transport)
    : endpoint_(std::move(endpoint)), creds_(std::move(creds)), http_(std::move(transport)) {}

std::string Client::url(const std::string& bucket, const std::string& key,
                        const std::string& query) const {
    std::string u = "https://" + endpoint_ + "/" + http::EscapeComponent(bucket);
    if (!key.empty()) u += "/" + http::EscapePath(key);
    if (!query.empty()) u += "?" + query;
    return u;
}

Result<http::Response> Client::send(const std::string& method, const std::string& bucket,
                                    const std::string& key, const std::string& query,
                                    http::Request req) {
    return send(http_, method, bucket, key, query, std::move(req));
}

Result<http::Response> Client::send(http::Client& over, const std::string& method,
                                    const std::string& bucket, const std::string& key,
                                    const std::string& query, http::Request req,
                                    bool* regionMoved) {
    req.method = method;
    req.url = url(bucket, key, query);
    // The body is not hashed into the signature: HTTPS protects it on the
    // way and its MD5 is checked against the ETag.
    req.headers.emplace_back("x-amz-content-sha256", kUnsignedPayload);
    for (int turn = 0;; ++turn) {
        const std::string signedFor = signingRegion();
        req.sign = http::SigV4{creds_.accessKey, creds_.secretKey, signedFor, "s3"};
        Result<http::Response> r = over.Send(req);
        if (r.err || !followRegion(signedFor, r.value) || turn > 0) return r;
        if (req.bodyReader) {
            if (regionMoved != nullptr) *regionMoved = true;
            return r;
        }
    }
}

std::string Client::signingRegion() {
    std::lock_guard<std::mutex> lock(regionMu_);
    return region_.empty() ? kDefaultRegion : region_;
}

bool Client::followRegion(const std::string& signedFor, const http::Response& r) {
    const std::string named = region.empty() ? namedRegion(r) : std::string();
    std::string line;
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(regionMu_);
        if (!named.empty() && named != signedFor) {
            moved = true;
            // Several parts may be refused at once: the first one teaches.
            if (region_ == signedFor) {
                region_ = named;
                regionLine_.clear();
                line = Sprintf("Регион s3: %s (из ответа хранилища, отклонившего подпись для "
                               "региона %s)",
                               named, signedFor);
            }
        } else if (!regionLine_.empty() && region_ == signedFor) {
            // The store took a request signed for the region assumed: it stays.
            line = std::move(regionLine_);
            regionLine_.clear();
        }
    }
    if (!line.empty()) say(line);
    return moved;
}

Error Client::refused(const std::string& method, const std::string& u,
                      const http::Response& r) const {
    const S3Error e = ParseError(r.body);
    // 2xx here is a completion whose answer is an <Error> document: the
    // store's trouble, as a 500 would be.
    const ErrorKind kind = r.status >= 500 || r.status == 429 || is2xx(r.status)
                               ? ErrorKind::ServerTrouble
                               : ErrorKind::Refused;
    Error err;
    if (e.code.empty())
        err = Errorf("%s %s: сервер ответил HTTP %d", method, u, r.status);
    else if (e.message.empty())
        err = Errorf("%s %s: сервер ответил HTTP %d, код ошибки S3 %s", method, u, r.status, e.code);
    else
        err = Errorf("%s %s: сервер ответил HTTP %d, код ошибки S3 %s: %s", method, u, r.status,
                     e.code, e.message);
    // A refusal for the signature's region or for the address: where the
    // store says the bucket is.
    if (const std::string named = namedRegion(r); !named.empty())
        err = Errorf("%w; хранилище сообщает, что бакет находится в регионе %s", err, named);
    if (const std::string endpoint = tagText(r.body, "Endpoint"); !endpoint.empty())
        err = Errorf("%w; хранилище направляет запросы к бакету на адрес %s", err, endpoint);
    return err.As(kind).WithRetryAfter(r.retryAfter());
}

// The bucket's region, settled once per client. Set in the settings: used
// as it is. Else asked the way the common S3 tools ask it, with a location
// request signed for us-east-1; a store that refuses the question (a key
// that may not ask it) or has no regions leaves us-east-1, until a refusal
// names the bucket's region (followRegion).
Error Client::findRegion(const std::string& bucket) {
    {
        std::lock_guard<std::mutex> lock(regionMu_);
        if (!region_.empty()) return {};
        if (!region.empty() && !regionName(region)) {
            return Errorf("Регион s3 %q указан неверно: ожидается имя региона вроде ru-central1 "
                          "(латинские буквы, цифры, дефис)",
                          region);
        }
        region_ = region.empty() ? kDefaultRegion : region;
    }
    if (!region.empty()) {
        say(Sprintf("Регион s3: %s (указан в настройках)", region));
        return {};
    }
    const auto forget = [this] {
        std::lock_guard<std::mutex> lock(regionMu_);
        region_.clear();
        regionLine_.clear();
    };
    Result<http::Response> r = askLocation(bucket);
    if (r.err) {
        forget();
        return Errorf("Не удалось определить регион бакета %q: %w", bucket, r.err);
    }
    std::string found, why;
    if (r.value.status == 200) {
        found = tagText(r.value.body, "LocationConstraint");
        if (found == "EU") found = "eu-west-1";
        if (found.empty() && r.value.body.find("LocationConstraint") != std::string::npos)
            found = kDefaultRegion;  // AWS's answer for us-east-1 is empty
        if (!regionName(found)) {
            found.clear();
            why = "ответ на запрос расположения бакета не понят";
        }
    } else {
        // Wrong keys, a wrong clock or a missing bucket fail every request
        // that follows as well: say so now. Anything else (a store without
        // regions, a policy that hides the location) leaves us-east-1.
        const std::string code = ParseError(r.value.body).code;
        if (code == "SignatureDoesNotMatch" || code == "InvalidAccessKeyId" ||
            code == "RequestTimeTooSkewed" || code == "NoSuchBucket") {
            forget();
            return Errorf("Не удалось определить регион бакета %q: %w", bucket,
                          refused("GET", url(bucket, "", "location="), r.value));
        }
        why = Sprintf("на запрос расположения бакета хранилище ответило HTTP %d%s",
                      r.value.status, code.empty() ? "" : " " + code);
    }
    std::string line;
    {
        std::lock_guard<std::mutex> lock(regionMu_);
        // A region that the store named while refusing the question stays.
        if (region_ != kDefaultRegion) return {};
        if (!found.empty()) {
            region_ = found;
            line = Sprintf("Регион s3: %s (из ответа на запрос расположения бакета)", found);
        } else {
            // Said once a request signed for it is taken.
            regionLine_ = Sprintf("Регион s3: %s (по умолчанию: %s)", kDefaultRegion, why);
        }
    }
    if (!line.empty()) say(line);
    return {};
}

Result<http::Response> Client::Ask(const std::string& what, const std::string& method,
                                   const std::string& bucket, const std::string& key,
                                   const std::string& query, const http::Request& req) {
    if (Error err = findRegion(bucket)) return {{}, err};
    std::mt19937 jitter(std::random_device{}());
    return askWithRetries(what, method, bucket, key, query, jitter, req);
}

Result<http::Response> Client::SendOver(http::Client& over, const std::string& method,
                                        const std::string& bucket, const std::string& key,
                                        const std::string& query, http::Request req) {
    return send(over, method, bucket, key, query, std::move(req));
}

std::unique_ptr<http::Client> Client::NewConnection() const {
    return std::make_unique<http::Client>(transportFactory_());
}

Error Client::Refused(const std::string& method, const std::string& bucket,
                      const std::string& key, const std::string& query,
                      const http::Response& r) const {
    return refused(method, url(bucket, key, query), r);
}

std::string Client::URL(const std::string& bucket, const std::string& key,
                        const std::string& query) const {
    return url(bucket, key, query);
}

Result<http::Response> Client::askLocation(const std::string& bucket) {
    std::mt19937 jitter(std::random_device{}());
    return askWithRetries("определение региона бакета", "GET", bucket, "", "location=", jitter);
}

Result<UploadInfo> Client::PutFile(const std::string& bucket, const std::string& key,
                                   const std::string& path, const std::string& contentType) {
    const auto fail = [&](const Error& cause) -> Result<UploadInfo> {
        return {{}, Errorf("Не удалось загрузить файл %q в бакет %q как %q: %w", path, bucket, key,
                           cause)};
    };
    // The file as it is now: every later reading of it must find the same.
    Result<platform::File> probe = platform::File::OpenRead(path);
    if (probe.err) return fail(probe.err);
    Result<platform::FileIdentity> opened = probe.value.Identity();
    if (opened.err) return fail(opened.err);
    (void)probe.value.Close();
    if (Error err = findRegion(bucket)) return fail(err);
    Result<UploadInfo> r = opened.value.size > multipartThreshold
                               ? putMultipart(bucket, key, path, contentType, opened.value)
                               : putSingle(bucket, key, path, contentType, opened.value);
    if (r.err) return fail(r.err);
    return r;
}

namespace {

// The file read for an upload must still be the one measured when it began
// (size, times, identity), or what was read is not that file.
Error checkUnchanged(const platform::File& file, const std::string& path,
                     const platform::FileIdentity& was) {
    Result<platform::FileIdentity> now = file.Identity();
    if (now.err) return now.err;
    if (!(now.value == was)) return changedError(path, was, now.value);
    return {};
}

// Why a streamed body could not be sent, in the words that fit best.
Error bodyError(const BodySource& src, const Error& sendErr, const platform::File& file,
                const std::string& path, const platform::FileIdentity& was) {
    if (src.interrupted)
        return Errorf("загрузка прервана по сигналу остановки").As(ErrorKind::Interrupted);
    if (src.changed) return src.changed;
    if (src.readErr) return Errorf("ошибка чтения файла: %w", src.readErr).As(ErrorKind::LocalFile);
    if (Error err = checkUnchanged(file, path, was)) return err;
    return sendErr;
}

}  // namespace

void Client::say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (info) info(line);
}

void Client::addProgress(std::int64_t delta) {
    std::lock_guard<std::mutex> lock(mu_);
    sent_ += delta;
    if (progress) progress(sent_, total_);
}

Result<Client::BodyDone> Client::putBody(http::Client& over, platform::File& file,
                                         const BodySpec& spec) {
    const std::string at = spec.label.empty() ? "" : spec.label + ": ";
    std::mt19937 jitter(std::random_device{}());
    bool resigned = false;
    for (int attempt = 0;; ++attempt) {
        if (Error err = file.Seek(spec.offset)) return {{}, Errorf("%s%w", at, err)};
        // A part's MD5 comes from the hashing of the parts; a single PUT's
        // from its bytes as they go out.
        platform::Md5 md5;
        BodySource src;
        src.file = &file;
        src.md5 = spec.hashes == nullptr ? &md5 : nullptr;
        src.counted = [this, &spec](std::int64_t n) {
            addProgress(n);
            if (spec.hashes != nullptr) spec.hashes->Sent(n);
        };
        if (spec.wholeFile) {
            src.whole = &spec.opened;
            src.length = spec.length;
            src.path = spec.path;
        }
        http::Request req;
        if (!spec.contentType.empty()) req.headers.emplace_back("Content-Type", spec.contentType);
        req.bodyLength = spec.length;
        req.bodyReader = [&src](char* buf, size_t n) { return src.read(buf, n); };
        bool regionMoved = false;
        Result<http::Response> r =
            send(over, "PUT", spec.bucket, spec.key, spec.query, std::move(req), &regionMoved);

        Error why;
        if (r.err) {
            why = bodyError(src, r.err, file, spec.path, spec.opened);
        } else if (!is2xx(r.value.status)) {
            why = refused("PUT", url(spec.bucket, spec.key, spec.query), r.value);
        } else {
            BodyDone done;
            if (spec.hashes == nullptr) {
                done.digest = md5.Final();
            } else {
                Result<platform::Md5Digest> d = spec.hashes->Get(spec.hashIndex);
                if (d.err) return {{}, Errorf("%s%w", at, d.err)};
                done.digest = d.value;
            }
            done.etag = unquote(r.value.header("ETag").value_or(""));
            if (done.etag.empty()) return {{}, Errorf("%sхранилище не вернуло ETag", at)};
            done.checked = IsMd5ETag(done.etag);
            if (done.checked && lower(done.etag) != platform::HexDigest(done.digest)) {
                // The file changed under the upload: that is what to say.
                if (Error err = checkUnchanged(file, spec.path, spec.opened))
                    return {{}, Errorf("%s%w", at, err)};
                return {{}, Errorf("%sхранилище сохранило не те данные: ETag %s, а MD5 отправленного %s",
                                   at, done.etag, platform::HexDigest(done.digest))};
            }
            return {done, {}};
        }
        // Only the network and the store's passing trouble (5xx, 503
        // SlowDown included, 429) are worth another try; a refusal, a stop
        // request, a read error or a changed file are not.
        const bool again = retry::Retryable(why);
        addProgress(-src.count);
        if (spec.hashes != nullptr) spec.hashes->Sent(-src.count);
        if (platform::Interrupted()) {
            if (src.interrupted) return {{}, Errorf("%s%w", at, why)};
            return {{}, Errorf("%sзагрузка прервана по сигналу остановки: %w", at, why)
                            .As(ErrorKind::Interrupted)};
        }
        // Refused for the region it was signed for, the bucket's named: sent
        // again at once for that one, which is no attempt of its own.
        if (regionMoved && !resigned) {
            resigned = true;
            --attempt;
            continue;
        }
        if (!again) return {{}, Errorf("%s%w", at, why)};
        if (attempt >= retries) {
            return {{}, Errorf("%sне загружено и после %d попыток, последняя причина: %w", at,
                               attempt + 1, why)};
        }
        if (Error stop = backOff(spec.label.empty() ? "файл" : spec.label, attempt, why, jitter))
            return {{}, Errorf("%s%w", at, stop)};
    }
}

Error Client::backOff(const std::string& what, int attempt, const Error& why,
                      std::mt19937& jitter) {
    const retry::Pause pause = retry::PauseFor(why, retryDelayMs, attempt, jitter);
    say(retry::AttemptLine(what, attempt, why, pause, retries));
    return sleep(pause.ms, {});
}

Result<http::Response> Client::askWithRetries(const std::string& what,
                                              const std::string& method,
                                              const std::string& bucket, const std::string& key,
                                              const std::string& query, std::mt19937& jitter,
                                              const http::Request& req) {
    for (int attempt = 0;; ++attempt) {
        Result<http::Response> r = send(method, bucket, key, query, req);
        Error why;
        if (r.err) {
            why = r.err;
        } else if ((r.value.status < 500 && r.value.status != 429) || r.value.status == 501) {
            // 501: a store without that request; asking again will not help.
            return r;
        } else {
            why = refused(method, url(bucket, key, query), r.value);
        }
        if (!retry::Retryable(why)) return {{}, why};
        if (attempt >= retries)
            return {{}, Errorf("не удалось и после %d попыток, последняя причина: %w", attempt + 1,
                               why)};
        if (Error err = backOff(what, attempt, why, jitter)) return {{}, err};
    }
}

Result<http::Response> Client::headWithRetries(const std::string& bucket, const std::string& key,
                                               std::mt19937& jitter) {
    Result<http::Response> r = askWithRetries("проверка объекта", "HEAD", bucket, key, "", jitter);
    if (r.err || r.value.status == 403) return r;
    if (r.value.status != 200) return {{}, refused("HEAD", url(bucket, key, ""), r.value)};
    if (r.value.contentLength < 0)
        return {{}, Errorf("HEAD %s: сервер не сообщил размер объекта", url(bucket, key, ""))};
    return r;
}

Result<UploadInfo> Client::putSingle(const std::string& bucket, const std::string& key,
                                     const std::string& path, const std::string& contentType,
                                     const platform::FileIdentity& opened) {
    const std::int64_t size = opened.size;
    Result<platform::File> file = platform::File::OpenRead(path);
    if (file.err) return {{}, file.err};
    if (Error err = checkUnchanged(file.value, path, opened)) return {{}, err};
    {
        std::lock_guard<std::mutex> lock(mu_);
        sent_ = 0;
        total_ = size;
    }
    BodySpec spec{bucket, key, "", contentType, path, "", 0, size, opened, true};
    Result<BodyDone> done = putBody(http_, file.value, spec);
    if (done.err) return {{}, done.err};
    if (Error err = checkUnchanged(file.value, path, opened)) return {{}, err};
    UploadInfo stored{size, done.value.etag, 0};
    if (!done.value.checked) {
        say(Sprintf("ETag %q объекта %s не является MD5 (например, при шифровании на стороне "
                    "сервера), сверка контрольной суммы пропущена",
                    stored.ETag, key));
    }
    return {stored, {}};
}

Error Client::abortUpload(const std::string& bucket, const std::string& key,
                          const std::string& uploadId) {
    const std::string query = "uploadId=" + http::EscapeComponent(uploadId);
    // Sent even after a stop request: it is what tidies up.
    http::Request req;
    req.interruptible = false;
    Result<http::Response> r = send("DELETE", bucket, key, query, std::move(req));
    if (r.err) return r.err;
    if (!is2xx(r.value.status) && r.value.status != 404)
        return refused("DELETE", url(bucket, key, query), r.value);
    return {};
}

namespace {

// Whether a run that failed this way leaves its multipart upload for the
// next run: the network and the store's passing trouble outlast the retries
// but rarely the night, and an interrupted run is run again. A refusal, a
// file that changed or data the store got wrong would fail the same way
// again, so such an upload is aborted.
bool worthContinuing(const Error& why) {
    switch (why.kind()) {
        case ErrorKind::Network:
        case ErrorKind::ServerTrouble:
        case ErrorKind::Interrupted:
            return true;
        case ErrorKind::Refused:
        case ErrorKind::LocalFile:
            return false;
        case ErrorKind::Other:
            break;
    }
    return platform::Interrupted();
}

// Whether asking the store failed for a reason that passes: then no
// decision about its open uploads is taken from the failure.
bool passing(const Error& why) {
    return why.kind() == ErrorKind::Network || why.kind() == ErrorKind::ServerTrouble ||
           why.kind() == ErrorKind::Interrupted;
}

// Seconds with one decimal, the Russian way ("2,5").
std::string secondsText(std::chrono::steady_clock::duration d) {
    const std::int64_t tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
}

}  // namespace

Result<std::vector<OpenUpload>> Client::listOpenUploads(const std::string& bucket,
                                                        const std::string& key,
                                                        std::mt19937& jitter) {
    std::vector<OpenUpload> out;
    std::set<std::string> ids;
    std::string keyMarker, idMarker;
    // Where each page began: a store that sends us back to one of them
    // would be asked round the same pages for ever.
    std::set<std::pair<std::string, std::string>> asked;
    for (int pages = 1;; ++pages) {
        asked.emplace(keyMarker, idMarker);
        // The names in sorted order, as the query is signed.
        std::string query;
        if (!keyMarker.empty()) query += "key-marker=" + http::EscapeComponent(keyMarker) + "&";
        query += "prefix=" + http::EscapeComponent(key);
        if (!idMarker.empty()) query += "&upload-id-marker=" + http::EscapeComponent(idMarker);
        query += "&uploads=";
        Result<http::Response> r =
            askWithRetries("список незавершённых загрузок", "GET", bucket, "", query, jitter);
        if (r.err) return {{}, r.err};
        if (!is2xx(r.value.status))
            return {{}, refused("GET", url(bucket, "", query), r.value).As(ErrorKind::Refused)};
        Result<UploadsPage> page = ParseListUploads(r.value.body);
        if (page.err) return {{}, Errorf("GET %s: %w", url(bucket, "", query), page.err)};
        // The prefix also lists longer keys ("a.bak" lists "a.bak.old").
        bool added = false, past = false;
        for (OpenUpload& u : page.value.uploads) {
            if (u.key != key) {
                past = true;
            } else if (ids.insert(u.uploadId).second) {
                out.push_back(std::move(u));
                added = true;
            }
        }
        if (!page.value.truncated) return {out, {}};
        // The list goes in key order: once it has moved on to a longer key,
        // every upload of this one has been listed.
        if (past || (!page.value.nextKeyMarker.empty() && page.value.nextKeyMarker != key))
            return {out, {}};
        const std::pair<std::string, std::string> next{page.value.nextKeyMarker,
                                                       page.value.nextUploadIdMarker};
        if (asked.count(next) != 0)
            return {{}, Errorf("GET %s: список незавершённых загрузок оборван без продолжения "
                               "или отсылает к уже прочитанной странице",
                               url(bucket, "", query))};
        if (!added)
            return {{}, Errorf("GET %s: страница списка незавершённых загрузок не добавила ни "
                               "одной загрузки, но список назван неполным",
                               url(bucket, "", query))};
        if (pages >= kMaxListingPages)
            return {{}, Errorf("GET %s: список незавершённых загрузок не кончился и за %d страниц",
                               url(bucket, "", query), kMaxListingPages)};
        keyMarker = next.first;
        idMarker = next.second;
    }
}

Result<std::vector<StoredPart>> Client::listParts(const Plan& plan, const std::string& uploadId,
                                                  bool& gone, std::mt19937& jitter) {
    std::vector<StoredPart> out;
    const std::string id = "uploadId=" + http::EscapeComponent(uploadId);
    std::int64_t marker = 0;
    for (;;) {
        const std::string query =
            (marker > 0 ? "part-number-marker=" + std::to_string(marker) + "&" : "") + id;
        Result<http::Response> r =
            askWithRetries("список частей загрузки", "GET", plan.bucket, plan.key, query, jitter);
        if (r.err) return {{}, r.err};
        if (r.value.status == 404) {
            // Completed or aborted meanwhile: AWS says NoSuchUpload, radosgw
            // NoSuchKey.
            const std::string code = ParseError(r.value.body).code;
            if (code == "NoSuchUpload" || code == "NoSuchKey") {
                gone = true;
                return {{}, {}};
            }
        }
        if (!is2xx(r.value.status))
            return {{}, refused("GET", url(plan.bucket, plan.key, query), r.value)
                            .As(ErrorKind::Refused)};
        Result<PartsPage> page = ParseListParts(r.value.body);
        if (page.err) return {{}, Errorf("GET %s: %w", url(plan.bucket, plan.key, query), page.err)};
        bool added = false;
        for (StoredPart& p : page.value.parts) {
            added = added || p.number > marker;
            out.push_back(std::move(p));
        }
        if (!page.value.truncated) return {out, {}};
        if (page.value.nextPartNumberMarker <= marker)
            return {{}, Errorf("GET %s: список частей загрузки оборван без продолжения",
                               url(plan.bucket, plan.key, query))};
        // No part above the file's own count could be kept, and a page that
        // lists no part past its start says the list goes on without showing
        // it: what is listed so far is all that is worth knowing.
        if (page.value.nextPartNumberMarker >= plan.parts || !added) return {out, {}};
        marker = page.value.nextPartNumberMarker;
    }
}

std::string Client::misfit(const Plan& plan, const std::vector<StoredPart>& listed) const {
    std::vector<char> seen(static_cast<size_t>(plan.parts), 0);
    for (const StoredPart& p : listed) {
        if (p.number > plan.parts)
            return Sprintf("в ней часть %d, а файл делится на %d частей", p.number, plan.parts);
        if (seen[static_cast<size_t>(p.number - 1)]++)
            return Sprintf("часть %d указана в ней дважды", p.number);
        if (p.size != plan.length(p.number))
            return Sprintf("её часть %d размером %d байт, а для этого файла нужна %d", p.number,
                           p.size, plan.length(p.number));
        if (!IsMd5ETag(p.etag))
            return Sprintf("ETag %q её части %d не является MD5 (например, при шифровании на "
                           "стороне сервера), часть нельзя сверить с файлом",
                           p.etag, p.number);
    }
    return {};
}

Result<std::int64_t> Client::compare(const Plan& plan, const std::vector<StoredPart>& parts,
                                     Parts& done, std::atomic<bool>& stop) {
    // Each reader has a handle of its own and takes the next part; the
    // first difference ends them all.
    std::atomic<size_t> next{0};
    std::mutex mu;
    Error firstErr;
    std::int64_t differs = 0;
    const auto fail = [&](const Error& e) {
        std::lock_guard<std::mutex> lock(mu);
        if (!firstErr) firstErr = e;
        stop = true;
    };
    const auto reader = [&] {
        Result<platform::File> file = platform::File::OpenRead(plan.path);
        if (file.err) return fail(file.err.As(ErrorKind::LocalFile));
        if (Error err = checkUnchanged(file.value, plan.path, plan.opened)) return fail(err);
        while (!stop) {
            const size_t i = next.fetch_add(1);
            if (i >= parts.size()) break;
            const StoredPart& p = parts[i];
            Result<platform::Md5Digest> d =
                Md5OfRange(file.value, (p.number - 1) * plan.partSize, p.size);
            if (d.err) return fail(d.err);
            if (platform::HexDigest(d.value) != lower(p.etag)) {
                std::lock_guard<std::mutex> lock(mu);
                if (differs == 0 || p.number < differs) differs = p.number;
                stop = true;
                return;
            }
            const size_t at = static_cast<size_t>(p.number - 1);
            done.digests[at] = d.value;
            done.etags[at] = p.etag;
            done.stored[at] = 1;
        }
        if (Error err = checkUnchanged(file.value, plan.path, plan.opened)) fail(err);
    };
    const size_t readers = std::max<size_t>(
        1, std::min<size_t>(static_cast<size_t>(std::max(1, partsInFlight)), parts.size()));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < readers; ++i) threads.emplace_back(reader);
    reader();
    for (std::thread& t : threads) t.join();
    if (firstErr) return {0, Errorf("сверка незавершённой загрузки с файлом: %w", firstErr)};
    return {differs, {}};
}

void Client::dropUpload(const Plan& plan, const std::string& uploadId, const std::string& why) {
    say(why);
    if (Error err = abortUpload(plan.bucket, plan.key, uploadId)) {
        say(Sprintf("Отменить загрузку %s не удалось (%s): её части останутся в хранилище, пока "
                    "их не удалит правило жизненного цикла бакета",
                    uploadId, err.text()));
    }
}

namespace {

std::string notFitting(const std::string& uploadId, const std::string& key,
                       const std::string& why) {
    return Sprintf("Незавершённая загрузка %s объекта %s не подходит к этому файлу (%s): "
                   "отменяем её и начинаем загрузку с начала",
                   uploadId, key, why);
}

}  // namespace

Result<Client::Continued> Client::continuable(const Plan& plan, Parts& done,
                                              std::mt19937& jitter) {
    Result<std::vector<OpenUpload>> open = listOpenUploads(plan.bucket, plan.key, jitter);
    if (open.err) {
        if (passing(open.err)) return {{}, open.err};
        // A backup user may be allowed to store objects but not to list
        // uploads: the backup still goes, from its first byte.
        say(Sprintf("Не удалось узнать о незавершённых загрузках объекта %s (%s): начинаем "
                    "загрузку с начала",
                    plan.key, open.err.text()));
        return {};
    }
    if (open.value.empty()) return {};
    // The newest is the one a run began last; the older ones of the key can
    // never be continued.
    std::stable_sort(open.value.begin(), open.value.end(),
                     [](const OpenUpload& a, const OpenUpload& b) { return a.initiated < b.initiated; });
    const OpenUpload newest = open.value.back();
    for (size_t i = 0; i + 1 < open.value.size(); ++i) {
        const OpenUpload& old = open.value[i];
        dropUpload(plan, old.uploadId,
                   Sprintf("Незавершённая загрузка %s объекта %s (начата %s) старше загрузки %s "
                           "того же объекта: отменяем её",
                           old.uploadId, plan.key, old.initiated, newest.uploadId));
    }
    bool gone = false;
    Result<std::vector<StoredPart>> listed = listParts(plan, newest.uploadId, gone, jitter);
    if (listed.err) {
        if (passing(listed.err)) return {{newest.uploadId, {}}, listed.err};
        dropUpload(plan, newest.uploadId,
                   Sprintf("Части незавершённой загрузки %s объекта %s не удалось перечислить "
                           "(%s): отменяем её и начинаем загрузку с начала",
                           newest.uploadId, plan.key, listed.err.text()));
        return {};
    }
    if (gone) return {};
    std::vector<StoredPart>& parts = listed.value;
    if (const std::string why = misfit(plan, parts); !why.empty()) {
        dropUpload(plan, newest.uploadId, notFitting(newest.uploadId, plan.key, why));
        return {};
    }
    if (parts.empty()) {
        say(Sprintf("Продолжаем незавершённую загрузку %s объекта %s: её частей в хранилище ещё нет",
                    newest.uploadId, plan.key));
        return {{newest.uploadId, {}}, {}};
    }
    std::sort(parts.begin(), parts.end(),
              [](const StoredPart& a, const StoredPart& b) { return a.number < b.number; });
    std::atomic<bool> stop{false};
    const auto compareBegan = std::chrono::steady_clock::now();
    Result<std::int64_t> first = compare(plan, {parts.front()}, done, stop);
    if (first.err) return {{newest.uploadId, {}}, first.err};
    if (first.value != 0) {
        dropUpload(plan, newest.uploadId,
                   notFitting(newest.uploadId, plan.key,
                              Sprintf("её часть %d не совпадает с файлом", first.value)));
        std::fill(done.stored.begin(), done.stored.end(), 0);
        return {};
    }
    std::int64_t kept = 0;
    for (const StoredPart& p : parts) kept += p.size;
    say(Sprintf("Продолжаем незавершённую загрузку %s объекта %s: %d из %d частей (%d из %d байт) "
                "уже в хранилище; сверяем их с файлом, пока загружаются остальные %d",
                newest.uploadId, plan.key, parts.size(), plan.parts, kept, plan.opened.size,
                plan.parts - static_cast<std::int64_t>(parts.size())));
    parts.erase(parts.begin());
    return {{newest.uploadId, std::move(parts), compareBegan}, {}};
}

Client::Sent Client::sendParts(const Plan& plan, const std::string& uploadId,
                               const Continued& continued, Parts& done) {
    const std::vector<StoredPart>& toCompare = continued.toCompare;
    const std::string id = http::EscapeComponent(uploadId);
    std::vector<std::int64_t> missing;
    std::int64_t already = 0;
    // The parts compared before the sending began (the first one).
    std::int64_t compared = 0;
    for (std::int64_t n = 1; n <= plan.parts; ++n)
        if (done.stored[static_cast<size_t>(n - 1)]) compared += plan.length(n);
    std::vector<char> listed = done.stored;
    for (const StoredPart& p : toCompare) listed[static_cast<size_t>(p.number - 1)] = 1;
    for (std::int64_t n = 1; n <= plan.parts; ++n) {
        if (listed[static_cast<size_t>(n - 1)])
            already += plan.length(n);
        else
            missing.push_back(n);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        sent_ = already;
        total_ = plan.opened.size;
    }
    Sent out;
    std::atomic<bool> unchecked{false};
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex errMu;
    const auto failWith = [&](const Error& e) {
        std::lock_guard<std::mutex> lock(errMu);
        if (!out.err) out.err = e;
        if (!out.final && !worthContinuing(e)) out.final = e;
        stop = true;
    };
    // The stored parts are compared with the file while the missing ones go
    // out: reading the disk and the network then take turns no more.
    std::thread comparing;
    if (!toCompare.empty()) {
        comparing = std::thread([&] {
            Result<std::int64_t> differs = compare(plan, toCompare, done, stop);
            if (differs.err) return failWith(differs.err);
            if (differs.value != 0) {
                std::lock_guard<std::mutex> lock(errMu);
                out.differs = differs.value;
                stop = true;
                return;
            }
            if (stop) return;  // the sending failed meanwhile
            std::int64_t bytes = compared;
            for (const StoredPart& p : toCompare) bytes += p.size;
            say(Sprintf("Части загрузки %s, уже бывшие в хранилище, совпадают с файлом "
                        "(сверено %d байт за %s с)",
                        uploadId, bytes,
                        secondsText(std::chrono::steady_clock::now() - continued.compareBegan)));
        });
    }
    std::vector<PartRange> ranges;
    for (std::int64_t n : missing) ranges.push_back({(n - 1) * plan.partSize, plan.length(n)});
    const std::int64_t workers = std::min<std::int64_t>(
        std::max(1, partsInFlight), static_cast<std::int64_t>(missing.size()));
    PartHashes hashes(plan.path, std::move(ranges), static_cast<int>(workers));
    // Each worker sends parts over its own connection from its own handle
    // of the file, so that parts are read at their own offsets; memory stays
    // at a few transfer buffers per worker whatever the file's size.
    const auto worker = [&](http::Client& over) {
        Result<platform::File> file = platform::File::OpenRead(plan.path);
        if (file.err) return failWith(file.err.As(ErrorKind::LocalFile));
        if (Error err = checkUnchanged(file.value, plan.path, plan.opened)) return failWith(err);
        while (!stop) {
            const size_t i = next.fetch_add(1);
            if (i >= missing.size()) return;
            hashes.Taken(i);
            const std::int64_t n = missing[i];
            BodySpec spec{plan.bucket, plan.key,
                          "partNumber=" + std::to_string(n) + "&uploadId=" + id, "", plan.path,
                          Sprintf("часть %d", n), (n - 1) * plan.partSize, plan.length(n),
                          plan.opened};
            spec.hashes = &hashes;
            spec.hashIndex = i;
            Result<BodyDone> sent = putBody(over, file.value, spec);
            if (sent.err) return failWith(sent.err);
            if (!sent.value.checked) unchecked = true;
            const size_t at = static_cast<size_t>(n - 1);
            done.digests[at] = sent.value.digest;
            done.etags[at] = sent.value.etag;
            done.stored[at] = 1;
        }
    };
    std::vector<std::unique_ptr<http::Client>> connections;
    std::vector<std::thread> threads;
    for (std::int64_t i = 1; i < workers; ++i) {
        connections.push_back(std::make_unique<http::Client>(transportFactory_()));
        threads.emplace_back(worker, std::ref(*connections.back()));
    }
    if (workers > 0) worker(http_);
    for (std::thread& t : threads) t.join();
    if (comparing.joinable()) comparing.join();
    out.unchecked = unchecked;
    return out;
}

Result<UploadInfo> Client::putMultipart(const std::string& bucket, const std::string& key,
                                        const std::string& path, const std::string& contentType,
                                        const platform::FileIdentity& opened) {
    const std::int64_t size = opened.size;
    Plan plan{bucket, key, path, opened, PartSize(size, minPartSize), 0};
    plan.parts = (size + plan.partSize - 1) / plan.partSize;
    const std::int64_t parts = plan.parts;
    const size_t count = static_cast<size_t>(parts);
    const auto fresh = [count] {
        return Parts{std::vector<char>(count, 0), std::vector<platform::Md5Digest>(count),
                     std::vector<std::string>(count)};
    };
    Parts done = fresh();
    std::mt19937 jitter(std::random_device{}());

    Result<Continued> continued = continuable(plan, done, jitter);
    if (continued.err) {
        // Nothing was decided about the open uploads of the key: they stay
        // as they were for the next run.
        if (continued.value.uploadId.empty())
            return {{}, Errorf("%w; незавершённые загрузки объекта %s, если они есть, оставлены "
                               "в хранилище для следующего запуска",
                               continued.err, key)};
        return {{}, Errorf("%w; составная загрузка %s оставлена открытой: следующий запуск с этим "
                           "же файлом продолжит её",
                           continued.err, continued.value.uploadId)};
    }
    std::string uploadId = continued.value.uploadId;
    const auto initiate = [&]() -> Error {
        http::Request init;
        init.headers.emplace_back("Content-Type", contentType);
        // The layout of the parts, for whoever checks the object's ETag later.
        init.headers.emplace_back(kPartSizeMeta, std::to_string(plan.partSize));
        Result<http::Response> started = askWithRetries("начало составной загрузки", "POST", bucket,
                                                        key, "uploads=", jitter, init);
        if (started.err) return started.err;
        if (!is2xx(started.value.status))
            return refused("POST", url(bucket, key, "uploads="), started.value);
        uploadId = tagText(started.value.body, "UploadId");
        if (uploadId.empty()) return Errorf("хранилище не вернуло идентификатор составной загрузки");
        return {};
    };
    if (uploadId.empty()) {
        if (Error err = initiate()) return {{}, err};
    }

    // From here on a failure either leaves the upload for the next run or
    // aborts it, so that the store keeps no parts that nobody will complete.
    const auto endWith = [&](Error cause) -> Result<UploadInfo> {
        if (worthContinuing(cause)) {
            std::int64_t have = 0, bytes = 0;
            for (std::int64_t n = 1; n <= parts; ++n) {
                if (done.stored[static_cast<size_t>(n - 1)]) {
                    ++have;
                    bytes += plan.length(n);
                }
            }
            return {{}, Errorf("%w; составная загрузка %s оставлена открытой (в хранилище %d из "
                               "%d частей, %d из %d байт): следующий запуск с этим же файлом "
                               "продолжит её",
                               cause, uploadId, have, parts, bytes, size)};
        }
        if (Error err = abortUpload(bucket, key, uploadId)) {
            return {{}, Errorf("%w; отменить составную загрузку %s не удалось, её части остались "
                               "в хранилище: %w",
                               cause, uploadId, err)};
        }
        return {{}, cause};
    };

    Sent sent = sendParts(plan, uploadId, continued.value, done);
    if (sent.differs != 0) {
        // A stored part deeper in the file differs: what went into that
        // upload meanwhile is lost with it.
        dropUpload(plan, uploadId,
                   notFitting(uploadId, key,
                              Sprintf("её часть %d не совпадает с файлом", sent.differs)));
        done = fresh();
        if (Error err = initiate()) return {{}, err};
        sent = sendParts(plan, uploadId, {}, done);
    }
    if (sent.err) return endWith(sent.final ? sent.final : sent.err);
    const bool unchecked = sent.unchecked;

    // Every part was read from the file as it was when the upload began, or
    // the object is not completed: a file rewritten meanwhile would be stored
    // torn, part old and part new.
    Result<platform::File> file = platform::File::OpenRead(path);
    if (file.err) return endWith(file.err.As(ErrorKind::LocalFile));
    if (Error err = checkUnchanged(file.value, path, opened)) return endWith(err);

    std::string body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < count; ++i) {
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
                done.etags[i] + "\"</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    const std::string query = "uploadId=" + http::EscapeComponent(uploadId);
    // Kept and new parts alike: their MD5s were computed here from the file.
    const std::string expected = MultipartETag(done.digests);
    // Whether an earlier attempt may have completed the upload without our
    // learning it (the answer was lost): then "no such upload" can mean done.
    bool maybeDone = false;
    std::string etag;
    for (int attempt = 0;; ++attempt) {
        http::Request complete;
        complete.headers.emplace_back("Content-Type", "application/xml");
        complete.body = body;
        Result<http::Response> r = send("POST", bucket, key, query, std::move(complete));
        Error why;
        if (r.err) {
            why = r.err;
            maybeDone = true;
        } else if (r.value.status == 404 && maybeDone &&
                   ParseError(r.value.body).code == "NoSuchUpload") {
            break;  // the object, if it is there, is checked below
        } else if (!is2xx(r.value.status) || !ParseError(r.value.body).code.empty()) {
            // A completion can fail after the status line went out as 200:
            // the answer is then an <Error> document, a server error.
            why = refused("POST", url(bucket, key, query), r.value);
        } else if (r.value.body.find("CompleteMultipartUploadResult") == std::string::npos) {
            // 200 and no result: nothing says the object was assembled.
            why = Errorf("POST %s: сервер ответил HTTP %d без результата сборки объекта",
                         url(bucket, key, query), r.value.status)
                      .As(ErrorKind::ServerTrouble);
            maybeDone = true;
        } else {
            etag = unquote(tagText(r.value.body, "ETag"));
            break;
        }
        if (!retry::Retryable(why)) return endWith(why);
        if (attempt >= retries)
            return endWith(Errorf("завершение составной загрузки не удалось и после %d попыток, "
                                  "последняя причина: %w",
                                  attempt + 1, why));
        if (Error err = backOff("завершение составной загрузки", attempt, why, jitter))
            return endWith(err);
    }
    UploadInfo stored{size, etag, static_cast<int>(parts)};
    const auto wrongData = [&](const std::string& got) -> Result<UploadInfo> {
        return {{}, Errorf("хранилище собрало объект не из тех данных: ETag %s, а ожидался %s", got,
                           expected)};
    };
    const bool answered = !unchecked && IsMultipartETag(etag);
    if (answered && lower(etag) != expected) return wrongData(etag);
    // The completion's answer alone does not prove the object: a store may
    // name the ETag the request implies over an object assembled from fewer
    // bytes. The stored object is asked for its size and ETag every time.
    Result<http::Response> head = headWithRetries(bucket, key, jitter);
    if (!head.err && head.value.status == 403) {
        // A backup user may be allowed to store objects but not to read
        // them: the completion's ETag is then all there is to go by.
        if (answered) {
            say(Sprintf("Объект %s не проверен по HEAD (чтение объекта не разрешено, HTTP 403): "
                        "ETag %s из ответа на завершение загрузки совпал с ожидаемым, размер не "
                        "сверен",
                        key, etag));
            return {stored, {}};
        }
        head.err = refused("HEAD", url(bucket, key, ""), head.value);
    }
    if (head.err) return {{}, Errorf("не удалось проверить собранный объект: %w", head.err)};
    const std::int64_t storedSize = head.value.contentLength;
    if (storedSize != size)
        return {{}, Errorf("хранилище собрало объект другого размера: %d байт, а отправлено %d",
                           storedSize, size)};
    const std::string headETag = unquote(head.value.header("ETag").value_or(""));
    if (!headETag.empty()) stored.ETag = headETag;
    if (!unchecked && IsMultipartETag(headETag)) {
        if (lower(headETag) != expected) return wrongData(headETag);
        say(Sprintf("Объект %s проверен по HEAD: %d байт, ETag %s", key, storedSize, headETag));
    } else if (answered) {
        say(Sprintf("Объект %s проверен по HEAD: %d байт; ETag %s из ответа на завершение загрузки",
                    key, storedSize, etag));
    } else {
        say(Sprintf("ETag %q объекта %s не является MD5 частей (например, при шифровании на "
                    "стороне сервера), сверка контрольной суммы пропущена",
                    stored.ETag, key));
    }
    return {stored, {}};
}

}  // namespace velmor::s3
