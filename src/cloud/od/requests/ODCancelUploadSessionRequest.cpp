#include "cloud/od/requests/ODCancelUploadSessionRequest.h"

HttpRequest ODCancelUploadSessionRequest::BuildPreAuthHttpRequest() { return MakePreAuthHttpRequest(HTTP_DELETE); }

bool ODCancelUploadSessionRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODCancelUploadSessionResponse(reply);
    return true;
}
