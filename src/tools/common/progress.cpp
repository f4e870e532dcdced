/*
 * Formats byte counts and draws transfer progress through an Output, whose console flag chooses
 * between redrawing one line and writing separate ones. CountingReader draws as data is pulled
 * through Read, RateLine when Update is called after Start, and DownloadBar from its own thread
 * between Start and Finish. The first two take no lock, so their calls must not overlap.
 * DownloadBar takes its byte count through an atomic and draws under its mutex.
 */
#include "tools/common/progress.h"

#include <cmath>
#include <cstdio>

#include "base/platform.h"

namespace velmor::progress {

namespace {

using namespace std::chrono_literals;

std::string format(const char* fmt, double v, const char* unit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v, unit);
    return buf;
}

// The visible width of a UTF-8 text, for padding: one per character.
size_t widthOf(std::string_view s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte Cyrillic
    // letter counts once.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

Output Output::StdErr() {
    return {[](std::string_view text) { platform::Write(platform::Stream::Err, text); },
            platform::IsConsole(platform::Stream::Err)};
}

std::string IECSize(std::int64_t count) {
    // Besides giving small counts no decimals, this keeps zero and negative values away from the
    // logarithm.
    if (count < 10) return std::to_string(count) + " B";
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const double c = static_cast<double>(count);
    // The exponent is the whole part of the base-1024 logarithm: 1536 gives about 1.06, so e is 1
    // and the unit KiB.
    int e = static_cast<int>(std::floor(std::log(c) / std::log(1024.0)));
    if (e > 6) e = 6;
    // Rounded to one decimal before the format is chosen: 10239 is 9.999 KiB, becomes 10.0 and so
    // prints without decimals.
    const double v = std::floor(c / std::pow(1024.0, e) * 10 + 0.5) / 10;
    return format(v < 10 ? "%.1f %s" : "%.0f %s", v, units[e]);
}

std::string BarSize(std::int64_t count) {
    if (count < 1024) return std::to_string(count) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(count) / 1024;
    int i = 0;
    // Stops at TiB, the last unit, so larger counts just show a bigger number.
    while (v >= 1024 && i < 3) {
        v /= 1024;
        ++i;
    }
    return format("%.2f %s", v, units[i]);
}

// ---- upload line ------------------------------------------------------------

CountingReader::CountingReader(Source source, std::int64_t total, Output out, Clock clock)
    : source_(std::move(source)),
      total_(total),
      out_(std::move(out)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void CountingReader::draw() {
    std::string line = "Загрузка " + IECSize(count_) + "/" + IECSize(total_);
    // Blanks cover the tail of a longer line drawn before. Byte lengths suffice here, as the only
    // non-ASCII text is the same prefix in every line.
    if (line.size() < maxLength_) line.append(maxLength_ - line.size(), ' ');
    maxLength_ = line.size();
    line += out_.console ? '\r' : '\n';
    out_.write(line);
}

void CountingReader::end() {
    draw();
    // On a console this leaves the line that draw ended with a carriage return; elsewhere it adds
    // an empty line.
    out_.write("\n");
    lastDraw_.reset();
    ended_ = true;
}

Result<std::int64_t> CountingReader::Read(char* buf, size_t size) {
    if (!started_) {
        started_ = true;
        draw();
    }
    Result<std::int64_t> r = source_(buf, size);
    // A failed read is neither counted nor drawn and leaves the line open, for Interrupt to end.
    if (r.err) return r;
    count_ += r.value;
    // Reads after the end, such as one that returns 0 once the total was reached, still pass
    // through but must not draw the final line again.
    if (ended_) return r;
    if (r.value == 0 || count_ >= total_) {
        end();
    } else {
        const auto now = clock_();
        if (!lastDraw_ || now - *lastDraw_ >= 1s) {
            draw();
            lastDraw_ = now;
        }
    }
    return r;
}

void CountingReader::Finish() {
    if (!started_) {
        started_ = true;
        draw();
    }
    if (!ended_) end();
}

// Writes nothing if no read ever began or the line has already ended.
void CountingReader::Interrupt() {
    if (started_ && !ended_) end();
}

// ---- download bar -------------------------------------------------------------

std::string BarLine(std::int64_t done, std::int64_t total, double seconds) {
    constexpr int kWidth = 30;
    std::string line = BarSize(done);
    const double speed = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    if (total >= 0) {
        line += " / " + BarSize(total) + " [";
        // An empty download counts as complete, which avoids dividing by zero, and a count beyond
        // the total is held at 100%.
        const double part =
            total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total))
                      : 1.0;
        // Half of the total gives 15: fifteen '=', one '>' and fourteen blanks. At 30 the bar is
        // full and has no '>'.
        const int full = static_cast<int>(part * kWidth);
        for (int i = 0; i < kWidth; ++i)
            line += i < full ? '=' : (i == full ? '>' : ' ');
        char pct[16];
        std::snprintf(pct, sizeof pct, "] %3d%%", static_cast<int>(part * 100));
        line += pct;
    }
    line += " " + BarSize(static_cast<std::int64_t>(speed)) + "/s";
    return line;
}

DownloadBar::DownloadBar(std::int64_t total, Output out) : total_(total), out_(std::move(out)) {}

DownloadBar::~DownloadBar() { Finish(); }

void DownloadBar::Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    running_ = true;
    start_ = std::chrono::steady_clock::now();
    draw(false);
    // The new thread first waits for mu_, still held here, so its drawing cannot overlap the first
    // one.
    thread_ = std::thread([this] { run(); });
}

