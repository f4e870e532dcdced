// The multipart upload of the S3 client: its layout, the continuing of an
// open upload of the same file, the parts in flight, the completion and the
// check of the assembled object.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/platform.h"
#include "base/strings.h"
#include "tools/common/retry.h"
#include "tools/common/transfer.h"
#include "tools/s3/part_hashes.h"
#include "tools/s3/s3_answers.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {

Error Client::abortUpload(const std::string& bucket, const std::string& key,
                          const std::string& uploadId) {
    const std::string query = "uploadId=" + http::EscapeComponent(uploadId);
    // Sent even after a stop request: it is what tidies up.
    http::Request req;
    req.interruptible = false;
    Result<http::Response> r = send("DELETE", bucket, key, query, std::move(req));
    if (r.err) return r.err;
    if (!Is2xx(r.value.status) && r.value.status != 404)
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
                                                        const std::string& key) {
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
            askWithRetries("список незавершённых загрузок", "GET", bucket, "", query);
        if (r.err) return {{}, r.err};
        if (!Is2xx(r.value.status))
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
                                                  bool& gone) {
    std::vector<StoredPart> out;
    const std::string id = "uploadId=" + http::EscapeComponent(uploadId);
    std::int64_t marker = 0;
    for (;;) {
        const std::string query =
            (marker > 0 ? "part-number-marker=" + std::to_string(marker) + "&" : "") + id;
        Result<http::Response> r =
            askWithRetries("список частей загрузки", "GET", plan.bucket, plan.key, query);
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
        if (!Is2xx(r.value.status))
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
        if (page.value.nextPartNumberMarker >= plan.layout.count || !added) return {out, {}};
        marker = page.value.nextPartNumberMarker;
    }
}

std::string Client::misfit(const Plan& plan, const std::vector<StoredPart>& listed) const {
    std::vector<char> seen(static_cast<size_t>(plan.layout.count), 0);
    for (const StoredPart& p : listed) {
        if (p.number > plan.layout.count)
            return Sprintf("в ней часть %d, а файл делится на %d частей", p.number,
                           plan.layout.count);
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
                                     Parts& done, transfer::Stop& stop) {
    // Each reader has a handle of its own and takes the next part; the
    // first difference ends them all.
    std::mutex mu;
    std::int64_t differs = 0;
    transfer::Job job;
    for (const StoredPart& p : parts)
        job.parts.push_back({p.number, plan.layout.Offset(p.number), p.size});
    job.inFlight = partsInFlight;
    job.open = [&plan] { return transfer::OpenUnchanged(plan.path, plan.opened); };
    job.move = [&](transfer::Lane& lane, std::size_t i, const transfer::Part& part) -> Error {
        const StoredPart& p = parts[i];
        Result<platform::Md5Digest> d = Md5OfRange(*lane.file, part.offset, part.length);
        if (d.err) return d.err;
        if (platform::HexDigest(d.value) != Lower(p.etag)) {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (differs == 0 || p.number < differs) differs = p.number;
            }
            stop.Request();
            return {};
        }
        const size_t at = static_cast<size_t>(p.number - 1);
        done.digests[at] = d.value;
        done.etags[at] = p.etag;
        done.stored[at] = 1;
        return {};
    };
    job.finished = [&plan](transfer::Lane& lane) {
        return transfer::CheckUnchanged(*lane.file, plan.path, plan.opened);
    };
    const transfer::Outcome out = transfer::Run(job, stop);
    if (out.err) return {0, Errorf("сверка незавершённой загрузки с файлом: %w", out.err)};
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

Result<Client::Continued> Client::continuable(const Plan& plan, Parts& done) {
    Result<std::vector<OpenUpload>> open = listOpenUploads(plan.bucket, plan.key);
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
    Result<std::vector<StoredPart>> listed = listParts(plan, newest.uploadId, gone);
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
    transfer::Stop stop;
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
                newest.uploadId, plan.key, parts.size(), plan.layout.count, kept, plan.opened.size,
                plan.layout.count - static_cast<std::int64_t>(parts.size())));
    parts.erase(parts.begin());
    return {{newest.uploadId, std::move(parts), compareBegan}, {}};
}

