// What a download reads from outside: the headers of the server's answer to
// a GET (OC-Checksum, Content-Range, ETag) and the record that a cut download
// left on disk beside its temporary file. The input is split at the first
// two NUL bytes into a header value, a Content-Range value and a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/common/part_file.h"
#include "tools/nextcloud/checksum.h"
#include "tools/nextcloud/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto next = [&in]() {
        const size_t nul = in.find('\0');
        const std::string_view piece = in.substr(0, nul);
        in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
        return std::string(piece);
    };
    const std::string sums = next(), range = next(), record = next();
    velmor::nextcloud::ComputableChecksum(velmor::nextcloud::ChecksumsFromHeader(sums));
    velmor::http::Response answer;
    answer.status = 206;
    answer.headers = {{"Content-Range", range}, {"ETag", sums}};
    const auto kept = velmor::ParsePartRecord(record);
    velmor::nextcloud::TakeAnswer(answer, 10, kept, true);
    return 0;
}
