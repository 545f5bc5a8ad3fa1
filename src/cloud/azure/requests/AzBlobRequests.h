#pragma once
// The Azure Blob requests other than the listings: a blob's properties and
// contents, whole-blob and block writes, block lists, copies, deletes,
// metadata, and the container itself. Each fills its path, parameters and
// headers when constructed, names its method and body when built, and reads
// the reply into the response it embeds; none of them pages.
//
// Reply fields are read only from a reply that is not an error (the blob
// properties' size and a blob read's data excepted): ETag without its
// quotes, Last-Modified as seconds (-1 when absent or unreadable),
// Content-MD5 decoded (empty when absent or no Base64).
//
// Threads: as the request base: one thread at a time.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudMeta.h"
#include "cloud/azure/AzRequest.h"
#include "util/memory/ByteVector.h"

// One block of a block blob as the file handle keeps it: the raw id bytes,
// the MD5 the service reported for it (empty when unknown) and its size.
struct AzBlockRecord {
    ByteVector id;
    ByteVector contentMd5;
    uint64_t size = 0;
};
using AzBlockList = std::vector<AzBlockRecord>;

// Metadata pairs without the "x-ms-meta-" prefix, in reply order.
using AzMetadataPairs = std::vector<std::pair<std::string, std::string>>;

// "x-ms-meta-" + name per entry, values sent as the map holds them.
void AzSetMetadataHeaders(AzRequest& request, const CloudMetaMap& metadata);

// ---- Blob properties (HEAD)

class AzGetBlobPropertiesResponse : public AzResponse {
public:
    AzGetBlobPropertiesResponse() = default;
    explicit AzGetBlobPropertiesResponse(const HttpServerResponse& reply);

    // From the reply's Content-Length, an error reply's too.
    int64_t size = 0;
    int64_t lastModified = -1;
    std::string etag;
    ByteVector contentMd5;
    AzMetadataPairs metadata;
};

class AzGetBlobPropertiesRequest final : public AzRequest {
public:
    explicit AzGetBlobPropertiesRequest(std::string path) : AzRequest(std::move(path)) {}
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzGetBlobPropertiesResponse response;
};

// ---- Blob read (GET, optionally a range)

class AzGetBlobResponse : public AzResponse {
public:
    AzGetBlobResponse() = default;
    explicit AzGetBlobResponse(const HttpServerResponse& reply) : AzResponse(reply) {}

    // The reply's body, an error reply's too.
    ByteVector data;
};

class AzGetBlobRequest final : public AzRequest {
public:
    // length 0: the whole blob, no Range.
    AzGetBlobRequest(std::string path, uint64_t offset, uint64_t length);
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzGetBlobResponse response;
};

// ---- Whole-blob write (PUT, BlockBlob)

class AzPutBlobResponse : public AzResponse {
public:
    AzPutBlobResponse() = default;
    // A success without a Content-MD5 of at least one byte is no completed
    // write: an error.
    explicit AzPutBlobResponse(const HttpServerResponse& reply);

    int64_t lastModified = -1;
    std::string etag;
    ByteVector contentMd5;
};

class AzPutBlobRequest final : public AzRequest {
public:
    AzPutBlobRequest(std::string path, ByteVector data, const CloudMetaMap& metadata = {});
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzPutBlobResponse response;

private:
    ByteVector data_;
};

// ---- Copy within the container (PUT with x-ms-copy-source)

class AzCopyBlobResponse : public AzResponse {
public:
    AzCopyBlobResponse() = default;
    // A success whose x-ms-copy-status is not "success" (a copy still
    // running, or no status) is no completed copy: an error.
    explicit AzCopyBlobResponse(const HttpServerResponse& reply);

    int64_t lastModified = -1;
    std::string etag;
};

class AzCopyBlobRequest final : public AzRequest {
public:
    // sourceTime -1: no x-ms-source-if-unmodified-since.
    AzCopyBlobRequest(std::string path, std::string sourcePath, const CloudMetaMap& metadata = {},
                      int64_t sourceTime = -1);
    // The source's URL (with the SAS token when the credentials use one) is
    // sent; log lines show its log form.
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzCopyBlobResponse response;

private:
    std::string sourcePath_;
};