Client::Sent Client::sendParts(const Plan& plan, const std::string& uploadId,
                               const Continued& continued, Parts& done) {
    const std::vector<StoredPart>& toCompare = continued.toCompare;
    const std::string id = http::EscapeComponent(uploadId);
    // The parts compared before the sending began (the first one).
    std::int64_t compared = 0;
    for (std::int64_t n = 1; n <= plan.layout.count; ++n)
        if (done.stored[static_cast<size_t>(n - 1)]) compared += plan.length(n);
    std::vector<bool> listed(done.stored.begin(), done.stored.end());
    for (const StoredPart& p : toCompare) listed[static_cast<size_t>(p.number - 1)] = true;
    transfer::Job job;
    job.parts = transfer::PartsToMove(plan.layout, listed);
    std::int64_t toSend = 0;
    for (const transfer::Part& p : job.parts) toSend += p.length;
    progress_.Begin(plan.opened.size - toSend, plan.opened.size);

    Sent out;
    std::atomic<bool> unchecked{false};
    // The stored parts are compared with the file while the missing ones go
    // out: reading the disk and the network then take turns no more.
    if (!toCompare.empty()) {
        job.alongside = [&](transfer::Stop& stop) -> Error {
            Result<std::int64_t> differs = compare(plan, toCompare, done, stop);
            if (differs.err) return differs.err;
            if (differs.value != 0) {
                out.differs = differs.value;
                stop.Request();
                return {};
            }
            if (stop.Requested()) return {};  // the sending failed meanwhile
            std::int64_t bytes = compared;
            for (const StoredPart& p : toCompare) bytes += p.size;
            say(Sprintf("Части загрузки %s, уже бывшие в хранилище, совпадают с файлом "
                        "(сверено %d байт за %s с)",
                        uploadId, bytes,
                        secondsText(std::chrono::steady_clock::now() - continued.compareBegan)));
            return {};
        };
    }
    std::vector<PartRange> ranges;
    for (const transfer::Part& p : job.parts) ranges.push_back({p.offset, p.length});
    job.inFlight = std::max(1, partsInFlight);
    const int lanes = static_cast<int>(
        std::min<std::int64_t>(job.inFlight, static_cast<std::int64_t>(job.parts.size())));
    PartHashes hashes(plan.path, std::move(ranges), lanes);
    // Each worker sends parts over its own connection from its own handle
    // of the file, so that parts are read at their own offsets; memory stays
    // at a few transfer buffers per worker whatever the file's size.
    job.open = [&plan] { return transfer::OpenUnchanged(plan.path, plan.opened); };
    job.connection = &http_;
    job.connect = [this] { return std::make_unique<http::Client>(transportFactory_()); };
    job.taken = [&hashes](std::size_t i) { hashes.Taken(i); };
    job.move = [&](transfer::Lane& lane, std::size_t i, const transfer::Part& part) -> Error {
        const std::int64_t n = part.number;
        BodySpec spec{plan.bucket, plan.key,
                      "partNumber=" + std::to_string(n) + "&uploadId=" + id, "", plan.path,
                      Sprintf("часть %d", n), part.offset, part.length, plan.opened};
        spec.hashes = &hashes;
        spec.hashIndex = i;
        Result<BodyDone> sent = putBody(*lane.connection, *lane.file, spec);
        if (sent.err) return sent.err;
        if (!sent.value.checked) unchecked = true;
        const size_t at = static_cast<size_t>(n - 1);
        done.digests[at] = sent.value.digest;
        done.etags[at] = sent.value.etag;
        done.stored[at] = 1;
        return {};
    };
    const transfer::Outcome sent = transfer::Run(job);
    out.err = sent.err;
    for (const Error& e : sent.failures) {
        if (!worthContinuing(e)) {
            out.final = e;
            break;
        }
    }
    out.unchecked = unchecked;
    return out;
}

Error Client::startUpload(const Plan& plan, const std::string& contentType,
                          std::string& uploadId) {
    http::Request init;
    init.headers.emplace_back("Content-Type", contentType);
    // The layout of the parts, for whoever checks the object's ETag later.
    init.headers.emplace_back(kPartSizeMeta, std::to_string(plan.layout.partSize));
    Result<http::Response> started =
        askWithRetries("начало составной загрузки", "POST", plan.bucket, plan.key, "uploads=", init);
    if (started.err) return started.err;
    if (!Is2xx(started.value.status))
        return refused("POST", url(plan.bucket, plan.key, "uploads="), started.value);
    uploadId = ElementText(started.value.body, "UploadId");
    if (uploadId.empty()) return Errorf("хранилище не вернуло идентификатор составной загрузки");
    return {};
}

