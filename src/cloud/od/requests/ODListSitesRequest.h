#pragma once
// GET "sites": the SharePoint sites the application sees, "id", "name" and
// "displayName" of each. Page size -1 collects every page (a repeated
// attempt starts again from the first); a positive size asks for one page
// and leaves the next skip token in the response; 0 and other negative
// sizes ask for one page of the service's own size.
//
// Threads: one at a time (ODRequest).

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/od/requests/ODRequest.h"

struct ODSiteInfo {
    std::string name;
    std::string displayName;
    // The middle one of the three comma-separated parts of the site's "id".
    std::string id;
};

class ODListSitesResponse : public ODResponse {
public:
    ODListSitesResponse() = default;
    // One page: a site whose id has not three parts is reported and left
    // out, one with neither name nor display name left out.
    explicit ODListSitesResponse(const HttpServerResponse& reply);
    std::vector<ODSiteInfo> sites;
    std::string nextSkipToken;
};

class ODListSitesRequest final : public ODRequest {
public:
    // An empty skip token is not sent.
    ODListSitesRequest(int32_t pageSize, std::string skipToken);
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;
    void NextPage() override;
    bool UsesRoot() const override { return false; }
    bool UsesDrive() const override { return false; }

    ODListSitesResponse response;

private:
    int32_t pageSize_;
    std::string firstSkipToken_;
};
