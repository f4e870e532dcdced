/*
 * Decides whether downloaded bytes are the object the store describes, by its ETag or by an MD5
 * kept in its metadata. ObjectCheck picks what to compare and lists the part sizes that could
 * explain a multipart ETag; ContentCheck hashes the bytes under several of them at once, a lane
 * for each. TrailingCheck feeds that check from a thread of its own that follows the file as its
 * ranges are written, and its Finish gives the first outcome. Settle turns this outcome into a
 * verdict, reading the file again with HashFile while untried layouts or an untried metadata MD5
 * remain.
 */
#include "tools/s3/s3_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "tools/s3/part_hashes.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kMB = 1000 * 1000;

// Standard base64 with its padding; none for anything else.
std::optional<std::string> base64Decoded(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=' && i + 2 >= text.size()) {
            ++pad;
            continue;
        } else return std::nullopt;
        if (pad) return std::nullopt;
        // Old bits shifted out of the top of acc do no harm, because at most 13 low bits are still
        // in use. "TWE=" brings in 18 bits, which yield the two bytes "Ma"; the 2 bits left over
        // are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Rounds up, so 20 MiB in parts of 8 MiB is 3 parts, and an empty object still counts as one. The
// 0 for a part size that is not positive keeps such a size out of the candidates, whose count is
// at least 1.
std::int64_t PartCount(std::int64_t size, std::int64_t partSize) {
    if (partSize <= 0) return 0;
    return size == 0 ? 1 : (size + partSize - 1) / partSize;
}

// Takes the number after the 32 hex digits and the dash, so an ETag ending in "-12" gives 12. The
// length limit leaves at most five digits, which cannot overflow n; 0 means that the ETag is not a
// usable multipart one.
std::int64_t ETagParts(std::string_view etag) {
    if (!IsMultipartETag(etag) || etag.size() > 33 + 5) return 0;
    std::int64_t n = 0;
    for (char c : etag.substr(33)) n = n * 10 + (c - '0');
    return n >= 1 && n <= kMaxParts ? n : 0;
}

std::string PartSizeName(std::int64_t partSize) {
    // MiB is tried before MB, so a size that is whole in both is named in MiB: 8388608 is "8 MiB",
    // 15000000 is "15 MB", and 5000001 falls through to bytes.
    if (partSize > 0 && partSize % kMiB == 0) return std::to_string(partSize / kMiB) + " MiB";
    if (partSize > 0 && partSize % kMB == 0) return std::to_string(partSize / kMB) + " MB";
    return std::to_string(partSize) + " байт";
}

