/*
 * Reads the checksums a server names, picks one that can be computed here, and hashes a download
 * on a second thread while its bytes go to disk. The writer fills a buffer of the ring, writes it
 * out and raises posted_; run() hashes it and raises hashed_, which frees the buffer. mu_ guards
 * these counters and the flags, while digest_ and hashedBytes_ belong to the thread until Finish
 * has joined it. Write, Flush and Finish share piece_ and fill_ without a lock, so they must not
 * run at the same time.
 */
#include "tools/nextcloud/checksum.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cctype>
#include <cstring>
#include <vector>

#include "base/digest.h"
#include "base/platform.h"

namespace velmor::nextcloud {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string withoutLeadingZeros(const std::string& hex) {
    const size_t first = hex.find_first_not_of('0');
    // All zeros come down to "0" and not to an empty text, so "00000000" and "0" compare equal.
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
        // Moved on before the checks below, or a continue would meet the same word forever.
        at = end;
        const size_t colon = word.find(':');
        // "SHA1:AB MD5: :9f" gives only SHA1 with "ab". Blanks at the end of value give an empty
        // word, which is dropped here too.
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == word.size()) continue;
        StoredChecksum c{std::string(word.substr(0, colon)), std::string(word.substr(colon + 1))};
        for (char& ch : c.type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (char& ch : c.digest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.push_back(std::move(c));
    }
    return out;
}

const StoredChecksum* ComputableChecksum(const std::vector<StoredChecksum>& sums) {
    // The types are the outer loop, so preference beats the server's order. The pointer leads into
    // sums and is valid no longer than its elements.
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
        // Both sums enter the next block below 65521, which the block size counts on. A single
        // byte 97 gives a = 98 and b = 98, so Value() is 0x00620062.
        a %= kMod;
        b %= kMod;
        p += n;
        size -= n;
    }
    a_ = a;
    b_ = b;
}

TrailingHasher::TrailingHasher(std::string type, std::string path, std::int64_t onDisk,
                               WriteFn write)
    : type_(std::move(type)), path_(std::move(path)), onDisk_(onDisk), write_(std::move(write)) {
    if (write_) ring_.resize(kPiece * kPieces);
    thread_ = std::thread([this] { run(); });
}

TrailingHasher::~TrailingHasher() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under mu_, or the thread could test its condition, miss the wake-up and sleep on
        // while join waits. Bytes not yet flushed are dropped.
        stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Error TrailingHasher::Write(const char* data, size_t size) {
    if (writeErr_) return writeErr_;
    while (size > 0) {
        if (!piece_) {
            std::unique_lock<std::mutex> lock(mu_);
            // Every buffer still waits for the thread: the writer waits
            // until half of them are free again, a wake-up for several
            // pieces rather than one for each.
            if (posted_ - hashed_ == kPieces) {
                writerWaits_ = true;
                // broken_ is in the condition because a stopped thread frees no buffer. Its error
                // does not fail Write; Finish reports it.
                cv_.wait(lock, [&] { return posted_ - hashed_ <= kPieces / 2 || broken_; });
            }
            writerWaits_ = false;
            // A thread that stopped on an error hashes nothing more; its
            // buffers only carry the bytes to the file.
            if (broken_) hashed_ = posted_;
            // With posted_ at 6 this is buffer 2. The thread leaves it alone until post() raises
            // posted_, so it is filled without the lock.
            piece_ = ring_.data() + (posted_ % kPieces) * kPiece;
        }
        const size_t n = std::min(size, kPiece - fill_);
        std::memcpy(piece_ + fill_, data, n);
        fill_ += n;
        data += n;
        size -= n;
        if (fill_ == kPiece)
            if (Error err = post()) return err;
    }
    return {};
}

Error TrailingHasher::Flush() {
    if (writeErr_) return writeErr_;
    return fill_ > 0 ? post() : Error{};
}

