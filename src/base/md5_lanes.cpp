#include "base/md5_lanes.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/md5_steps.h"

namespace velmor::platform {

namespace {

static_assert(std::endian::native == std::endian::little,
              "MD5 words are read as little-endian integers");

constexpr std::uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

using md5_steps::BitFunctions;
using md5_steps::Rounds;

// The operations of the MD5 steps for one 32-bit word and, below, for two
// and four.
struct Scalar {
    using V = std::uint32_t;
    static V Add(V a, V b) { return a + b; }
    static V And(V a, V b) { return a & b; }
    static V Or(V a, V b) { return a | b; }
    static V Xor(V a, V b) { return a ^ b; }
    static V Not(V a) { return ~a; }
    static V AndNot(V a, V b) { return ~a & b; }
    static V Set(std::uint32_t k) { return k; }
    static V Whole(V a) { return a; }  // holding it back makes One slower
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
    static V Whole(V a) { return a; }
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
    // An empty instruction that "changes" a: the sum stays whole, an eighth
    // more bytes per second.
    static V Whole(V a) {
        asm("" : "+x"(a));
        return a;
    }
    template <int S>
    static V Rotl(V a) {
        return _mm_or_si128(_mm_slli_epi32(a, S), _mm_srli_epi32(a, 32 - S));
    }
};
#endif

}  // namespace

namespace md5_blocks {

void One(std::uint32_t state[4], const std::uint8_t* blocks, std::size_t n) {
    for (; n > 0; --n, blocks += 64) {
        std::uint32_t x[16];
        std::memcpy(x, blocks, 64);
        Rounds<BitFunctions<Scalar>>(state, x);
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
        Rounds<BitFunctions<Pair>>(s, x);
    }
    for (int w = 0; w < 4; ++w) {
        states[0][w] = s[w].x;
        states[1][w] = s[w].y;
    }
}

void FourPortable(std::uint32_t* const states[4], const std::uint8_t* const data[4],
                  std::size_t n) {
#ifdef VELMOR_MD5_SSE2
    md5_steps::FourBlocks<BitFunctions<Sse2>>(states, data, n);
#else
    for (int lane = 0; lane < 4; ++lane) One(states[lane], data[lane], n);
#endif
}

FourFn FourAvx512() {
#if defined(VELMOR_MD5_AVX512) && defined(__GNUC__)
    // The check covers the system too: it must save the AVX-512 registers.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }();
    return has ? &md5_steps::FourAvx512 : nullptr;
#else
    return nullptr;
#endif
}

void Four(std::uint32_t* const states[4], const std::uint8_t* const data[4], std::size_t n) {
    static const FourFn best = FourAvx512() ? FourAvx512() : &FourPortable;
    best(states, data, n);
}

void EightPortable(std::uint32_t* const states[8], const std::uint8_t* const data[8],
                   std::size_t n) {
    FourPortable(states, data, n);
    FourPortable(states + 4, data + 4, n);
}

EightFn EightAvx512() {
#if defined(VELMOR_MD5_AVX512) && defined(__GNUC__)
    return FourAvx512() ? &md5_steps::EightAvx512 : nullptr;
#else
    return nullptr;
#endif
}

void Eight(std::uint32_t* const states[8], const std::uint8_t* const data[8], std::size_t n) {
    static const EightFn best = EightAvx512() ? EightAvx512() : &EightPortable;
    best(states, data, n);
}

}  // namespace md5_blocks

Md5Lanes::Md5Lanes() : Md5Lanes(&md5_blocks::Four, &md5_blocks::Eight) {}

Md5Lanes::Md5Lanes(md5_blocks::FourFn four, md5_blocks::EightFn eight)
    : four_(four), eight_(eight) {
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
            // Four or eight side by side; a lane nobody needs reads the last
            // ready lane's blocks into a spare state.
            const int width = count <= 4 ? 4 : 8;
            std::uint32_t spare[4] = {};
            std::uint32_t* states[8];
            const std::uint8_t* blocks[8];
            for (int j = 0; j < width; ++j) {
                const int i = ready[std::min(j, count - 1)];
                states[j] = j < count ? lanes_[i].state : spare;
                blocks[j] = at[i];
            }
            if (width == 4) four_(states, blocks, n);
            else eight_(states, blocks, n);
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
