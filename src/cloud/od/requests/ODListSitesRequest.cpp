#include "cloud/od/requests/ODListSitesRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"

ODListSitesResponse::ODListSitesResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    const BencodedDict* root = ReadObject(reply, document);
    if (root == nullptr) return;
    if (const BencodedList* values = ListOf(*root, "value")) {
        for (size_t i = 0; i < values->GetCount(); ++i) {
            const BencodedDict* value = values->GetDict(i);
            if (value == nullptr) continue;
            // "host,site collection,web": Graph's root id is the collection.
            const std::vector<std::string> parts = SplitStringByChar(TextOf(*value, "id"), ',', true);
            if (parts.size() != 3) {
                ReportAssertFailure(QS_ASSERT_SOURCE("cloud/od/requests/ODListSitesRequest"), __LINE__, kAssertCode);
                continue;
            }
            ODSiteInfo site{TextOf(*value, "name"), TextOf(*value, "displayName"), parts[1]};
            if (site.name.empty() && site.displayName.empty()) continue;
            sites.push_back(std::move(site));
        }
    }
    nextSkipToken = NextSkipTokenOf(*root);
}

ODListSitesRequest::ODListSitesRequest(int32_t pageSize, std::string skipToken)
    : ODRequest(std::string(), "sites"), pageSize_(pageSize), firstSkipToken_(std::move(skipToken)) {
    if (pageSize_ > 0) AddQueryParam("$top", std::to_string(pageSize_));
    if (!firstSkipToken_.empty()) AddQueryParam(kSkipTokenParam, firstSkipToken_);
    AddQueryParam("$select", "id,name,displayName");
}

HttpRequest ODListSitesRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool ODListSitesRequest::OnResponse(const HttpServerResponse& reply) {
    ODListSitesResponse page(reply);
    if (page.IsError()) {
        response = std::move(page);
        return true;
    }
    for (ODSiteInfo& site : page.sites) response.sites.push_back(std::move(site));
    const bool repeated = !page.nextSkipToken.empty() && page.nextSkipToken == response.nextSkipToken;
    response.nextSkipToken = std::move(page.nextSkipToken);
    if (response.nextSkipToken.empty() || pageSize_ != -1) return true;
    // A service naming the page just read as the next would be asked forever.
    if (repeated) {
        response.error = ErrorInfo(SE_FS_CLOUD_ERROR, "Microsoft Graph names the same page of the sites again");
        response.sites.clear();
        return true;
    }
    RemoveQueryParam(kSkipTokenParam);
    AddQueryParam(kSkipTokenParam, response.nextSkipToken);
    return false;
}

void ODListSitesRequest::NextPage() {
    response = ODListSitesResponse();
    RemoveQueryParam(kSkipTokenParam);
    if (!firstSkipToken_.empty()) AddQueryParam(kSkipTokenParam, firstSkipToken_);
}
