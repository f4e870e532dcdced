#include "base/md5_lanes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define VELMOR_MD5_SSE2 1
#endif

namespace velmor::platform {

namespace {

static_assert(std::endian::native == std::endian::little,
              "MD5 words are read as little-endian integers");

constexpr std::uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The operations of the MD5 steps for one 32-bit word and, below, for four.
struct Scalar {
    using V = std::uint32_t;
    static V Add(V a, V b) { return a + b; }
    static V And(V a, V b) { return a & b; }
    static V Or(V a, V b) { return a | b; }
    static V Xor(V a, V b) { return a ^ b; }
    static V Not(V a) { return ~a; }
    static V AndNot(V a, V b) { return ~a & b; }
    static V Set(std::uint32_t k) { return k; }
    template <int S>
    static V Rotl(V a) {
        return std::rotl(a, S);
    }
};

// Two streams in general registers: two chains of dependent steps that the
// core runs side by side, half again as fast as four lanes of SSE2 with two
// of them idle. (Left to itself the compiler would put the pair into one
// vector register, which is slower: the build turns that off for this file.)
struct Pair {
    struct V {
        std::uint32_t x, y;
    };
    static V Add(V a, V b) { return {a.x + b.x, a.y + b.y}; }
    static V And(V a, V b) { return {a.x & b.x, a.y & b.y}; }
    static V Or(V a, V b) { return {a.x | b.x, a.y | b.y}; }
    static V Xor(V a, V b) { return {a.x ^ b.x, a.y ^ b.y}; }
    static V Not(V a) { return {~a.x, ~a.y}; }
    static V AndNot(V a, V b) { return {~a.x & b.x, ~a.y & b.y}; }
    static V Set(std::uint32_t k) { return {k, k}; }
    template <int S>
    static V Rotl(V a) {
        return {std::rotl(a.x, S), std::rotl(a.y, S)};
    }
};

#ifdef VELMOR_MD5_SSE2
struct Sse2 {
    using V = __m128i;
    static V Add(V a, V b) { return _mm_add_epi32(a, b); }
    static V And(V a, V b) { return _mm_and_si128(a, b); }
    static V Or(V a, V b) { return _mm_or_si128(a, b); }
    static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
    static V Not(V a) { return _mm_xor_si128(a, _mm_set1_epi32(-1)); }
    static V AndNot(V a, V b) { return _mm_andnot_si128(a, b); }
    static V Set(std::uint32_t k) { return _mm_set1_epi32(static_cast<int>(k)); }
    template <int S>
    static V Rotl(V a) {
        return _mm_or_si128(_mm_slli_epi32(a, S), _mm_srli_epi32(a, 32 - S));
    }
};
#endif

// The 64 steps over one block of message words x, for either kind of word.
template <class O>
void Rounds(typename O::V s[4], const typename O::V x[16]) {
    using V = typename O::V;
    V a = s[0], b = s[1], c = s[2], d = s[3];
    // Each function is written with one operation fewer than in its
    // definition and adds its value to r, the part of the sum known before b:
    // the chain from one step to the next is what limits the speed.
    // F = (b & c) | (~b & d); G = (b & d) | (c & ~d), whose two halves share
    // no bit, so that c & ~d joins r.
#define VELMOR_F(b, c, d, r) O::Add(O::Xor(d, O::And(b, O::Xor(c, d))), r)
#define VELMOR_G(b, c, d, r) O::Add(O::And(b, d), O::Add(O::AndNot(d, c), r))
#define VELMOR_H(b, c, d, r) O::Add(O::Xor(b, O::Xor(c, d)), r)
#define VELMOR_I(b, c, d, r) O::Add(O::Xor(c, O::Or(b, O::Not(d))), r)
#define VELMOR_STEP(f, a, b, c, d, k, r, t) \
    a = O::Add(b, O::template Rotl<r>(f(b, c, d, O::Add(a, O::Add(x[k], O::Set(t))))))
    VELMOR_STEP(VELMOR_F, a, b, c, d, 0, 7, 0xd76aa478);
    VELMOR_STEP(VELMOR_F, d, a, b, c, 1, 12, 0xe8c7b756);
    VELMOR_STEP(VELMOR_F, c, d, a, b, 2, 17, 0x242070db);
    VELMOR_STEP(VELMOR_F, b, c, d, a, 3, 22, 0xc1bdceee);
    VELMOR_STEP(VELMOR_F, a, b, c, d, 4, 7, 0xf57c0faf);
    VELMOR_STEP(VELMOR_F, d, a, b, c, 5, 12, 0x4787c62a);
    VELMOR_STEP(VELMOR_F, c, d, a, b, 6, 17, 0xa8304613);
    VELMOR_STEP(VELMOR_F, b, c, d, a, 7, 22, 0xfd469501);
    VELMOR_STEP(VELMOR_F, a, b, c, d, 8, 7, 0x698098d8);
    VELMOR_STEP(VELMOR_F, d, a, b, c, 9, 12, 0x8b44f7af);
    VELMOR_STEP(VELMOR_F, c, d, a, b, 10, 17, 0xffff5bb1);
    VELMOR_STEP(VELMOR_F, b, c, d, a, 11, 22, 0x895cd7be);
    VELMOR_STEP(VELMOR_F, a, b, c, d, 12, 7, 0x6b901122);
    VELMOR_STEP(VELMOR_F, d, a, b, c, 13, 12, 0xfd987193);
    VELMOR_STEP(VELMOR_F, c, d, a, b, 14, 17, 0xa679438e);
    VELMOR_STEP(VELMOR_F, b, c, d, a, 15, 22, 0x49b40821);

    VELMOR_STEP(VELMOR_G, a, b, c, d, 1, 5, 0xf61e2562);
    VELMOR_STEP(VELMOR_G, d, a, b, c, 6, 9, 0xc040b340);
    VELMOR_STEP(VELMOR_G, c, d, a, b, 11, 14, 0x265e5a51);
    VELMOR_STEP(VELMOR_G, b, c, d, a, 0, 20, 0xe9b6c7aa);
    VELMOR_STEP(VELMOR_G, a, b, c, d, 5, 5, 0xd62f105d);
    VELMOR_STEP(VELMOR_G, d, a, b, c, 10, 9, 0x02441453);
    VELMOR_STEP(VELMOR_G, c, d, a, b, 15, 14, 0xd8a1e681);
    VELMOR_STEP(VELMOR_G, b, c, d, a, 4, 20, 0xe7d3fbc8);
    VELMOR_STEP(VELMOR_G, a, b, c, d, 9, 5, 0x21e1cde6);
    VELMOR_STEP(VELMOR_G, d, a, b, c, 14, 9, 0xc33707d6);
    VELMOR_STEP(VELMOR_G, c, d, a, b, 3, 14, 0xf4d50d87);
    VELMOR_STEP(VELMOR_G, b, c, d, a, 8, 20, 0x455a14ed);
    VELMOR_STEP(VELMOR_G, a, b, c, d, 13, 5, 0xa9e3e905);
    VELMOR_STEP(VELMOR_G, d, a, b, c, 2, 9, 0xfcefa3f8);
    VELMOR_STEP(VELMOR_G, c, d, a, b, 7, 14, 0x676f02d9);
    VELMOR_STEP(VELMOR_G, b, c, d, a, 12, 20, 0x8d2a4c8a);

    VELMOR_STEP(VELMOR_H, a, b, c, d, 5, 4, 0xfffa3942);
    VELMOR_STEP(VELMOR_H, d, a, b, c, 8, 11, 0x8771f681);
    VELMOR_STEP(VELMOR_H, c, d, a, b, 11, 16, 0x6d9d6122);
    VELMOR_STEP(VELMOR_H, b, c, d, a, 14, 23, 0xfde5380c);
    VELMOR_STEP(VELMOR_H, a, b, c, d, 1, 4, 0xa4beea44);
    VELMOR_STEP(VELMOR_H, d, a, b, c, 4, 11, 0x4bdecfa9);
    VELMOR_STEP(VELMOR_H, c, d, a, b, 7, 16, 0xf6bb4b60);
    VELMOR_STEP(VELMOR_H, b, c, d, a, 10, 23, 0xbebfbc70);
    VELMOR_STEP(VELMOR_H, a, b, c, d, 13, 4, 0x289b7ec6);
    VELMOR_STEP(VELMOR_H, d, a, b, c, 0, 11, 0xeaa127fa);
    VELMOR_STEP(VELMOR_H, c, d, a, b, 3, 16, 0xd4ef3085);
    VELMOR_STEP(VELMOR_H, b, c, d, a, 6, 23, 0x04881d05);
    VELMOR_STEP(VELMOR_H, a, b, c, d, 9, 4, 0xd9d4d039);
    VELMOR_STEP(VELMOR_H, d, a, b, c, 12, 11, 0xe6db99e5);
    VELMOR_STEP(VELMOR_H, c, d, a, b, 15, 16, 0x1fa27cf8);
    VELMOR_STEP(VELMOR_H, b, c, d, a, 2, 23, 0xc4ac5665);

    VELMOR_STEP(VELMOR_I, a, b, c, d, 0, 6, 0xf4292244);
    VELMOR_STEP(VELMOR_I, d, a, b, c, 7, 10, 0x432aff97);
    VELMOR_STEP(VELMOR_I, c, d, a, b, 14, 15, 0xab9423a7);
    VELMOR_STEP(VELMOR_I, b, c, d, a, 5, 21, 0xfc93a039);
    VELMOR_STEP(VELMOR_I, a, b, c, d, 12, 6, 0x655b59c3);
    VELMOR_STEP(VELMOR_I, d, a, b, c, 3, 10, 0x8f0ccc92);
    VELMOR_STEP(VELMOR_I, c, d, a, b, 10, 15, 0xffeff47d);
    VELMOR_STEP(VELMOR_I, b, c, d, a, 1, 21, 0x85845dd1);
    VELMOR_STEP(VELMOR_I, a, b, c, d, 8, 6, 0x6fa87e4f);
    VELMOR_STEP(VELMOR_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
    VELMOR_STEP(VELMOR_I, c, d, a, b, 6, 15, 0xa3014314);
    VELMOR_STEP(VELMOR_I, b, c, d, a, 13, 21, 0x4e0811a1);
    VELMOR_STEP(VELMOR_I, a, b, c, d, 4, 6, 0xf7537e82);
    VELMOR_STEP(VELMOR_I, d, a, b, c, 11, 10, 0xbd3af235);
    VELMOR_STEP(VELMOR_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
    VELMOR_STEP(VELMOR_I, b, c, d, a, 9, 21, 0xeb86d391);
#undef VELMOR_STEP
#undef VELMOR_I
#undef VELMOR_H
#undef VELMOR_G
#undef VELMOR_F
    s[0] = O::Add(s[0], a);
    s[1] = O::Add(s[1], b);
    s[2] = O::Add(s[2], c);
    s[3] = O::Add(s[3], d);
}

}  // namespace

namespace md5_blocks {

void One(std::uint32_t state[4], const std::uint8_t* blocks, std::size_t n) {
    for (; n > 0; --n, blocks += 64) {
        std::uint32_t x[16];
        std::memcpy(x, blocks, 64);
        Rounds<Scalar>(state, x);
    }
}

void Two(std::uint32_t* const states[2], const std::uint8_t* const data[2], std::size_t n) {
    Pair::V s[4];
    for (int w = 0; w < 4; ++w) s[w] = {states[0][w], states[1][w]};
    for (std::size_t at = 0; at < n * 64; at += 64) {
        std::uint32_t a[16], b[16];
        std::memcpy(a, data[0] + at, 64);
        std::memcpy(b, data[1] + at, 64);
        Pair::V x[16];
        for (int k = 0; k < 16; ++k) x[k] = {a[k], b[k]};
        Rounds<Pair>(s, x);
    }
    for (int w = 0; w < 4; ++w) {
        states[0][w] = s[w].x;
        states[1][w] = s[w].y;
    }
}

void Four(std::uint32_t* const states[4], const std::uint8_t* const data[4], std::size_t n) {
#ifdef VELMOR_MD5_SSE2
    // Lane i of each vector is stream i: the states and, per block, the
    // message words are turned from rows into columns.
    __m128i s[4];
    for (int w = 0; w < 4; ++w) {
        s[w] = _mm_set_epi32(static_cast<int>(states[3][w]), static_cast<int>(states[2][w]),
                             static_cast<int>(states[1][w]), static_cast<int>(states[0][w]));
    }
    for (std::size_t at = 0; at < n * 64; at += 64) {
        __m128i x[16];
        for (int q = 0; q < 4; ++q) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[0] + at) + q);
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[1] + at) + q);
            const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[2] + at) + q);
            const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[3] + at) + q);
            const __m128i t0 = _mm_unpacklo_epi32(r0, r1);  // a0 b0 a1 b1
            const __m128i t1 = _mm_unpacklo_epi32(r2, r3);  // c0 d0 c1 d1
            const __m128i t2 = _mm_unpackhi_epi32(r0, r1);  // a2 b2 a3 b3
            const __m128i t3 = _mm_unpackhi_epi32(r2, r3);  // c2 d2 c3 d3
            x[4 * q + 0] = _mm_unpacklo_epi64(t0, t1);
            x[4 * q + 1] = _mm_unpackhi_epi64(t0, t1);
            x[4 * q + 2] = _mm_unpacklo_epi64(t2, t3);
            x[4 * q + 3] = _mm_unpackhi_epi64(t2, t3);
        }
        Rounds<Sse2>(s, x);
    }
    alignas(16) std::uint32_t out[4][4];
    for (int w = 0; w < 4; ++w) _mm_store_si128(reinterpret_cast<__m128i*>(out[w]), s[w]);
    for (int lane = 0; lane < 4; ++lane)
        for (int w = 0; w < 4; ++w) states[lane][w] = out[w][lane];
