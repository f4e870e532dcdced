// echo_args: a test-only Windows child program. It prints each argument it
// was given, as the C runtime split its command line for wmain, as "[ARG]"
// on a line of its own in UTF-8, and ends with status 0. Its counterpart
// velmor_probe child-args splits with CommandLineToArgvW; the two splitters
// have separate implementations, and a command line must read back the same
// through both.
#include <string>

#include "standin.h"

int wmain(int argc, wchar_t** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += "[" + standin::utf8(argv[i]) + "]\n";
    standin::out(text);
    return 0;
}