// Lists the part sizes that cut size into exactly the given number of parts, the best founded
// first. The order matters: ObjectCheck looks at the first entry to see whether the layout is
// stated by the store, and the sizes in front are hashed in the first reading.
std::vector<Layout> CandidateLayouts(std::int64_t size, std::int64_t parts,
                                     const LayoutHints& hints) {
    std::vector<Layout> out;
    if (parts < 1 || size < 0) return out;
    // One part is one digest of the whole object, whatever the part size.
    if (parts == 1) return {{std::max<std::int64_t>(size, 1), "одна часть", true}};
    // Drops a size that gives another count, even a stated one. The limits on part size bind
    // guesses alone. A repeated size keeps its first entry, and with it the stronger source and
    // the stated mark, which is why the hints are added before the guesses.
    const auto add = [&](std::int64_t partSize, const char* source, bool stated) {
        if (out.size() >= kMaxLayouts || PartCount(size, partSize) != parts) return;
        if (!stated && (partSize < kSmallestPart || partSize > kLargestPart)) return;
        for (const Layout& o : out)
            if (o.partSize == partSize) return;
        out.push_back({partSize, source, stated});
    };
    if (hints.recorded) add(*hints.recorded, "размер части из метаданных объекта", true);
    // A store that ignores ?partNumber answers the whole object: no part size.
    if (hints.firstPart && *hints.firstPart < size)
        add(*hints.firstPart, "размер первой части по ответу хранилища", true);
    add(PartSize(size), "правило разбиения velmor", false);
    // What other tools cut in, the likeliest first: aws-cli's 8 MiB (doubled
    // for a large file), rclone's 5 MiB and users' 64M, s3cmd's 15 MiB, and
    // the sizes users give aws-cli in MB, which it reads as MiB and boto3
    // users write as 10^6.
    constexpr std::int64_t kKnown[] = {
        8 * kMiB,   5 * kMiB,   15 * kMiB,   16 * kMiB,   64 * kMiB,  100 * kMiB, 50 * kMiB,
        15 * kMB,   64 * kMB,   100 * kMB,   10 * kMiB,   32 * kMiB,  128 * kMiB, 256 * kMiB,
        512 * kMiB, 1024 * kMiB, 2048 * kMiB, 4096 * kMiB, 20 * kMiB, 25 * kMiB,  8 * kMB,
        10 * kMB,   16 * kMB,   50 * kMB,    500 * kMB,   1000 * kMB,
    };
    for (std::int64_t p : kKnown) add(p, "подобран по числу частей в ETag", false);
    // Then every whole MiB and MB size that gives the count, from the
    // smallest: tools that fit a large file into 10000 parts round up from it.
    const std::int64_t low = std::max(kSmallestPart, (size + parts - 1) / parts);
    // These bounds enclose the sizes that give the count. For 100 MiB in 13 parts they are 8065970
    // and 8738133 before the limits on part size apply, so 8 MiB fits and 9 MB is already too
    // large. parts - 1 is not zero, as a single part returned earlier.
    const std::int64_t high = std::min(kLargestPart, (size - 1) / (parts - 1));
    std::int64_t mib = (low + kMiB - 1) / kMiB * kMiB, mb = (low + kMB - 1) / kMB * kMB;
    while (out.size() < kMaxLayouts && std::min(mib, mb) <= high) {
        // Merges the two rising series by taking the smaller value and stepping the series it came
        // from. The step is made even when add refuses the size, so the loop comes to an end.
        std::int64_t& next = mib <= mb ? mib : mb;
        add(next, "подобран по числу частей в ETag", false);
        next += &next == &mib ? kMiB : kMB;
    }
    return out;
}

std::optional<MetaDigest> MetadataDigest(const http::Response& head) {
    // rclone: the MD5 in base64, 24 characters with the padding.
    if (std::optional<std::string> b64 = head.header("X-Amz-Meta-Md5chksum")) {
        // Sixteen bytes are what an MD5 takes; a value that decodes to another length, or not at
        // all, is passed over and the other header is tried.
        if (std::optional<std::string> raw = base64Decoded(*b64); raw && raw->size() == 16) {
            static const char* const kHex = "0123456789abcdef";
            std::string hex;
            for (unsigned char c : *raw) {
                hex += kHex[c >> 4];
                hex += kHex[c & 15];
            }
            return MetaDigest{hex, "X-Amz-Meta-Md5chksum (rclone)"};
        }
    }
    // s3cmd: "name:value" pairs joined by "/".
    if (std::optional<std::string> attrs = head.header("x-amz-meta-s3cmd-attrs")) {
        std::string_view rest(*attrs);
        while (!rest.empty()) {
            const size_t slash = rest.find('/');
            const std::string_view item = rest.substr(0, slash);
            // In "uid:0/md5:<32 digits>/mode:33188" the first item is skipped and the second one
            // answers. The digits are lowered because Finish compares them as text with the
            // computed digest.
            if (item.starts_with("md5:") && IsMd5ETag(item.substr(4)))
                return MetaDigest{lower(std::string(item.substr(4))),
                                  "x-amz-meta-s3cmd-attrs (s3cmd)"};
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        }
    }
    return std::nullopt;
}