#else
    for (int lane = 0; lane < 4; ++lane) One(states[lane], data[lane], n);
#endif
}

}  // namespace md5_blocks

// Bytes of one lane's turn: enough to share out the work among the streams
// often, little enough that a stream waits for another only briefly.
constexpr std::size_t kTurnBlocks = 1024;

Md5Lanes::Stream::Stream(Md5Lanes& lanes) : lanes_(lanes) {
    reset();
    std::lock_guard<std::mutex> lock(lanes_.mu_);
    lanes_.streams_.push_back(this);
}

Md5Lanes::Stream::~Stream() {
    std::unique_lock<std::mutex> lock(lanes_.mu_);
    lanes_.idle_.wait(lock, [this] { return !busy_; });
    auto& all = lanes_.streams_;
    all.erase(std::find(all.begin(), all.end(), this));
}

void Md5Lanes::Stream::reset() {
    std::memcpy(state_, kInit, sizeof state_);
    length_ = 0;
    partialSize_ = 0;
}

void Md5Lanes::Stream::Add(const void* data, std::size_t size) {
    if (size == 0) return;
    std::unique_lock<std::mutex> lock(lanes_.mu_);
    queue_.push_back({static_cast<const std::uint8_t*>(data), size});
    lanes_.together(lock);
}

