#include "cloud/od/requests/ODDownloadRequest.h"

#include <string>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/http/HttpIncomingMessage.h"

namespace {

// The first byte of a 206 reply's "Content-Range: bytes F-L/T" (or "/*")
// when L - F + 1 is the body's size; false when it says anything else.
bool RangeStart(const std::string& text, uint64_t size, uint64_t* first) {
    constexpr std::string_view kPrefix = "bytes ";
    if (text.compare(0, kPrefix.size(), kPrefix) != 0) return false;
    const char* p = text.c_str() + kPrefix.size();
    uint64_t values[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (*p < '0' || *p > '9') return false;
        uint64_t value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (value > (UINT64_MAX - 9) / 10) return false;
            value = value * 10 + static_cast<uint64_t>(*p - '0');
        }
        values[i] = value;
        if (*p++ != (i == 0 ? '-' : '/')) return false;
    }
    if (values[1] < values[0] || values[1] - values[0] + 1 != size) return false;
    *first = values[0];
    return true;
}

}  // namespace

ODDownloadResponse::ODDownloadResponse(const HttpServerResponse& reply, uint64_t offset, uint64_t length)
    : ODResponse(reply) {
    if (IsError()) return;
    bool sound = reply.status == 200;
    if (reply.status == 206) {
        uint64_t first = 0;
        sound = RangeStart(reply.GetHeader("Content-Range"), reply.body.size(), &first) && first == offset &&
                (length == 0 || reply.body.size() <= length);
    }
    if (!sound) {
        // Bytes of another range, or of nothing asked for, must not be
        // taken for the ones asked for.
        error = ErrorInfo(SE_FS_CLOUD_ERROR, "The download reply does not carry the range asked for");
        error.http_status = reply.status;
        return;
    }
    // The body is the connection's own reply, which nobody reads after the
    // request: its bytes are taken over, not copied.
    bytes = std::move(const_cast<HttpServerResponse&>(reply).body);
}

ODDownloadRequest::ODDownloadRequest(std::string downloadUrl, uint64_t offset, uint64_t length)
    : ODPreAuthRequest(std::move(downloadUrl)) {
    SetRange(offset, length);
}

HttpRequest ODDownloadRequest::BuildPreAuthHttpRequest() { return MakePreAuthHttpRequest(HTTP_GET); }

bool ODDownloadRequest::OnResponse(const HttpServerResponse& reply) {
    response = ODDownloadResponse(reply, rangeOffset_, rangeLength_);
    return true;
}