void DownloadBar::Finish() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_) return;
        // Cleared under the lock, so a second Finish, such as the destructor's, returns before it
        // could join again.
        running_ = false;
        stop_ = true;
    }
    wake_.notify_all();
    // Joined with mu_ released: run must retake it to leave its wait, so holding it here would
    // deadlock. The last draw follows the join, so no refresh can come after it.
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    draw(true);
}

void DownloadBar::run() {
    // The wait gives up mu_ while sleeping and returns early once stop_ is set, so Finish need not
    // sit out the 200 ms.
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_for(lock, 200ms, [this] { return stop_; })) draw(false);
}

// Called with mu_ held.
void DownloadBar::draw(bool last) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Relaxed order is enough, as the count stands alone and no other data is published through
    // it.
    std::string text = BarLine(done_.load(std::memory_order_relaxed), total_, seconds);
    if (out_.console) {
        const size_t width = widthOf(text);
        if (width < maxLength_) text.append(maxLength_ - width, ' ');
        maxLength_ = std::max(maxLength_, width);
        out_.write("\r" + text + (last ? "\n" : ""));
        return;
    }
    // Not a console: whole lines, one a second at most, and the last one.
    if (!last && lastLine_ != std::chrono::steady_clock::time_point{} && now - lastLine_ < 1s)
        return;
    lastLine_ = now;
    out_.write(text + "\n");
}

RateLine::RateLine(std::string label, Output out, Clock clock)
    : label_(std::move(label)), out_(std::move(out)), clock_(std::move(clock)) {
    // Start and Update call the clock unchecked, so an empty one is replaced here.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void RateLine::Start(std::int64_t from) {
    start_ = clock_();
    from_ = from;
    last_.reset();
    width_ = 0;
    drawn_ = false;
}

void RateLine::Update(std::int64_t sent, std::int64_t total) {
    const auto now = clock_();
    const auto gap = out_.console ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
    // last_ is empty after Start, so the first Update draws at once.
    if (last_ && now - *last_ < gap && sent != total) return;
    last_ = now;
    draw(sent, total, now);
}

void RateLine::Finish() {
    // Elsewhere each line already has its line feed. Clearing drawn_ makes a repeated Finish
    // harmless.
    if (out_.console && drawn_) out_.write("\n");
    drawn_ = false;
}

void RateLine::draw(std::int64_t sent, std::int64_t total,
                    std::chrono::steady_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Continuing from 100 MiB and reaching 150 MiB after 10 seconds gives 5 MiB/s, not 15. No
    // elapsed time gives 0.
    const auto rate = static_cast<std::int64_t>(seconds > 0 ? static_cast<double>(sent - from_) / seconds : 0);
    std::string line =
        label_ + ": " + IECSize(sent) + " из " + IECSize(total) + ", " + IECSize(rate) + "/с";
    if (out_.console) {
        const size_t len = line.size();
        if (line.size() < width_) line.append(width_ - line.size(), ' ');
        // len was taken before padding, and the widest line since Start sets the width to cover.
        width_ = std::max(width_, len);
        out_.write("\r" + line);
    } else {
        out_.write(line + "\n");
    }
    drawn_ = true;
}

}  // namespace velmor::progress
