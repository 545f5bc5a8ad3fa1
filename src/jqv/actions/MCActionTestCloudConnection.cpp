// "testCloudConnection": the console checks a set of cloud storage
// credentials from the agent. The job's constructor (core thread) reports
// its progress, checks the credentials and prepares one test request; the
// action pool's thread sends it; Complete (core thread) reports the outcome.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "cloud/CloudRequests.h"
#include "cloud/af/requests/AfListRequests.h"
#include "cloud/azure/requests/AzListRequests.h"
#include "cloud/gs/requests/GSBucketRequests.h"
#include "cloud/gs/requests/GSListRequests.h"
#include "cloud/od/requests/ODListDriveItemsRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "cloud/s3/requests/S3ListRequests.h"
#include "cloud/s3/requests/S3BucketRequests.h"
#include "jqv/MCActionsHandler.h"
#include "net/http/HttpErrorCodes.h"
#include "core/transfer/CloudCredentials.h"
#include "util/string/strfmt.h"

namespace {

constexpr int kTestAttempts = 5;
constexpr int kOneDriveTestAttempts = 10;

class TestCloudConnectionJob final : public MCActionsHandler::BaseMCActionJob {
public:
    using TestFunction = std::function<CloudResponse()>;

    TestCloudConnectionJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                           std::unique_ptr<Secrets::BencodedDictWipe> config)
        : BaseMCActionJob(handler, std::move(token)), config_(std::move(config)) {
        outcome_.error.http_status = 200;
        SendReply("Parsing credentials...");
        const BencodedDict& config_dict = config_->Get();
        const std::string& type = config_dict.GetString("type");
        if (type == "s3") {
            S3Credentials credentials(config_dict);
            if (!Accept(credentials)) return;
            if (!credentials.bucket.empty())
                test_ = Test<S3HeadBucketRequest>(std::move(credentials), kTestAttempts,
                                                  [] { return std::make_shared<S3HeadBucketRequest>(); });
            else
                test_ = Test<S3ListBucketsRequest>(std::move(credentials), kTestAttempts,
                                                   [] { return std::make_shared<S3ListBucketsRequest>(); });
        } else if (type == "azure") {
            AzCredentials credentials(config_dict);
            if (!Accept(credentials)) return;
            if (!credentials.container.empty())
                test_ = Test<AzGetContainerPropertiesRequest>(
                    std::move(credentials), kTestAttempts, [] { return std::make_shared<AzGetContainerPropertiesRequest>(); });
            else
                test_ = Test<AzListContainersRequest>(std::move(credentials), kTestAttempts, [] {
                    return std::make_shared<AzListContainersRequest>("", 1, "", 0);
                });
        } else if (type == "af") {
            AfCredentials credentials(config_dict);
            if (!Accept(credentials)) return;
            if (!credentials.container.empty())
                test_ = Test<AfListFilesRequest>(std::move(credentials), kTestAttempts,
                                                 [] { return std::make_shared<AfListFilesRequest>("", "", 1, ""); });
            else
                test_ = Test<AfListSharesRequest>(std::move(credentials), kTestAttempts,
                                                  [] { return std::make_shared<AfListSharesRequest>("", 1, "", 0); });
        } else if (type == "gs") {
            GSCredentials credentials(config_dict);
            if (!Accept(credentials)) return;
            if (!credentials.bucket.empty())
                test_ = Test<GSHeadBucketRequest>(std::move(credentials), kTestAttempts,
                                                  [] { return std::make_shared<GSHeadBucketRequest>(); });
            else
                test_ = Test<GSListBucketsRequest>(std::move(credentials), kTestAttempts,
                                                   [] { return std::make_shared<GSListBucketsRequest>(); });
        } else if (type == "od") {
            ODCredentials credentials(config_dict);
            if (!Accept(credentials)) return;
            if (credentials.rootName.empty())
                test_ = Test<ODListSitesRequest>(std::move(credentials), kOneDriveTestAttempts,
                                                 [] { return std::make_shared<ODListSitesRequest>(-1, ""); });
            else if (!credentials.driveName.empty())
                test_ = Test<ODListDriveItemsRequest>(std::move(credentials), kOneDriveTestAttempts,
                                                      [] { return std::make_shared<ODListDriveItemsRequest>("", -1, ""); });
            else
                test_ = Test<ODListDrivesRequest>(std::move(credentials), kOneDriveTestAttempts,
                                                  [] { return std::make_shared<ODListDrivesRequest>(); });
        } else {
            SendReply("Unknown cloud type", SE_UNKNOWN_ERROR, true);
        }
    }

    bool HasTest() const { return static_cast<bool>(test_); }

    bool Perform() override {
        outcome_ = test_();
        return true;
    }

    bool Complete() override {
        if (!outcome_.IsError()) {
            SendReply(StrFormat("HTTP Code - %d", outcome_.error.http_status));
            SendReply("Storage connection test succeeded", true);
        } else {
            const ErrorInfo& error = outcome_.error;
            std::string detail;
            if (!error.message.empty()) {
                detail = outcome_.providerError.empty()
                             ? StrFormat("Cloud provider error - %s", error.message.c_str())
                             : StrFormat("Cloud provider error - %s (%s)", error.message.c_str(),
                                         outcome_.providerError.c_str());
            } else {
                detail = StrFormat("Error - %s", error.ToString().c_str());
            }
            SendReply(detail, SE_UNKNOWN_ERROR);
            if (error.http_status != 0)
                SendReply(StrFormat("HTTP error - %s (%d)", HttpStatusText(error.http_status).c_str(), error.http_status),
                          SE_UNKNOWN_ERROR);
            SendReply("Storage connection test failed", SE_UNKNOWN_ERROR, true);
        }
        Unregister();
        return true;
    }

private:
    // Valid without a bucket, container, share, root or drive.
    template <class CredentialsT>
    bool Accept(const CredentialsT& credentials) {
        if (!credentials.IsValid(false)) {
            SendReply("Invalid credentials", SE_UNKNOWN_ERROR, true);
            return false;
        }
        SendReply("Credentials - OK");
        SendReply("Checking connection to storage...");
        return true;
    }

    template <class RequestT, class CredentialsT, class Make>
    static TestFunction Test(CredentialsT credentials, int attempts, Make make) {
        auto connection = std::make_shared<CloudConnection<RequestT, CredentialsT>>(credentials);
        connection->SetAttempts(attempts);
        return [connection, make] { return connection->Request(make())->response; };
    }

    const std::unique_ptr<Secrets::BencodedDictWipe> config_;
    TestFunction test_;
    CloudResponse outcome_;
};

}  // namespace

bool MCActionsHandler::ActionTestCloudConnection(const std::string& token, const BencodedDict& request) {
    const BencEntity* config = request.Get("config");
    if (config == nullptr || config->GetType() != BENC_DICT) {
        SendActionError(token, "No credentials");
        return false;
    }
    if (!HasDiskIo()) {
        SendActionError(token, "Can't acquire thread pool, seems like I'm about to shutdown");
        return false;
    }
    auto job = std::make_unique<TestCloudConnectionJob>(
        shared_from_this(), token, CloudCredentialStores::CopyCredentialsDict(static_cast<const BencodedDict&>(*config)));
    // A refused configuration has had its final reply.
    if (!job->HasTest()) {
        job->Unregister();
        return false;
    }
    // Queued with the wake-up flag: an idle action pool runs it at once.
    if (!QueueOnActionPool(std::move(job))) {
        SendActionError(token, "Can't acquire thread pool, seems like I'm about to shutdown");
        return false;
    }
    return true;
}