void Md5Lanes::Stream::Settle() {
    std::unique_lock<std::mutex> lock(lanes_.mu_);
    lanes_.settle(*this, 0, lock);
}

void Md5Lanes::Stream::SettleAllBut(std::size_t newest) {
    std::unique_lock<std::mutex> lock(lanes_.mu_);
    lanes_.settle(*this, newest, lock);
}

void Md5Lanes::Stream::Restart() {
    std::unique_lock<std::mutex> lock(lanes_.mu_);
    lanes_.idle_.wait(lock, [this] { return !busy_; });
    queue_.clear();
    reset();
}

Md5Digest Md5Lanes::Stream::Final() {
    std::unique_lock<std::mutex> lock(lanes_.mu_);
    lanes_.settle(*this, 0, lock);
    // Nothing is queued, so no other stream takes this one up meanwhile.
    lock.unlock();
    const std::uint64_t bits = (length_ + partialSize_) * 8;
    std::uint8_t pad[128] = {};
    std::memcpy(pad, partial_, partialSize_);
    pad[partialSize_] = 0x80;
    const std::size_t blocks = partialSize_ < 56 ? 1 : 2;
    for (int i = 0; i < 8; ++i) pad[blocks * 64 - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    md5_blocks::One(state_, pad, blocks);
    Md5Digest out{};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) out[4 * w + i] = static_cast<std::uint8_t>(state_[w] >> (8 * i));
    reset();
    return out;
}

