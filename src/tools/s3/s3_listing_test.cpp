/*
 * Checks the listing parsers, UtcSeconds and Md5OfRange on fixed inputs, with no store or network
 * involved. Well-formed pages are compared field by field, markers included, while malformed
 * documents run through loops that print the one wrongly accepted. The time and MD5 checks are
 * tables in which nullopt or nullptr marks a case that must fail. The inputs hold XML entities and
 * the expected values their decoded form, so the tests also cover the XML helpers the parsers lean
 * on.
 */
#include "tools/s3/s3_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmor::s3 {
namespace {

// Shaped like radosgw's answers: a declaration, the namespace, owners.
const char* const kUploadsPage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListMultipartUploadsResult "
    "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>backups</Bucket>"
    "<NextKeyMarker>Sync/id/H/DB_backups/a&amp;b_latest.bak</NextKeyMarker>"
    "<NextUploadIdMarker>2~Yk9x</NextUploadIdMarker><MaxUploads>2</MaxUploads>"
    "<Prefix>Sync/id/H/DB_backups/</Prefix><IsTruncated>true</IsTruncated>"
    "<Upload><Key>Sync/id/H/DB_backups/База_latest.bak</Key><UploadId>2~AbC</UploadId>"
    "<Initiator><ID>velmor</ID><DisplayName>velmor tests</DisplayName></Initiator>"
    "<Owner><ID>velmor</ID></Owner><StorageClass>STANDARD</StorageClass>"
    "<Initiated>2024-05-01T03:00:01.245Z</Initiated></Upload>"
    "<Upload><Key>Sync/id/H/DB_backups/a&amp;b_latest.bak</Key><UploadId>2~Yk9x</UploadId>"
    "<Initiated>2024-05-02T03:00:00.000Z</Initiated></Upload>"
    "</ListMultipartUploadsResult>";

// The two ETags are quoted in different ways, once as &quot; and once with plain quotes. Only the
// first part has a LastModified, and it stands before the number, so neither extra elements nor
// their order may matter.
const char* const kPartsPage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListPartsResult "
    "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>backups</Bucket>"
    "<Key>k</Key><UploadId>2~AbC</UploadId><StorageClass>STANDARD</StorageClass>"
    "<PartNumberMarker>0</PartNumberMarker><NextPartNumberMarker>2</NextPartNumberMarker>"
    "<MaxParts>2</MaxParts><IsTruncated>true</IsTruncated>"
    "<Part><LastModified>2024-05-01T03:00:02.000Z</LastModified><PartNumber>1</PartNumber>"
    "<ETag>&quot;0cc175b9c0f1b6a831c399e269772661&quot;</ETag><Size>8388608</Size></Part>"
    "<Part><PartNumber>2</PartNumber><ETag>\"92eb5ffee6ae2fec3ad71c777531578f\"</ETag>"
    "<Size>12345</Size></Part></ListPartsResult>";

TEST(S3Listing, UploadsPageWithItsMarkers) {
    Result<UploadsPage> page = ParseListUploads(kUploadsPage);
    ASSERT_FALSE(page.err) << page.err.text();
    // Two, although <UploadId> also begins with "Upload": element names have to match as a whole.
    // It is an ASSERT because the lines below index into the vector.
    ASSERT_EQ(page.value.uploads.size(), 2u);
    EXPECT_EQ(page.value.uploads[0].key, "Sync/id/H/DB_backups/База_latest.bak");
    EXPECT_EQ(page.value.uploads[0].uploadId, "2~AbC");
    // The same <Upload> holds an <Initiator> and an <Owner> with elements of their own, and none
    // of their text may get in here. The fraction stays, as the parser keeps the time as text.
    EXPECT_EQ(page.value.uploads[0].initiated, "2024-05-01T03:00:01.245Z");
    // The entity must be decoded: a key with "&amp;" left in it would name another object in later
    // requests.
    EXPECT_EQ(page.value.uploads[1].key, "Sync/id/H/DB_backups/a&b_latest.bak");
    EXPECT_TRUE(page.value.truncated);
    // The markers stand before the uploads in this document and name its last entry, the place
    // where the next page goes on.
    EXPECT_EQ(page.value.nextKeyMarker, "Sync/id/H/DB_backups/a&b_latest.bak");
    EXPECT_EQ(page.value.nextUploadIdMarker, "2~Yk9x");
}

TEST(S3Listing, PartsPageWithItsMarker) {
    Result<PartsPage> page = ParseListParts(kPartsPage);
    ASSERT_FALSE(page.err) << page.err.text();
    // <PartNumber> and <PartNumberMarker> begin with "Part" too and must not be counted as parts.
    ASSERT_EQ(page.value.parts.size(), 2u);
    EXPECT_EQ(page.value.parts[0].number, 1);
    // Bare text, without the quotes that the document writes as &quot;.
    EXPECT_EQ(page.value.parts[0].etag, "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(page.value.parts[0].size, 8388608);
    EXPECT_EQ(page.value.parts[1].number, 2);
    EXPECT_EQ(page.value.parts[1].size, 12345);
    EXPECT_TRUE(page.value.truncated);
    // The document also has a <PartNumberMarker> of 0, and it comes first; taking that one would
    // send a caller back to the start.
    EXPECT_EQ(page.value.nextPartNumberMarker, 2);
}

TEST(S3Listing, EmptyListsAreNotTruncated) {
    Result<UploadsPage> u = ParseListUploads(
        "<ListMultipartUploadsResult><Bucket>b</Bucket><IsTruncated>false</IsTruncated>"
        "</ListMultipartUploadsResult>");
    ASSERT_FALSE(u.err) << u.err.text();
    EXPECT_TRUE(u.value.uploads.empty());
    EXPECT_FALSE(u.value.truncated);
    // This list has no <IsTruncated> at all, unlike the one above that says false; both must read
    // as complete.
    Result<PartsPage> p = ParseListParts("<ListPartsResult><Key>k</Key></ListPartsResult>");
    ASSERT_FALSE(p.err) << p.err.text();
    EXPECT_TRUE(p.value.parts.empty());
    EXPECT_FALSE(p.value.truncated);
}

// What a proxy's page, a cut answer or a store's own words must not become:
// an empty list would start a fresh upload and a wrong number would match
// the wrong range.
TEST(S3Listing, AnswersThatAreNoListAreErrors) {
    // The first three have no list element in them, the first being no document at all. The last
    // two are lists whose upload lacks either its id or its key.
    const char* uploads[] = {
        "",
        "<html><body>502 Bad Gateway</body></html>",
        "<Error><Code>AccessDenied</Code></Error>",
        "<ListMultipartUploadsResult><Upload><Key>k</Key></Upload></ListMultipartUploadsResult>",
        "<ListMultipartUploadsResult><Upload><UploadId>u</UploadId></Upload></ListMultipartUploadsResult>",
    };
    for (const char* doc : uploads) EXPECT_TRUE(ParseListUploads(doc).err) << doc;
    // First a list of the wrong kind, then part numbers that are missing, zero, negative, or have
    // a letter after or a blank before them. After these come a missing size, a size longer than
    // the 18 digits the parser takes, and a continuation marker that is a word.
    const char* parts[] = {
        "<ListMultipartUploadsResult></ListMultipartUploadsResult>",
        "<ListPartsResult><Part><ETag>\"x\"</ETag><Size>1</Size></Part></ListPartsResult>",
        "<ListPartsResult><Part><PartNumber>0</PartNumber><Size>1</Size></Part></ListPartsResult>",
        "<ListPartsResult><Part><PartNumber>-1</PartNumber><Size>1</Size></Part></ListPartsResult>",
        "<ListPartsResult><Part><PartNumber>1x</PartNumber><Size>1</Size></Part></ListPartsResult>",
        "<ListPartsResult><Part><PartNumber> 1</PartNumber><Size>1</Size></Part></ListPartsResult>",
        "<ListPartsResult><Part><PartNumber>1</PartNumber></Part></ListPartsResult>",
        "<ListPartsResult><Part><PartNumber>1</PartNumber><Size>99999999999999999999</Size></Part>"
        "</ListPartsResult>",
        "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>two"
        "</NextPartNumberMarker></ListPartsResult>",
    };
    for (const char* doc : parts) EXPECT_TRUE(ParseListParts(doc).err) << doc;
}

TEST(S3Listing, Md5OfARangeOfTheFile) {
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("velmor-s3-range-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())))
            .string();
    {
        // The inner block closes the stream, so everything is written out before the file is
        // opened for reading. The content is 3145728 times "a" and then "abc", 3145731 bytes in
        // all.
        std::ofstream f(path, std::ios::binary);
        f << std::string(3 << 20, 'a') << "abc";
    }
    Result<platform::File> file = platform::File::OpenRead(path);
    ASSERT_FALSE(file.err) << file.err.text();
    struct Case {
        std::int64_t offset, length;
        const char* md5;  // nullptr: the file is too short
    };
    // 3 << 20 is the offset of the "a" in the closing "abc". The first case is longer than the 1
    // MiB buffer and takes at least three reads; the third starts one byte earlier, on the last
    // "a" of the long run. Length 0 must give the MD5 of empty input. The last case wants 3 bytes
    // where only "bc" is left.
    const Case cases[] = {
        {0, 3 << 20, "6a11a8872b36343799a15617bea78cef"},       // many reads
        {(3 << 20) + 1, 2, "5360af35bde9ebd8f01f492dc059593c"},  // "bc"
        {(3 << 20) - 1, 4, "e638f7d51818758264fa897a551e5511"},  // "aabc"
        {(3 << 20) + 2, 0, "d41d8cd98f00b204e9800998ecf8427e"},
        {(3 << 20) + 1, 3, nullptr},
    };
    // All cases share one open file and jump back and forth in it, so a digest comes out right
    // only if each call seeks to its own offset.
    for (const Case& k : cases) {
        Result<platform::Md5Digest> d = Md5OfRange(file.value, k.offset, k.length);
        if (k.md5 == nullptr) {
            ASSERT_TRUE(d.err);
            // The kind matters, not just the failure: it tells a file that has become too short
            // from a stop request, which gives Interrupted.
            EXPECT_EQ(d.err.kind(), ErrorKind::LocalFile);
            continue;
        }
        ASSERT_FALSE(d.err) << d.err.text();
        EXPECT_EQ(platform::HexDigest(d.value), k.md5) << k.offset << "+" << k.length;
    }
    // Lets go of the open file before it is removed, since Windows normally refuses to delete a
    // file in use.
    file.value = {};
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace velmor::s3

namespace velmor::s3 {
namespace {

// The second object has size 0 and no LastModified, and both are allowed. The ETag of the first
// belongs to no field and is passed over.
TEST(S3Listing, ObjectsPageWithItsToken) {
    const char* const xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>backups</Name>"
        "<Prefix>Sync/</Prefix><KeyCount>2</KeyCount><MaxKeys>2</MaxKeys>"
        "<IsTruncated>true</IsTruncated><NextContinuationToken>1ue/Gc+x=</NextContinuationToken>"
        "<Contents><Key>Sync/База_latest.bak</Key><LastModified>2026-12-18T01:41:41.000Z"
        "</LastModified><ETag>&quot;9b2cf535f27731c974343645a3985328-3&quot;</ETag>"
        "<Size>25165824</Size></Contents>"
        "<Contents><Key>Sync/a&amp;b.bak</Key><Size>0</Size></Contents></ListBucketResult>";
    Result<ObjectsPage> page = ParseListObjects(xml);
    ASSERT_FALSE(page.err) << page.err.text();
    ASSERT_EQ(page.value.objects.size(), 2u);
    // A key outside ASCII has to come through byte for byte, as it is compared and shown later.
    EXPECT_EQ(page.value.objects[0].key, "Sync/База_latest.bak");
    EXPECT_EQ(page.value.objects[0].size, 25165824);
    EXPECT_EQ(page.value.objects[0].lastModified, "2026-12-18T01:41:41.000Z");
    EXPECT_EQ(page.value.objects[1].key, "Sync/a&b.bak");
    EXPECT_TRUE(page.value.truncated);
    // The token is kept exactly as sent, with its /, + and =; escaping it is the business of the
    // code that builds the next query.
    EXPECT_EQ(page.value.nextToken, "1ue/Gc+x=");
}

// An error document, an entry without a size, one without a key, and one with a negative size. The
// last reads well as a number and is refused only for its sign.
TEST(S3Listing, ObjectsPageRefusesWhatIsNoListing) {
    for (const char* xml : {
             "<Error><Code>NoSuchBucket</Code></Error>",
             "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>",
             "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
             "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents>"
             "</ListBucketResult>",
         })
        EXPECT_TRUE(ParseListObjects(xml).err) << xml;
}

TEST(S3Listing, UtcSecondsOfS3Times) {
    // The leap day is day 19782, and 19782 * 86400 + 86399 = 1709251199. 2000-03-01 opens a new
    // span of 400 years: 5 * 146097 - 719468 = 11017 days, times 86400 is 951868800; it also shows
    // that the Z may be left out. The refused ones have a month 13, a blank in place of the T, no
    // seconds, or the date form of HTTP headers.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2026-12-18T01:41:41.123Z", 1797558101},
        {"2000-03-01T00:00:00", 951868800},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-01 03:00:00Z", std::nullopt},
        {"2024-05-01T03:00", std::nullopt},
        {"Wed, 01 May 2024 03:00:00 GMT", std::nullopt},
    };
    // Comparing the optionals themselves covers both ways to go wrong: a value where none is due,
    // and none where a value is.
    for (const auto& [text, seconds] : cases) EXPECT_EQ(UtcSeconds(text), seconds) << text;
}

}  // namespace
}  // namespace velmor::s3
