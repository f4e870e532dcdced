// velmor's S3 client: puts local files into a bucket of an S3-compatible
// store over HTTPS, path-style, signed with AWS Signature Version 4.
//
// A file up to MultipartThreshold goes as one PUT; a larger one as a
// multipart upload whose parts are read from disk as they are sent. Every
// body's MD5 is checked against the ETag the store returns: a single PUT's
// is computed while it streams, the parts' four at a time from a reading of
// their own, a little ahead of the sending (PartHashes). A part whose MD5
// differs from its ETag because the file changed meanwhile is reported as a
// changed file.
//
// A multipart upload outlives a run that could not finish it: the store
// keeps the upload and an MD5 ETag for every stored part, so a later run of
// the same file finds the open upload of its key, keeps the parts whose
// number, size and MD5 fit the file and sends only the rest. An upload is
// therefore left open when the run ends for a reason that passes (the
// network after the retries, the store's trouble, an interrupt), and aborted
// when it ends for one that does not (a refusal, a file that changed, data
// the store got wrong), or when it turns out to belong to other data.
//
// Requests are signed for the bucket's region: the one the settings give,
// else the one a location request answers, else us-east-1 until the store
// refuses a request for its region and names the bucket's own (as AWS does),
// which is then used for the rest of the run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/md5.h"
#include "base/platform.h"
#include "config/config.h"
#include "http/http_client.h"
#include "tools/common/retry.h"
#include "tools/common/transfer.h"
#include "tools/s3/s3_listing.h"

namespace velmor::s3 {

class PartHashes;

// Makes the transport under the client's HTTP connection (tests give their
// own; the default is libcurl).
using TransportFactory = std::function<std::unique_ptr<http::Transport>()>;

struct Credentials {
    std::string accessKey, secretKey;
};

// What a put stored.
struct UploadInfo {
    std::int64_t Size = 0;  // bytes stored
    std::string ETag;       // as the store returned it, without quotes
    int Parts = 0;          // 0 for a single PUT
};

// Files above this size go as a multipart upload.
inline constexpr std::int64_t kMultipartThreshold = 64LL << 20;
// The smallest part, and the most parts one upload may have.
inline constexpr std::int64_t kMinPartSize = 8LL << 20;
inline constexpr std::int64_t kMaxParts = 10000;
// Parts of one file in flight at most: each holds a connection and a file
// handle, and a store throttles a client that opens many more.
inline constexpr std::int64_t kMaxPartsInFlight = 16;

// Pages of a list of open uploads (or of an upload's parts) asked for at
// most: a thousand entries a page, far more than runs ever leave, and a
// bound on a store whose list never ends. A list of objects may be a
// thousand times longer (a hundred million objects).
inline constexpr int kMaxListingPages = 1000;
inline constexpr int kMaxObjectPages = 100000;

// The metadata header in which a multipart upload records its part size;
// the store answers it on HEAD and GET.
inline constexpr const char* kPartSizeMeta = "x-amz-meta-velmor-part-size";

// The part size for a file of that size: at least minPart, whole MiB (or
// minPart's own unit when it is smaller), large enough for the file to fit
// into kMaxParts parts.
std::int64_t PartSize(std::int64_t fileSize, std::int64_t minPart = kMinPartSize);

// The multipart ETag of S3: MD5 of the parts' digests one after another,
// "-", the number of parts.
std::string MultipartETag(const std::vector<platform::Md5Digest>& parts);

// Whether an ETag (quotes removed) is a plain MD5: 32 hex digits.
bool IsMd5ETag(std::string_view etag);
// Whether an ETag (quotes removed) has the multipart form: 32 hex digits,
// "-", the number of parts.
bool IsMultipartETag(std::string_view etag);
// How an upload's object was checked, as the run's summary names it:
// "etag-md5", "etag-multipart", or "size" when its ETag is no digest of the
// content (encryption on the store's side).
const char* StoredCheck(const UploadInfo& stored);

// Code and Message of an S3 <Error> document; empty when absent.
struct S3Error {
    std::string code, message;
};
S3Error ParseError(std::string_view xml);

class Client {
public:
    // endpoint is host[:port] without scheme; the requests go over HTTPS.
    static Result<std::unique_ptr<Client>> New(const std::string& endpoint, Credentials creds,
                                               TransportFactory transport = {});

    // Puts the local file at path as bucket/key with the content type.
    Result<UploadInfo> PutFile(const std::string& bucket, const std::string& key,
                               const std::string& path, const std::string& contentType);