Result<std::pair<std::int64_t, std::int64_t>> Client::storedOnStore(const Plan& plan,
                                                                   const std::string& uploadId) {
    std::set<std::int64_t> numbers;
    std::int64_t bytes = 0, marker = 0;
    const std::string id = "uploadId=" + http::EscapeComponent(uploadId);
    for (int pages = 1; pages <= kMaxListingPages; ++pages) {
        const std::string query =
            (marker > 0 ? "part-number-marker=" + std::to_string(marker) + "&" : "") + id;
        // Asked once, also after a stop request, and briefly: it only makes
        // the last line true.
        http::Request req;
        req.interruptible = false;
        req.stallSeconds = 30;
        Result<http::Response> r = send("GET", plan.bucket, plan.key, query, std::move(req));
        if (r.err) return {{}, r.err};
        if (!Is2xx(r.value.status))
            return {{}, refused("GET", url(plan.bucket, plan.key, query), r.value)};
        Result<PartsPage> page = ParseListParts(r.value.body);
        if (page.err) return {{}, page.err};
        for (const StoredPart& p : page.value.parts) {
            if (p.number < 1 || p.number > plan.layout.count || !numbers.insert(p.number).second)
                continue;
            bytes += p.size;
        }
        if (!page.value.truncated) return {{static_cast<std::int64_t>(numbers.size()), bytes}, {}};
        if (page.value.nextPartNumberMarker <= marker ||
            page.value.nextPartNumberMarker >= plan.layout.count)
            break;
        marker = page.value.nextPartNumberMarker;
    }
    return {{static_cast<std::int64_t>(numbers.size()), bytes}, {}};
}

Error Client::leaveOrAbort(const Plan& plan, const std::string& uploadId, const Parts& done,
                           const Error& cause) {
    if (worthContinuing(cause)) {
        std::int64_t have = 0, bytes = 0;
        for (std::int64_t n = 1; n <= plan.layout.count; ++n) {
            if (done.stored[static_cast<size_t>(n - 1)]) {
                ++have;
                bytes += plan.length(n);
            }
        }
        // The store's own count is what the next run finds: parts whose
        // answer was lost at a stop or a cut are stored too, and parts
        // continued from an earlier run need not have been compared yet.
        // The count kept here stands in when the store cannot be asked.
        if (Result<std::pair<std::int64_t, std::int64_t>> listed = storedOnStore(plan, uploadId);
            !listed.err && listed.value.first >= have) {
            have = listed.value.first;
            bytes = listed.value.second;
        }
        return Errorf("%w; составная загрузка %s оставлена открытой (в хранилище %d из %d частей, "
                      "%d из %d байт): следующий запуск с этим же файлом продолжит её",
                      cause, uploadId, have, plan.layout.count, bytes, plan.opened.size);
    }
    if (Error err = abortUpload(plan.bucket, plan.key, uploadId)) {
        return Errorf("%w; отменить составную загрузку %s не удалось, её части остались в "
                      "хранилище: %w",
                      cause, uploadId, err);
    }
    return cause;
}

Result<UploadInfo> Client::putMultipart(const std::string& bucket, const std::string& key,
                                        const std::string& path, const std::string& contentType,
                                        const platform::FileIdentity& opened) {
    const std::int64_t size = opened.size;
    const Plan plan{bucket, key, path, opened, transfer::LayoutOf(size, minPartSize, kMaxParts)};
    const size_t count = static_cast<size_t>(plan.layout.count);
    const auto fresh = [count] {
        return Parts{std::vector<char>(count, 0), std::vector<platform::Md5Digest>(count),
                     std::vector<std::string>(count)};
    };
    Parts done = fresh();

    Result<Continued> continued = continuable(plan, done);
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
    if (uploadId.empty()) {
        if (Error err = startUpload(plan, contentType, uploadId)) return {{}, err};
    }

    // From here on a failure either leaves the upload for the next run or
    // aborts it, so that the store keeps no parts that nobody will complete.
    Sent sent = sendParts(plan, uploadId, continued.value, done);
    if (sent.differs != 0) {
        // A stored part deeper in the file differs: what went into that
        // upload meanwhile is lost with it.
        dropUpload(plan, uploadId,
                   notFitting(uploadId, key,
                              Sprintf("её часть %d не совпадает с файлом", sent.differs)));
        done = fresh();
        if (Error err = startUpload(plan, contentType, uploadId)) return {{}, err};
        sent = sendParts(plan, uploadId, {}, done);
    }
    if (sent.err)
        return {{}, leaveOrAbort(plan, uploadId, done, sent.final ? sent.final : sent.err)};

    // Every part was read from the file as it was when the upload began, or
    // the object is not completed: a file rewritten meanwhile would be stored
    // torn, part old and part new.
    Result<platform::File> file = transfer::OpenUnchanged(path, opened);
    if (file.err) return {{}, leaveOrAbort(plan, uploadId, done, file.err)};

    std::string etag;
    if (Error err = complete(plan, uploadId, done, etag))
        return {{}, leaveOrAbort(plan, uploadId, done, err)};
    return verify(plan, MultipartETag(done.digests), etag, sent.unchecked);
}