std::size_t Md5Lanes::Stream::align(Segment& front) {
    if (partialSize_ > 0) {
        const std::size_t take = std::min(front.size, 64 - partialSize_);
        std::memcpy(partial_ + partialSize_, front.data, take);
        partialSize_ += take;
        front.data += take;
        front.size -= take;
        if (partialSize_ < 64) return 0;
        md5_blocks::One(state_, partial_, 1);
        length_ += 64;
        partialSize_ = 0;
    }
    if (front.size < 64) {
        std::memcpy(partial_, front.data, front.size);
        partialSize_ = front.size;
        front.data += front.size;
        front.size = 0;
    }
    return front.size / 64;
}

int Md5Lanes::pick(Stream* lane[4], int from) const {
    int lanes = from;
    for (Stream* s : streams_) {
        if (lanes == 4) break;
        if ((from == 0 || s != lane[0]) && !s->busy_ && !s->queue_.empty()) lane[lanes++] = s;
    }
    return lanes;
}

void Md5Lanes::settle(Stream& own, std::size_t keep, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        idle_.wait(lock, [&own] { return !own.busy_; });
        if (own.queue_.size() <= keep) return;
        // This stream first, then others with bytes queued.
        Stream* lane[4] = {&own, nullptr, nullptr, nullptr};
        turn(lane, pick(lane, 1), lock);
    }
}

