// The web servers' configuration files. The input is the content of
// httpd.conf or of IIS's applicationHost.config; the directives and the
// attribute that give the publication folder are read as a publication reads
// them, and what they hold becomes the folder. The plain configuration line search is
// run over the same file too. The same bytes are read as the "Server" header
// that tells the web server's kind.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "input_file.h"
#include "tools/common/files_and_folders.h"
#include "tools/publication/publication.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string& path = fuzz::InputFile(data, size);
    (void)FindAfterStringInTextFile(path, "DocumentRoot ");

    const auto root = publication::FindApacheDirective(text, "DocumentRoot");
    const auto define = publication::FindApacheDirective(text, "Define", "SRVROOT");
    const std::optional<std::string> physical = publication::IISRootPhysicalPath(text);
    const std::string documentRoot = root && !root->args.empty() ? root->args[0] : "";
    const std::string srvroot = define && define->args.size() > 1 ? define->args[1] : "";
    for (PathStyle style : {PathStyle::Windows, PathStyle::Posix}) {
        publication::ApachePublicDir(documentRoot, srvroot, "buh", style);
        publication::IISPublicDir(physical.value_or(""), "buh", style);
    }
    publication::KindFromServerHeader(text);
    return 0;
}
