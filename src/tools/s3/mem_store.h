// An S3 store in memory for the tests, as restic keeps its backend in
// memory: the clients and the uploads above them are tested against it
// without a server. No program code includes this.
//
// Memory holds the buckets' objects and open multipart uploads; MemoryStore
// is the HTTP transport of a client (endpoint s3.test:9000) that answers
// from it as an S3 store does, and records every request it saw.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/md5.h"
#include "http/http_client.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {

// The MD5 of s in hex, as the store's ETags give it.
inline std::string md5Hex(const std::string& s) {
    platform::Md5 m;
    m.Update(s.data(), s.size());
    return platform::HexDigest(m.Final());
}

// What a store of the tests saw of one request.
struct Seen {
    std::string method, url, body;
    std::vector<http::Header> headers;
    std::string region;
};

// An answer of the store.
inline http::Response reply(long status, std::string body = "", std::vector<http::Header> h = {}) {
    return {status, std::move(h), std::move(body), -1};
}

// A store in memory, as far as multipart uploads go: open uploads with their
// parts, listed a page of pageSize entries at a time (a store may page at
// any size), completion that checks every named part's ETag, abort, HEAD.
// before() may answer a request in the store's place (a fault); listedETag
// may rewrite the ETag a part is listed with.
struct Memory {
    struct Upload {
        std::string key, initiated;
        std::map<std::int64_t, std::string> parts;
    };
    std::mutex mu;
    std::map<std::string, Upload> uploads;  // by id
    std::map<std::string, std::string> objects;
    std::map<std::string, std::string> objectETags;
    // Headers that a HEAD or GET of an object also answers with (its
    // metadata, its encryption), a HEAD ?partNumber=1's size of part 1 (a
    // store without one answers the whole object), and a size that a HEAD
    // gives in place of the object's own.
    std::map<std::string, std::vector<http::Header>> objectHeaders;
    std::map<std::string, std::int64_t> firstPartSizes;
    std::map<std::string, std::int64_t> headSizes;
    std::vector<Seen> seen;
    int pageSize = 1000;
    int made = 0;
    std::function<std::optional<Result<http::Response>>(const Seen&)> before;
    std::function<std::string(std::int64_t number, const std::string& etag)> listedETag;
    // The bucket's region: a request signed for another one is refused the
    // way wrongRegion says, as AWS refuses it (only the location question may
    // be signed for us-east-1). Empty: a store without regions.
    enum class WrongRegion { Malformed, Header, Redirect };
    std::string region;
    WrongRegion wrongRegion = WrongRegion::Malformed;
    bool locationRefused = false;  // a key that may not ask where the bucket is

    // Opens an upload of key as another run would have; its id.
    std::string open(const std::string& key) {
        std::lock_guard<std::mutex> lock(mu);
        return openLocked(key);
    }
    std::string openLocked(const std::string& key) {
        ++made;
        const std::string id = "U" + std::to_string(made);
        // Initiation times sort as the uploads were made.
        const std::string when = "2024-05-01T03:00:00." + std::to_string(100000 + made) + "Z";
        uploads[id] = {key, when, {}};
        return id;
    }
    size_t partPuts() {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (const Seen& s : seen) n += s.method == "PUT" && s.url.find("partNumber=") != std::string::npos;
        return n;
    }
    // Part uploads into any upload but that one.
    size_t partPutsNotInto(const std::string& id) {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (const Seen& s : seen)
            n += s.method == "PUT" && s.url.find("partNumber=") != std::string::npos &&
                 s.url.find("uploadId=" + id) == std::string::npos;
        return n;
    }
    // Requests that match.
    size_t count(const std::function<bool(const Seen&)>& matches) {
        std::lock_guard<std::mutex> lock(mu);
        return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), matches));
    }
    bool aborted(const std::string& id) {
        std::lock_guard<std::mutex> lock(mu);
        for (const Seen& s : seen)
            if (s.method == "DELETE" && s.url.find("uploadId=" + id) != std::string::npos) return true;
        return false;
    }
};

