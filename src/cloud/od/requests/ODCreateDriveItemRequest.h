#pragma once
// POST "<parent>:/children": a file or folder made under a parent folder of
// the drive, replacing an item of that name; the reply's "eTag" is kept.
//
// Threads: one at a time (ODRequest).

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODCreateDriveItemResponse : public ODResponse {
public:
    using ODResponse::ODResponse;
    std::string etag;
};

class ODCreateDriveItemRequest final : public ODRequest {
public:
    // type FT_DIRECTORY: a folder, anything else a file; times in seconds
    // since 1970, -1: not given.
    ODCreateDriveItemRequest(std::string parentPath, std::string name, int type, int64_t modificationTime,
                             int64_t creationTime);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;

    // The JSON body: "file" or "folder", "fileSystemInfo" with the given
    // times, "name".
    std::string Body() const;

    ODCreateDriveItemResponse response;

private:
    std::string name_;
    int type_;
    int64_t modificationTime_;
    int64_t creationTime_;
};
