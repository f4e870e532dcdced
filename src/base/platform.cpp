// The parts of the platform seam that are the same on every system.
#include "base/platform.h"

#include <atomic>
#include <ctime>
#include <memory>

#include "base/last_words.h"

namespace velmor::platform {

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)Close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

File::~File() { (void)Close(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Release();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() { Release(); }

namespace {
// An interrupt takes the words out (exchange) before it touches them, so the
// words that SetLastWords takes back are never in an interrupt's hands.
std::atomic<detail::LastWords*> lastWords{nullptr};

// Writes n right-aligned into width characters at out.
void putNumber(char* out, size_t width, long long n) {
    const bool negative = n < 0;
    unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(n)
                                    : static_cast<unsigned long long>(n);
    size_t i = width;
    do {
        out[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && i > 0);
    if (negative && i > 0) out[--i] = '-';
    while (i > 0) out[--i] = ' ';
}

void putDigits(char* out, int width, long long n) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
}

// "YYYY-MM-DDTHH:MM:SSZ" of t by arithmetic alone (days to a civil date as
// Howard Hinnant's algorithm does it): gmtime may not be called here.
void putUtc(char* out, long long t) {
    long long days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    putDigits(out, 4, y);
    putDigits(out + 5, 2, m);
    putDigits(out + 8, 2, d);
    putDigits(out + 11, 2, secs / 3600);
    putDigits(out + 14, 2, secs / 60 % 60);
    putDigits(out + 17, 2, secs % 60);
}
}  // namespace

void SetLastWords(const std::string& path, const std::string& text) {
    std::unique_ptr<detail::LastWords> words;
    if (!path.empty()) {
        words = std::make_unique<detail::LastWords>();
        words->path = path;
        words->temp = path + ".tmp";
        words->text = text;
        words->timeAt = text.find(kLastWordsTime);
        words->statusAt = text.find(kLastWordsStatus);
    }
    delete lastWords.exchange(words.release());
}

namespace detail {
LastWords* StampLastWords(long long status) {
    LastWords* words = lastWords.exchange(nullptr);
    if (words == nullptr) return nullptr;
    if (words->timeAt != std::string::npos)
        putUtc(&words->text[words->timeAt], static_cast<long long>(std::time(nullptr)));
    if (words->statusAt != std::string::npos)
        putNumber(&words->text[words->statusAt], sizeof kLastWordsStatus - 1, status);
    return words;
}
}  // namespace detail

}  // namespace velmor::platform
