#include "tools/common/files_and_folders.h"

#include <filesystem>
#include <system_error>

#include "tools/common/paths.h"
#include "tools/common/strings.h"

namespace velmor {

Result<bool> PathExist(const std::string& path) {
    const std::string trimmed = TrimSpace(path);
    std::error_code ec;
    (void)std::filesystem::status(U8Path(trimmed), ec);
    if (ec == std::errc::no_such_file_or_directory)
        return {false, Errorf("stat %s: %s", trimmed, ec.message())};
    return {true, {}};
}

}  // namespace velmor
