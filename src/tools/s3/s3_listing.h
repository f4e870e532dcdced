// What an S3 store says about multipart uploads that were begun and neither
// completed nor aborted: the answers of ListMultipartUploads and ListParts,
// one page each, and the MD5 of a range of a local file to compare a stored
// part with. A later run continues such an upload from these alone, with no
// state of its own on the local disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/md5.h"
#include "base/platform.h"

namespace velmor::s3 {

// One open upload of ListMultipartUploads.
struct OpenUpload {
    std::string key, uploadId;
    std::string initiated;  // ISO 8601 as the store wrote it
};

struct UploadsPage {
    std::vector<OpenUpload> uploads;
    bool truncated = false;
    // Where the next page starts (both empty when the store gave none).
    std::string nextKeyMarker, nextUploadIdMarker;
};

// One stored part of ListParts.
struct StoredPart {
    std::int64_t number = 0;
    std::string etag;  // quotes removed
    std::int64_t size = 0;
};

struct PartsPage {
    std::vector<StoredPart> parts;
    bool truncated = false;
    std::int64_t nextPartNumberMarker = 0;  // 0 when the store gave none
};

// One object of ListObjectsV2.
struct ListedObject {
    std::string key;
    std::int64_t size = 0;
    std::string lastModified;  // ISO 8601 as the store wrote it
};

struct ObjectsPage {
    std::vector<ListedObject> objects;
    bool truncated = false;
    std::string nextToken;  // NextContinuationToken; empty when the store gave none
};

// One page of a ListBucketResult (ListObjectsV2); an error for a document
// of another kind or an entry without its key or size.
Result<ObjectsPage> ParseListObjects(std::string_view xml);

// Seconds since 1970-01-01 00:00:00 UTC of an ISO 8601 time as S3 writes it
// ("2024-05-01T03:00:01.245Z"; fractions dropped); none for anything else.
std::optional<std::int64_t> UtcSeconds(std::string_view iso);

// One page of a ListMultipartUploadsResult / ListPartsResult; an error for a
// document of another kind or an entry without its number, size or id.
Result<UploadsPage> ParseListUploads(std::string_view xml);
Result<PartsPage> ParseListParts(std::string_view xml);

// The MD5 of length bytes of the file from offset. A stop request ends it
// with an Interrupted error; a file shorter than that is a LocalFile one.
Result<platform::Md5Digest> Md5OfRange(platform::File& file, std::int64_t offset,
                                       std::int64_t length);

}  // namespace velmor::s3
