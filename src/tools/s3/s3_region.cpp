// The bucket's region: the one the settings give, else the one a location
// request answers, else us-east-1 until a refusal names the bucket's own.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "base/strings.h"
#include "tools/s3/s3_answers.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {

namespace {
// The region the location question is signed for, and the one used when a
// store does not answer it.
constexpr const char* kDefaultRegion = "us-east-1";
}  // namespace

bool RegionName(std::string_view s) {
    return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' ||
               c == '.';
    });
}

std::string NamedRegion(const http::Response& r) {
    if (Is2xx(r.status)) return {};
    std::string named = r.header("x-amz-bucket-region").value_or("");
    if (named.empty() && ParseError(r.body).code == "AuthorizationHeaderMalformed")
        named = ElementText(r.body, "Region");
    return RegionName(named) ? named : std::string();
}

std::string RefusalCause(std::string_view code, const std::string& accessKey,
                         const std::string& bucket) {
    if (code == "InvalidAccessKeyId")
        return Sprintf("хранилище s3 не приняло ключи: ключа доступа %q (Access ID) в нём нет",
                       accessKey);
    if (code == "SignatureDoesNotMatch")
        return Sprintf("хранилище s3 не приняло ключи: подпись запроса не сошлась, SecretKey не "
                       "подходит к ключу доступа %q (Access ID)",
                       accessKey);
    if (code == "NoSuchBucket")
        return bucket.empty() ? std::string("бакета нет в хранилище s3")
                              : Sprintf("бакета %q нет в хранилище s3", bucket);
    if (code == "RequestTimeTooSkewed")
        return "хранилище s3 отклонило запрос: часы этого компьютера расходятся с часами "
               "хранилища больше чем на 15 минут";
    return {};
}

std::string Client::signingRegion() {
    std::lock_guard<std::mutex> lock(regionMu_);
    return region_.empty() ? kDefaultRegion : region_;
}

bool Client::followRegion(const std::string& signedFor, const http::Response& r) {
    const std::string named = region.empty() ? NamedRegion(r) : std::string();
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


// The bucket's region, settled once per client. Set in the settings: used
// as it is. Else asked the way the common S3 tools ask it, with a location
// request signed for us-east-1; a store that refuses the question (a key
// that may not ask it) or has no regions leaves us-east-1, until a refusal
// names the bucket's region (followRegion).
Error Client::findRegion(const std::string& bucket) {
    {
        std::lock_guard<std::mutex> lock(regionMu_);
        if (!region_.empty()) return {};
        if (!region.empty() && !RegionName(region)) {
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
        return Errorf("Не удалось обратиться к бакету %q: %w", bucket, r.err);
    }
    std::string found, why;
    if (r.value.status == 200) {
        found = ElementText(r.value.body, "LocationConstraint");
        if (found == "EU") found = "eu-west-1";
        if (found.empty() && r.value.body.find("LocationConstraint") != std::string::npos)
            found = kDefaultRegion;  // AWS's answer for us-east-1 is empty
        if (!RegionName(found)) {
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
            return refused("GET", url(bucket, "", "location="), r.value);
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
    return askWithRetries(what, method, bucket, key, query, req);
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
    return askWithRetries("определение региона бакета", "GET", bucket, "", "location=");
}

}  // namespace velmor::s3