// s with its %XX escapes decoded.
inline std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// s as XML text.
inline std::string xmlEscaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The transport of a client whose store is m, at https://s3.test:9000.
class MemoryStore : public http::Transport {
public:
    explicit MemoryStore(Memory* m) : m_(m) {}

    Result<http::Response> Send(const http::Request& r) override {
        Seen s{r.method, r.url, r.body, r.headers, r.sign ? r.sign->region : ""};
        if (r.bodyReader) {
            std::vector<char> buf(1 << 16);
            for (std::int64_t left = r.bodyLength; left > 0;) {
                const std::int64_t n = r.bodyReader(buf.data(), std::min<size_t>(buf.size(), left));
                if (n <= 0) return {{}, Errorf("%s %s: body broke off", r.method, r.url).As(ErrorKind::Network)};
                s.body.append(buf.data(), n);
                left -= n;
            }
        }
        http::Response out;
        {
            std::lock_guard<std::mutex> lock(m_->mu);
            m_->seen.push_back(s);
            if (std::optional<http::Response> refused = wrongRegion(s)) return {*refused, {}};
            if (m_->before) {
                if (auto a = m_->before(s)) return *a;
            }
            out = answer(s);
        }
        return deliver(r, std::move(out));
    }

private:
    // An answer with a body goes to the request's sink as a transfer would
    // bring it: the head first, then the body in pieces.
    static Result<http::Response> deliver(const http::Request& r, http::Response out) {
        if (!r.sink || out.body.empty()) return {std::move(out), {}};
        if (r.onHead && !r.onHead(out))
            return {{}, Errorf("%s %s: answer refused at its head", r.method, r.url).As(ErrorKind::Network)};
        const std::string body = std::move(out.body);
        out.body.clear();
        for (size_t at = 0; at < body.size(); at += 16384) {
            const size_t n = std::min<size_t>(16384, body.size() - at);
            if (!r.sink(body.data() + at, n))
                return {{}, Errorf("%s %s: transfer aborted", r.method, r.url).As(ErrorKind::Network)};
        }
        return {std::move(out), {}};
    }

