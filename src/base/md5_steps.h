// The MD5 compression written once for every kind of word it runs on: one
// 32-bit word, a pair, or four lanes of a vector register. Private to
// md5_lanes.cpp and md5_lanes_avx512.cpp, which is built for another
// instruction set: everything here is a template, instantiated there with
// types of their own unnamed namespaces, so that no function compiled for
// one instruction set can stand in for the same one compiled for the other.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define VELMOR_MD5_SSE2 1
#endif

namespace velmor::platform::md5_steps {

// The four bit functions from O's plain operations (Add, And, Or, Xor, Not,
// AndNot). Each is written with one operation fewer than in its definition
// and adds its value to r, the part of the step's sum known before b: the
// chain from one step to the next is what limits the speed.
// F = (b & c) | (~b & d); G = (b & d) | (c & ~d), whose two halves share no
// bit, so that c & ~d joins r.
// O::Whole hands r over as one value where the compiler would otherwise
// take the sum apart and add the function to a first and the message word
// after: two additions on the chain instead of one.
template <class O>
struct BitFunctions : O {
    using V = typename O::V;
    static V F(V b, V c, V d, V r) {
        return O::Add(O::Xor(d, O::And(b, O::Xor(c, d))), O::Whole(r));
    }
    static V G(V b, V c, V d, V r) {
        return O::Add(O::And(b, d), O::Whole(O::Add(O::AndNot(d, c), r)));
    }
    static V H(V b, V c, V d, V r) { return O::Add(O::Xor(b, O::Xor(c, d)), O::Whole(r)); }
    static V I(V b, V c, V d, V r) {
        return O::Add(O::Xor(c, O::Or(b, O::Not(d))), O::Whole(r));
    }
};

// The 64 steps over one block of message words x. O gives the kind of word
// (V), Add, Set (a constant in every lane), Rotl and the four bit functions,
// each adding r to its value (as BitFunctions does).
template <class O>
void Rounds(typename O::V s[4], const typename O::V x[16]) {
    using V = typename O::V;
    V a = s[0], b = s[1], c = s[2], d = s[3];
#define VELMOR_STEP(f, a, b, c, d, k, r, t) \
    a = O::Add(b, O::template Rotl<r>(f(b, c, d, O::Add(a, O::Add(x[k], O::Set(t))))))
    VELMOR_STEP(O::F, a, b, c, d, 0, 7, 0xd76aa478);
    VELMOR_STEP(O::F, d, a, b, c, 1, 12, 0xe8c7b756);
    VELMOR_STEP(O::F, c, d, a, b, 2, 17, 0x242070db);
    VELMOR_STEP(O::F, b, c, d, a, 3, 22, 0xc1bdceee);
    VELMOR_STEP(O::F, a, b, c, d, 4, 7, 0xf57c0faf);
    VELMOR_STEP(O::F, d, a, b, c, 5, 12, 0x4787c62a);
    VELMOR_STEP(O::F, c, d, a, b, 6, 17, 0xa8304613);
    VELMOR_STEP(O::F, b, c, d, a, 7, 22, 0xfd469501);
    VELMOR_STEP(O::F, a, b, c, d, 8, 7, 0x698098d8);
    VELMOR_STEP(O::F, d, a, b, c, 9, 12, 0x8b44f7af);
    VELMOR_STEP(O::F, c, d, a, b, 10, 17, 0xffff5bb1);
    VELMOR_STEP(O::F, b, c, d, a, 11, 22, 0x895cd7be);
    VELMOR_STEP(O::F, a, b, c, d, 12, 7, 0x6b901122);
    VELMOR_STEP(O::F, d, a, b, c, 13, 12, 0xfd987193);
    VELMOR_STEP(O::F, c, d, a, b, 14, 17, 0xa679438e);
    VELMOR_STEP(O::F, b, c, d, a, 15, 22, 0x49b40821);

    VELMOR_STEP(O::G, a, b, c, d, 1, 5, 0xf61e2562);
    VELMOR_STEP(O::G, d, a, b, c, 6, 9, 0xc040b340);
    VELMOR_STEP(O::G, c, d, a, b, 11, 14, 0x265e5a51);
    VELMOR_STEP(O::G, b, c, d, a, 0, 20, 0xe9b6c7aa);
    VELMOR_STEP(O::G, a, b, c, d, 5, 5, 0xd62f105d);
    VELMOR_STEP(O::G, d, a, b, c, 10, 9, 0x02441453);
    VELMOR_STEP(O::G, c, d, a, b, 15, 14, 0xd8a1e681);
    VELMOR_STEP(O::G, b, c, d, a, 4, 20, 0xe7d3fbc8);
    VELMOR_STEP(O::G, a, b, c, d, 9, 5, 0x21e1cde6);
    VELMOR_STEP(O::G, d, a, b, c, 14, 9, 0xc33707d6);
    VELMOR_STEP(O::G, c, d, a, b, 3, 14, 0xf4d50d87);
    VELMOR_STEP(O::G, b, c, d, a, 8, 20, 0x455a14ed);
    VELMOR_STEP(O::G, a, b, c, d, 13, 5, 0xa9e3e905);
    VELMOR_STEP(O::G, d, a, b, c, 2, 9, 0xfcefa3f8);
    VELMOR_STEP(O::G, c, d, a, b, 7, 14, 0x676f02d9);
    VELMOR_STEP(O::G, b, c, d, a, 12, 20, 0x8d2a4c8a);

    VELMOR_STEP(O::H, a, b, c, d, 5, 4, 0xfffa3942);
    VELMOR_STEP(O::H, d, a, b, c, 8, 11, 0x8771f681);
    VELMOR_STEP(O::H, c, d, a, b, 11, 16, 0x6d9d6122);
    VELMOR_STEP(O::H, b, c, d, a, 14, 23, 0xfde5380c);
    VELMOR_STEP(O::H, a, b, c, d, 1, 4, 0xa4beea44);
    VELMOR_STEP(O::H, d, a, b, c, 4, 11, 0x4bdecfa9);
    VELMOR_STEP(O::H, c, d, a, b, 7, 16, 0xf6bb4b60);
    VELMOR_STEP(O::H, b, c, d, a, 10, 23, 0xbebfbc70);
    VELMOR_STEP(O::H, a, b, c, d, 13, 4, 0x289b7ec6);
    VELMOR_STEP(O::H, d, a, b, c, 0, 11, 0xeaa127fa);
    VELMOR_STEP(O::H, c, d, a, b, 3, 16, 0xd4ef3085);
    VELMOR_STEP(O::H, b, c, d, a, 6, 23, 0x04881d05);
    VELMOR_STEP(O::H, a, b, c, d, 9, 4, 0xd9d4d039);
    VELMOR_STEP(O::H, d, a, b, c, 12, 11, 0xe6db99e5);
    VELMOR_STEP(O::H, c, d, a, b, 15, 16, 0x1fa27cf8);
    VELMOR_STEP(O::H, b, c, d, a, 2, 23, 0xc4ac5665);

    VELMOR_STEP(O::I, a, b, c, d, 0, 6, 0xf4292244);
    VELMOR_STEP(O::I, d, a, b, c, 7, 10, 0x432aff97);
    VELMOR_STEP(O::I, c, d, a, b, 14, 15, 0xab9423a7);
    VELMOR_STEP(O::I, b, c, d, a, 5, 21, 0xfc93a039);
    VELMOR_STEP(O::I, a, b, c, d, 12, 6, 0x655b59c3);
    VELMOR_STEP(O::I, d, a, b, c, 3, 10, 0x8f0ccc92);
    VELMOR_STEP(O::I, c, d, a, b, 10, 15, 0xffeff47d);
    VELMOR_STEP(O::I, b, c, d, a, 1, 21, 0x85845dd1);
    VELMOR_STEP(O::I, a, b, c, d, 8, 6, 0x6fa87e4f);
    VELMOR_STEP(O::I, d, a, b, c, 15, 10, 0xfe2ce6e0);
    VELMOR_STEP(O::I, c, d, a, b, 6, 15, 0xa3014314);
    VELMOR_STEP(O::I, b, c, d, a, 13, 21, 0x4e0811a1);
    VELMOR_STEP(O::I, a, b, c, d, 4, 6, 0xf7537e82);
    VELMOR_STEP(O::I, d, a, b, c, 11, 10, 0xbd3af235);
    VELMOR_STEP(O::I, c, d, a, b, 2, 15, 0x2ad7d2bb);
    VELMOR_STEP(O::I, b, c, d, a, 9, 21, 0xeb86d391);
#undef VELMOR_STEP
    s[0] = O::Add(s[0], a);
    s[1] = O::Add(s[1], b);
    s[2] = O::Add(s[2], c);
    s[3] = O::Add(s[3], d);
}


#ifdef VELMOR_MD5_SSE2
// Four streams, lane i of each 128-bit vector being stream i, through O
// (whose V is __m128i): the states and, per block, the message words are
// turned from rows into columns.
template <class O>
void FourBlocks(std::uint32_t* const states[4], const std::uint8_t* const data[4], std::size_t n) {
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
        Rounds<O>(s, x);
    }
    alignas(16) std::uint32_t out[4][4];
    for (int w = 0; w < 4; ++w) _mm_store_si128(reinterpret_cast<__m128i*>(out[w]), s[w]);
    for (int lane = 0; lane < 4; ++lane)
        for (int w = 0; w < 4; ++w) states[lane][w] = out[w][lane];
}
#endif

// Four and eight on AVX-512VL, in md5_lanes_avx512.cpp where the build has
// it (it then defines VELMOR_MD5_AVX512). Only for a CPU that has AVX-512F
// and VL.
void FourAvx512(std::uint32_t* const states[4], const std::uint8_t* const data[4], std::size_t n);
void EightAvx512(std::uint32_t* const states[8], const std::uint8_t* const data[8], std::size_t n);

}  // namespace velmor::platform::md5_steps
