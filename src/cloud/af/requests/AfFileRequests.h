#pragma once
// The Azure Files requests on one file, directory or share: create, read,
// write a range, properties read and written, copy, delete, the share
// itself, and the valid ranges of a file. Each fills its path, parameters
// and headers when constructed, names its method and body when built, and
// reads the reply into the response it embeds; none of them pages.
//
// "kind" is a FileType: 2 (folder) sends the directory form
// ("restype=directory"), anything else the file form. Times are seconds
// since 1970 UTC, -1 when absent or unreadable. Reply fields are read only
// from a reply that is not an error (the properties' content length and a
// read's body excepted).
//
// Threads: as the request base: one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/af/AfRequest.h"
#include "util/memory/ByteVector.h"

// The service's attribute names by their Windows attribute bits.
enum AfFileAttribute : int32_t {
    AF_ATTR_READONLY = 0x1,
    AF_ATTR_HIDDEN = 0x2,
    AF_ATTR_SYSTEM = 0x4,
    AF_ATTR_DIRECTORY = 0x10,
    AF_ATTR_ARCHIVE = 0x20,
    AF_ATTR_NONE = 0x80,
    AF_ATTR_TEMPORARY = 0x100,
    AF_ATTR_OFFLINE = 0x1000,
    AF_ATTR_NOT_CONTENT_INDEXED = 0x2000,
    AF_ATTR_NO_SCRUB_DATA = 0x20000,
};

// The "x-ms-file-attributes" text of a set: the names joined by " | "
// (a directory's ends with "Directory", a file without any is "None").
std::string AfAttributesText(int32_t attributes, bool directory);
// The bits of the names in a "|"-separated text, each trimmed of spaces and
// matched exactly; other pieces count for nothing.
int32_t AfParseAttributes(std::string_view text);

// ---- Copy within the account (PUT with x-ms-copy-source)

class AfCopyFileResponse : public AfResponse {
public:
    AfCopyFileResponse() = default;
    // A success whose x-ms-copy-status is not "success" (a copy still
    // pending, or no status) is no completed copy: an error.
    explicit AfCopyFileResponse(const HttpServerResponse& reply);

    int64_t lastModified = -1;
    std::string etag;
};

class AfCopyFileRequest final : public AfRequest {
public:
    AfCopyFileRequest(std::string path, std::string sourcePath);
    // The source's URL (with the SAS token when the credentials use one) is
    // sent; log lines show its log form.
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfCopyFileResponse response;

private:
    std::string sourcePath_;
};

// ---- Create a file at its length, or a directory (PUT)

class AfCreateFileResponse : public AfResponse {
public:
    AfCreateFileResponse() = default;
    explicit AfCreateFileResponse(const HttpServerResponse& reply);

    int64_t lastWriteTime = -1;
    int64_t creationTime = -1;
};

class AfCreateFileRequest final : public AfRequest {
public:
    // Times -1: "now". A directory has no size.
    AfCreateFileRequest(std::string path, int kind, uint64_t size, int64_t lastWriteTime, int64_t creationTime);
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfCreateFileResponse response;
};

// ---- The credentials' share (PUT, DELETE restype=share)

class AfCreateShareRequest final : public AfRequest {
public:
    AfCreateShareRequest();
    // Account-wide credentials name no share: reported, sent all the same.
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfResponse response;
};

class AfDeleteShareRequest final : public AfRequest {
public:
    AfDeleteShareRequest();
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfResponse response;
};

// ---- Delete a file or an empty directory (DELETE)

class AfDeleteFileRequest final : public AfRequest {
public:
    AfDeleteFileRequest(std::string path, int kind);
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfResponse response;
};

// ---- Properties (HEAD)

class AfGetFilePropertiesResponse : public AfResponse {
public:
    AfGetFilePropertiesResponse() = default;
    explicit AfGetFilePropertiesResponse(const HttpServerResponse& reply);

    // From the reply's Content-Length, an error reply's too.
    uint64_t contentLength = 0;
    // 0 when the reply has none.
    uint64_t fileId = 0;
    uint64_t parentId = 0;
    int32_t attributes = 0;
    int64_t lastWriteTime = -1;
    int64_t creationTime = -1;
    std::string etag;
};

class AfGetFilePropertiesRequest final : public AfRequest {
public:
    AfGetFilePropertiesRequest(std::string path, int kind);
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfGetFilePropertiesResponse response;
};

// ---- Read (GET, optionally a range)

class AfGetFileResponse : public AfResponse {
public:
    AfGetFileResponse() = default;
    explicit AfGetFileResponse(const HttpServerResponse& reply);

    // The reply's body, an error reply's too.
    ByteVector data;
    int64_t lastWriteTime = -1;
    int64_t creationTime = -1;
};

class AfGetFileRequest final : public AfRequest {
public:
    // length 0: the whole file, no Range.
    AfGetFileRequest(std::string path, uint64_t offset, uint64_t length);
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfGetFileResponse response;
};

// ---- Write a range (PUT comp=range, x-ms-write: update)

class AfPutRangeRequest final : public AfRequest {
public:
    // Empty data is a caller's fault (a range of no bytes): reported.
    AfPutRangeRequest(std::string path, uint64_t offset, ByteVector data);
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfResponse response;

private:
    ByteVector data_;
};

// ---- Properties written (PUT comp=properties)

class AfSetFilePropertiesRequest final : public AfRequest {
public:
    // size -1: the length stays (a directory has none); times and
    // attributes -1: "preserve". The permission is always preserved.
    AfSetFilePropertiesRequest(std::string path, int kind, int64_t size, int64_t lastWriteTime, int64_t creationTime,
                               int32_t attributes);
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfResponse response;
};

// ---- Valid ranges (GET comp=rangelist)

struct AfRange {
    uint64_t start = 0;
    uint64_t length = 0;
    bool operator==(const AfRange&) const = default;
};

class AfListRangesResponse : public AfResponse {
public:
    AfListRangesResponse() = default;
    // A reply that is no "Ranges" document, or a "Range" without "Start" or
    // "End" or with End before Start, is an error.
    explicit AfListRangesResponse(const HttpServerResponse& reply);

    std::vector<AfRange> ranges;
};

class AfListRangesRequest final : public AfRequest {
public:
    // length 0: the whole file.
    AfListRangesRequest(std::string path, uint64_t offset, uint64_t length);
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AfListRangesResponse response;
};
