// MD5 of several streams at once. A multipart upload hashes each part while
// it goes out, several parts in flight; one MD5 on its own is a chain of
// dependent steps that keeps a core waiting, while the same steps for four
// streams side by side fit in one SSE2 instruction each. Streams of one
// Md5Lanes queue their bytes, and whichever stream needs its bytes hashed
// hashes the others' queued bytes along with its own.
//
// Written here because no system library offers it: OpenSSL and Windows CNG
// hash one stream at a time. The digests are plain MD5, checked against the
// system's own in the tests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/md5.h"

namespace velmor::platform {

namespace md5_blocks {
// The MD5 compression of n 64-byte blocks into state. One stream; and two
// or four streams at once, lane i reading n blocks from data[i] into
// states[i].
void One(std::uint32_t state[4], const std::uint8_t* blocks, std::size_t n);
void Two(std::uint32_t* const states[2], const std::uint8_t* const data[2], std::size_t n);
void Four(std::uint32_t* const states[4], const std::uint8_t* const data[4], std::size_t n);
}  // namespace md5_blocks

class Md5Lanes {
public:
    Md5Lanes() = default;
    Md5Lanes(const Md5Lanes&) = delete;
    Md5Lanes& operator=(const Md5Lanes&) = delete;

    // One MD5 computation. Its owner adds bytes and asks for the digest;
    // another stream of the same lanes may hash the queued bytes meanwhile,
    // on its own thread.
    class Stream {
    public:
        explicit Stream(Md5Lanes& lanes);
        // Waits until no other stream is hashing this one's bytes.
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        // Queues size bytes at data. They are read later and must stay as
        // they are until Settle, Final or Restart returns.
        void Add(const void* data, std::size_t size);
        // Hashes all bytes this stream has queued, and other streams' queued
        // bytes along with them; afterwards the queued memory is free again.
        void Settle();
        // The same for all but the newest pieces queued: a stream that reads
        // into several buffers by turns frees the oldest one, and its newer
        // bytes can wait for other streams to have bytes to go along with.
        void SettleAllBut(std::size_t newest);
        // The digest of everything added since construction, the last Final
        // or Restart; the stream starts over.
        Md5Digest Final();
        // Forgets everything added: the stream starts over.
        void Restart();

    private:
        friend class Md5Lanes;
        struct Segment {
            const std::uint8_t* data;
            std::size_t size;
        };
        void reset();
        // Called by the one thread that marked the stream busy: moves bytes
        // into the partial block until the front segment starts on a block
        // of its own, and returns how many whole blocks it then has.
        std::size_t align(Segment& front);

        Md5Lanes& lanes_;
        // Under lanes_.mu_: the queue, and whether a thread is hashing.
        std::vector<Segment> queue_;
        bool busy_ = false;
        // Touched only by the thread that marked the stream busy, or by
        // its owner while it is not busy.
        std::uint32_t state_[4];
        std::uint64_t length_ = 0;  // bytes added and taken off the queue
        std::uint8_t partial_[64];
        std::size_t partialSize_ = 0;
    };

private:
    // Hashes queued bytes until the stream has no more than keep segments.
    void settle(Stream& own, std::size_t keep, std::unique_lock<std::mutex>& lock);
    // Hashes while every stream, or four, have bytes queued: full turns,
    // before any stream needs its bytes hashed and might have to go alone.
    void together(std::unique_lock<std::mutex>& lock);
    // Fills lane[from..3] with streams that have bytes queued and are not
    // busy (leaving out lane[0] when from is 1); the number of lanes filled.
    int pick(Stream* lane[4], int from) const;
    // One turn over the lanes: up to a few dozen KiB of each, side by side.
    void turn(Stream* const lane[4], int lanes, std::unique_lock<std::mutex>& lock);

    std::mutex mu_;
    std::condition_variable idle_;  // a stream stopped being busy
    std::vector<Stream*> streams_;
};

}  // namespace velmor::platform