    // A request without a streamed body to /bucket[/key][?query], signed for
    // the bucket's region (found first, see findRegion) and asked again as a
    // body is: the answer when it is 2xx, a refusal (4xx) or 501, else an
    // error. what names the request in the retry lines.
    Result<http::Response> Ask(const std::string& what, const std::string& method,
                               const std::string& bucket, const std::string& key,
                               const std::string& query, const http::Request& req = {});
    // One signed request over a connection of the caller's own (see
    // NewConnection), sent once: the caller asks again.
    Result<http::Response> SendOver(http::Client& over, const std::string& method,
                                    const std::string& bucket, const std::string& key,
                                    const std::string& query, http::Request req);
    // A connection of its own for a request in flight beside others.
    std::unique_ptr<http::Client> NewConnection() const;
    // The error for an answer that is not 2xx, and the address of a request.
    Error Refused(const std::string& method, const std::string& bucket, const std::string& key,
                  const std::string& query, const http::Response& r) const;
    std::string URL(const std::string& bucket, const std::string& key,
                    const std::string& query) const;

    // Information lines (the region and where it came from, an ETag that
    // cannot be checked, a retry); none when unset. Called from one thread at
    // a time.
    std::function<void(const std::string&)> info;

    // The bucket's region as the settings give it: every request is signed
    // for it and the store is not asked where the bucket is, so a key that
    // may not ask works. Empty: see findRegion. Set before the first PutFile.
    std::string region;

    // Files above this size go as a multipart upload of parts of at least
    // minPartSize (tests use kilobytes).
    std::int64_t multipartThreshold = kMultipartThreshold;
    std::int64_t minPartSize = kMinPartSize;
    // Parts of a multipart upload sent at once, each over a connection of its
    // own, each read from its own place in the file.
    int partsInFlight = static_cast<int>(config::kDefaultParallel);  // 1..kMaxPartsInFlight
    // A body that fails with a network error, a 5xx or 429 is sent again this
    // many times, after retryDelayMs, then twice that, ... (with jitter), or
    // after the longer wait that the store asked for (Retry-After, up to
    // retry::kMaxServerWaitSeconds); sleep waits.
    int retries = 3;
    std::int64_t retryDelayMs = 1000;
    retry::Sleeper sleep = retry::Wait;
    // Called with the bytes sent so far and the total while a file goes out
    // (from the sending threads, one call at a time).
    std::function<void(std::int64_t sent, std::int64_t total)> progress;

private:
    Client(std::string endpoint, Credentials creds, std::unique_ptr<http::Transport> transport);

    // Signs and sends a request to /bucket[/key][?query] over the client's
    // own connection or the one given; the answer's status is not checked.
    // A request refused for its region, the bucket's own named, is sent again
    // at once signed for that one; but a streamed body, which the caller must
    // start over: then regionMoved is set and the refusal returned.
    Result<http::Response> send(const std::string& method, const std::string& bucket,
                                const std::string& key, const std::string& query,
                                http::Request req);
    Result<http::Response> send(http::Client& over, const std::string& method,
                                const std::string& bucket, const std::string& key,
                                const std::string& query, http::Request req,
                                bool* regionMoved = nullptr);

    // One body (a part, or the whole object) from the file's offset, retried
    // as the retry settings say; the MD5 is checked against the ETag.
    struct BodyDone {
        platform::Md5Digest digest{};
        std::string etag;
        bool checked = false;
    };
    struct BodySpec {
        std::string bucket, key, query, contentType, path, label;
        std::int64_t offset = 0, length = 0;
        platform::FileIdentity opened;  // the file when its upload began
        bool wholeFile = false;         // the body is the whole object (single PUT)
        // Where a part's MD5 comes from (index hashIndex); none: from the
        // bytes as they are sent.
        PartHashes* hashes = nullptr;
        std::size_t hashIndex = 0;
    };
    Result<BodyDone> putBody(http::Client& over, platform::File& file, const BodySpec& spec);
    // One attempt of it; regionMoved is set when the store refused the
    // region it was signed for and named another.
    Result<BodyDone> putBodyOnce(http::Client& over, platform::File& file, const BodySpec& spec,
                                 bool& regionMoved);
    // A body the store took: its digest and ETag, checked against each other.
    Result<BodyDone> bodyDone(const platform::File& file, const BodySpec& spec,
                              platform::Md5& md5, const http::Response& r);
    // The retry settings as the shared policy.
    retry::Policy policy() const;
    // HEAD of the stored object, retried like a body; 200 with a size, 403
    // (reading not allowed) or an error.
    Result<http::Response> headWithRetries(const std::string& bucket, const std::string& key);
    // A request without a streamed body (req gives its headers and small
    // body, if any), retried like a body: the answer when it is 2xx, a
    // refusal (4xx) or 501 Not Implemented, else an error.
    Result<http::Response> askWithRetries(const std::string& what, const std::string& method,
                                          const std::string& bucket, const std::string& key,
                                          const std::string& query,
                                          const http::Request& req = {});
    void say(const std::string& line);
    // An error for a response that is not 2xx.
    Error refused(const std::string& method, const std::string& url,
                  const http::Response& r) const;
    std::string url(const std::string& bucket, const std::string& key,
                    const std::string& query) const;
    Error findRegion(const std::string& bucket);
    // The bucket's location request, retried like a body.
    Result<http::Response> askLocation(const std::string& bucket);
    // The region a request is signed for now.
    std::string signingRegion();
    // Takes in an answer to a request signed for signedFor: whether it
    // refused that region and named the bucket's, which requests are signed
    // for from now on (unless the settings gave the region). Says the
    // region's line once it is settled.
    bool followRegion(const std::string& signedFor, const http::Response& r);

