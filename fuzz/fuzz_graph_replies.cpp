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

#include "FuzzReplies.h"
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
#include "util/print/LogPrint.h"

namespace {

// Called whatever the outcome of the reply, so the times of an item whose reply failed to parse
// must keep this bound too. -1 passes, -2 does not, and there is no upper limit.
void CheckItem(const ODDriveItemInfo& item) {
    FuzzReplyCheck(item.modificationTime >= -1 && item.creationTime >= -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both selector bytes must be present before data[0] is read; a shorter input is skipped as
    // uninteresting, not as a failure.
    if (size < 2) return 0;
    const uint8_t parser = data[0];
    // Built from the whole input, the parser byte included, and owned here until the return; each
    // request below only borrows it.
    const std::unique_ptr<HttpServerResponse> reply = FuzzReplyOf(data, size);

    // The remainder spreads every byte value over the parsers: 4, 19 and 34 all reach the
    // single-page listing. Renumbering the cases changes which parser a saved input exercises.
    switch (parser % 15) {
        case 0: {
            ODGetDriveItemMetadataRequest request("a");
            // The reply has to go through the request first, since the check after it reads what
            // the request kept in its response.
            FuzzReplyPages(request, *reply);
            CheckItem(request.response.info);
            break;
        }
        case 1: {
            ODSetDriveItemMetadataRequest request("a", 1, -1);
            FuzzReplyPages(request, *reply);
            CheckItem(request.response.info);
            break;
        }
        case 2: {
            ODCreateDriveItemRequest request("", "a", FT_DIRECTORY, -1, -1);
            // Nothing kept by this parser is checked afterwards; the case only exercises the
            // handling itself.
            FuzzReplyPages(request, *reply);
            break;
        }
        case 3: {
            ODPutDriveItemRequest request("a", ByteVector());
            FuzzReplyPages(request, *reply);
            CheckItem(request.response.info);
            break;
        }
        case 4:
        case 5: {
            // One page, then every page.
            ODListDriveItemsRequest request("", parser % 15 == 4 ? 10 : -1, "");
            FuzzReplyPages(request, *reply);
            // An empty list passes, so a refused reply needs no separate branch. Each item that
            // was kept must have a definite type, even if the reply named neither a file nor a
            // folder.
            for (const ODDriveItemInfo& item : request.response.items) {
                FuzzReplyCheck(item.type == FT_FILE || item.type == FT_DIRECTORY);
                CheckItem(item);
            }
            break;
        }
        case 6: {
            ODListSitesRequest request(-1, "");
            FuzzReplyPages(request, *reply);
            // One name is enough: an empty name with a displayName of "x" passes, and only a site
            // with both empty fails.
            for (const ODSiteInfo& site : request.response.sites)
                FuzzReplyCheck(!site.name.empty() || !site.displayName.empty());
            break;
        }
        case 7: {
            ODListDrivesRequest request;
            FuzzReplyPages(request, *reply);
            for (const ODDriveInfo& drive : request.response.drives) FuzzReplyCheck(drive.modificationTime >= -1);
            break;
        }
        case 8: {
            ODCreateUploadSessionRequest request("a");
            FuzzReplyPages(request, *reply);
            break;
        }
        case 9: {
            ODGetUploadSessionStatusRequest request("https://up.example/s");
            FuzzReplyPages(request, *reply);
            break;
        }
        case 10: {
            ODUploadRangeRequest request("https://up.example/s", 0, ByteVector("abc", 3), 10);
            FuzzReplyPages(request, *reply);
            // Only a success finishes an upload.
            if (request.response.completed) FuzzReplyCheck(!request.response.IsError());
            break;
        }
        case 11: {
            ODGetCopyingStatusRequest request("https://m.example/m");
            FuzzReplyPages(request, *reply);
            // 100 is still valid and 101 is not, whatever number the reply's body claims.
            FuzzReplyCheck(request.percentage <= 100);
            // The range test leans on the order of the enumerators. A state added before
            // kODCopyNotStarted or after kODCopyCancelPending would fail here once a reply leads
            // to it.
            FuzzReplyCheck(request.status >= kODCopyNotStarted && request.status <= kODCopyCancelPending);
            break;
        }
        case 12: {
            ODCopyDriveItemRequest request("a", "", "b");
            FuzzReplyPages(request, *reply);
            break;
        }
        case 13: {
            ODGetDriveItemLocationRequest request("a");
            FuzzReplyPages(request, *reply);
            break;
        }
        // Takes remainder 14, the only one without a case of its own. A further parser needs the
        // divisor raised as well, because a case 15 could never be reached with % 15.
        default: {
            ODGetAccessTokenRequest request;
            FuzzReplyPages(request, *reply);
            // The token is required only when no error is reported; a failed reply may leave it
            // empty.
            if (!request.response.IsError()) FuzzReplyCheck(!request.response.accessToken.empty());
            break;
        }
    }
    return 0;
}
