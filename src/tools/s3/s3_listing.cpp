#include "tools/s3/s3_listing.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/strings.h"
#include "tools/s3/s3_client.h"

namespace velmor::s3 {

namespace {

// A decimal number without sign, blanks or anything after it.
bool number(const std::string& text, std::int64_t& out) {
    if (text.empty() || text.size() > 18) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && out >= 0;
}

std::string unquoted(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

}  // namespace

Result<UploadsPage> ParseListUploads(std::string_view xml) {
    if (FindElements(xml, "ListMultipartUploadsResult").empty())
        return {{}, Errorf("хранилище ответило на список незавершённых загрузок не списком")};
    UploadsPage page;
    for (const XmlElement& u : FindElements(xml, "Upload")) {
        OpenUpload up{ElementText(u.inner, "Key"), ElementText(u.inner, "UploadId"),
                      ElementText(u.inner, "Initiated")};
        if (up.key.empty() || up.uploadId.empty())
            return {{}, Errorf("в списке незавершённых загрузок запись без ключа или идентификатора")};
        page.uploads.push_back(std::move(up));
    }
    // Only the list's own flag and markers count, not those of an <Upload>.
    page.truncated = ElementText(xml, "IsTruncated") == "true";
    page.nextKeyMarker = ElementText(xml, "NextKeyMarker");
    page.nextUploadIdMarker = ElementText(xml, "NextUploadIdMarker");
    return {page, {}};
}

Result<PartsPage> ParseListParts(std::string_view xml) {
    if (FindElements(xml, "ListPartsResult").empty())
        return {{}, Errorf("хранилище ответило на список частей загрузки не списком")};
    PartsPage page;
    for (const XmlElement& p : FindElements(xml, "Part")) {
        StoredPart part;
        part.etag = unquoted(ElementText(p.inner, "ETag"));
        if (!number(ElementText(p.inner, "PartNumber"), part.number) || part.number < 1 ||
            !number(ElementText(p.inner, "Size"), part.size))
            return {{}, Errorf("в списке частей загрузки часть без номера или размера")};
        page.parts.push_back(std::move(part));
    }
    page.truncated = ElementText(xml, "IsTruncated") == "true";
    const std::string marker = ElementText(xml, "NextPartNumberMarker");
    if (!marker.empty() && !number(marker, page.nextPartNumberMarker))
        return {{}, Errorf("в списке частей загрузки неверная отметка продолжения %q", marker)};
    return {page, {}};
}

Result<platform::Md5Digest> Md5OfRange(platform::File& file, std::int64_t offset,
                                       std::int64_t length) {
    if (Error err = file.Seek(offset)) return {{}, err.As(ErrorKind::LocalFile)};
    platform::Md5 md5;
    std::vector<char> buf(1 << 20);
    for (std::int64_t left = length; left > 0;) {
        if (platform::Interrupted())
            return {{}, Errorf("сверка прервана по сигналу остановки").As(ErrorKind::Interrupted)};
        const size_t want = static_cast<size_t>(std::min<std::int64_t>(left, buf.size()));
        Result<std::int64_t> n = file.Read(buf.data(), want);
        if (n.err) return {{}, Errorf("ошибка чтения файла: %w", n.err).As(ErrorKind::LocalFile)};
        if (n.value == 0)
            return {{}, Errorf("файл короче, чем был: не хватает %d байт", left)
                            .As(ErrorKind::LocalFile)};
        md5.Update(buf.data(), static_cast<size_t>(n.value));
        left -= n.value;
    }
    return {md5.Final(), {}};
}

}  // namespace velmor::s3