// Returns the reason why the ETag cannot be compared, or an empty text when the headers give none.
// The prefix test also covers "aws:kms:dsse", while "AES256" passes as no obstacle.
std::string EncryptedETag(const http::Response& head) {
    const std::string sse = lower(head.header("x-amz-server-side-encryption").value_or(""));
    if (sse.starts_with("aws:kms"))
        return "объект зашифрован в хранилище ключом KMS (x-amz-server-side-encryption: " + sse +
               "), и его ETag не MD5 содержимого";
    if (head.header("x-amz-server-side-encryption-customer-algorithm"))
        return "объект зашифрован в хранилище ключом клиента (SSE-C), и его ETag не MD5 "
               "содержимого";
    return "";
}

ContentCheck::ContentCheck(std::string etag, std::int64_t size,
                           const std::vector<Layout>& layouts)
    : etag_(lower(std::move(etag))), size_(size) {
    if (IsMd5ETag(etag_)) {
        kind_ = Kind::Md5;
        // A part size that real data does not reach keeps this lane from closing a part in Update,
        // so Finish takes one digest of the whole content.
        const std::int64_t whole = std::numeric_limits<std::int64_t>::max();
        lanes_.push_back({whole, whole, {}});
    } else if (IsMultipartETag(etag_) && !layouts.empty()) {
        kind_ = Kind::Multipart;
        layouts_ = layouts;
        // There is one lane for each layout, at the same index, and Finish relies on that pairing.
        // Layouts past the number of lanes are dropped, so a caller with more of them has to check
        // them in further groups.
        if (layouts_.size() > static_cast<size_t>(platform::Md5Lanes::kLanes))
            layouts_.resize(platform::Md5Lanes::kLanes);
        for (const Layout& l : layouts_) lanes_.push_back({l.partSize, l.partSize, {}});
    }
}

// Non-zero when a single multipart layout is the one thing being hashed, which is when digests of
// separate parts can stand in for reading in order. A second lane from AlsoWhole needs the bytes
// in sequence, so it turns the answer to 0.
std::int64_t ContentCheck::KnownPartSize() const {
    return kind_ == Kind::Multipart && layouts_.size() == 1 && lanes_.size() == 1
               ? layouts_[0].partSize
               : 0;
}

void ContentCheck::AlsoWhole(std::string md5) {
    // A lane added after the first bytes would miss them and give a wrong digest, so the call has
    // no effect then, nor when the lanes are full. It must therefore come before Update.
    if (lanes_.size() >= static_cast<size_t>(platform::Md5Lanes::kLanes) || fed_ > 0) return;
    const std::int64_t whole = std::numeric_limits<std::int64_t>::max();
    whole_ = lower(std::move(md5));
    wholeLane_ = lanes_.size();
    lanes_.push_back({whole, whole, {}});
}

// Replaces the feeding by Update: the digests have to be in part order, since they are joined into
// the ETag as they stand. bytes goes into the size test of Finish, and partsTaken_ stops Finish
// from adding one more digest for an unfinished part.
void ContentCheck::TakeParts(std::vector<platform::Md5Digest> digests, std::int64_t bytes) {
    if (KnownPartSize() == 0) return;
    lanes_[0].digests = std::move(digests);
    fed_ = bytes;
    partsTaken_ = true;
}

