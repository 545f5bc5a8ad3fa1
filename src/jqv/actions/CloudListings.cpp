#include "jqv/actions/CloudListings.h"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/CloudRequests.h"
#include "cloud/af/requests/AfListRequests.h"
#include "cloud/azure/requests/AzListRequests.h"
#include "cloud/gs/requests/GSListRequests.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "cloud/s3/requests/S3ListRequests.h"
#include "jqv/MCActionsHandler.h"
#include "core/transfer/CloudCredentials.h"
#include "util/path/CloudPrefix.h"

namespace {

constexpr char kCloudDelimiter[] = "/";
constexpr int kListingAttempts = 2;
constexpr int kOneDriveListingAttempts = 7;
constexpr int32_t kObjectsPerRequest = 1000;
constexpr int32_t kItemsPerRequest = 4096;
constexpr size_t kSmallBatch = 1000;
constexpr size_t kLargeBatch = 4096;

// One provider response: its names, kept by the listing's rule, and the
// marker of the next response (empty at the end).
struct CloudStep {
    std::string error;
    std::vector<std::string> names;
    std::string nextMarker;
};
using CloudFetch = std::function<CloudStep(const std::string& marker)>;

class CloudListing final : public ListingTask {
public:
    CloudListing(uint64_t pageSize, const char* listKey, size_t batchLimit, CloudFetch fetch)
        : ListingTask(pageSize, listKey), batchLimit_(batchLimit), fetch_(std::move(fetch)) {}

protected:
    // Responses until the batch holds its limit or the provider has no more;
    // the next batch goes on from the provider's marker.
    Batch FetchBatch() override {
        Batch batch;
        do {
            CloudStep step = fetch_(marker_);
            if (!step.error.empty() || IsCancelled()) {
                batch.error = std::move(step.error);
                batch.names.clear();
                marker_.clear();
                return batch;
            }
            for (std::string& name : step.names) batch.names.push_back(std::move(name));
            marker_ = std::move(step.nextMarker);
        } while (batch.names.size() < batchLimit_ && !marker_.empty());
        batch.more = !marker_.empty();
        return batch;
    }

private:
    const size_t batchLimit_;
    const CloudFetch fetch_;
    std::string marker_;
};

template <class RequestT, class CredentialsT>
std::shared_ptr<RequestT> SendListing(const CredentialsT& credentials, int attempts, std::shared_ptr<RequestT> request) {
    CloudConnection<RequestT, CredentialsT> connection(credentials);
    connection.SetAttempts(attempts);
    return connection.Request(std::move(request));
}

std::string ListingResponseError(const CloudResponse& response) {
    return response.IsError() ? CloudResponseErrorText(response.error, response.providerError) : std::string();
}

// The tag rule: a folder is an entry without a tag whose name does not end
// with "/"; the rest are files. Names by their last segment; folder marker
// objects ("photos/") have none and are dropped.
void KeepByTag(std::string& name, bool tagged, bool files, std::vector<std::string>& names) {
    const bool folder = !tagged && (name.empty() || name.back() != '/');
    if (folder == files) return;
    const size_t slash = name.rfind('/');
    std::string last = slash == std::string::npos ? std::move(name) : name.substr(slash + 1);
    if (!last.empty()) names.push_back(std::move(last));
}

// The buckets of an S3 account, in one request.
CloudFetch S3BucketsFetch(S3Credentials credentials) {
    return [credentials = std::move(credentials)](const std::string&) {
        const auto request = SendListing(credentials, kListingAttempts, std::make_shared<S3ListBucketsRequest>());
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        for (S3BucketEntry& bucket : request->response.buckets) step.names.push_back(std::move(bucket.name));
        return step;
    };
}

// The objects of an S3 folder by the tag rule. The listing hands back the
// marker this fetch gave last, whose kind (a version-2 token or not) the
// next request is told.
CloudFetch S3ObjectsFetch(S3Credentials credentials, bool files, std::string prefix) {
    auto lastIsToken = std::make_shared<bool>(false);
    return [credentials = std::move(credentials), files, prefix = std::move(prefix),
            lastIsToken](const std::string& marker) {
        const auto request = SendListing(
            credentials, kListingAttempts,
            std::make_shared<S3ListObjectsRequest>(prefix, kObjectsPerRequest, kCloudDelimiter, marker,
                                                   !marker.empty() && *lastIsToken));
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        for (S3ObjectEntry& entry : request->response.entries)
            KeepByTag(entry.name, !entry.etag.empty(), files, step.names);
        step.nextMarker = std::move(request->response.nextMarker);
        *lastIsToken = request->response.nextIsToken;
        return step;
    };
}

// The buckets of a Google Storage project, in one request.
CloudFetch GSBucketsFetch(GSCredentials credentials) {
    return [credentials = std::move(credentials)](const std::string&) {
        const auto request = SendListing(credentials, kListingAttempts, std::make_shared<GSListBucketsRequest>());
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        step.names = std::move(request->response.names);
        return step;
    };
}

// The objects of a Google Storage folder by the tag rule, page by page.
CloudFetch GSObjectsFetch(GSCredentials credentials, bool files, std::string prefix) {
    return [credentials = std::move(credentials), files, prefix = std::move(prefix)](const std::string& marker) {
        const auto request =
            SendListing(credentials, kListingAttempts,
                        std::make_shared<GSListObjectsRequest>(prefix, kObjectsPerRequest, kCloudDelimiter, marker));
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        for (GSObjectEntry& entry : request->response.entries)
            KeepByTag(entry.name, !entry.etag.empty(), files, step.names);
        step.nextMarker = std::move(request->response.nextContinuationToken);
        return step;
    };
}

// The containers of an Azure Blob account, page by page.
CloudFetch AzContainersFetch(AzCredentials credentials) {
    return [credentials = std::move(credentials)](const std::string& marker) {
        const auto request = SendListing(credentials, kListingAttempts,
                                         std::make_shared<AzListContainersRequest>("", kObjectsPerRequest, marker, 0));
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        for (AzContainerItem& container : request->response.items) step.names.push_back(std::move(container.name));
        step.nextMarker = std::move(request->response.nextMarker);
        return step;
    };
}

// The blobs of an Azure Blob folder by the tag rule (virtual folders have none).
CloudFetch AzBlobsFetch(AzCredentials credentials, bool files, std::string prefix) {
    return [credentials = std::move(credentials), files, prefix = std::move(prefix)](const std::string& marker) {
        const auto request =
            SendListing(credentials, kListingAttempts,
                        std::make_shared<AzListBlobsRequest>(prefix, kObjectsPerRequest, kCloudDelimiter, marker, 0));
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        for (AzBlobItem& item : request->response.items) KeepByTag(item.name, !item.prefix, files, step.names);
        step.nextMarker = std::move(request->response.nextMarker);
        return step;
    };
}

// The shares of an Azure Files account, page by page.
CloudFetch AfSharesFetch(AfCredentials credentials) {
    return [credentials = std::move(credentials)](const std::string& marker) {
        const auto request = SendListing(credentials, kListingAttempts,
                                         std::make_shared<AfListSharesRequest>("", kObjectsPerRequest, marker, 0));
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        step.names = std::move(request->response.names);
        step.nextMarker = std::move(request->response.nextMarker);
        return step;
    };
}

// The files or the folders of an Azure Files directory ("" for the share's
// root), by their listed kind.
CloudFetch AfEntriesFetch(AfCredentials credentials, bool files, std::string directory) {
    return [credentials = std::move(credentials), files, directory = std::move(directory)](const std::string& marker) {
        const auto request = SendListing(credentials, kListingAttempts,
                                         std::make_shared<AfListFilesRequest>(directory, "", kItemsPerRequest, marker));
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        for (AfListEntry& entry : request->response.entries)
            if ((entry.kind == kCloudItemFolder) != files && !entry.name.empty())
                step.names.push_back(std::move(entry.name));
        step.nextMarker = std::move(request->response.nextMarker);
        return step;
    };
}

// The sites of a OneDrive tenant: the request follows Graph's pages itself.
CloudFetch ODSitesFetch(ODCredentials credentials) {
    return [credentials = std::move(credentials)](const std::string&) {
        const auto request = SendListing(credentials, kOneDriveListingAttempts,
                                         std::make_shared<ODListSitesRequest>(-1, std::string()));
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        for (ODSiteInfo& site : request->response.sites) step.names.push_back(std::move(site.name));
        return step;
    };
}

CloudFetch ODDrivesFetch(ODCredentials credentials) {
    return [credentials = std::move(credentials)](const std::string&) {
        const auto request =
            SendListing(credentials, kOneDriveListingAttempts, std::make_shared<ODListDrivesRequest>());
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        for (ODDriveInfo& drive : request->response.drives) step.names.push_back(std::move(drive.name));
        return step;
    };
}

// The children of a drive folder, folders or files, along Graph's skip tokens.
CloudFetch ODItemsFetch(ODCredentials credentials, bool files, std::string prefix) {
    return [credentials = std::move(credentials), files, prefix = std::move(prefix)](const std::string& marker) {
        const auto request = SendListing(credentials, kOneDriveListingAttempts,
                                         std::make_shared<ODListDriveItemsRequest>(prefix, kItemsPerRequest, marker));
        CloudStep step;
        step.error = ListingResponseError(request->response);
        if (!step.error.empty()) return step;
        for (ODDriveItemInfo& item : request->response.items)
            if ((item.type == FT_DIRECTORY) != files && !item.name.empty()) step.names.push_back(std::move(item.name));
        step.nextMarker = std::move(request->response.nextSkipToken);
        return step;
    };
}

constexpr char kInvalidCredentials[] = "Invalid credentials";

}  // namespace