    // GET of an object: the whole, or the range asked for, if its ETag is
    // still the one named in If-Match.
    http::Response get(const Seen& s, const std::string& key) {
        const std::string& data = m_->objects[key];
        const std::string etag = "\"" + m_->objectETags[key] + "\"";
        std::optional<std::string> range, ifMatch;
        for (const http::Header& h : s.headers) {
            if (h.first == "Range") range = h.second;
            if (h.first == "If-Match") ifMatch = h.second;
        }
        if (ifMatch && *ifMatch != etag) return error(412, "PreconditionFailed");
        std::vector<http::Header> headers = {{"ETag", etag}};
        const auto extra = m_->objectHeaders.find(key);
        if (extra != m_->objectHeaders.end())
            headers.insert(headers.end(), extra->second.begin(), extra->second.end());
        if (!range) {
            http::Response r = reply(200, data, headers);
            r.contentLength = static_cast<std::int64_t>(data.size());
            return r;
        }
        const size_t dash = range->find('-');
        const std::int64_t first = std::stoll(range->substr(6, dash - 6));
        const std::int64_t last = std::min<std::int64_t>(std::stoll(range->substr(dash + 1)),
                                                         static_cast<std::int64_t>(data.size()) - 1);
        headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(data.size())});
        http::Response r = reply(206, data.substr(static_cast<size_t>(first),
                                                  static_cast<size_t>(last - first + 1)),
                                 headers);
        r.contentLength = last - first + 1;
        return r;
    }

    static http::Response error(long status, const std::string& code) {
        return reply(status, "<Error><Code>" + code + "</Code></Error>");
    }

    static bool isLocation(const Seen& s) {
        return s.method == "GET" && s.url.find("?location=") != std::string::npos;
    }

    std::optional<http::Response> wrongRegion(const Seen& s) {
        const std::string& want = m_->region;
        if (want.empty() || s.region == want || (isLocation(s) && s.region == "us-east-1"))
            return std::nullopt;
        switch (m_->wrongRegion) {
            case Memory::WrongRegion::Malformed:
                // An answer to HEAD has no body.
                return reply(400, s.method == "HEAD" ? "" :
                                  "<Error><Code>AuthorizationHeaderMalformed</Code><Message>The "
                                  "authorization header is malformed; the region '" + s.region +
                                  "' is wrong; expecting '" + want + "'</Message><Region>" + want +
                                  "</Region></Error>");
            case Memory::WrongRegion::Header:
                return reply(400, "", {{"x-amz-bucket-region", want}});
            case Memory::WrongRegion::Redirect:
                return reply(301, s.method == "HEAD" ? "" :
                                  "<Error><Code>PermanentRedirect</Code><Message>The bucket you are "
                                  "attempting to access must be addressed using the specified "
                                  "endpoint.</Message><Endpoint>s3.test:9000</Endpoint></Error>",
                             {{"x-amz-bucket-region", want}});
        }
        return std::nullopt;
    }

    http::Response answer(const Seen& s) {
        const std::string rest = s.url.substr(std::string("https://s3.test:9000/").size());
        const size_t q = rest.find('?');
        const std::string path = rest.substr(0, q);
        std::map<std::string, std::string> query;
        if (q != std::string::npos) {
            std::string_view qs = std::string_view(rest).substr(q + 1);
            while (!qs.empty()) {
                const size_t amp = qs.find('&');
                std::string_view item = qs.substr(0, amp);
                const size_t eq = item.find('=');
                query[std::string(item.substr(0, eq))] =
                    eq == std::string_view::npos ? "" : percentDecoded(item.substr(eq + 1));
                qs = amp == std::string_view::npos ? "" : qs.substr(amp + 1);
            }
        }
        const size_t slash = path.find('/');
        const std::string key = slash == std::string::npos ? "" : percentDecoded(path.substr(slash + 1));
        if (key.empty() && query.count("location")) {
            if (m_->locationRefused) return error(403, "AccessDenied");
            return reply(200, "<LocationConstraint>" + m_->region + "</LocationConstraint>");
        }
        if (key.empty() && query.count("uploads")) return listUploads(query);
        if (s.method == "POST" && query.count("uploads"))
            return reply(200, "<InitiateMultipartUploadResult><UploadId>" + m_->openLocked(key) +
                                  "</UploadId></InitiateMultipartUploadResult>");
        if (query.count("uploadId")) {
            auto up = m_->uploads.find(query["uploadId"]);
            if (up == m_->uploads.end() || up->second.key != key) return error(404, "NoSuchUpload");
            if (s.method == "PUT") {
                up->second.parts[std::stoll(query["partNumber"])] = s.body;
                return reply(200, "", {{"ETag", "\"" + md5Hex(s.body) + "\""}});
            }
            if (s.method == "GET") return listParts(up->second, query);
            if (s.method == "DELETE") {
                m_->uploads.erase(up);
                return reply(204);
            }
            return complete(up, s.body);
        }
        if (s.method == "PUT") {
            m_->objects[key] = s.body;
            m_->objectETags[key] = md5Hex(s.body);
            return reply(200, "", {{"ETag", "\"" + md5Hex(s.body) + "\""}});
        }
        if (s.method == "HEAD" && m_->objects.count(key)) {
            http::Response r = reply(200, "", {{"ETag", "\"" + m_->objectETags[key] + "\""}});
            const auto extra = m_->objectHeaders.find(key);
            if (extra != m_->objectHeaders.end())
                r.headers.insert(r.headers.end(), extra->second.begin(), extra->second.end());
            r.contentLength = static_cast<std::int64_t>(m_->objects[key].size());
            if (m_->headSizes.count(key)) r.contentLength = m_->headSizes[key];
            if (query.count("partNumber") && m_->firstPartSizes.count(key))
                r.contentLength = m_->firstPartSizes[key];
            return r;
        }
        if (s.method == "GET" && m_->objects.count(key)) return get(s, key);
        return error(404, "NoSuchKey");
    }

    http::Response listUploads(std::map<std::string, std::string>& q) {
        std::vector<std::pair<std::string, std::string>> all;  // (key, id) in listing order
        for (const auto& [id, up] : m_->uploads)
            if (up.key.rfind(q["prefix"], 0) == 0) all.emplace_back(up.key, id);
        std::sort(all.begin(), all.end(), [this](const auto& a, const auto& b) {
            return std::tie(a.first, m_->uploads[a.second].initiated) <
                   std::tie(b.first, m_->uploads[b.second].initiated);
        });
        size_t from = 0;
        if (!q["key-marker"].empty()) {
            while (from < all.size() && all[from].first < q["key-marker"]) ++from;
            if (q["upload-id-marker"].empty()) {
                while (from < all.size() && all[from].first == q["key-marker"]) ++from;
            } else {
                while (from < all.size() && all[from].second != q["upload-id-marker"]) ++from;
                ++from;
            }
        }
        std::string xml = "<ListMultipartUploadsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
        const size_t to = std::min(all.size(), from + static_cast<size_t>(m_->pageSize));
        for (size_t i = from; i < to; ++i) {
            xml += "<Upload><Key>" + xmlEscaped(all[i].first) + "</Key><UploadId>" + all[i].second +
                   "</UploadId><Initiated>" + m_->uploads[all[i].second].initiated + "</Initiated></Upload>";
        }
        if (to < all.size()) {
            xml += "<IsTruncated>true</IsTruncated><NextKeyMarker>" + xmlEscaped(all[to - 1].first) +
                   "</NextKeyMarker><NextUploadIdMarker>" + all[to - 1].second + "</NextUploadIdMarker>";
        } else {
            xml += "<IsTruncated>false</IsTruncated>";
        }
        return reply(200, xml + "</ListMultipartUploadsResult>");
    }

    http::Response listParts(const Memory::Upload& up, std::map<std::string, std::string>& q) {
        const std::int64_t marker = q["part-number-marker"].empty() ? 0 : std::stoll(q["part-number-marker"]);
        std::string xml = "<ListPartsResult><Key>" + xmlEscaped(up.key) + "</Key>";
        int listed = 0;
        std::int64_t last = 0;
        bool more = false;
        for (const auto& [n, body] : up.parts) {
            if (n <= marker) continue;
            if (listed == m_->pageSize) {
                more = true;
                break;
            }
            std::string etag = md5Hex(body);
            if (m_->listedETag) etag = m_->listedETag(n, etag);
            xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>&quot;" + etag +
                   "&quot;</ETag><Size>" + std::to_string(body.size()) + "</Size></Part>";
            ++listed;
            last = n;
        }
        xml += more ? "<IsTruncated>true</IsTruncated><NextPartNumberMarker>" + std::to_string(last) +
                          "</NextPartNumberMarker>"
                    : "<IsTruncated>false</IsTruncated>";
        return reply(200, xml + "</ListPartsResult>");
    }

    http::Response complete(std::map<std::string, Memory::Upload>::iterator up, const std::string& body) {
        std::string object;
        std::vector<platform::Md5Digest> digests;
        size_t at = 0;
        for (std::int64_t want = 1;; ++want) {
            const size_t b = body.find("<PartNumber>", at);
            if (b == std::string::npos) break;
            const std::int64_t n = std::stoll(body.substr(b + 12));
            const size_t e = body.find("<ETag>\"", b);
            const std::string etag = body.substr(e + 7, 32);
            at = e;
            auto part = up->second.parts.find(n);
            if (n != want || part == up->second.parts.end() || md5Hex(part->second) != etag)
                return error(400, "InvalidPart");
            object += part->second;
            platform::Md5 m;
            m.Update(part->second.data(), part->second.size());
            digests.push_back(m.Final());
        }
        m_->objects[up->second.key] = object;
        m_->objectETags[up->second.key] = MultipartETag(digests);
        m_->uploads.erase(up);
        return reply(200, "<CompleteMultipartUploadResult><ETag>&quot;" + MultipartETag(digests) +
                              "&quot;</ETag></CompleteMultipartUploadResult>");
    }

    Memory* m_;
};

}  // namespace velmor::s3