Error Client::complete(const Plan& plan, const std::string& uploadId, const Parts& done,
                       std::string& etag) {
    std::string body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < done.etags.size(); ++i) {
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
                done.etags[i] + "\"</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    const std::string query = "uploadId=" + http::EscapeComponent(uploadId);
    const std::string u = url(plan.bucket, plan.key, query);
    // Whether an earlier attempt may have completed the upload without our
    // learning it (the answer was lost): then "no such upload" can mean done.
    bool maybeDone = false;
    retry::Asking how;
    how.what = "завершение составной загрузки";
    how.say = [this](const std::string& line) { say(line); };
    how.exhausted = [](int attempts, const Error& last) {
        return Errorf("завершение составной загрузки не удалось и после %d попыток, последняя "
                      "причина: %w",
                      attempts, last);
    };
    how.oneLine = false;
    return retry::Run(policy(), how, [&]() -> Error {
        http::Request req;
        req.headers.emplace_back("Content-Type", "application/xml");
        req.body = body;
        Result<http::Response> r = send("POST", plan.bucket, plan.key, query, std::move(req));
        if (r.err) {
            maybeDone = true;
            return r.err;
        }
        if (r.value.status == 404 && maybeDone && ParseError(r.value.body).code == "NoSuchUpload")
            return {};  // the object, if it is there, is checked afterwards
        // A completion can fail after the status line went out as 200: the
        // answer is then an <Error> document, a server error.
        if (!Is2xx(r.value.status) || !ParseError(r.value.body).code.empty())
            return refused("POST", u, r.value);
        if (r.value.body.find("CompleteMultipartUploadResult") == std::string::npos) {
            // 200 and no result: nothing says the object was assembled.
            maybeDone = true;
            return Errorf("POST %s: сервер ответил HTTP %d без результата сборки объекта", u,
                          r.value.status)
                .As(ErrorKind::ServerTrouble);
        }
        etag = Unquote(ElementText(r.value.body, "ETag"));
        return {};
    });
}

Result<UploadInfo> Client::verify(const Plan& plan, const std::string& expected,
                                  const std::string& etag, bool unchecked) {
    const std::string& key = plan.key;
    const std::int64_t size = plan.opened.size;
    UploadInfo stored{size, etag, static_cast<int>(plan.layout.count)};
    const auto wrongData = [&](const std::string& got) -> Result<UploadInfo> {
        return {{}, Errorf("хранилище собрало объект не из тех данных: ETag %s, а ожидался %s", got,
                           expected)};
    };
    const bool answered = !unchecked && IsMultipartETag(etag);
    if (answered && Lower(etag) != expected) return wrongData(etag);
    // The completion's answer alone does not prove the object: a store may
    // name the ETag the request implies over an object assembled from fewer
    // bytes. The stored object is asked for its size and ETag every time.
    Result<http::Response> head = headWithRetries(plan.bucket, key);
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
        head.err = refused("HEAD", url(plan.bucket, key, ""), head.value);
    }
    if (head.err) return {{}, Errorf("не удалось проверить собранный объект: %w", head.err)};
    const std::int64_t storedSize = head.value.contentLength;
    if (storedSize != size)
        return {{}, Errorf("хранилище собрало объект другого размера: %d байт, а отправлено %d",
                           storedSize, size)};
    const std::string headETag = Unquote(head.value.header("ETag").value_or(""));
    if (!headETag.empty()) stored.ETag = headETag;
    if (!unchecked && IsMultipartETag(headETag)) {
        if (Lower(headETag) != expected) return wrongData(headETag);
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
