#include "tools/s3/s3_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <cctype>
#include <string>
#include <utility>

#include "base/platform.h"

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
    std::string_view raw = xml.substr(start, e - start);
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        static const std::pair<std::string_view, char> kEntities[] = {
            {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
        bool done = false;
        for (const auto& [name, ch] : kEntities) {
            if (raw.substr(i, name.size()) == name) {
                out += ch;
                i += name.size() - 1;
                done = true;
                break;
            }
        }
        if (!done) out += '&';
    }
    return out;
}

namespace {

constexpr std::int64_t kMiB = 1LL << 20;
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The region the location question is signed for, and the one used when a
// store does not answer it.
constexpr const char* kDefaultRegion = "us-east-1";


std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool is2xx(long status) { return status >= 200 && status < 300; }

// Streams length bytes of an open file as a request body, feeding the MD5.
struct BodySource {
    platform::File* file = nullptr;
    platform::Md5* md5 = nullptr;
    std::function<void(std::int64_t)> counted;
    std::int64_t count = 0;
    Error readErr;
    bool interrupted = false;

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
        md5->Update(buf, static_cast<size_t>(n.value));
        count += n.value;
        if (counted) counted(n.value);
        return n.value;
    }
};

}  // namespace

std::int64_t PartSize(std::int64_t fileSize) {
    std::int64_t need = (fileSize + kMaxParts - 1) / kMaxParts;
    need = (need + kMiB - 1) / kMiB * kMiB;
    return std::max(kMinPartSize, need);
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
                                    const std::string& query, http::Request req) {
    req.method = method;
    req.url = url(bucket, key, query);
    // The body is not hashed into the signature: HTTPS protects it on the
    // way and its MD5 is checked against the ETag.
    req.headers.emplace_back("x-amz-content-sha256", kUnsignedPayload);
    req.sign = http::SigV4{creds_.accessKey, creds_.secretKey,
                           region_.empty() ? kDefaultRegion : region_, "s3"};
    return over.Send(req);
}

Error Client::refused(const std::string& method, const std::string& u,
                      const http::Response& r) const {
    const S3Error e = ParseError(r.body);
    if (e.code.empty()) return Errorf("%s %s: сервер ответил HTTP %d", method, u, r.status);
    if (e.message.empty())
        return Errorf("%s %s: сервер ответил HTTP %d, код ошибки S3 %s", method, u, r.status, e.code);
    return Errorf("%s %s: сервер ответил HTTP %d, код ошибки S3 %s: %s", method, u, r.status,
                  e.code, e.message);
}

// The bucket's region, asked once per client the way the common S3 tools
// ask it: a location request signed for us-east-1. A store that refuses the
// question (or has no regions) leaves us-east-1.
Error Client::findRegion(const std::string& bucket) {
    if (!region_.empty()) return {};
    Result<http::Response> r = send("GET", bucket, "", "location=", {});
    if (r.err) return Errorf("Не удалось определить регион бакета %q: %w", bucket, r.err);
    std::string region;
    if (r.value.status == 200) {
        region = tagText(r.value.body, "LocationConstraint");
    } else {
        // Wrong keys, a wrong clock or a missing bucket fail every request
        // that follows as well: say so now. Anything else (a store without
        // regions, a policy that hides the location) leaves us-east-1.
        const std::string code = ParseError(r.value.body).code;
        if (code == "SignatureDoesNotMatch" || code == "InvalidAccessKeyId" ||
            code == "RequestTimeTooSkewed" || code == "NoSuchBucket")
            return Errorf("Не удалось определить регион бакета %q: %w", bucket,
                          refused("GET", url(bucket, "", "location="), r.value));
    }
    if (region == "EU") region = "eu-west-1";
    region_ = region.empty() ? kDefaultRegion : region;
    return {};
}

Result<UploadInfo> Client::PutFile(const std::string& bucket, const std::string& key,
                                   const std::string& path, const std::string& contentType) {
    const auto fail = [&](const Error& cause) -> Result<UploadInfo> {
        return {{}, Errorf("Не удалось загрузить файл %q в бакет %q как %q: %w", path, bucket, key,
                           cause)};
    };
    Result<platform::File> probe = platform::File::OpenRead(path);
    if (probe.err) return fail(probe.err);
    Result<std::int64_t> size = probe.value.Size();
    if (size.err) return fail(size.err);
    (void)probe.value.Close();
    if (Error err = findRegion(bucket)) return fail(err);
    Result<UploadInfo> r = size.value > kMultipartThreshold
                               ? putMultipart(bucket, key, path, contentType, size.value)
                               : putSingle(bucket, key, path, contentType, size.value);
    if (r.err) return fail(r.err);
    return r;
}

