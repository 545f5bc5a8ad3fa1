// The server's request parser takes any bytes in any slicing: the first
// input byte picks the slice size and whether the client closes at the end;
// the rest is what the client sends. The request is delivered at most once,
// exactly once after the close; what it leaves unread is the input's tail;
// a sound request has a method, a path and a known version. Its query,
// credentials and body forms (multipart included) are then read, and the
// replies built from them are serialised.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzRequestFeed.h"
#include "net/http/ServerRequest.h"
#include "net/http/ServerResponse.h"
#include "util/bencode/bencoding.h"

namespace {

void CheckRequest(bool ok) {
    if (!ok) std::abort();
}

constexpr size_t kRequestSliceSizes[] = {1, 2, 3, 7, 64, 1500, 65536, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    int deliveries = 0;
    HttpServer::Request request([&deliveries](HttpIncomingMessage*) { ++deliveries; }, nullptr);

    // Fed as a pipe does: slices, windows filled in place.
    const size_t slice = kRequestSliceSizes[mode & 7];
    SocketPipe::WriteContinue window;
    size_t at = 0;
    size_t leftAt = bytes.size();
    while (at < bytes.size() && deliveries == 0) {
        const size_t end = std::min(bytes.size(), at + slice);
        std::span<uint8_t> piece(bytes.data() + at, end - at);
        FeedRequestSlice(request, piece, window, deliveries);
        if (deliveries != 0) leftAt = size_t(piece.data() - bytes.data());
        at = end;
    }
    CheckRequest(deliveries <= 1);
    if ((mode & 0x10) != 0 || deliveries == 0) request.FinishAtClose();
    CheckRequest(deliveries == 1);
    CheckRequest(leftAt <= bytes.size());
    if (request.errorCode == 0) {
        CheckRequest(request.recordedStatus == 0 && request.method != HTTP_INVALID && !request.path.empty());
        CheckRequest(request.minorVersion == 0 || request.minorVersion == 1);
    } else {
        CheckRequest(request.recordedStatus == 0 || request.recordedStatus == 400 || request.recordedStatus == 405 ||
                     request.recordedStatus == 505);
    }

    request.GetParam("a", 0);
    request.GetParam("a", 1);
    BencodedDict arguments;
    request.ParseBody(arguments);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    HttpServer::ParseMultipartForm("multipart/form-data; boundary=b", text, arguments);
    HttpServer::ParseMultipartForm(request.GetHeader("content-type"), text, arguments);
    HttpServer::Response::InvalidRequestReply(request.params).Serialize();
    HttpServer::Response::MakeRedirect(request, request.path, "127.0.0.1:1").Serialize();
    return 0;
}
