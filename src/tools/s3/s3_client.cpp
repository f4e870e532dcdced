/*
 * Uploads a local file to an S3-compatible store and carries the signed requests this takes.
 * PutFile measures the file, settles the bucket's region, then picks one PUT or a multipart upload
 * by size. The single way runs from putSingle through putBody, which retries, and putBodyOnce,
 * which streams one attempt, to send, which signs, and bodyDone, which compares digests. Small
 * requests take askWithRetries to the same send. The signing region and the progress count are
 * shared by these steps, so a region learned from one answer serves later requests, and a failed
 * attempt must give its counted bytes back.
 */
#include "tools/s3/s3_client.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "base/platform.h"
#include "base/strings.h"
#include "tools/common/retry.h"
#include "tools/common/transfer.h"
#include "tools/s3/part_hashes.h"
#include "tools/s3/s3_answers.h"

namespace velmor::s3 {

namespace {
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
}  // namespace

// Removes one enclosing pair of quotes and nothing else. A lone quote fails the size test and
// stays, as does a value quoted on one side only.
std::string Unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// At the 8 MiB minimum, 10000 parts cover 80000 MiB; a larger file needs larger parts to stay
// within the limit.
std::int64_t PartSize(std::int64_t fileSize, std::int64_t minPart) {
    return transfer::PartSize(fileSize, minPart, kMaxParts);
}

// Hashes the raw 16-byte digests, not their hex text, so three parts give an MD5 over 48 bytes
// with "-3" appended. The digests must stand in part order, or the result will not match the
// store's.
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

// The first dash must sit at index 32, which also guarantees that the later substr and begin() +
// 33 stay in range. A size of 33 means nothing follows the dash; it is refused explicitly because
// all_of is true for an empty range.
bool IsMultipartETag(std::string_view etag) {
    const size_t dash = etag.find('-');
    if (dash != 32 || !IsMd5ETag(etag.substr(0, 32)) || etag.size() == 33) return false;
    return std::all_of(etag.begin() + 33, etag.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Judges by the form of the ETag alone; no digest is compared here. Parts decides which form
// counts, so a multipart ETag on a single PUT still yields "size".
const char* StoredCheck(const UploadInfo& stored) {
    if (stored.Parts == 0) return IsMd5ETag(stored.ETag) ? "etag-md5" : "size";
    return IsMultipartETag(stored.ETag) ? "etag-multipart" : "size";
}

// Without an <Error> element both fields stay empty, so a Code or Message element in some other
// document is not taken for a failure.
S3Error ParseError(std::string_view xml) {
    if (xml.find("<Error>") == std::string_view::npos) return {};
    return {ElementText(xml, "Code"), ElementText(xml, "Message")};
}

Result<std::unique_ptr<Client>> Client::New(const std::string& endpoint, Credentials creds,
                                            TransportFactory transport) {
    // Tested before the character check, which would also refuse the slashes but with a less
    // helpful message.
    if (endpoint.find("://") != std::string::npos) {
        return {nullptr,
                Errorf("Адрес s3 %q указан со схемой: укажите только имя сервера и, если нужно, "
                       "порт, без https:// (запросы всегда идут по HTTPS)",
                       endpoint)};
    }
    if (endpoint.empty()) return {nullptr, Errorf("Не указан адрес s3")};
    // Slash, "?", "#" and "@" are left out, so the endpoint cannot bring a path, a query or user
    // information into the addresses built from it. Brackets and colons admit IPv6 literals and
    // ports.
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
    // The constructor is private, so std::make_unique cannot call it.
    std::unique_ptr<Client> c(new Client(endpoint, std::move(creds), std::move(t)));
    c->transportFactory_ = std::move(transport);
    return {std::move(c), {}};
}

// The progress_ callback reads the public progress field at each call, so that field may be set
// after construction. It captures this, which ties it to the object's address.
Client::Client(std::string endpoint, Credentials creds, std::unique_ptr<http::Transport> transport)
    : endpoint_(std::move(endpoint)),
      creds_(std::move(creds)),
      http_(std::move(transport)),
      progress_([this](std::int64_t sent, std::int64_t total) {
          if (progress) progress(sent, total);
      }) {}

// The query is appended as given, so callers must pass it already escaped. An empty key addresses
// the bucket itself: bucket "b" with query "uploads" ends in "/b?uploads".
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

// Sends at most twice: the second turn happens only when the first answer moved the region and the
// body can be repeated. The payload header is added before the loop so that a second turn does not
// duplicate it.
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
        // Kept in a local because another thread may change the region while this request is out;
        // followRegion must judge the answer by the region it was really signed for.
        const std::string signedFor = signingRegion();
        req.sign = http::SigV4{creds_.accessKey, creds_.secretKey, signedFor, "s3"};
        Result<http::Response> r = over.Send(req);
        // followRegion stands before the turn test because it also records what the answer tells
        // about the region, and the second answer must be taken in too.
        if (r.err || !followRegion(signedFor, r.value) || turn > 0) return r;
        // The reader may have handed out bytes already, so repeating here could send only the
        // rest. The caller has to seek back and build a new request.
        if (req.bodyReader) {
            if (regionMoved != nullptr) *regionMoved = true;
            return r;
        }
    }
}

Error Client::refused(const std::string& method, const std::string& u,
                      const http::Response& r) const {
    // The branches below test the raw code and message for emptiness; the escaped copies are only
    // for display.
    const S3Error e = ParseError(r.body);
    // 2xx here is a completion whose answer is an <Error> document: the
    // store's trouble, as a 500 would be.
    const ErrorKind kind = r.status >= 500 || r.status == 429 || Is2xx(r.status)
                               ? ErrorKind::ServerTrouble
                               : ErrorKind::Refused;
    // The store's words go into one line of the error log: shown escaped.
    const std::string code = ShownText(e.code), message = ShownText(e.message);
    // Built from the inside out: each later step wraps the error so far, which puts the cause in
    // front and the hints on region and address behind.
    Error err;
    if (e.code.empty())
        err = Errorf("%s %s: сервер ответил HTTP %d", method, u, r.status);
    else if (e.message.empty())
        err = Errorf("%s %s: сервер ответил HTTP %d, код ошибки S3 %s", method, u, r.status, code);
    else
        err = Errorf("%s %s: сервер ответил HTTP %d, код ошибки S3 %s: %s", method, u, r.status,
                     code, message);
    // A refusal for the signature's region or for the address: where the
    // store says the bucket is.
    if (const std::string named = NamedRegion(r); !named.empty())
        err = Errorf("%w; хранилище сообщает, что бакет находится в регионе %s", err,
                     ShownText(named));
    if (const std::string endpoint = ElementText(r.body, "Endpoint"); !endpoint.empty())
        err = Errorf("%w; хранилище направляет запросы к бакету на адрес %s", err,
                     ShownText(endpoint));
    // The refusals whose cause the code names go first in the user's words.
    if (const std::string cause =
            RefusalCause(e.code, creds_.accessKey, ShownText(ElementText(r.body, "BucketName")));
        !cause.empty())
        err = Errorf("%s: %w", cause, err);
    // The kind and the wait are set last, on the outermost error, after all the wrapping. So 503
    // leaves as ServerTrouble and 404 as Refused.
    return err.As(kind).WithRetryAfter(r.retryAfter());
}


Result<UploadInfo> Client::PutFile(const std::string& bucket, const std::string& key,
                                   const std::string& path, const std::string& contentType) {
    const auto fail = [&](const Error& cause) -> Result<UploadInfo> {
        return {{}, Errorf("Не удалось загрузить файл %q в бакет %q как %q: %w", path, bucket, key,
                           cause)};
    };
    // The file as it is now: every later reading of it must find the same.
    Result<platform::FileIdentity> opened = transfer::Measure(path);
    // A file that cannot be measured ends the upload before any request is made.
    if (opened.err) return fail(opened.err);
    if (Error err = findRegion(bucket)) return fail(err);
    // The comparison is strict: with the default threshold, a file of exactly 64 MiB still goes as
    // one PUT.
    Result<UploadInfo> r = opened.value.size > multipartThreshold
                               ? putMultipart(bucket, key, path, contentType, opened.value)
                               : putSingle(bucket, key, path, contentType, opened.value);
    if (r.err) return fail(r.err);
    return r;
}

// Passes through progress_ because sending threads can speak at the same time; this is what keeps
// info to one call at a time.
void Client::say(const std::string& line) {
    progress_.Between([&] {
        if (info) info(line);
    });
}

// Built anew for each request, so changed retry settings apply from the next one.
retry::Policy Client::policy() const { return {retries, retryDelayMs, sleep}; }

// Wraps the attempts of one body in the retry policy, with the region resend nested inside an
// attempt. With retries at 3, a body can go out five times: four attempts and one resend.
Result<Client::BodyDone> Client::putBody(http::Client& over, platform::File& file,
                                         const BodySpec& spec) {
    const std::string at = spec.label.empty() ? "" : spec.label + ": ";
    retry::Asking how;
    how.what = spec.label.empty() ? "файл" : spec.label;
    how.say = [this](const std::string& line) { say(line); };
    how.exhausted = [](int attempts, const Error& last) {
        return Errorf("не загружено и после %d попыток, последняя причина: %w", attempts, last);
    };
    how.oneLine = false;
    // Declared outside the attempt so that the free resend is granted once per body, not once per
    // attempt. A store that keeps naming new regions therefore cannot hold the loop.
    bool resigned = false;
    BodyDone done;
    Error err = retry::Run(policy(), how, [&]() -> Error {
        for (;;) {
            bool regionMoved = false;
            Result<BodyDone> sent = putBodyOnce(over, file, spec, regionMoved);
            if (!sent.err) {
                done = sent.value;
                return {};
            }
            // Refused for the region it was signed for, the bucket's named:
            // sent again at once for that one, which is no attempt of its own.
            if (regionMoved && !resigned && !platform::Interrupted()) {
                resigned = true;
                continue;
            }
            return sent.err;
        }
    });
    if (err) return {{}, Errorf("%s%w", at, err)};
    return {done, {}};
}

Result<Client::BodyDone> Client::putBodyOnce(http::Client& over, platform::File& file,
                                             const BodySpec& spec, bool& regionMoved) {
    // A retry finds the file position wherever the last attempt left it. Since the position
    // belongs to the handle, bodies sent at the same time need separate File objects.
    if (Error err = file.Seek(spec.offset)) return {{}, err};
    // A part's MD5 comes from the hashing of the parts; a single PUT's
    // from its bytes as they go out.
    platform::Md5 md5;
    transfer::FileBody body(file, spec.length);
    // Bytes are counted as they are handed out, before the store has accepted them, which is why a
    // failed attempt subtracts them below.
    body.seen = [&](const char* data, std::int64_t n) {
        if (spec.hashes == nullptr) md5.Update(data, static_cast<size_t>(n));
        progress_.Add(n);
        if (spec.hashes != nullptr) spec.hashes->Sent(n);
    };
    if (spec.wholeFile) {
        body.measured = &spec.opened;
        body.path = spec.path;
    }
    http::Request req;
    if (!spec.contentType.empty()) req.headers.emplace_back("Content-Type", spec.contentType);
    req.bodyLength = spec.length;
    // Holds body by reference; this works because send returns before body goes out of scope.
    req.bodyReader = [&body](char* buf, size_t n) { return body.Read(buf, n); };
    Result<http::Response> r =
        send(over, "PUT", spec.bucket, spec.key, spec.query, std::move(req), &regionMoved);

    Error why;
    if (r.err) {
        // Why the body could not be sent, in the words that fit best.
        why = body.Why();
        // A changed file explains a broken transfer better than the transport's own error, which
        // is used only if the file is still as measured.
        if (!why) why = transfer::CheckUnchanged(file, spec.path, spec.opened);
        if (!why) why = r.err;
    } else if (!Is2xx(r.value.status)) {
        why = refused("PUT", url(spec.bucket, spec.key, spec.query), r.value);
    } else {
        return bodyDone(file, spec, md5, r.value);
    }
    // The bytes of this attempt are sent again, or not at all.
    progress_.Add(-body.Count());
    // The part hashing follows the sent count too, so it is wound back together with the progress.
    if (spec.hashes != nullptr) spec.hashes->Sent(-body.Count());
    // A stop signal can surface as an ordinary network failure. It is named here and given the
    // Interrupted kind, with the first cause kept inside.
    if (platform::Interrupted() && !body.Stopped())
        why = Errorf("загрузка прервана по сигналу остановки: %w", why).As(ErrorKind::Interrupted);
    return {{}, why};
}

// An ETag that is no MD5 is not an error: the body counts as stored with checked left false, and
// the caller decides what to say.
Result<Client::BodyDone> Client::bodyDone(const platform::File& file, const BodySpec& spec,
                                          platform::Md5& md5, const http::Response& r) {
    BodyDone done;
    if (spec.hashes == nullptr) {
        done.digest = md5.Final();
    } else {
        Result<platform::Md5Digest> d = spec.hashes->Get(spec.hashIndex);
        if (d.err) return {{}, d.err};
        done.digest = d.value;
    }
    done.etag = Unquote(r.header("ETag").value_or(""));
    // A missing header and an empty one arrive here alike, both as an empty string.
    if (done.etag.empty()) return {{}, Errorf("хранилище не вернуло ETag")};
    done.checked = IsMd5ETag(done.etag);
    // The ETag is lowered first because IsMd5ETag accepts hex digits of either case.
    if (done.checked && Lower(done.etag) != platform::HexDigest(done.digest)) {
        // The file changed under the upload: that is what to say.
        if (Error err = transfer::CheckUnchanged(file, spec.path, spec.opened))
            return {{}, err};
        return {{}, Errorf("хранилище сохранило не те данные: ETag %s, а MD5 отправленного %s",
                           done.etag, platform::HexDigest(done.digest))};
    }
    return {done, {}};
}

// Only answers worth repeating become errors inside the loop: 503 and 429 are retried, while 404
// and 501 come back as a successful result. Callers must therefore check the status themselves.
Result<http::Response> Client::askWithRetries(const std::string& what,
                                              const std::string& method,
                                              const std::string& bucket, const std::string& key,
                                              const std::string& query,
                                              const http::Request& req) {
    retry::Asking how;
    how.what = what;
    how.say = [this](const std::string& line) { say(line); };
    how.oneLine = false;
    Result<http::Response> answer;
    Error err = retry::Run(policy(), how, [&]() -> Error {
        // send takes the request by value, so req stays intact for the next attempt.
        answer = send(method, bucket, key, query, req);
        if (answer.err) return answer.err;
        const long status = answer.value.status;
        // 501: a store without that request; asking again will not help.
        if ((status < 500 && status != 429) || status == 501) return {};
        return refused(method, url(bucket, key, query), answer.value);
    });
    if (err) return {{}, err};
    return answer;
}

// 403 is passed on as an answer so the caller can tell "may not read" from a failure. Every status
// but 200 is refused, even another 2xx, and a negative contentLength means that no size was given.
Result<http::Response> Client::headWithRetries(const std::string& bucket, const std::string& key) {
    Result<http::Response> r = askWithRetries("проверка объекта", "HEAD", bucket, key, "");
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
    // The file is opened by path some time after it was measured, so it may have been replaced in
    // between.
    if (Error err = transfer::CheckUnchanged(file.value, path, opened)) return {{}, err};
    progress_.Begin(0, size);
    // The values are positional, so reordering BodySpec's fields would shift them. The two empty
    // strings are query and label, and hashes stays null, which makes putBodyOnce compute the MD5
    // from the outgoing bytes.
    BodySpec spec{bucket, key, "", contentType, path, "", 0, size, opened, true};
    Result<BodyDone> done = putBody(http_, file.value, spec);
    if (done.err) return {{}, done.err};
    // A matching MD5 proves only that the store holds what was sent. If the file changed midway,
    // those bytes may mix two states of it, so it is checked again.
    if (Error err = transfer::CheckUnchanged(file.value, path, opened)) return {{}, err};
    // Zero parts marks a single PUT, which StoredCheck relies on.
    UploadInfo stored{size, done.value.etag, 0};
    // The upload still succeeds without the comparison; StoredCheck will then report "size" for
    // it.
    if (!done.value.checked) {
        say(Sprintf("ETag %q объекта %s не является MD5 (например, при шифровании на стороне "
                    "сервера), сверка контрольной суммы пропущена",
                    stored.ETag, key));
    }
    return {stored, {}};
}

}  // namespace velmor::s3