namespace {

// After a body was sent: the file must still be the size it had and end
// there, or what was stored is not the file.
Error checkUnchanged(platform::File& file, const std::string& path, std::int64_t size) {
    Result<std::int64_t> now = file.Size();
    if (now.err) return now.err;
    char extra = 0;
    Result<std::int64_t> more = file.Read(&extra, 1);
    if (now.value != size || (!more.err && more.value > 0)) {
        return Errorf("файл %s изменился во время загрузки: был %d байт, стал %d", path, size,
                      now.value);
    }
    return {};
}

// Why a streamed body could not be sent, in the words that fit best.
Error bodyError(const BodySource& src, const Error& sendErr, platform::File& file,
                const std::string& path, std::int64_t size) {
    if (src.interrupted) return Errorf("загрузка прервана по сигналу остановки");
    if (src.readErr) return Errorf("ошибка чтения файла: %w", src.readErr);
    Result<std::int64_t> now = file.Size();
    if (!now.err && now.value != size) {
        return Errorf("файл %s изменился во время загрузки: был %d байт, стал %d", path, size,
                      now.value);
    }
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
    for (int attempt = 0;; ++attempt) {
        if (Error err = file.Seek(spec.offset)) return {{}, Errorf("%s%w", at, err)};
        platform::Md5 md5;
        BodySource src;
        src.file = &file;
        src.md5 = &md5;
        src.counted = [this](std::int64_t n) { addProgress(n); };
        http::Request req;
        if (!spec.contentType.empty()) req.headers.emplace_back("Content-Type", spec.contentType);
        req.bodyLength = spec.length;
        req.bodyReader = [&src](char* buf, size_t n) { return src.read(buf, n); };
        Result<http::Response> r = send(over, "PUT", spec.bucket, spec.key, spec.query, std::move(req));

        Error why;
        bool again = false;
        if (r.err) {
            why = bodyError(src, r.err, file, spec.path, spec.fileSize);
            // Only the network is worth another try; a stop request, a
            // read error or a changed file are not.
            again = why.text() == r.err.text();
        } else if (!is2xx(r.value.status)) {
            why = refused("PUT", url(spec.bucket, spec.key, spec.query), r.value);
            // 5xx (503 SlowDown included) and 429 are the store's passing
            // trouble; any other 4xx will not change by asking again.
            again = r.value.status >= 500 || r.value.status == 429;
        } else {
            BodyDone done;
            done.digest = md5.Final();
            done.etag = unquote(r.value.header("ETag").value_or(""));
            if (done.etag.empty()) return {{}, Errorf("%sхранилище не вернуло ETag", at)};
            done.checked = IsMd5ETag(done.etag);
            if (done.checked && lower(done.etag) != platform::HexDigest(done.digest)) {
                return {{}, Errorf("%sхранилище сохранило не те данные: ETag %s, а MD5 отправленного %s",
                                   at, done.etag, platform::HexDigest(done.digest))};
            }
            return {done, {}};
        }
        addProgress(-src.count);
        if (platform::Interrupted()) {
            if (src.interrupted) return {{}, Errorf("%s%w", at, why)};
            return {{}, Errorf("%sзагрузка прервана по сигналу остановки: %w", at, why)};
        }
        if (!again) return {{}, Errorf("%s%w", at, why)};
        if (attempt >= retries) {
            return {{}, Errorf("%sне загружено и после %d попыток, последняя причина: %w", at,
                               attempt + 1, why)};
        }
        // Exponential back-off with jitter: the parts in flight that failed
        // together must not all come back at the same moment.
        const std::int64_t base = retryDelayMs << attempt;
        const std::int64_t wait =
            base * std::uniform_int_distribution<int>(75, 125)(jitter) / 100;
        say(Sprintf("%s: попытка %d не удалась (%s), повторяем через %d мс (повтор %d из %d)",
                    spec.label.empty() ? "файл" : spec.label, attempt + 1, why.text(), wait,
                    attempt + 1, retries));
        for (std::int64_t waited = 0; waited < wait; waited += 50) {
            if (platform::Interrupted())
                return {{}, Errorf("%sзагрузка прервана по сигналу остановки", at)};
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(50, wait - waited)));
        }
    }
}

