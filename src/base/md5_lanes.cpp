#include "base/md5_lanes.h"

#include <algorithm>
#include <bit>
#include <cstdint>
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

Md5Lanes::Md5Lanes() {
    for (Lane& lane : lanes_) start(lane);
}

void Md5Lanes::start(Lane& lane) {
    std::memcpy(lane.state, kInit, sizeof lane.state);
    lane.length = 0;
    lane.partialSize = 0;
}

void Md5Lanes::Update(const std::uint8_t* const data[kLanes], const std::size_t size[kLanes]) {
    const std::uint8_t* at[kLanes];
    std::size_t left[kLanes];
    for (int i = 0; i < kLanes; ++i) {
        Lane& lane = lanes_[i];
        at[i] = data[i];
        left[i] = size[i];
        // A partial block from before is completed first.
        if (lane.partialSize > 0 && left[i] > 0) {
            const std::size_t take = std::min(left[i], 64 - lane.partialSize);
            std::memcpy(lane.partial + lane.partialSize, at[i], take);
            lane.partialSize += take;
            at[i] += take;
            left[i] -= take;
            if (lane.partialSize == 64) {
                md5_blocks::One(lane.state, lane.partial, 1);
                lane.length += 64;
                lane.partialSize = 0;
            }
        }
    }
    // The lanes that have whole blocks go side by side, as many blocks at a
    // time as the shortest of them has; a lane alone goes by itself.
    for (;;) {
        int ready[kLanes];
        int count = 0;
        std::size_t n = SIZE_MAX;
        for (int i = 0; i < kLanes; ++i) {
            if (left[i] < 64) continue;
            ready[count++] = i;
            n = std::min(n, left[i] / 64);
        }
        if (count == 0) break;
        if (count == 1) {
            md5_blocks::One(lanes_[ready[0]].state, at[ready[0]], n);
        } else if (count == 2) {
            std::uint32_t* const states[2] = {lanes_[ready[0]].state, lanes_[ready[1]].state};
            const std::uint8_t* const blocks[2] = {at[ready[0]], at[ready[1]]};
            md5_blocks::Two(states, blocks, n);
        } else {
            std::uint32_t spare[4] = {};  // for a lane nobody needs
            std::uint32_t* states[4];
            const std::uint8_t* blocks[4];
            for (int j = 0; j < 4; ++j) {
                const int i = ready[std::min(j, count - 1)];
                states[j] = j < count ? lanes_[i].state : spare;
                blocks[j] = at[i];
            }
            md5_blocks::Four(states, blocks, n);
        }
        for (int j = 0; j < count; ++j) {
            const int i = ready[j];
            at[i] += n * 64;
            left[i] -= n * 64;
            lanes_[i].length += n * 64;
        }
    }
    for (int i = 0; i < kLanes; ++i) {
        if (left[i] == 0) continue;
        std::memcpy(lanes_[i].partial + lanes_[i].partialSize, at[i], left[i]);
        lanes_[i].partialSize += left[i];
    }
}

Md5Digest Md5Lanes::Final(int i) {
    Lane& lane = lanes_[i];
    const std::uint64_t bits = (lane.length + lane.partialSize) * 8;
    std::uint8_t pad[128] = {};
    std::memcpy(pad, lane.partial, lane.partialSize);
    pad[lane.partialSize] = 0x80;
    const std::size_t blocks = lane.partialSize < 56 ? 1 : 2;
    for (int b = 0; b < 8; ++b)
        pad[blocks * 64 - 8 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    md5_blocks::One(lane.state, pad, blocks);
    Md5Digest out{};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            out[4 * w + b] = static_cast<std::uint8_t>(lane.state[w] >> (8 * b));
    start(lane);
    return out;
}

}  // namespace velmor::platform
