// The XML listings and the object headers of S3, Azure Blob and Google
// Cloud Storage replies: any status, headers and body through the object
// and bucket listings (one page and every page), the container listing and
// the object properties. The first input byte picks the request, the rest
// is read as by fuzz_graph_replies. Nothing may crash or read past the
// input, and a collect-all listing ends.
#include <cstdint>
#include <memory>

#include "FuzzReplies.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "cloud/azure/requests/AzListRequests.h"
#include "cloud/gs/requests/GSListRequests.h"
#include "cloud/gs/requests/GSObjectRequests.h"
#include "cloud/s3/requests/S3ListRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t request = data[0];
    const std::unique_ptr<HttpServerResponse> reply = FuzzReplyOf(data, size);

    switch (request % 11) {
        case 0:
        case 1: {
            S3ListObjectsRequest list("", request % 11 == 0 ? 10 : -1, "/", "");
            FuzzReplyPages(list, *reply);
            break;
        }
        case 2: {
            S3ListBucketsRequest list;
            FuzzReplyPages(list, *reply);
            break;
        }
        case 3: {
            S3HeadObjectRequest head("a");
            FuzzReplyPages(head, *reply);
            break;
        }
        case 4:
        case 5: {
            AzListBlobsRequest list("", request % 11 == 4 ? 10 : -1, "/", "", AZ_LIST_INCLUDE_METADATA);
            FuzzReplyPages(list, *reply);
            break;
        }
        case 6: {
            AzListContainersRequest list("", -1, "", AZ_LIST_CONTAINERS_INCLUDE_METADATA);
            FuzzReplyPages(list, *reply);
            break;
        }
        case 7: {
            AzGetBlobPropertiesRequest head("a");
            FuzzReplyPages(head, *reply);
            break;
        }
        case 8: {
            GSListObjectsRequest list("", -1, "/", "");
            FuzzReplyPages(list, *reply);
            break;
        }
        case 9: {
            GSListBucketsRequest list;
            FuzzReplyPages(list, *reply);
            break;
        }
        default: {
            GSHeadObjectRequest head("a");
            FuzzReplyPages(head, *reply);
            break;
        }
    }
    return 0;
}
