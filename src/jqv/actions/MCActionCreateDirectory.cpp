// "createDirectory": the console makes a destination exist before it
// configures a folder or job there: a local folder, or the bucket,
// container, share or OneDrive folder that a cloud path names. The handler
// (core thread) checks the request and queues one job on the action pool;
// the job answers once, "Ok" or an error.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/CloudRequests.h"
#include "cloud/af/requests/AfFileRequests.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "cloud/gs/requests/GSBucketRequests.h"
#include "cloud/od/requests/ODCreateDriveItemRequest.h"
#include "cloud/s3/requests/S3BucketRequests.h"
#include "errors/ErrorInfo.h"
#include "fs/posix/LocalFS.h"
#include "jqv/MCActionsHandler.h"
#include "jqv/PolicyFolders.h"
#include "core/transfer/CloudCredentials.h"
#include "util/path/CloudPrefix.h"
#include "util/path/FolderPathMacros.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

constexpr uint32_t kCreateLog = 0x10200000;
constexpr int kCreateAttempts = 2;
constexpr int kOneDriveCreateAttempts = 7;
constexpr char kCreateInvalidCredentials[] = "Invalid credentials";
constexpr char kCreateUnsafePath[] = "Path must be absolute and must not contain \"..\"";

// No component is "..": the folder created is the one named.
bool HasParentStep(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (end - start == 2 && path.compare(start, 2, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// The deepest part of the path that exists, with links resolved: what a
// new folder would really be made under.
std::string ExistingAncestor(const std::string& path) {
    std::string at = path;
    struct stat st;
    while (!at.empty() && ::lstat(at.c_str(), &st) != 0) {
        const size_t slash = at.rfind('/');
        if (slash == std::string::npos || slash == 0) return "/";
        at.resize(slash);
    }
    return GetCanonicalPath(at, false);
}

class CreateDirectoryOnDiskJob final : public MCActionsHandler::BaseMCActionJob {
public:
    CreateDirectoryOnDiskJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token, std::string path,
                             bool recursively, bool restricted)
        : BaseMCActionJob(handler, std::move(token)),
          path_(std::move(path)),
          recursively_(recursively),
          restricted_(restricted) {
        if (HasCloudPathPrefix(path_.c_str(), path_.size()))
            ReportAssertFailure(QS_ASSERT_SOURCE("jqv/actions/MCActionCreateDirectory"), __LINE__, kAssertCode);
    }

    bool Perform() override {
        const std::string path = LocalFS::NormalizePath(path_);
        // The folder and what it would be made under must both lie inside
        // the folders storage: a link inside cannot lead the creation out.
        if (restricted_ && (!IsInsideFoldersStorage(path) || !IsInsideFoldersStorage(ExistingAncestor(path)))) {
            error_ = kLocationNotAllowedText;
            return true;
        }
        const bool made = recursively_ ? LocalFS::CreateDirectoryTree(path.c_str())
                                       : LocalFS::CreateDirectory(path.c_str());
        if (!made) {
            SetError(recursively_ ? "create directory recursively" : "create directory", ErrorInfo(errno));
            return true;
        }
        info_ = "Ok";
        return true;
    }

private:
    const std::string path_;
    const bool recursively_;
    const bool restricted_;
};

class CreateBucketInCloudJob final : public MCActionsHandler::BaseMCActionJob {
public:
    CreateBucketInCloudJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token, std::string path,
                           std::unique_ptr<Secrets::BencodedDictWipe> creds)
        : BaseMCActionJob(handler, std::move(token)), path_(std::move(path)), creds_(std::move(creds)) {
        if (!HasCloudPathPrefix(path_.c_str(), path_.size()))
            ReportAssertFailure(QS_ASSERT_SOURCE("jqv/actions/MCActionCreateDirectory"), __LINE__, kAssertCode);
    }

    bool Perform() override {
        const std::string path = LocalFS::NormalizePath(path_);
        const CloudPathT<std::string_view> cloudPath(path, false);
        if (cloudPath.GetResourcePart()[0].empty()) {
            error_ = "Invalid path";
            return true;
        }
        if (!IsKnownProvider(cloudPath.GetProvider())) {
            error_ = "Unsupported cloud type";
            return true;
        }
        if (!cloudPath.GetResourcePart().HasAll()) {
            error_ = "Invalid path";
            return true;
        }
        const std::string_view provider = cloudPath.GetProvider();
        const BencodedDict& creds = creds_->Get();
        const std::string part1(cloudPath.GetResourcePart()[0]);
        const std::string part2(cloudPath.GetResourcePart()[1]);
        if (provider == "s3") {
            S3Credentials credentials(creds);
            credentials.bucket = part2;
            if (!credentials.IsValid(true) || credentials.region != part1) return Refuse();
            return Create<S3CreateBucketRequest>(std::move(credentials), kCreateAttempts, "create bucket");
        }
        if (provider == "azure") {
            AzCredentials credentials(creds);
            credentials.container = part2;
            if (!credentials.IsValid(true) || credentials.account != part1) return Refuse();
            return Create<AzCreateContainerRequest>(std::move(credentials), kCreateAttempts, "create container");
        }
        if (provider == "af") {
            AfCredentials credentials(creds);
            credentials.container = part2;
            if (!credentials.IsValid(true) || credentials.account != part1) return Refuse();
            return Create<AfCreateShareRequest>(std::move(credentials), kCreateAttempts, "create share");
        }
        if (provider == "gs") {
            GSCredentials credentials(creds);
            credentials.bucket = part2;
            if (!credentials.IsValid(true) || credentials.project != part1) return Refuse();
            return Create<GSCreateBucketRequest>(std::move(credentials), kCreateAttempts, "create bucket");
        }
        ODCredentials credentials(creds);
        if (!credentials.IsValid(true) || credentials.tenant != part1 || credentials.rootName != part2 ||
            credentials.driveName != cloudPath.GetResourcePart()[2])
            return Refuse();
        // The last folder of the path, made under the rest of it.
        const PathVectorStorage<std::string_view>& components = cloudPath.GetPathTokens();
        if (components.Count() == 0) {
            error_ = "Invalid path";
            return true;
        }
        std::string parent;
        for (size_t i = 0; i + 1 < components.Count(); ++i) {
            if (i > 0) parent += '/';
            parent += components.At(i);
        }
        CloudConnection<ODCreateDriveItemRequest, ODCredentials> connection(credentials);
        connection.SetAttempts(kOneDriveCreateAttempts);
        Finish(connection
                   .Request(std::make_shared<ODCreateDriveItemRequest>(
                       std::move(parent), std::string(components.At(components.Count() - 1)), kCloudItemFolder, -1, -1))
                   ->response,
               "create folder");
        return true;
    }

private:
    static bool IsKnownProvider(std::string_view provider) {
        return provider == "s3" || provider == "azure" || provider == "af" || provider == "gs" || provider == "od";
    }

    bool Refuse() {
        error_ = kCreateInvalidCredentials;
        return true;
    }

    template <class RequestT, class CredentialsT>
    bool Create(CredentialsT credentials, int attempts, const char* what) {
        CloudConnection<RequestT, CredentialsT> connection(credentials);
        connection.SetAttempts(attempts);
        Finish(connection.Request(std::make_shared<RequestT>())->response, what);
        return true;
    }

    void Finish(const CloudResponse& response, const char* what) {
        if (response.IsError())
            SetError(what, CloudResponseErrorText(response.error, response.providerError));
        else
            info_ = "Ok";
    }

    const std::string path_;
    const std::unique_ptr<Secrets::BencodedDictWipe> creds_;
};

}  // namespace