void Md5Lanes::together(std::unique_lock<std::mutex>& lock) {
    // Every stream has bytes queued (or four do): a turn with all lanes busy.
    const int wanted = static_cast<int>(std::min<std::size_t>(4, streams_.size()));
    for (;;) {
        Stream* lane[4] = {};
        const int lanes = pick(lane, 0);
        if (lanes < 2 || lanes < wanted) return;
        turn(lane, lanes, lock);
    }
}

void Md5Lanes::turn(Stream* const lane[4], int lanes, std::unique_lock<std::mutex>& lock) {
    Stream::Segment front[4];
    for (int i = 0; i < lanes; ++i) {
        lane[i]->busy_ = true;
        front[i] = lane[i]->queue_.front();
    }
    lock.unlock();

    std::size_t blocks[4] = {};
    for (int i = 0; i < lanes; ++i) blocks[i] = lane[i]->align(front[i]);
    // Lanes with whole blocks go side by side for as many blocks as the
    // shortest of them has; a lone one goes by itself.
    int ready[4];
    int count = 0;
    std::size_t n = kTurnBlocks;
    for (int i = 0; i < lanes; ++i) {
        if (blocks[i] == 0) continue;
        ready[count++] = i;
        n = std::min(n, blocks[i]);
    }
    if (count == 1) {
        md5_blocks::One(lane[ready[0]]->state_, front[ready[0]].data, n);
    } else if (count == 2) {
        std::uint32_t* const states[2] = {lane[ready[0]]->state_, lane[ready[1]]->state_};
        const std::uint8_t* const data[2] = {front[ready[0]].data, front[ready[1]].data};
        md5_blocks::Two(states, data, n);
    } else if (count > 2) {
        std::uint32_t spare[4] = {};  // for the lanes nobody needs
        std::uint32_t* states[4];
        const std::uint8_t* data[4];
        for (int j = 0; j < 4; ++j) {
            const int i = ready[std::min(j, count - 1)];
            states[j] = j < count ? lane[i]->state_ : spare;
            data[j] = front[i].data;
        }
        md5_blocks::Four(states, data, n);
    }
    for (int j = 0; j < count; ++j) {
        const int i = ready[j];
        front[i].data += n * 64;
        front[i].size -= n * 64;
        lane[i]->length_ += n * 64;
    }

    lock.lock();
    for (int i = 0; i < lanes; ++i) {
        Stream& s = *lane[i];
        if (front[i].size < 64) {
            // What is left of the segment fits the partial block.
            s.align(front[i]);
            s.queue_.erase(s.queue_.begin());
        } else {
            s.queue_.front() = front[i];
        }
        s.busy_ = false;
    }
    idle_.notify_all();
}

}  // namespace velmor::platform
