#pragma once
// The two Azure Blob listings: the blobs of the credentials' container
// (one level at a time with a delimiter, virtual folders then listed after
// the blobs of the page) and the containers of the account. A page size of
// -1 gathers every page in one call: the request asks the connection to
// send it again with the next marker. A repeated attempt (Reset) drops what
// was gathered and the markers the request added, and asks again from the
// caller's marker: no page is ever listed twice.
//
// A reply that is no listing document (not XML, no "EnumerationResults",
// an entry without "Name", a blob without "Properties" or "Content-Length")
// is an error: an entry is never silently left out.
//
// Threads: as the request base: one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/azure/AzRequest.h"
#include "cloud/azure/requests/AzBlobRequests.h"

// Include flags of the blob listing, in the order their names are joined.
enum AzListBlobsInclude : int {
    AZ_LIST_INCLUDE_COPY = 1,
    AZ_LIST_INCLUDE_METADATA = 2,
    AZ_LIST_INCLUDE_DELETED = 4,
    AZ_LIST_INCLUDE_UNCOMMITTED = 8,
    AZ_LIST_INCLUDE_SNAPSHOTS = 16,
};
// The one include flag of the container listing.
inline constexpr int AZ_LIST_CONTAINERS_INCLUDE_METADATA = 1;

// One blob, or one virtual folder (prefix true: name without its trailing
// delimiter, size 0, no ETag, last-modified -1, no metadata).
struct AzBlobItem {
    std::string name;
    std::string etag;
    int64_t lastModified = -1;
    uint64_t size = 0;
    // Present when the reply had "Metadata" (possibly empty); shared by copies.
    std::shared_ptr<const AzMetadataPairs> metadata;
    bool prefix = false;
};

class AzListBlobsResponse : public AzResponse {
public:
    AzListBlobsResponse() = default;
    explicit AzListBlobsResponse(const HttpServerResponse& reply) : AzResponse(reply) {}

    // Pages appended in order.
    std::vector<AzBlobItem> items;
    // The marker of the page after the last one read; empty at the end.
    std::string nextMarker;
};

class AzListBlobsRequest final : public AzRequest {
public:
    // maxResults -1 (every page) or 1 to 1000 (1000 sends none); anything
    // else is a programming error. An empty prefix is sent too; an empty
    // delimiter or marker is not.
    AzListBlobsRequest(std::string prefix, int32_t maxResults, std::string delimiter, std::string marker,
                       int include);
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    void Reset() override;

    AzListBlobsResponse response;

private:
    int32_t maxResults_;
    std::string delimiter_;
    // The caller's marker, and the one the page being read was asked with.
    std::string marker_;
    std::string pageMarker_;
};

struct AzContainerItem {
    std::string name;
    std::string etag;
    int64_t lastModified = -1;
};

class AzListContainersResponse : public AzResponse {
public:
    AzListContainersResponse() = default;
    explicit AzListContainersResponse(const HttpServerResponse& reply) : AzResponse(reply) {}

    std::vector<AzContainerItem> items;
    std::string nextMarker;
};

// Of the account with account-wide credentials, else of the named container.
class AzListContainersRequest final : public AzRequest {
public:
    // maxResults as the blob listing's.
    AzListContainersRequest(std::string prefix, int32_t maxResults, std::string marker, int include);
    HttpRequest BuildHttpRequest(const AzCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    void Reset() override;

    AzListContainersResponse response;

private:
    int32_t maxResults_;
    std::string marker_;
    std::string pageMarker_;
};