CloudListingStart StartCloudListing(const std::string& path, const BencodedDict& dict, CloudListingKind kind,
                                    uint64_t pageSize) {
    CloudListingStart start;
    if (!HasCloudPathPrefix(path.c_str(), path.size())) {
        start.error = "Invalid path";
        return start;
    }
    const bool top = kind == CloudListingKind::kTopLevel;
    // The top level lists what a service path names (an S3 region, an
    // account, a OneDrive tenant or site); the others a complete resource.
    const CloudPathT<std::string_view> cloudPath(path, top);
    const bool files = kind == CloudListingKind::kFiles;
    const char* listKey = files ? "files" : "folders";
    const std::string provider(cloudPath.GetProvider());
    if (provider != "azure" && provider != "af" && provider != "gs" && provider != "od" && provider != "s3") {
        start.error = "Unsupported cloud type";
        return start;
    }
    if (!cloudPath.IsValid()) {
        start.error = "Invalid path";
        return start;
    }
    std::string prefix;
    const PathVectorStorage<std::string_view>& components = cloudPath.GetPathTokens();
    for (size_t i = 0; i < components.Count(); ++i) {
        prefix += components.At(i);
        prefix += kCloudDelimiter;
    }
    const std::string delimiter = kCloudDelimiter;
    const std::string account(cloudPath.GetAccount());
    const std::string resource(cloudPath.GetBucket());
    // The credentials must be those of the path's region, account, project
    // or tenant: a token for one account is never sent to another.
    auto refuse = [&] {
        start.error = kInvalidCredentials;
        return std::move(start);
    };
    auto listing = [&](size_t limit, CloudFetch fetch) {
        start.task = std::make_unique<CloudListing>(pageSize, listKey, limit, std::move(fetch));
        return std::move(start);
    };
    if (provider == "azure") {
        AzCredentials credentials(dict);
        if (!credentials.IsValid(!top) || credentials.account != account) return refuse();
        if (top) return listing(kSmallBatch, AzContainersFetch(std::move(credentials)));
        credentials.container = resource;
        return listing(kSmallBatch, AzBlobsFetch(std::move(credentials), files, prefix));
    }
    if (provider == "af") {
        AfCredentials credentials(dict);
        if (!credentials.IsValid(!top) || credentials.account != account) return refuse();
        if (top) {
            // Account-wide: the URL addresses the account, not a share.
            credentials.container.clear();
            return listing(kSmallBatch, AfSharesFetch(std::move(credentials)));
        }
        credentials.container = resource;
        std::string directory = prefix;
        if (!directory.empty()) directory.pop_back();
        return listing(kLargeBatch, AfEntriesFetch(std::move(credentials), files, std::move(directory)));
    }
    if (provider == "gs") {
        GSCredentials credentials(dict);
        if (!credentials.IsValid(!top) || credentials.project != account) return refuse();
        if (top) {
            // Project-wide: the URL addresses the service, not a bucket.
            credentials.bucket.clear();
            return listing(kSmallBatch, GSBucketsFetch(std::move(credentials)));
        }
        credentials.bucket = resource;
        return listing(kSmallBatch, GSObjectsFetch(std::move(credentials), files, prefix));
    }
    if (provider == "od") {
        ODCredentials credentials(dict);
        if (!credentials.IsValid(!top) || credentials.tenant != account) return refuse();
        if (top && resource.empty()) return listing(kLargeBatch, ODSitesFetch(std::move(credentials)));
        credentials.rootName = resource;
        if (top) return listing(kLargeBatch, ODDrivesFetch(std::move(credentials)));
        credentials.driveName = std::string(cloudPath.GetResourcePart()[2]);
        return listing(kLargeBatch, ODItemsFetch(std::move(credentials), files, prefix));
    }
    S3Credentials credentials(dict);
    if (!credentials.IsValid(!top) || credentials.region != account) return refuse();
    if (top) return listing(kLargeBatch, S3BucketsFetch(std::move(credentials)));
    credentials.bucket = resource;
    return listing(kSmallBatch, S3ObjectsFetch(std::move(credentials), files, prefix));
}