void ContentCheck::Update(const char* data, std::size_t size) {
    // Counted before the early return, because a check without lanes still compares the size.
    fed_ += static_cast<std::int64_t>(size);
    if (lanes_.empty()) return;
    // Each lane goes through the same bytes, stopping at the end of each of
    // its parts to take the part's digest; between those ends the lanes
    // are hashed together.
    std::size_t at[platform::Md5Lanes::kLanes] = {};
    for (;;) {
        const std::uint8_t* ptr[platform::Md5Lanes::kLanes] = {};
        std::size_t take[platform::Md5Lanes::kLanes] = {};
        bool any = false;
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            // With parts of 8 and 5 MiB and 10 MiB given, the first round takes 8 and 5 and closes
            // a part in both lanes. The second takes 2 and 5 and closes another in the second
            // lane; the third takes nothing and returns. What is left of an open part carries over
            // to the next call.
            take[i] = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(size - at[i]), lanes_[i].left));
            ptr[i] = reinterpret_cast<const std::uint8_t*>(data) + at[i];
            any = any || take[i] > 0;
        }
        if (!any) return;
        md5_.Update(ptr, take);
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            at[i] += take[i];
            lanes_[i].left -= static_cast<std::int64_t>(take[i]);
            if (lanes_[i].left == 0) {
                // The code counts on Final leaving this lane ready for the next part while the
                // other lanes go on in the middle of theirs.
                lanes_[i].digests.push_back(md5_.Final(static_cast<int>(i)));
                lanes_[i].left = lanes_[i].partSize;
            }
        }
    }
}

// Closes the open parts and compares, so it is for one call after the last byte. A wrong size
// spoils the comparisons even where a digest agrees.
ContentCheck::Outcome ContentCheck::Finish() {
    Outcome out;
    const bool sizeFits = fed_ == size_;
    out.compared = kind_ != Kind::SizeOnly;
    out.matches = kind_ == Kind::SizeOnly && sizeFits;
    std::vector<std::string> computed;
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        Lane& lane = lanes_[i];
        // The last part, unless it ended on a boundary; an empty object is
        // one empty part.
        if (!partsTaken_ && (lane.left != lane.partSize || lane.digests.empty()))
            lane.digests.push_back(md5_.Final(static_cast<int>(i)));
        if (i == wholeLane_) {
            out.wholeCompared = true;
            out.wholeComputed = platform::HexDigest(lane.digests[0]);
            out.wholeMatches = sizeFits && out.wholeComputed == whole_;
            continue;
        }
        const std::string etag = kind_ == Kind::Md5 ? platform::HexDigest(lane.digests[0])
                                                    : MultipartETag(lane.digests);
        if (kind_ == Kind::Multipart && layouts_.size() > 1)
            computed.push_back(etag + " (" + layouts_[i].source + ", " +
                               PartSizeName(layouts_[i].partSize) + ")");
        else
            computed.push_back(etag);
        const bool same = etag == etag_ && sizeFits;
        if (kind_ == Kind::Multipart && layouts_[i].stated && !same) {
            out.statedDiffers = true;
            out.statedComputed = etag;
        }
        // The first layout that agrees is kept, so the better founded source is the one reported.
        if (same && !out.matches) {
            out.matches = true;
            if (kind_ == Kind::Multipart) out.layout = layouts_[i];
        }
    }
    for (std::size_t i = 0; i < computed.size(); ++i)
        out.computed += (i ? ", " : "") + computed[i];
    return out;
}

// Ranges marked in whole count as fully written from the start; they are filled in before the
// thread exists, so no lock is needed. With lanes above zero the hashing makes one digest per
// range, which fits check only if rangeSize is its known part size; with none, check is fed in
// file order.
TrailingCheck::TrailingCheck(std::string path, std::int64_t size, std::int64_t rangeSize,
                             const std::vector<char>& whole, ContentCheck& check, int lanes)
    : path_(std::move(path)),
      size_(size),
      rangeSize_(rangeSize),
      lanes_(size > 0 ? PartsSideBySide(lanes, rangeSize) : 0),
      check_(check),
      reached_(whole.size()) {
    for (std::size_t i = 0; i < whole.size(); ++i)
        if (whole[i]) reached_[i] = rangeLength(i);
    thread_ = std::thread([this] { run(); });
}

TrailingCheck::~TrailingCheck() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    // Finish has already joined the thread when it was called, and joining twice is an error;
    // otherwise stop_ ends a wait for bytes that will not come.
    if (thread_.joinable()) thread_.join();
}

