/*
 * Turns single XML answers of an S3 store into page structs, reads the store's timestamps and
 * hashes a range of a local file. The three parsers work alike: they require the root element of
 * the expected list, refuse the whole page if one entry lacks a field it needs, and then read the
 * flag and markers for the next page. They hold no state between calls; asking for further pages
 * and judging whether the markers make progress is up to the caller.
 */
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
    // The largest int64 has 19 digits, so 18 always fit. from_chars accepts a minus sign, which is
    // why "-1" needs the last check, and it stops at the first foreign character, which is why
    // "1x" needs the one on ptr.
    if (text.empty() || text.size() > 18) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && out >= 0;
}

std::string unquoted(std::string s) {
    // The size check keeps a lone quote, which is front and back at once, from being taken for a
    // pair. Only one pair is removed.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

}  // namespace

Result<UploadsPage> ParseListUploads(std::string_view xml) {
    // Without this check an error document or a proxy's page would yield no entries and pass for
    // an empty list.
    if (FindElements(xml, "ListMultipartUploadsResult").empty())
        return {{}, Errorf("хранилище ответило на список незавершённых загрузок не списком")};
    UploadsPage page;
    for (const XmlElement& u : FindElements(xml, "Upload")) {
        OpenUpload up{ElementText(u.inner, "Key"), ElementText(u.inner, "UploadId"),
                      ElementText(u.inner, "Initiated")};
        // The key and the id are both needed to address the upload in later requests; a missing
        // start time is let through.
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

Result<ObjectsPage> ParseListObjects(std::string_view xml) {
    if (FindElements(xml, "ListBucketResult").empty())
        return {{}, Errorf("хранилище ответило на список объектов не списком")};
    ObjectsPage page;
    for (const XmlElement& e : FindElements(xml, "Contents")) {
        const std::string_view c = e.inner;
        ListedObject object{ElementText(c, "Key"), 0, ElementText(c, "LastModified")};
        // Size 0 is valid, but a size that is missing or no plain number fails the page, since
        // callers add the sizes up.
        if (object.key.empty() || !number(ElementText(c, "Size"), object.size))
            return {{}, Errorf("в списке объектов запись без имени или размера")};
        page.objects.push_back(std::move(object));
    }
    // A missing flag reads as false and so marks the last page. A true flag without a token is
    // passed on as it is, for listObjects to refuse.
    page.truncated = ElementText(xml, "IsTruncated") == "true";
    page.nextToken = ElementText(xml, "NextContinuationToken");
    return {page, {}};
}

std::optional<std::int64_t> UtcSeconds(std::string_view iso) {
    // YYYY-MM-DDTHH:MM:SS, then fractions and Z (or nothing).
    if (iso.size() < 19 || iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' ||
        iso[16] != ':')
        return std::nullopt;
    // Reads n digits from position at and checks the value against lo and hi. It does not check
    // the length itself: the last field ends at 17 + 2 = 19, the size required above.
    const auto field = [&](size_t at, size_t n, std::int64_t lo, std::int64_t hi,
                           std::int64_t& out) {
        out = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (iso[i] < '0' || iso[i] > '9') return false;
            out = out * 10 + (iso[i] - '0');
        }
        return out >= lo && out <= hi;
    };
    std::int64_t y, mo, d, h, mi, sec;
    // Second 60 is let in for leap seconds; 23:59:60 then counts as midnight of the next day.
    // Starting at 1970 keeps the result from going below zero.
    if (!field(0, 4, 1970, 9999, y) || !field(5, 2, 1, 12, mo) || !field(8, 2, 1, 31, d) ||
        !field(11, 2, 0, 23, h) || !field(14, 2, 0, 59, mi) || !field(17, 2, 0, 60, sec))
        return std::nullopt;
    // A zone such as +03:00 is refused here, as its offset would otherwise be lost and the time
    // taken for UTC.
    for (char c : iso.substr(19))
        if (!(c == '.' || c == 'Z' || (c >= '0' && c <= '9'))) return std::nullopt;
    // Days since 1970 of a civil date (the proleptic Gregorian calendar).
    const std::int64_t yy = y - (mo <= 2 ? 1 : 0);
    // Years run from March here, which puts the leap day at the very end. 400 such years always
    // have 146097 days.
    const std::int64_t era = yy / 400;
    const std::int64_t yoe = yy - era * 400;
    // March to December become months 0 to 9, January and February 10 and 11. For 29 February,
    // (153 * 11 + 2) / 5 = 337, and 337 + 29 - 1 = 365, the last day of a leap year counted from
    // 0.
    const std::int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is what the sum before it gives for 1970-01-01: 4 * 146097 + 135080.
    const std::int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + h * 3600 + mi * 60 + sec;
}

Result<PartsPage> ParseListParts(std::string_view xml) {
    if (FindElements(xml, "ListPartsResult").empty())
        return {{}, Errorf("хранилище ответило на список частей загрузки не списком")};
    PartsPage page;
    for (const XmlElement& p : FindElements(xml, "Part")) {
        StoredPart part;
        // ElementText has already decoded &quot;, so both spellings of a quoted ETag end up as the
        // same bare text.
        part.etag = unquoted(ElementText(p.inner, "ETag"));
        // Parts are numbered from 1, so 0 is refused although number() takes it.
        if (!number(ElementText(p.inner, "PartNumber"), part.number) || part.number < 1 ||
            !number(ElementText(p.inner, "Size"), part.size))
            return {{}, Errorf("в списке частей загрузки часть без номера или размера")};
        page.parts.push_back(std::move(part));
    }
    page.truncated = ElementText(xml, "IsTruncated") == "true";
    // A missing marker leaves 0, which countParts refuses on a truncated page; a marker that is no
    // number is an error even on the last page.
    const std::string marker = ElementText(xml, "NextPartNumberMarker");
    if (!marker.empty() && !number(marker, page.nextPartNumberMarker))
        return {{}, Errorf("в списке частей загрузки неверная отметка продолжения %q", marker)};
    return {page, {}};
}

Result<platform::Md5Digest> Md5OfRange(platform::File& file, std::int64_t offset,
                                       std::int64_t length) {
    // Hashing starts from offset wherever the file stood before, and leaves the position behind
    // the last byte read.
    if (Error err = file.Seek(offset)) return {{}, err.As(ErrorKind::LocalFile)};
    platform::Md5 md5;
    std::vector<char> buf(1 << 20);
    for (std::int64_t left = length; left > 0;) {
        // Asked before each read, so a stop request waits for one buffer of 1 MiB at most.
        if (platform::Interrupted())
            return {{}, Errorf("сверка прервана по сигналу остановки").As(ErrorKind::Interrupted)};
        const size_t want = static_cast<size_t>(std::min<std::int64_t>(left, buf.size()));
        Result<std::int64_t> n = file.Read(buf.data(), want);
        if (n.err) return {{}, Errorf("ошибка чтения файла: %w", n.err).As(ErrorKind::LocalFile)};
        // The file has ended early. Without this check left would stay as it is and the loop would
        // not end.
        if (n.value == 0)
            return {{}, Errorf("файл короче, чем был: не хватает %d байт", left)
                            .As(ErrorKind::LocalFile)};
        md5.Update(buf.data(), static_cast<size_t>(n.value));
        // A read may bring less than was wanted, so only what came is counted off. With length 0
        // the loop is skipped and the digest is that of no data.
        left -= n.value;
    }
    return {md5.Final(), {}};
}

}  // namespace velmor::s3
