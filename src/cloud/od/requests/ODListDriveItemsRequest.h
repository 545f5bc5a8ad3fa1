#pragma once
// GET "<folder>:/children": the files and folders of a drive folder. Page
// size -1 collects every page into one result (the request follows the
// skip tokens itself, and a repeated attempt starts again from the first
// page); 1..kMaxPageSize asks for one page and leaves the next skip token
// in the response. Any other size is the caller's mistake: refused with
// EINVAL, nothing sent. Elements that are neither file nor folder are left
// out.
//
// Threads: one at a time (ODRequest).

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/od/requests/ODDriveItemInfo.h"
#include "cloud/od/requests/ODRequest.h"

class ODListDriveItemsResponse : public ODResponse {
public:
    ODListDriveItemsResponse() = default;
    // One page.
    explicit ODListDriveItemsResponse(const HttpServerResponse& reply);
    std::vector<ODDriveItemInfo> items;
    // Decoded; empty at the end.
    std::string nextSkipToken;
};

class ODListDriveItemsRequest final : public ODRequest {
public:
    static constexpr int32_t kMaxPageSize = 5000;
    static constexpr char kSelect[] = "eTag,name,size,fileSystemInfo,folder,file";

    // folderPath empty: the drive's root; an empty skip token is not sent.
    ODListDriveItemsRequest(std::string folderPath, int32_t pageSize, std::string skipToken);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;
    void NextPage() override;

    ODListDriveItemsResponse response;

private:
    int32_t pageSize_;
    // Where a collect-all listing starts again.
    std::string firstSkipToken_;
};