bool MCActionsHandler::ActionCreateDirectory(const std::string& token, const BencodedDict& request) {
    const BencEntity* pathValue = request.Get("path");
    const std::string path = pathValue != nullptr && pathValue->GetType() == BENC_STRING ? pathValue->GetString() : "";
    if (path.empty()) {
        SendActionError(token, "Path cannot be empty");
        return false;
    }
    const BencEntity* flag = request.Get("recursively");
    const bool recursively =
        flag != nullptr && (flag->GetType() == BENC_BOOL ? flag->GetBool(false)
                                                         : (flag->GetType() == BENC_INT || flag->GetType() == BENC_BIGINT) &&
                                                               flag->GetInt64(0) != 0);
    const std::string expanded = ExpandPathMacros(path);
    if (!HasDiskIo()) {
        SendActionError(token, "Can't acquire thread pool");
        return true;
    }
    const bool restricted = IsRestrictedAccess();
    LogPrintMasked(kCreateLog, "MCActionsHandler[%p]: creating \"%s\"%s%s", static_cast<void*>(this), expanded.c_str(),
                   recursively ? " recursively" : "", restricted ? " (restricted)" : "");
    std::unique_ptr<BaseMCActionJob> job;
    if (HasCloudPathPrefix(expanded.c_str(), expanded.size())) {
        std::unique_ptr<Secrets::BencodedDictWipe> credentials = TakeCloudCredentials(token, request, restricted);
        if (!credentials) return true;
        job = std::make_unique<CreateBucketInCloudJob>(shared_from_this(), token, expanded, std::move(credentials));
    } else {
        // Absolute as the console wrote it (or from a path macro): the
        // expansion would otherwise make a relative path absolute against
        // the agent's working folder.
        if (HasParentStep(path) || (path.front() != '/' && path.front() != '%')) {
            SendActionError(token, kCreateUnsafePath);
            return true;
        }
        const std::vector<std::string> undefined = FindUndefinedMacros(path);
        if (!undefined.empty()) {
            std::string names;
            for (const std::string& name : undefined) names += (names.empty() ? "" : ", ") + name;
            SendActionError(token, StrFormat("Cannot build folder path, undefined path macro: %s", names.c_str()));
            return true;
        }
        if (expanded.empty() || expanded.front() != '/') {
            SendActionError(token, kCreateUnsafePath);
            return true;
        }
        job = std::make_unique<CreateDirectoryOnDiskJob>(shared_from_this(), token, expanded, recursively, restricted);
    }
    if (!QueueOnActionPool(std::move(job))) SendActionError(token, "Can't acquire thread pool");
    return true;
}
