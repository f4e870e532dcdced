// The file that a run leaves when a stop request ends it at once.
//
// Outside any InterruptScope (platform.h) Ctrl+C, SIGINT, SIGTERM or a
// console's close ends the process at once: nothing there holds anything to
// tidy up. So that the run's summary still says how the run ended, its text
// is kept ready here, and the interrupt writes it (to path + ".tmp", renamed
// over path, so a reader never sees half of it) before the process ends: a
// signal handler may write bytes, it may not build them.
#pragma once

#include <string>

namespace velmor::platform {

// Stands in the text for the moment of the interrupt, UTC, in the form
// "2026-12-18T01:00:03Z".
inline constexpr char kLastWordsTime[] = "####-##-##T##:##:##Z";
// Stands for the exit status that the interrupt gives (POSIX: 128 + the
// signal's number, as a shell reports it; Windows: STATUS_CONTROL_C_EXIT),
// right-aligned in blanks.
inline constexpr char kLastWordsStatus[] = "##########";

// Sets the file and the text that an interrupt outside any scope writes;
// an empty path writes nothing. Main thread only.
void SetLastWords(const std::string& path, const std::string& text);

namespace detail {
// The words to write now, stamped with the time and the status (a signal
// handler's call: no allocation, no lock); nullptr when none are set.
struct LastWords {
    std::string path, temp;  // UTF-8
    std::string text;
    size_t timeAt = std::string::npos, statusAt = std::string::npos;
};
LastWords* StampLastWords(long long status);
}  // namespace detail

}  // namespace velmor::platform
