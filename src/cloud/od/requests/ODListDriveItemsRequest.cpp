#include "cloud/od/requests/ODListDriveItemsRequest.h"

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

ODListDriveItemsResponse::ODListDriveItemsResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    const BencodedDict* root = ReadObject(reply, document);
    if (root == nullptr) return;
    if (const BencodedList* values = ListOf(*root, "value")) {
        items.reserve(values->GetCount());
        for (size_t i = 0; i < values->GetCount(); ++i) {
            const BencodedDict* value = values->GetDict(i);
            if (value == nullptr) continue;
            // Neither file nor folder (a package, a deleted stub): not ours to list.
            if (value->Get("folder") == nullptr && value->Get("file") == nullptr) continue;
            items.push_back(ODDriveItemInfo::Read(*value));
        }
    }
    nextSkipToken = NextSkipTokenOf(*root);
}

ODListDriveItemsRequest::ODListDriveItemsRequest(std::string folderPath, int32_t pageSize, std::string skipToken)
    : ODRequest(std::move(folderPath), "children"), pageSize_(pageSize), firstSkipToken_(std::move(skipToken)) {
    if (pageSize_ != -1 && (pageSize_ < 1 || pageSize_ > kMaxPageSize)) {
        Refuse(response, QS_ASSERT_SOURCE("cloud/od/requests/ODListDriveItemsRequest"), __LINE__,
               "A listing page size is -1 or 1..5000");
        return;
    }
    if (pageSize_ > 0) AddQueryParam("$top", std::to_string(pageSize_));
    if (!firstSkipToken_.empty()) AddQueryParam(kSkipTokenParam, firstSkipToken_);
    AddQueryParam("$select", kSelect);
}

HttpRequest ODListDriveItemsRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool ODListDriveItemsRequest::OnResponse(const HttpServerResponse& reply) {
    ODListDriveItemsResponse page(reply);
    if (page.IsError()) {
        response = std::move(page);
        return true;
    }
    if (response.items.empty()) {
        response.items = std::move(page.items);
    } else {
        response.items.reserve(response.items.size() + page.items.size());
        for (ODDriveItemInfo& item : page.items) response.items.push_back(std::move(item));
    }
    const bool repeated = !page.nextSkipToken.empty() && page.nextSkipToken == response.nextSkipToken;
    response.nextSkipToken = std::move(page.nextSkipToken);
    if (response.nextSkipToken.empty() || pageSize_ != -1) return true;
    // A service naming the page just read as the next would be asked forever.
    if (repeated) {
        response.error = ErrorInfo(SE_FS_CLOUD_ERROR, "Microsoft Graph names the same page of a listing again");
        response.items.clear();
        return true;
    }
    RemoveQueryParam(kSkipTokenParam);
    AddQueryParam(kSkipTokenParam, response.nextSkipToken);
    return false;
}

void ODListDriveItemsRequest::NextPage() {
    // From the first page again: the failed page's token may be stale, and
    // the items gathered so far are dropped with it.
    response = ODListDriveItemsResponse();
    RemoveQueryParam(kSkipTokenParam);
    if (!firstSkipToken_.empty()) AddQueryParam(kSkipTokenParam, firstSkipToken_);
}