// Writes the piece being filled and hands it to the thread.
Error TrailingHasher::post() {
    const size_t n = fill_;
    fill_ = 0;
    // Runs outside mu_, so a slow disk does not keep the thread from taking pieces.
    if (Error err = write_(piece_, n)) {
        writeErr_ = err;
        piece_ = nullptr;
        return err;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A flushed piece may be short, so its length is kept beside it.
        sizes_[posted_ % kPieces] = n;
        ++posted_;
        // The thread is woken for half the ring at a time too (or the end).
        wake = hasherWaits_ && posted_ - hashed_ >= kPieces / 2;
    }
    piece_ = nullptr;
    if (wake) cv_.notify_all();
    return {};
}

Result<std::string> TrailingHasher::Finish(std::int64_t size) {
    const Error flushed = Flush();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Lets the thread take a last piece alone, where it otherwise waits for two. This is
        // needed after a failed flush too, or the join would not end.
        closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (flushed) return {"", flushed};
    if (err_) return {"", err_};
    // size includes the bytes on disk at the start: 1000 there and 500 written need 1500.
    if (hashedBytes_ != size)
        return {"", Errorf("контрольная сумма посчитана по %d байт, а в файле %s их %d",
                           hashedBytes_, path_, size)};
    return {digest_, {}};
}

void TrailingHasher::run() {
    std::optional<platform::DigestStream> stream;
    Adler32 adler;
    // A type that is neither of these two leaves stream empty and is hashed as Adler-32.
    if (type_ == "SHA1") stream.emplace(platform::DigestKind::Sha1);
    if (type_ == "MD5") stream.emplace(platform::DigestKind::Md5);
    auto hash = [&](const char* data, size_t size) {
        if (stream) stream->Update(data, size);
        else adler.Update(data, size);
        hashedBytes_ += static_cast<std::int64_t>(size);
    };
    auto fail = [&](Error err) {
        std::lock_guard<std::mutex> lock(mu_);
        err_ = std::move(err);
        broken_ = true;
        cv_.notify_all();
    };

    if (onDisk_ > 0) {
        Result<platform::File> file = platform::File::OpenRead(path_);
        if (file.err) return fail(file.err);
        std::vector<char> buf(256 * 1024);
        // Stops at onDisk_ and not at the end of the file, which may already be growing: the bytes
        // beyond come through the ring and would be hashed twice.
        while (hashedBytes_ < onDisk_) {
            const size_t want = static_cast<size_t>(
                std::min<std::int64_t>(onDisk_ - hashedBytes_, static_cast<std::int64_t>(buf.size())));
            Result<std::int64_t> got = file.value.Read(buf.data(), want);
            if (got.err) return fail(got.err);
            if (got.value == 0) return fail(Errorf("файл %s короче %d байт", path_, onDisk_));
            hash(buf.data(), static_cast<size_t>(got.value));
            // Looked at after each read, so the destructor need not wait for the whole file.
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) return;
        }
    }

    for (;;) {
        const char* piece = nullptr;
        size_t size = 0;
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (posted_ == hashed_ || (posted_ - hashed_ < kPieces / 2 && !closing_)) {
                hasherWaits_ = true;
                cv_.wait(lock, [&] {
                    return stopped_ || closing_ || posted_ - hashed_ >= kPieces / 2;
                });
            }
            hasherWaits_ = false;
            if (stopped_) return;
            if (posted_ == hashed_) break;  // closing, and every piece hashed
            piece = ring_.data() + (hashed_ % kPieces) * kPiece;
            size = sizes_[hashed_ % kPieces];
        }
        // Hashed without the lock; hashed_ rises only afterwards, so the writer cannot refill this
        // buffer meanwhile.
        hash(piece, size);
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++hashed_;
            wake = writerWaits_ && posted_ - hashed_ <= kPieces / 2;
        }
        if (wake) cv_.notify_all();
    }
    // A stream that the system failed gives zeros: no digest at all then.
    if (stream && stream->err()) return fail(stream->err());
    if (stream) {
        std::array<std::uint8_t, 20> out{};
        const size_t size = type_ == "SHA1" ? 20 : 16;
        stream->Final(out.data(), size);
        digest_ = platform::HexOf(out.data(), size);
    } else {
        // High byte first, with leading zeros kept: 0x00620062 becomes "00620062".
        const std::uint32_t v = adler.Value();
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24),
                                       static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v)};
        digest_ = platform::HexOf(bytes, 4);
    }
}

}  // namespace velmor::nextcloud
