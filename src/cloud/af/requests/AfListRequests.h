#pragma once
// The two Azure Files listings: the files and directories of one directory
// of the share, and the shares of the account. A page size of -1 gathers
// every page in one call: the request asks the connection to send it again
// with the next marker. A repeated attempt (Reset) drops what was gathered
// and the markers the request added, and asks again from the caller's
// marker: a page asked for is never answered with the folder's first page.
//
// A reply that is no listing document (not XML, no "EnumerationResults",
// an entry or share without "Name", an empty "Content-Length") is an error:
// an entry is never silently left out.
//
// Threads: as the request base: one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/af/AfRequest.h"

// One listed file (kind 1) or directory (kind 2, size 0).
struct AfListEntry {
    std::string name;
    int kind = 1;
    uint64_t size = 0;
};

class AfListFilesResponse : public AfResponse {
public:
    AfListFilesResponse() = default;
    explicit AfListFilesResponse(const HttpServerResponse& reply) : AfResponse(reply) {}

    // Pages appended in order.
    std::vector<AfListEntry> entries;
    // The marker of the page after the last one read; empty at the end.
    std::string nextMarker;
};

class AfListFilesRequest final : public AfRequest {
public:
    // directory: inside the share, empty for its root. pageSize -1 (every
    // page) or 1 to 5000 (5000 sends none); anything else is a programming
    // error. An empty prefix or marker is not sent.
    AfListFilesRequest(std::string directory, std::string prefix, int32_t pageSize, std::string marker);
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    void Reset() override;

    AfListFilesResponse response;

private:
    int32_t pageSize_;
    // The caller's marker, and the one the page being read was asked with.
    std::string marker_;
    std::string pageMarker_;
};

// Include flags of the share listing, in the order their names are joined.
enum AfListSharesInclude : int {
    AF_LIST_SHARES_METADATA = 1,
    AF_LIST_SHARES_SNAPSHOTS = 2,
    AF_LIST_SHARES_DELETED = 4,
};

class AfListSharesResponse : public AfResponse {
public:
    AfListSharesResponse() = default;
    explicit AfListSharesResponse(const HttpServerResponse& reply) : AfResponse(reply) {}

    std::vector<std::string> names;
    std::string nextMarker;
};

// Of the account: the credentials name no share.
class AfListSharesRequest final : public AfRequest {
public:
    // pageSize -1 or 1 to 1000 (1000 sends none).
    AfListSharesRequest(std::string prefix, int32_t pageSize, std::string marker, int include);
    HttpRequest BuildHttpRequest(const AfCredentials& credentials) override;
    bool OnResponse(HttpServerResponse& reply) override;
    void Reset() override;

    AfListSharesResponse response;

private:
    int32_t pageSize_;
    std::string marker_;
    std::string pageMarker_;
};