    Result<UploadInfo> putSingle(const std::string& bucket, const std::string& key,
                                 const std::string& path, const std::string& contentType,
                                 const platform::FileIdentity& opened);
    Result<UploadInfo> putMultipart(const std::string& bucket, const std::string& key,
                                    const std::string& path, const std::string& contentType,
                                    const platform::FileIdentity& opened);
    Error abortUpload(const std::string& bucket, const std::string& key,
                      const std::string& uploadId);

    // One file's multipart layout, a pure function of its size.
    struct Plan {
        std::string bucket, key, path;
        platform::FileIdentity opened;
        transfer::Layout layout;
        std::int64_t length(std::int64_t n) const { return layout.Length(n); }
    };
    // The parts on the store: stored[i] is set once part i+1 is there,
    // with its MD5 and ETag.
    struct Parts {
        std::vector<char> stored;
        std::vector<platform::Md5Digest> digests;
        std::vector<std::string> etags;
    };
    // The open upload of the key that this file continues, with its stored
    // parts: each fits the file's layout and has an MD5 ETag, and the first
    // one has been compared with the file already (it is where a file of
    // another night differs) and entered into done. An empty id when a
    // fresh upload must start; open uploads of the key that cannot be
    // continued are aborted. An error only when the store cannot be asked
    // (the network, an interrupt) or the file cannot be read; the store is
    // then left as it was, and uploadId names the upload that would have
    // been continued once it is known.
    struct Continued {
        std::string uploadId;
        std::vector<StoredPart> toCompare;  // stored, not yet compared with the file
        std::chrono::steady_clock::time_point compareBegan{};  // of the first part
    };
    Result<Continued> continuable(const Plan& plan, Parts& done);
    Result<std::vector<OpenUpload>> listOpenUploads(const std::string& bucket,
                                                    const std::string& key);
    // The parts of an upload, every page; gone is set when the upload no
    // longer exists.
    Result<std::vector<StoredPart>> listParts(const Plan& plan, const std::string& uploadId,
                                              bool& gone);
    // Why the listed parts cannot be kept for this file, from the listing
    // alone; empty when they may be.
    std::string misfit(const Plan& plan, const std::vector<StoredPart>& listed) const;
    // Compares stored parts with the file's ranges, several at a time,
    // entering those that match into done; the number of the first that
    // differs (0: none), or an error. Ends early once stop is requested,
    // and requests it at a difference.
    Result<std::int64_t> compare(const Plan& plan, const std::vector<StoredPart>& parts,
                                 Parts& done, transfer::Stop& stop);
    // Sends the missing parts into the upload while the stored ones not yet
    // compared are compared with the file; a difference stops the sending.
    struct Sent {
        Error err, final;         // the first failure; the first that must not be continued
        std::int64_t differs = 0;  // a stored part that differs from the file
        bool unchecked = false;    // a part's ETag was no MD5
    };
    Sent sendParts(const Plan& plan, const std::string& uploadId, const Continued& continued,
                   Parts& done);
    // Aborts an open upload that will not be continued, saying why.
    void dropUpload(const Plan& plan, const std::string& uploadId, const std::string& why);
    // Begins a multipart upload of the plan's key; uploadId names it.
    Error startUpload(const Plan& plan, const std::string& contentType, std::string& uploadId);
    // The error of an upload that failed for cause once it was open: the
    // upload left for the next run when the cause passes, else aborted.
    Error leaveOrAbort(const Plan& plan, const std::string& uploadId, const Parts& done,
                       const Error& cause);
    // The parts of the upload that the store holds (of this plan's numbers)
    // and their bytes, asked once without retries, also after a stop.
    Result<std::pair<std::int64_t, std::int64_t>> storedOnStore(const Plan& plan,
                                                                const std::string& uploadId);
    // Asks the store to assemble the parts, retried like a body; etag is
    // its answer's (empty when an attempt whose answer was lost did it).
    Error complete(const Plan& plan, const std::string& uploadId, const Parts& done,
                   std::string& etag);
    // Checks the assembled object against the parts' MD5s (expected) and
    // its size.
    Result<UploadInfo> verify(const Plan& plan, const std::string& expected,
                              const std::string& etag, bool unchecked);

    std::string endpoint_;
    Credentials creds_;
    http::Client http_;
    // The region requests are signed for (empty until findRegion), and its
    // line when it still waits for an answer that accepts it; part uploads
    // on other threads may learn another.
    std::mutex regionMu_;
    std::string region_;
    std::string regionLine_;
    TransportFactory transportFactory_;
    // The bytes sent of the file going out; info lines are said between its
    // calls.
    transfer::Progress progress_;
};

}  // namespace velmor::s3
