#include "cloud/od/requests/ODGetCopyingStatusRequest.h"

#include <cmath>

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/bencoding.h"

ODGetCopyingStatusResponse::ODGetCopyingStatusResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    const BencodedDict* root = ReadObject(reply, document);
    if (root == nullptr) return;
    status = ODCopyStatusFromText(TextOf(*root, "status"));
    const BencEntity* value = root->Get("percentageComplete");
    if (value == nullptr) return;
    double number = 0;
    if (value->GetType() == BENC_DOUBLE) number = value->GetDouble(0);
    else if (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT) number = double(value->GetInt64(0));
    // Within 0..100 whatever the monitor says: the value is kept in 8 bits.
    if (!(number > 0)) number = 0;
    if (number > 100) number = 100;
    percentage = static_cast<uint8_t>(std::trunc(number));
}

HttpRequest ODGetCopyingStatusRequest::BuildPreAuthHttpRequest() { return MakePreAuthHttpRequest(HTTP_GET); }

bool ODGetCopyingStatusRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODGetCopyingStatusResponse(reply);
    percentage = response.percentage;
    status = response.status;
    return true;
}
