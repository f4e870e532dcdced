// The path of the running 1C cluster manager, as the process list gives it.
// The input is that path; the platform version (the eleven-character scan)
// and the platform folder are read from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/common/onec_install.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    velmor::OneCVersionFromPath(path);
    velmor::OneCFolderFromPath(path, velmor::PathStyle::Windows);
    velmor::OneCFolderFromPath(path, velmor::PathStyle::Posix);
    return 0;
}
