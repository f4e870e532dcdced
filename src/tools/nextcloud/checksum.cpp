#include "tools/nextcloud/checksum.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cctype>
#include <vector>

#include "base/digest.h"
#include "base/platform.h"

namespace velmor::nextcloud {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string withoutLeadingZeros(const std::string& hex) {
    const size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

}  // namespace

std::vector<StoredChecksum> ChecksumsFromHeader(std::string_view value) {
    std::vector<StoredChecksum> out;
    size_t at = 0;
    while (at < value.size()) {
        while (at < value.size() && isBlank(value[at])) ++at;
        size_t end = at;
        while (end < value.size() && !isBlank(value[end])) ++end;
        const std::string_view word = value.substr(at, end - at);
        at = end;
        const size_t colon = word.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == word.size()) continue;
        StoredChecksum c{std::string(word.substr(0, colon)), std::string(word.substr(colon + 1))};
        for (char& ch : c.type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (char& ch : c.digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.push_back(std::move(c));
    }
    return out;
}

const StoredChecksum* ComputableChecksum(const std::vector<StoredChecksum>& sums) {
    for (const char* type : {"SHA1", "MD5", "ADLER32"})
        for (const StoredChecksum& c : sums)
            if (c.type == type) return &c;
    return nullptr;
}

bool SameDigest(const std::string& type, const std::string& server, const std::string& ours) {
    if (type == "ADLER32") return withoutLeadingZeros(server) == withoutLeadingZeros(ours);
    return server == ours;
}

void Adler32::Update(const void* data, size_t size) {
    // 5552 bytes is the most that can be summed before b may pass 2^32.
    constexpr std::uint32_t kMod = 65521;
    constexpr size_t kBlock = 5552;
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t a = a_, b = b_;
    while (size > 0) {
        const size_t n = std::min(size, kBlock);
        for (size_t i = 0; i < n; ++i) {
            a += p[i];
            b += a;
        }
        a %= kMod;
        b %= kMod;
        p += n;
        size -= n;
    }
    a_ = a;
    b_ = b;
}

TrailingHasher::TrailingHasher(std::string type, std::string path)
    : type_(std::move(type)), path_(std::move(path)), thread_([this] { run(); }) {}

TrailingHasher::~TrailingHasher() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopped_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void TrailingHasher::Reached(std::int64_t bytes) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        reached_ = bytes;
        wake = waiting_ && reached_ >= wakeAt_;
    }
    if (wake) cv_.notify_one();
}

Result<std::string> TrailingHasher::Finish() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        finishing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (err_) return {"", err_};
    return {digest_, {}};
}

void TrailingHasher::run() {
    Result<platform::File> file = platform::File::OpenRead(path_);
    if (file.err) {
        err_ = file.err;
        return;
    }
    std::optional<platform::DigestStream> stream;
    Adler32 adler;
    if (type_ == "SHA1") stream.emplace(platform::DigestKind::Sha1);
    if (type_ == "MD5") stream.emplace(platform::DigestKind::Md5);
    std::vector<char> buf(256 * 1024);
    std::int64_t done = 0;
    for (;;) {
        std::int64_t until = 0;
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // Woken for a step's worth of new bytes at a time (or the end):
            // a wake-up per piece that the network hands over would cost more
            // than the hashing.
            waiting_ = true;
            wakeAt_ = done + kStep;
            cv_.wait(lock, [&] { return stopped_ || finishing_ || reached_ >= wakeAt_; });
            waiting_ = false;
            if (stopped_) return;
            until = reached_;
            last = finishing_;
        }
        while (done < until) {
            const size_t want =
                static_cast<size_t>(std::min<std::int64_t>(until - done, static_cast<std::int64_t>(buf.size())));
            Result<std::int64_t> got = file.value.Read(buf.data(), want);
            if (got.err) {
                err_ = got.err;
                return;
            }
            if (got.value == 0) {
                err_ = Errorf("файл %s короче %d байт", path_, until);
                return;
            }
            if (stream) stream->Update(buf.data(), static_cast<size_t>(got.value));
            else adler.Update(buf.data(), static_cast<size_t>(got.value));
            done += got.value;
        }
        if (last) {
            std::lock_guard<std::mutex> lock(mu_);
            if (reached_ > done) continue;
            break;
        }
    }
    if (stream) {
        std::array<std::uint8_t, 20> out{};
        const size_t size = type_ == "SHA1" ? 20 : 16;
        stream->Final(out.data(), size);
        digest_ = platform::HexOf(out.data(), size);
    } else {
        const std::uint32_t v = adler.Value();
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24),
                                       static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v)};
        digest_ = platform::HexOf(bytes, 4);
    }
}

}  // namespace velmor::nextcloud