std::int64_t TrailingCheck::rangeLength(std::size_t i) const {
    // The last range may be shorter: 20 MiB in ranges of 8 MiB gives the third one 4 MiB.
    return std::min(rangeSize_, size_ - static_cast<std::int64_t>(i) * rangeSize_);
}

void TrailingCheck::Reached(std::size_t i, std::int64_t bytes) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Progress only grows: a report at or below the known mark changes nothing, so a range
        // that is fetched again does not take back bytes the hashing may have read.
        if (i >= reached_.size() || bytes <= reached_[i]) return;
        reached_[i] = bytes;
        // The hashing thread is woken when the range it waits for has enough bytes, not at each
        // report from the writers.
        wake = waitRange_ == i && bytes >= waitBytes_;
    }
    if (wake) changed_.notify_all();
}

bool TrailingCheck::waitFor(std::size_t i, std::int64_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_ && reached_[i] < bytes) {
        // The wish is noted under the same lock that Reached takes, so a report cannot slip in
        // between the test and the wait. There is one pair of fields for it, which is enough
        // because the hashing thread alone waits here.
        waitRange_ = i;
        waitBytes_ = bytes;
        changed_.wait(lock);
    }
    waitRange_ = SIZE_MAX;
    return !stop_;
}

namespace {

Error readAt(platform::File& file, std::int64_t offset, char* buf, std::int64_t size) {
    if (Error err = file.Seek(offset)) return err;
    // Goes on after short reads until size bytes are in, and treats an early end of file as an
    // error, so callers need not check how much they got.
    for (std::int64_t got = 0; got < size;) {
        Result<std::int64_t> n = file.Read(buf + got, static_cast<std::size_t>(size - got));
        if (n.err) return n.err;
        if (n.value == 0) return Errorf("временный файл короче записанного в него");
        got += n.value;
    }
    return {};
}

Error stopped() { return Errorf("сверка прервана по сигналу остановки").As(ErrorKind::Interrupted); }

}  // namespace

void TrailingCheck::run() {
    Error err;
    Result<platform::File> file = platform::File::OpenRead(path_);
    if (file.err)
        err = file.err;
    else
        err = lanes_ > 0 ? hashParts(file.value) : hashInOrder(file.value);
    if (err && err.kind() != ErrorKind::Interrupted) err = err.As(ErrorKind::LocalFile);
    {
        std::lock_guard<std::mutex> lock(mu_);
        err_ = err;
        // Set on success and on failure alike; Finish waits for this flag and would hang without
        // it.
        done_ = true;
    }
    changed_.notify_all();
}

Error TrailingCheck::hashParts(platform::File& file) {
    constexpr int kLanes = platform::Md5Lanes::kLanes;
    const std::size_t count = reached_.size();
    // Each lane has its own piece of the buffer, since the pieces of a round must stay in place
    // until they are hashed together.
    std::vector<char> buffers(static_cast<std::size_t>(lanes_ * kPiece));
    platform::Md5Lanes md5;
    digests_.assign(count, {});
    // The parts in flight together are neighbours: they go side by side,
    // each lane as far as the slowest of them allows.
    for (std::size_t first = 0; first < count; first += static_cast<std::size_t>(lanes_)) {
        const int group = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(lanes_), count - first));
        std::array<std::int64_t, kLanes> hashed{};
        for (;;) {
            const std::uint8_t* data[kLanes] = {};
            std::size_t take[kLanes] = {};
            bool any = false;
            for (int g = 0; g < group; ++g) {
                const std::size_t i = first + static_cast<std::size_t>(g);
                const std::int64_t want = std::min(kPiece, rangeLength(i) - hashed[g]);
                if (want == 0) continue;
                // Waits for the ranges of the group in turn, so one slow range holds back its
                // neighbours. A range already hashed to its end is skipped above and holds nobody.
                if (platform::Interrupted() || !waitFor(i, hashed[g] + want)) return stopped();
                char* buf = buffers.data() + g * kPiece;
                if (Error err = readAt(file, static_cast<std::int64_t>(i) * rangeSize_ + hashed[g],
                                       buf, want))
                    return err;
                data[g] = reinterpret_cast<const std::uint8_t*>(buf);
                take[g] = static_cast<std::size_t>(want);
                hashed[g] += want;
                any = true;
            }
            if (!any) break;
            md5.Update(data, take);
        }
        // Stored by range index, which is the part order that TakeParts needs; the lanes are then
        // used again for the next group.
        for (int g = 0; g < group; ++g) digests_[first + static_cast<std::size_t>(g)] = md5.Final(g);
    }
    return {};
}

