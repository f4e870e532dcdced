// echo_args: a test-only Windows child program. It prints each argument it
// was given, as the C runtime split its command line for wmain, as "[ARG]"
// on a line of its own in UTF-8, and ends with status 0. Its counterpart
// velmor_probe child-args splits with CommandLineToArgvW; the two splitters
// have separate implementations, and a command line must read back the same
// through both.
#include <windows.h>

#include <string>
#include <string_view>

#include "standin.h"

namespace {

std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                        0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                          nullptr);
    return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += "[" + utf8(argv[i]) + "]\n";
    standin::out(text);
    return 0;
}
