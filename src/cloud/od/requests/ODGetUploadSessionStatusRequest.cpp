#include "cloud/od/requests/ODGetUploadSessionStatusRequest.h"

#include <vector>

#include "net/http/HttpIncomingMessage.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"

ODGetUploadSessionStatusResponse::ODGetUploadSessionStatusResponse(const HttpServerResponse& reply)
    : ODResponse(reply) {
    if (IsError()) return;
    BencEntity document;
    const BencodedDict* root = ReadObject(reply, document);
    if (root == nullptr) return;
    expiration = TimeOf(root, "expirationDateTime");
    const BencEntity* ranges = ListOf(*root, "nextExpectedRanges");
    if (ranges == nullptr) return;
    const auto& list = *static_cast<const BencodedList*>(ranges);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencEntity* element = list.At(i);
        if (element == nullptr || element->GetType() != BENC_STRING) continue;
        const std::vector<std::string> pieces = SplitStringByChar(element->GetStringView(), '-', true);
        if (pieces.size() > 2)
            ReportAssertFailure(QS_ASSERT_SOURCE("cloud/od/requests/ODGetUploadSessionStatusRequest"), __LINE__,
                                kAssertCode);
        const uint64_t first = pieces.empty() ? 0 : ParseUInt64Decimal(pieces[0]);
        const uint64_t last = pieces.size() < 2 ? 0 : ParseUInt64Decimal(pieces[1]);
        expectedRanges.emplace_back(first, last);
    }
}

HttpRequest ODGetUploadSessionStatusRequest::BuildPreAuthHttpRequest() { return MakePreAuthHttpRequest(HTTP_GET); }

bool ODGetUploadSessionStatusRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODGetUploadSessionStatusResponse(reply);
    return true;
}
