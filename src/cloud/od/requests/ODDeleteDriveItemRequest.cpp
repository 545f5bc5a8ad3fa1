#include "cloud/od/requests/ODDeleteDriveItemRequest.h"

#include "net/http/HttpIncomingMessage.h"

HttpRequest ODDeleteDriveItemRequest::BuildHttpRequest(const ODCredentials& credentials) {
    return MakeHttpRequest(HTTP_DELETE, credentials);
}

bool ODDeleteDriveItemRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODDeleteDriveItemResponse(reply);
    return true;
}
