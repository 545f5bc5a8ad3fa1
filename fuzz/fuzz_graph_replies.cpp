// Microsoft Graph's replies read by the OneDrive requests: any status,
// headers and body through the drive-item, listing, upload-session,
// copy-monitor, location and token parsers. The first input byte picks the
// parser, the second the status; the bytes up to the first NUL are header
// lines ("Name: value"), the rest is the body. Nothing may crash or read
// past the input, a collect-all listing ends, and what a parser keeps stays
// within its rules.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/od/requests/ODCopyDriveItemRequest.h"
#include "cloud/od/requests/ODCreateDriveItemRequest.h"
#include "cloud/od/requests/ODCreateUploadSessionRequest.h"
#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODGetCopyingStatusRequest.h"
#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODGetUploadSessionStatusRequest.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "cloud/od/requests/ODPutDriveItemRequest.h"
#include "cloud/od/requests/ODSetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODUploadRangeRequest.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr int kStatuses[] = {200, 201, 202, 204, 206, 302, 400, 401, 403, 404, 409, 416, 429, 500, 503, 0};

// A collect-all listing is asked again while its request says so; a reply
// that names a further page every time must still end it.
constexpr int kMaxPages = 64;

std::unique_ptr<HttpServerResponse> ReplyOf(int status, std::string_view headers, std::string_view body) {
    auto reply = std::make_unique<HttpServerResponse>(status, std::string());
    while (!headers.empty()) {
        const size_t end = headers.find('\n');
        const std::string_view line = headers.substr(0, end);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            reply->headers.Set(line.substr(0, colon), value);
        }
        if (end == std::string_view::npos) break;
        headers.remove_prefix(end + 1);
    }
    // Exactly the input's bytes, so that a read past them is caught.
    reply->body = ByteVector(body.data(), body.size());
    return reply;
}

template <class Request>
void Pages(Request& request, const HttpServerResponse& reply) {
    int pages = 0;
    while (!request.OnResponse(reply)) Check(++pages < kMaxPages);
}

void CheckItem(const ODDriveItemInfo& item) {
    Check(item.modificationTime >= -1 && item.creationTime >= -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t parser = data[0];
    const int status = kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])];
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t split = rest.find('\0');
    const std::string_view headers = split == std::string_view::npos ? std::string_view() : rest.substr(0, split);
    const std::string_view body = split == std::string_view::npos ? rest : rest.substr(split + 1);
    const std::unique_ptr<HttpServerResponse> reply = ReplyOf(status, headers, body);

    switch (parser % 15) {
        case 0: {
            ODGetDriveItemMetadataRequest request("a");
            Pages(request, *reply);
            CheckItem(request.response.info);
            break;
        }
        case 1: {
            ODSetDriveItemMetadataRequest request("a", 1, -1);
            Pages(request, *reply);
            CheckItem(request.response.info);
            break;
        }
        case 2: {
            ODCreateDriveItemRequest request("", "a", FT_DIRECTORY, -1, -1);
            Pages(request, *reply);
            break;
        }
        case 3: {
            ODPutDriveItemRequest request("a", ByteVector());
            Pages(request, *reply);
            CheckItem(request.response.info);
            break;
        }
        case 4:
        case 5: {
            // One page, then every page.
            ODListDriveItemsRequest request("", parser % 15 == 4 ? 10 : -1, "");
            Pages(request, *reply);
            for (const ODDriveItemInfo& item : request.response.items) {
                Check(item.type == FT_FILE || item.type == FT_DIRECTORY);
                CheckItem(item);
            }
            break;
        }
        case 6: {
            ODListSitesRequest request(-1, "");
            Pages(request, *reply);
            for (const ODSiteInfo& site : request.response.sites) Check(!site.name.empty() || !site.displayName.empty());
            break;
        }
        case 7: {
            ODListDrivesRequest request;
            Pages(request, *reply);
            for (const ODDriveInfo& drive : request.response.drives) Check(drive.modificationTime >= -1);
            break;
        }
        case 8: {
            ODCreateUploadSessionRequest request("a");
            Pages(request, *reply);
            break;
        }
        case 9: {
            ODGetUploadSessionStatusRequest request("https://up.example/s");
            Pages(request, *reply);
            break;
        }
        case 10: {
            ODUploadRangeRequest request("https://up.example/s", 0, ByteVector("abc", 3), 10);
            Pages(request, *reply);
            // Only a success finishes an upload.
            if (request.response.completed) Check(!request.response.IsError());
            break;
        }
        case 11: {
            ODGetCopyingStatusRequest request("https://m.example/m");
            Pages(request, *reply);
            Check(request.percentage <= 100);
            Check(request.status >= kODCopyNotStarted && request.status <= kODCopyCancelPending);
            break;
        }
        case 12: {
            ODCopyDriveItemRequest request("a", "", "b");
            Pages(request, *reply);
            break;
        }
        case 13: {
            ODGetDriveItemLocationRequest request("a");
            Pages(request, *reply);
            break;
        }
        default: {
            ODGetAccessTokenRequest request;
            Pages(request, *reply);
            if (!request.response.IsError()) Check(!request.response.accessToken.empty());
            break;
        }
    }
    return 0;
}
