// A Nextcloud server's answer to PROPFIND (Depth 1) on a chunked upload's
// folder: the chunks it holds and their sizes, matched against the layout of
// a file so that a run can continue where an earlier one stopped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/nextcloud/chunked_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::nextcloud;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    velmor::Result<std::vector<ListedEntry>> listing = ParseFolderListing(body);
    if (!listing.err) {
        const ChunkLayout layout{25LL << 20, 10LL << 20, 3};
        (void)MatchChunks(listing.value, "velmor-0123456789abcdef0123456789abcdef", layout);
    }
    return 0;
}
