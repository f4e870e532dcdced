// Progress displays of the file transfers, on the standard error stream: the
// upload's progress line, drawn from inside the reads of the request body,
// the S3 upload's rate line, fed by the parts in flight, and the download
// bar, refreshed by a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace velmor::progress {

// Where a display writes and whether that is an interactive console.
struct Output {
    std::function<void(std::string_view)> write;
    bool console = false;

    // The standard error stream.
    static Output StdErr();
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A byte count in IEC units for the upload line: below 10 "%d B", else one
// decimal below 10 units and none from 10 on (1536 -> "1.5 KiB",
// 10239 -> "10 KiB", 1048575 -> "1024 KiB").
std::string IECSize(std::int64_t count);

// A byte count for the download bar: the plain count with B below 1024, else
// two decimals of KiB, MiB, GiB or TiB.
std::string BarSize(std::int64_t count);

// A reader that counts the bytes it hands on and draws "Загрузка done/total":
// the line for 0 before the first read, after a read at most once a second
// (the first read with data always draws), and the final count at the end of
// the data followed by a bare line feed. Lines are padded with blanks to the
// longest one drawn so far and end with "\r" on a console, "\n" elsewhere.
class CountingReader {
public:
    using Source = std::function<Result<std::int64_t>(char* buf, size_t size)>;

    CountingReader(Source source, std::int64_t total, Output out, Clock clock = {});

    // Reads like the source. The end of the data is a read that returns 0 or
    // the one that brings the count to the total.
    Result<std::int64_t> Read(char* buf, size_t size);

    // Draws what a reader that was read to its end would have drawn when the
    // HTTP layer never needed to read (an empty body).
    void Finish();
    // Ends a line already begun, after a transfer that stopped half-way.
    void Interrupt();

    std::int64_t Count() const { return count_; }

private:
    void draw();
    void end();

    Source source_;
    std::int64_t total_;
    Output out_;
    Clock clock_;
    std::int64_t count_ = 0;
    size_t maxLength_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastDraw_;
    bool started_ = false;
    bool ended_ = false;
};

// "<label>: sent из total, rate/с": on a console one line redrawn in place at
// most every 200 ms, elsewhere one line at most every second; the last count
// (sent == total) is always drawn. Finish ends a line begun on a console.
class RateLine {
public:
    RateLine(std::string label, Output out, Clock clock = {});

    // from: the count already there when the line starts (a continued
    // transfer's), which the rate leaves out.
    void Start(std::int64_t from = 0);
    void Update(std::int64_t sent, std::int64_t total);
    void Finish();

private:
    void draw(std::int64_t sent, std::int64_t total, std::chrono::steady_clock::time_point now);

    std::string label_;
    Output out_;
    Clock clock_;
    std::chrono::steady_clock::time_point start_;
    std::int64_t from_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_;
    size_t width_ = 0;
    bool drawn_ = false;
};

// One line of the download bar: done and total with two decimals, a bar, the
// percentage and the speed. A negative total (unknown) shows no bar.
std::string BarLine(std::int64_t done, std::int64_t total, double seconds);

// The download bar. Start draws it at once and starts the refresh thread;
// Add may be called from any thread; Finish draws the last state, ends the
// line and stops the thread (the destructor finishes a bar left running).
// On a console the bar is redrawn in place every 200 ms; elsewhere a line is
// written at most once a second, and the last one at the end.
class DownloadBar {
public:
    DownloadBar(std::int64_t total, Output out);
    ~DownloadBar();
    DownloadBar(const DownloadBar&) = delete;
    DownloadBar& operator=(const DownloadBar&) = delete;

    void Start();
    void Add(std::int64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }
    void Finish();

private:
    void draw(bool last);
    void run();

    const std::int64_t total_;
    Output out_;
    std::atomic<std::int64_t> done_{0};
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastLine_;
    std::mutex mu_;  // guards what follows and the drawing
    std::condition_variable wake_;
    bool stop_ = false;
    bool running_ = false;
    size_t maxLength_ = 0;
    std::thread thread_;
};

}  // namespace velmor::progress
