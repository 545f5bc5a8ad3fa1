#include "cloud/od/requests/ODUploadRangeRequest.h"

#include <utility>

#include "net/http/HttpIncomingMessage.h"

ODUploadRangeResponse::ODUploadRangeResponse(const HttpServerResponse& reply) : ODResponse(reply) {
    // 202: a good range, more expected.
    completed = !IsError() && (reply.status == 200 || reply.status == 201);
}

ODUploadRangeRequest::ODUploadRangeRequest(std::string uploadUrl, uint64_t firstByte, ByteVector bytes,
                                           int64_t totalSize)
    : ODPreAuthRequest(std::move(uploadUrl)), firstByte_(firstByte), byteCount_(bytes.size()), bytes_(std::move(bytes)) {
    SetRange(firstByte_, byteCount_);
    totalSize_ = totalSize;
}

std::string ODUploadRangeRequest::FormatContentRange(int64_t first, int64_t last, int64_t total) {
    if (first == -1) return std::string();
    std::string text = "bytes " + std::to_string(first) + "-";
    if (last != -1) text += std::to_string(last);
    if (total != -1) text += "/" + std::to_string(total);
    return text;
}

void ODUploadRangeRequest::ApplyRange(HttpRequest& http) const {
    const std::string text = FormatContentRange(static_cast<int64_t>(rangeOffset_),
                                                static_cast<int64_t>(rangeOffset_ + rangeLength_ - 1), totalSize_);
    if (text.empty()) http.RemoveHeader("Content-Range");
    else http.SetHeader("Content-Range", text);
}

HttpRequest ODUploadRangeRequest::BuildPreAuthHttpRequest() {
    return MakePreAuthHttpRequest(HTTP_PUT, bytes_.data(), bytes_.size(), CONTENT_TYPE_OCTET_STREAM);
}

bool ODUploadRangeRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODUploadRangeResponse(reply);
    return true;
}
