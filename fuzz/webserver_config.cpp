// The web servers' configuration files. The input is the content of
// httpd.conf or of IIS's applicationHost.config; the lines that give the
// publication folder are searched for as a publication does, and what they
// hold becomes the folder. The same bytes are read as the "Server" header
// that tells the web server's kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "input_file.h"
#include "tools/common/files_and_folders.h"
#include "tools/publication/publication.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor;
    const std::string& path = fuzz::InputFile(data, size);
    const std::string prefix = publication::logPrefix;
    const std::string root = FindAfterStringInTextFile(path, "DocumentRoot ", prefix);
    const std::string srvroot = FindAfterStringInTextFile(path, "Define SRVROOT ", prefix);
    const std::string physical = FindAfterStringInTextFile(
        path, "<virtualDirectory path=\"/\" physicalPath=\"", prefix);
    for (PathStyle style : {PathStyle::Windows, PathStyle::Posix}) {
        publication::apachePublicDir(root, srvroot, "buh", style);
        publication::iisPublicDir(physical, "buh", style);
    }
    publication::kindFromServerHeader(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
