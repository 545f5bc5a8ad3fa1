#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"

#include "cloud/od/requests/ODHandedOutAddress.h"
#include "errors/SyncErrors.h"
#include "net/http/HttpIncomingMessage.h"

namespace {

// Graph's normal answer: the redirection the HTTP client hands back.
bool IsRedirection(const HttpServerResponse& reply) { return reply.errorCode == 0 && reply.status == 302; }

}  // namespace

ODGetDriveItemLocationResponse::ODGetDriveItemLocationResponse(const HttpServerResponse& reply)
    : ODResponse(IsRedirection(reply) ? ODResponse() : ODResponse(reply)) {
    if (IsError()) return;
    downloadUrl = reply.GetHeader("Location");
    if (!ODIsHandedOutAddress(downloadUrl)) {
        // A read from nowhere would fail later, and less clearly.
        downloadUrl.clear();
        error = ErrorInfo(SE_FS_CLOUD_ERROR, "The reply of Microsoft Graph has no download address");
        error.http_status = reply.status;
    }
}

HttpRequest ODGetDriveItemLocationRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_GET, credentials);
}

bool ODGetDriveItemLocationRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODGetDriveItemLocationResponse(reply);
    return true;
}
