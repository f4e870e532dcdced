// A Nextcloud server's answer to nextcloud list's PROPFIND (Depth 1) of a
// backup folder: the entries with their sizes, times and stored checksums,
// each shown as a console line and turned into a restore line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_client.h"
#include "tools/nextcloud/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::nextcloud;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string folder = "/remote.php/dav/files/backup/PLAV/Sync/velmor/HOST01/DB_backups";
    velmor::Result<std::vector<ListedFile>> listing = ParseListing(body, folder, 1000);
    if (!listing.err) {
        for (const ListedFile& f : listing.value) {
            (void)ShownName(f.name);
            (void)RestoreLine("backup",
                              "https://cloud" + folder + "/" + velmor::http::EscapeComponent(f.name),
                              "D:\\Restore");
        }
    }
    return 0;
}
