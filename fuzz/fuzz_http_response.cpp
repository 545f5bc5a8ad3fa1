// The response parser takes any bytes in any slicing: the first input byte
// picks the slice size, HEAD or GET and whether the server closes at the
// end; the rest is what the server sends. The message is delivered at most
// once, exactly once after the close, and a sound one has sound framing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpOutgoingMessage.h"
#include "support/HttpMessageFeed.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr size_t kSliceSizes[] = {1, 2, 3, 7, 64, 1500, 65536, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    static const HttpRequest get(HTTP_GET, "http://example.test/");
    static const HttpRequest head(HTTP_HEAD, "http://example.test/");
    int deliveries = 0;
    HttpServerResponse response((mode & 0x10) != 0 ? head : get, nullptr,
                                [&deliveries](HttpIncomingMessage*) { ++deliveries; }, nullptr);
    response.logEnabled = false;
    HttpMessageFeed feed(&response);
    feed.FeedInSlices(bytes, kSliceSizes[mode & 7]);
    Check(deliveries <= 1);
    if ((mode & 0x20) != 0 || deliveries == 0) response.FinishAtClose();
    Check(deliveries == 1);
    Check(response.body.size() <= kMaxHttpBodyLength);
    if (response.errorCode == 0) {
        Check(response.headersComplete && response.status >= 100 && response.status <= 999);
        Check(!response.chunked || !response.headers.Contains("Content-Length"));
    }
    response.GetHeader("content-type");
    response.IsKeepAlive();
    response.ReportResponse();
    return 0;
}