Result<UploadInfo> Client::putSingle(const std::string& bucket, const std::string& key,
                                     const std::string& path, const std::string& contentType,
                                     std::int64_t size) {
    Result<platform::File> file = platform::File::OpenRead(path);
    if (file.err) return {{}, file.err};
    {
        std::lock_guard<std::mutex> lock(mu_);
        sent_ = 0;
        total_ = size;
    }
    BodySpec spec{bucket, key, "", contentType, path, "", 0, size, size};
    Result<BodyDone> done = putBody(http_, file.value, spec);
    if (done.err) return {{}, done.err};
    if (Error err = checkUnchanged(file.value, path, size)) return {{}, err};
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

Result<UploadInfo> Client::putMultipart(const std::string& bucket, const std::string& key,
                                        const std::string& path, const std::string& contentType,
                                        std::int64_t size) {
    // Start the upload.
    http::Request init;
    init.headers.emplace_back("Content-Type", contentType);
    Result<http::Response> started = send("POST", bucket, key, "uploads=", std::move(init));
    if (started.err) return {{}, started.err};
    if (!is2xx(started.value.status))
        return {{}, refused("POST", url(bucket, key, "uploads="), started.value)};
    const std::string uploadId = tagText(started.value.body, "UploadId");
    if (uploadId.empty())
        return {{}, Errorf("хранилище не вернуло идентификатор составной загрузки")};

    // From here on every failure aborts the upload, so that the store keeps
    // no parts that nobody will ever complete.
    const auto abortWith = [&](Error cause) -> Result<UploadInfo> {
        if (Error err = abortUpload(bucket, key, uploadId)) {
            return {{}, Errorf("%w; отменить составную загрузку %s не удалось, её части остались "
                               "в хранилище: %w",
                               cause, uploadId, err)};
        }
        return {{}, cause};
    };

    const std::int64_t partSize = PartSize(size);
    const std::int64_t parts = (size + partSize - 1) / partSize;
    const std::string id = http::EscapeComponent(uploadId);
    std::vector<platform::Md5Digest> digests(static_cast<size_t>(parts));
    std::vector<std::string> etags(static_cast<size_t>(parts));
    {
        std::lock_guard<std::mutex> lock(mu_);
        sent_ = 0;
        total_ = size;
    }
    std::atomic<bool> unchecked{false};
    std::atomic<std::int64_t> next{1};
    std::atomic<bool> stop{false};
    std::mutex errMu;
    Error firstErr;
    const auto failWith = [&](const Error& e) {
        std::lock_guard<std::mutex> lock(errMu);
        if (!firstErr) firstErr = e;
        stop = true;
    };
    // Each worker sends parts over its own connection from its own handle
    // of the file, so that parts are read at their own offsets; memory stays
    // at a few transfer buffers per worker whatever the file's size.
    const auto worker = [&](http::Client& over) {
        Result<platform::File> file = platform::File::OpenRead(path);
        if (file.err) return failWith(file.err);
        while (!stop) {
            const std::int64_t n = next.fetch_add(1);
            if (n > parts) return;
            BodySpec spec{bucket, key, "partNumber=" + std::to_string(n) + "&uploadId=" + id, "",
                          path, Sprintf("часть %d", n), (n - 1) * partSize,
                          std::min(partSize, size - (n - 1) * partSize), size};
            Result<BodyDone> done = putBody(over, file.value, spec);
            if (done.err) return failWith(done.err);
            if (!done.value.checked) unchecked = true;
            digests[static_cast<size_t>(n - 1)] = done.value.digest;
            etags[static_cast<size_t>(n - 1)] = done.value.etag;
        }
    };
    const std::int64_t workers = std::max<std::int64_t>(1, std::min<std::int64_t>(partsInFlight, parts));
    std::vector<std::unique_ptr<http::Client>> connections;
    std::vector<std::thread> threads;
    for (std::int64_t i = 1; i < workers; ++i) {
        connections.push_back(std::make_unique<http::Client>(transportFactory_()));
        threads.emplace_back(worker, std::ref(*connections.back()));
    }
    worker(http_);
    for (std::thread& t : threads) t.join();
    if (firstErr) return abortWith(firstErr);

    Result<platform::File> file = platform::File::OpenRead(path);
    if (file.err) return abortWith(file.err);
    if (Error err = file.value.Seek(size)) return abortWith(err);
    if (Error err = checkUnchanged(file.value, path, size)) return abortWith(err);

    std::string body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i) {
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" + etags[i] +
                "\"</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    http::Request done;
    done.headers.emplace_back("Content-Type", "application/xml");
    done.body = std::move(body);
    const std::string query = "uploadId=" + id;
    Result<http::Response> r = send("POST", bucket, key, query, std::move(done));
    if (r.err) return abortWith(r.err);
    // A completion can fail after the status line went out as 200: the
    // answer is then an <Error> document.
    if (!is2xx(r.value.status) || !ParseError(r.value.body).code.empty())
        return abortWith(refused("POST", url(bucket, key, query), r.value));

    UploadInfo stored{size, unquote(tagText(r.value.body, "ETag")), static_cast<int>(parts)};
    const std::string expected = MultipartETag(digests);
    const bool checkable = !unchecked.load() && stored.ETag.size() == expected.size() &&
                           IsMd5ETag(std::string_view(stored.ETag).substr(0, 32)) &&
                           stored.ETag.substr(32) == expected.substr(32);
    if (checkable) {
        if (lower(stored.ETag) != expected) {
            return {{}, Errorf("хранилище собрало объект не из тех данных: ETag %s, а ожидался %s",
                               stored.ETag, expected)};
        }
    } else {
        say(Sprintf("ETag %q объекта %s не является MD5 частей (например, при шифровании на "
                           "стороне сервера), сверка контрольной суммы пропущена",
                           stored.ETag, key));
    }
    return {stored, {}};
}

}  // namespace velmor::s3