// ---- Delete (DELETE)

class AzDeleteBlobRequest final : public AzRequest {
public:
    explicit AzDeleteBlobRequest(std::string path) : AzRequest(std::move(path)) {}
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzResponse response;
};

// ---- Metadata write (PUT comp=metadata)

class AzSetBlobMetadataResponse : public AzResponse {
public:
    AzSetBlobMetadataResponse() = default;
    explicit AzSetBlobMetadataResponse(const HttpServerResponse& reply);

    int64_t lastModified = -1;
    std::string etag;
};

class AzSetBlobMetadataRequest final : public AzRequest {
public:
    // time -1: unconditional; else If-Unmodified-Since that time.
    AzSetBlobMetadataRequest(std::string path, const CloudMetaMap& metadata, int64_t time);
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzSetBlobMetadataResponse response;
};

// ---- Block write (PUT comp=block)

class AzPutBlockResponse : public AzResponse {
public:
    AzPutBlockResponse() = default;
    explicit AzPutBlockResponse(const HttpServerResponse& reply) : AzResponse(reply) {}

    // The request's id, the reply's MD5 and the size sent.
    AzBlockRecord block;
};

class AzPutBlockRequest final : public AzRequest {
public:
    AzPutBlockRequest(std::string path, const ByteVector& blockId, ByteVector data);
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzPutBlockResponse response;

private:
    ByteVector blockId_;
    ByteVector data_;
};

// ---- Block list read (GET comp=blocklist)

enum AzBlockListType : int {
    AZ_BLOCK_LIST_ALL = 0,
    AZ_BLOCK_LIST_COMMITTED = 1,
    AZ_BLOCK_LIST_UNCOMMITTED = 2,
};

class AzGetBlockListResponse : public AzResponse {
public:
    AzGetBlockListResponse() = default;
    // A success that is no block list document (not XML, no "BlockList",
    // a "Block" without "Name" or "Size") is an error with empty lists.
    explicit AzGetBlockListResponse(const HttpServerResponse& reply);

    // In document order; MD5s empty.
    AzBlockList committed;
    AzBlockList uncommitted;
};

class AzGetBlockListRequest final : public AzRequest {
public:
    AzGetBlockListRequest(std::string path, AzBlockListType type);
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzGetBlockListResponse response;
};

// ---- Block list write (PUT comp=blocklist)

class AzPutBlockListResponse : public AzResponse {
public:
    AzPutBlockListResponse() = default;
    explicit AzPutBlockListResponse(const HttpServerResponse& reply);

    int64_t lastModified = -1;
    std::string etag;
};

class AzPutBlockListRequest final : public AzRequest {
public:
    // Every block as "Latest", in list order.
    AzPutBlockListRequest(std::string path, AzBlockList blocks);
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    // The XML body: a "BlockList" element with one "Latest" per block.
    std::string MakeBody() const;

    AzPutBlockListResponse response;

private:
    AzBlockList blocks_;
};

// ---- The credentials' container (restype=container)

// A container request built with credentials without a container is
// reported (non-fatal) and sent to the account all the same.
class AzCreateContainerRequest final : public AzRequest {
public:
    AzCreateContainerRequest();
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzResponse response;
};

class AzDeleteContainerRequest final : public AzRequest {
public:
    AzDeleteContainerRequest();
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzResponse response;
};

class AzGetContainerPropertiesResponse : public AzResponse {
public:
    AzGetContainerPropertiesResponse() = default;
    explicit AzGetContainerPropertiesResponse(const HttpServerResponse& reply);

    std::string server;
    std::string version;
    std::string etag;
    int64_t lastModified = -1;
};

class AzGetContainerPropertiesRequest final : public AzRequest {
public:
    explicit AzGetContainerPropertiesRequest(std::string path = std::string());
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;

    AzGetContainerPropertiesResponse response;
};
