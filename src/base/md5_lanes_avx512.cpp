// Four MD5 streams on AVX-512VL in 128-bit registers, and eight in 256-bit
// ones: vprold rotates in one instruction and vpternlogd computes any
// function of three words in one, so that a step's chain from b to the new
// b is four instructions long (bit function, add, rotate, add) instead of
// six. That chain, not the count of instructions, limits one stream, so
// eight streams in the wider registers take as long per block as four.
// Built with AVX-512 enabled and called only for a CPU that has it
// (md5_blocks::FourAvx512, EightAvx512). Only intrinsics and the templates
// of md5_steps.h are used here: no inline function of a shared header gets
// compiled for AVX-512.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "base/md5_steps.h"

namespace velmor::platform::md5_steps {

namespace {

// Each operation for both widths, told apart by the argument types.
__m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
__m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }

// The immediate is the truth table: its bit 4b + 2c + d is the value for
// those bits of b, c and d. F = b ? c : d (0xca), G = d ? b : c (0xe4),
// H = b ^ c ^ d (0x96), I = c ^ (b | ~d) (0x39).
template <int Table>
__m128i bits(__m128i b, __m128i c, __m128i d) {
    return _mm_ternarylogic_epi32(b, c, d, Table);
}
template <int Table>
__m256i bits(__m256i b, __m256i c, __m256i d) {
    return _mm256_ternarylogic_epi32(b, c, d, Table);
}

// As in BitFunctions: the sum stays whole, a quarter more bytes per second
// here.
__m128i whole(__m128i r) {
    asm("" : "+v"(r));
    return r;
}
__m256i whole(__m256i r) {
    asm("" : "+v"(r));
    return r;
}

// A bit function and the rest of the step's sum known before b.
template <int Table, class V>
V step(V b, V c, V d, V r) {
    return add(bits<Table>(b, c, d), whole(r));
}

// What both widths share, each operation taking its instruction from the
// type of its arguments.
struct Common {
    template <class V>
    static V Add(V a, V b) {
        return add(a, b);
    }
    template <class V>
    static V F(V b, V c, V d, V r) {
        return step<0xca>(b, c, d, r);
    }
    template <class V>
    static V G(V b, V c, V d, V r) {
        return step<0xe4>(b, c, d, r);
    }
    template <class V>
    static V H(V b, V c, V d, V r) {
        return step<0x96>(b, c, d, r);
    }
    template <class V>
    static V I(V b, V c, V d, V r) {
        return step<0x39>(b, c, d, r);
    }
};

// Four lanes in 128-bit registers.
struct Four : Common {
    using V = __m128i;
    static V Set(std::uint32_t k) { return _mm_set1_epi32(static_cast<int>(k)); }
    template <int S>
    static V Rotl(V a) {
        return _mm_rol_epi32(a, S);
    }
};

// Eight lanes in 256-bit registers.
struct Eight : Common {
    using V = __m256i;
    static V Set(std::uint32_t k) { return _mm256_set1_epi32(static_cast<int>(k)); }
    template <int S>
    static V Rotl(V a) {
        return _mm256_rol_epi32(a, S);
    }
};

// Rows r[0..7] of eight words each become columns: word w of row l moves to
// word l of row w.
void transpose(__m256i r[8]) {
    __m256i t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

}  // namespace

void FourAvx512(std::uint32_t* const states[4], const std::uint8_t* const data[4], std::size_t n) {
    FourBlocks<Four>(states, data, n);
}

// Lane i of each 256-bit vector is stream i.
void EightAvx512(std::uint32_t* const states[8], const std::uint8_t* const data[8], std::size_t n) {
    __m256i s[4];
    for (int w = 0; w < 4; ++w) {
        s[w] = _mm256_set_epi32(
            static_cast<int>(states[7][w]), static_cast<int>(states[6][w]),
            static_cast<int>(states[5][w]), static_cast<int>(states[4][w]),
            static_cast<int>(states[3][w]), static_cast<int>(states[2][w]),
            static_cast<int>(states[1][w]), static_cast<int>(states[0][w]));
    }
    for (std::size_t at = 0; at < n * 64; at += 64) {
        __m256i x[16];
        for (int half = 0; half < 2; ++half) {
            __m256i* r = x + 8 * half;
            for (int l = 0; l < 8; ++l)
                r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[l] + at) + half);
            transpose(r);
        }
        Rounds<Eight>(s, x);
    }
    for (int w = 0; w < 4; ++w) {
        std::uint32_t out[8];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), s[w]);
        for (int lane = 0; lane < 8; ++lane) states[lane][w] = out[lane];
    }
}

}  // namespace velmor::platform::md5_steps
