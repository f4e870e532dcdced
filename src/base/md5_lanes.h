// MD5 of several streams at once. A multipart upload checks the MD5 of
// every part; one MD5 on its own is a chain of dependent steps that keeps a
// core waiting, while the same steps for four parts side by side fit in one
// SSE2 instruction each. Where the CPU has AVX-512VL, a step's bit function
// and its rotation take one instruction each instead of two to four, and
// the four streams go half as fast again; eight streams in 256-bit
// registers take the same instructions as four, at nearly twice the bytes
// per second.
//
// Written here because no system library offers it: OpenSSL and Windows CNG
// hash one stream at a time. The digests are plain MD5, checked against the
// system's own in the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/md5.h"

namespace velmor::platform {

namespace md5_blocks {
// The MD5 compression of n 64-byte blocks into state. One stream; and two,
// four or eight streams at once, lane i reading n blocks from data[i] into
// states[i].
void One(std::uint32_t state[4], const std::uint8_t* blocks, std::size_t n);
void Two(std::uint32_t* const states[2], const std::uint8_t* const data[2], std::size_t n);
void Four(std::uint32_t* const states[4], const std::uint8_t* const data[4], std::size_t n);
void Eight(std::uint32_t* const states[8], const std::uint8_t* const data[8], std::size_t n);

// Four's ways, for the tests to run each of them. Four takes FourAvx512's
// where there is one, else FourPortable: SSE2, or one lane after the other
// where the build has no SSE2.
using FourFn = void (*)(std::uint32_t* const states[4], const std::uint8_t* const data[4],
                        std::size_t n);
void FourPortable(std::uint32_t* const states[4], const std::uint8_t* const data[4], std::size_t n);
// Four on AVX-512VL; null where the build or the CPU has none.
FourFn FourAvx512();
// Eight's ways in the same manner: EightAvx512's where there is one, else
// EightPortable, two calls of FourPortable.
using EightFn = void (*)(std::uint32_t* const states[8], const std::uint8_t* const data[8],
                         std::size_t n);
void EightPortable(std::uint32_t* const states[8], const std::uint8_t* const data[8],
                   std::size_t n);
// Eight on AVX-512VL; null where the build or the CPU has none.
EightFn EightAvx512();
}  // namespace md5_blocks

// Up to eight MD5 computations fed side by side: what one Update gives the
// lanes goes through the block functions together, as far as the lanes have
// whole blocks.
class Md5Lanes {
public:
    static constexpr int kLanes = 8;
    Md5Lanes();
    // Lanes whose side-by-side blocks go through four (a way of Four) and,
    // five to eight of them, through eight (a way of Eight).
    Md5Lanes(md5_blocks::FourFn four, md5_blocks::EightFn eight);

    // Adds size[i] bytes at data[i] to lane i; a lane with size 0 gets none.
    void Update(const std::uint8_t* const data[kLanes], const std::size_t size[kLanes]);
    // The digest of lane i's bytes since the start or its last Final; the
    // lane starts over.
    Md5Digest Final(int lane);

private:
    struct Lane {
        std::uint32_t state[4];
        std::uint64_t length;  // bytes through the block functions
        std::uint8_t partial[64];
        std::size_t partialSize;
    };
    static void start(Lane& lane);
    md5_blocks::FourFn four_;
    md5_blocks::EightFn eight_;
    Lane lanes_[kLanes];
};

}  // namespace velmor::platform