Error TrailingCheck::hashInOrder(platform::File& file) {
    std::vector<char> buf(static_cast<std::size_t>(kPiece));
    for (std::int64_t fed = 0; fed < size_;) {
        const std::size_t i = static_cast<std::size_t>(fed / rangeSize_);
        const std::int64_t at = fed - static_cast<std::int64_t>(i) * rangeSize_;
        // A piece stops at the end of its range because progress is known per range. With ranges
        // of 10 bytes and pieces of 4, position 8 gives a piece of 2, and position 10 begins range
        // 1 with a piece of 4.
        const std::int64_t want = std::min(kPiece, rangeLength(i) - at);
        if (platform::Interrupted() || !waitFor(i, at + want)) return stopped();
        if (Error err = readAt(file, fed, buf.data(), want)) return err;
        // This runs on the hashing thread without a lock, so the owner of the check must leave it
        // alone until Finish has joined the thread.
        check_.Update(buf.data(), static_cast<std::size_t>(want));
        fed += want;
    }
    return {};
}

// Blocks until the bytes of the ranges have been reported and hashed or an error ends the work, so
// it must not hold up the threads that call Reached. After the join the results are read without
// the lock. It is for one call, as the thread can be joined once.
Result<ContentCheck::Outcome> TrailingCheck::Finish() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [this] { return done_; });
    }
    thread_.join();
    if (err_) return {{}, err_};
    if (lanes_ > 0) check_.TakeParts(std::move(digests_), size_);
    return {check_.Finish(), {}};
}

// Feeds the first size bytes in order and leaves check.Finish to the caller. A shorter file is an
// error, while bytes beyond size go unnoticed.
Error HashFile(const std::string& path, std::int64_t size, ContentCheck& check) {
    Result<platform::File> file = platform::File::OpenRead(path);
    if (file.err) return file.err.As(ErrorKind::LocalFile);
    std::vector<char> buf(static_cast<std::size_t>(2 * TrailingCheck::kPiece));
    for (std::int64_t fed = 0; fed < size;) {
        if (platform::Interrupted()) return stopped();
        const std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()),
                                                         size - fed);
        if (Error err = readAt(file.value, fed, buf.data(), want)) return err.As(ErrorKind::LocalFile);
        check.Update(buf.data(), static_cast<std::size_t>(want));
        fed += want;
    }
    return {};
}

ObjectCheck::ObjectCheck(ObjectFacts facts, std::int64_t largestRange) : facts_(std::move(facts)) {
    const std::string etag = lower(facts_.etag);
    if (facts_.encrypted.empty() && IsMd5ETag(etag)) {
        etag_ = etag;
    } else if (facts_.encrypted.empty() && (parts_ = ETagParts(etag)) > 0) {
        etag_ = etag;
        layouts_ = CandidateLayouts(facts_.size, parts_, facts_.hints);
    }
    // A layout known for sure goes alone, part by part, where its parts are
    // ranges worth asking for; the others go side by side with the
    // metadata's MD5 in a lane of their own.
    const bool alone = !layouts_.empty() && layouts_[0].stated &&
                       layouts_[0].partSize <= largestRange &&
                       (layouts_[0].partSize >= kSmallestPart || parts_ == 1);
    constexpr std::size_t kLanes = platform::Md5Lanes::kLanes;
    firstWhole_ = !alone && facts_.meta && parts_ > 0;
    // Nothing else can compare an ETag that is no digest.
    if (etag_.empty() && facts_.meta) firstWhole_ = true;
    // With eight lanes and 20 layouts the first reading tries 7 of them beside the metadata's MD5,
    // or 8 without it. When a stated layout goes alone, the rest and the metadata wait for Settle.
    firstCount_ = alone ? 1 : std::min(layouts_.size(), kLanes - (firstWhole_ ? 1 : 0));
    first_ = group(0, firstCount_, firstWhole_);
}

