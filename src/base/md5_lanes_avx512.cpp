// Four MD5 streams on AVX-512VL, still in 128-bit registers: vprold rotates
// in one instruction and vpternlogd computes any function of three words in
// one, so that a step's chain from b to the new b is four instructions long
// (bit function, add, rotate, add) instead of six. Built with AVX-512
// enabled and called only for a CPU that has it (md5_blocks::FourAvx512).
// Only intrinsics and the templates of md5_steps.h are used here: no inline
// function of a shared header gets compiled for AVX-512.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "base/md5_steps.h"

namespace velmor::platform::md5_steps {

namespace {

struct Avx512 {
    using V = __m128i;
    static V Add(V a, V b) { return _mm_add_epi32(a, b); }
    static V Set(std::uint32_t k) { return _mm_set1_epi32(static_cast<int>(k)); }
    template <int S>
    static V Rotl(V a) {
        return _mm_rol_epi32(a, S);
    }
    // The immediate is the truth table: its bit 4b + 2c + d is the value for
    // those bits of b, c and d. F = b ? c : d, G = d ? b : c, H = b ^ c ^ d,
    // I = c ^ (b | ~d).
    static V F(V b, V c, V d, V r) { return Add(_mm_ternarylogic_epi32(b, c, d, 0xca), Whole(r)); }
    static V G(V b, V c, V d, V r) { return Add(_mm_ternarylogic_epi32(b, c, d, 0xe4), Whole(r)); }
    static V H(V b, V c, V d, V r) { return Add(_mm_ternarylogic_epi32(b, c, d, 0x96), Whole(r)); }
    static V I(V b, V c, V d, V r) { return Add(_mm_ternarylogic_epi32(b, c, d, 0x39), Whole(r)); }
    // As in BitFunctions: the sum stays whole, a quarter more bytes per
    // second here.
    static V Whole(V r) {
        asm("" : "+v"(r));
        return r;
    }
};

}  // namespace

void FourAvx512(std::uint32_t* const states[4], const std::uint8_t* const data[4], std::size_t n) {
    FourBlocks<Avx512>(states, data, n);
}

}  // namespace velmor::platform::md5_steps