std::unique_ptr<ContentCheck> ObjectCheck::group(std::size_t firstLayout, std::size_t count,
                                                 bool whole) {
    const std::vector<Layout> some(layouts_.begin() + static_cast<std::ptrdiff_t>(firstLayout),
                                   layouts_.begin() + static_cast<std::ptrdiff_t>(firstLayout + count));
    // A multipart ETag with no layout in this group is not compared in it.
    auto check = std::make_unique<ContentCheck>(parts_ > 0 && some.empty() ? "" : etag_,
                                                facts_.size, some);
    if (whole) check->AlsoWhole(facts_.meta->md5);
    return check;
}

namespace {

std::string layoutText(const Layout& l, std::int64_t parts) {
    if (parts == 1) return "одна часть";
    return l.source + ", части по " + PartSizeName(l.partSize);
}

}  // namespace

// Takes the outcome of the first reading and goes on until something matches or there is nothing
// left to try. path must hold the complete downloaded file, because further readings start from
// its beginning.
Result<Verdict> ObjectCheck::Settle(const ContentCheck::Outcome& first, const std::string& path,
                                    const std::function<void(const std::string&)>& say) {
    Verdict v;
    const ContentCheck::Kind kind = first_->kind();
    if (kind == ContentCheck::Kind::Md5) {
        v.is = first.matches ? Verdict::Is::Matches : Verdict::Is::Differs;
        v.how = "etag-md5";
        v.digest = etag_;
        v.text = first.matches ? "ETag объекта (MD5)"
                               : "ETag в хранилище " + etag_ + ", у скачанных данных " +
                                     first.computed + " (MD5 всего объекта)";
        return {v, {}};
    }
    ContentCheck::Outcome outcome = first;
    std::size_t tried = firstCount_;
    bool wholeTried = firstWhole_;
    bool statedDiffers = false;
    std::string statedText, wholeComputed;
    bool wholeDiffers = false;
    for (int reading = 1;; ++reading) {
        if (outcome.statedDiffers && !statedDiffers) {
            statedDiffers = true;
            statedText = outcome.statedComputed;
        }
        // A mismatch is noted before the tests for a match, since a matching ETag outranks it and
        // then mentions it, and since later readings do not hash the metadata's MD5 again.
        if (outcome.wholeCompared && !outcome.wholeMatches) {
            wholeDiffers = true;
            wholeComputed = outcome.wholeComputed;
        }
        if (parts_ > 0 && outcome.compared && outcome.matches) {
            v.is = Verdict::Is::Matches;
            v.how = "etag-multipart";
            v.digest = etag_;
            v.text = "ETag объекта (" + layoutText(outcome.layout, parts_) + ")";
            if (wholeDiffers)
                say("MD5 всего файла из метаданных " + facts_.meta->source + " (" +
                    facts_.meta->md5 + ") не совпал с данными, а ETag объекта совпал: верим ETag");
            return {v, {}};
        }
        // A matching digest of the whole file settles the matter even with layouts left to try:
        // the content is proved and just the way it was cut stays unknown.
        if (outcome.wholeCompared && outcome.wholeMatches) {
            v.is = Verdict::Is::Matches;
            v.how = "md5-metadata";
            v.digest = facts_.meta->md5;
            v.text = "MD5 всего файла из метаданных объекта " + facts_.meta->source + ": " +
                     facts_.meta->md5;
            if (!etag_.empty())
                v.text += "; разбиение на части для ETag " + etag_ + " не найдено";
            return {v, {}};
        }
        const bool moreLayouts = tried < layouts_.size();
        const bool wholeLeft = facts_.meta && !wholeTried;
        if (!moreLayouts && !wholeLeft) break;
        const std::size_t lanes = platform::Md5Lanes::kLanes;
        // Twenty layouts without metadata go 8, 8 and 4 at eight lanes. With the metadata's MD5
        // still to do, one lane is kept for it; count may then be 0, and the text below avoids
        // indexing the layouts in that case.
        const std::size_t count = std::min(layouts_.size() - tried, lanes - (wholeLeft ? 1 : 0));
        say(Sprintf("Разбиение на части не подошло; читаем скачанный файл ещё раз и сверяем %s",
                    count == 0 ? std::string("MD5 из метаданных объекта")
                               : Sprintf("ещё %d размеров частей (%s … %s)%s", count,
                                         PartSizeName(layouts_[tried].partSize),
                                         PartSizeName(layouts_[tried + count - 1].partSize),
                                         wholeLeft ? " и MD5 из метаданных объекта" : "")));
        std::unique_ptr<ContentCheck> next = group(tried, count, wholeLeft);
        // A failed reading returns an error and no verdict, so trouble with the local file is not
        // taken for a difference in content.
        if (Error err = HashFile(path, facts_.size, *next)) return {{}, err};
        outcome = next->Finish();
        tried += count;
        wholeTried = wholeTried || wholeLeft;
    }
    // Nothing matched. The metadata's MD5 does not depend on how the object was cut, so its
    // mismatch is stronger evidence than a failed layout and is reported first.
    if (wholeDiffers) {
        v.is = Verdict::Is::Differs;
        v.text = "MD5 всего файла в метаданных объекта " + facts_.meta->source + " " +
                 facts_.meta->md5 + ", у скачанных данных " + wholeComputed;
        if (parts_ > 0)
            v.text += Sprintf("; ETag %s не совпал ни при одном из %d размеров частей", etag_,
                              layouts_.size());
        return {v, {}};
    }
    if (statedDiffers) {
        v.is = Verdict::Is::Differs;
        v.text = "ETag в хранилище " + etag_ + ", у скачанных данных " + statedText + " (" +
                 layoutText(layouts_[0], parts_) + ")";
        if (layouts_.size() > 1)
            v.text += Sprintf("; другие размеры частей с тем же числом частей (ещё %d) тоже не "
                              "дали этот ETag",
                              layouts_.size() - 1);
        return {v, {}};
    }
    // Guessed layouts that fail prove nothing, because the real part size may not be among them,
    // so the result is "not compared" rather than "differs".
    v.is = Verdict::Is::NotCompared;
    // Encryption is named first, as it is the reason the ETag was set aside. The next two cases
    // read facts_.etag, the text as received, because etag_ is filled in for recognised digests
    // only.
    if (!facts_.encrypted.empty())
        v.text = facts_.encrypted;
    else if (facts_.etag.empty())
        v.text = "хранилище не сообщило ETag объекта";
    else if (parts_ == 0)
        v.text = "ETag " + facts_.etag + " не MD5 содержимого и не ETag составной загрузки";
    else if (layouts_.empty())
        v.text = Sprintf("ETag %s составлен из %d частей, а ни один размер части от %s не даёт "
                         "столько частей для %d байт",
                         etag_, parts_, PartSizeName(kSmallestPart), facts_.size);
    else
        v.text = Sprintf("ETag %s составлен из %d частей, а ни один из %d проверенных размеров "
                         "частей (%s … %s) не дал его: разбиение на части не найдено",
                         etag_, parts_, layouts_.size(), PartSizeName(layouts_.front().partSize),
                         PartSizeName(layouts_.back().partSize));
    if (!facts_.meta) v.text += "; MD5 всего файла в метаданных объекта нет";
    return {v, {}};
}

}  // namespace velmor::s3
