// "get_folders_list" and "get_fs_entries_list": the console browses the
// agent's disk and cloud storage page by page. The handler (core thread) checks the request and
// queues a listing job on the action pool; the job takes its listing from
// the continuation cache or starts one, produces one page, and parks the
// listing under its token when more names follow.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/posix/LocalFS.h"
#include "jqv/MCActionsHandler.h"
#include "jqv/actions/CloudListings.h"
#include "jqv/actions/ListingTask.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/BencRender.h"
#include "util/codec/TextCodecs.h"
#include "util/path/CloudPrefix.h"
#include "util/path/FolderPathMacros.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/Clocks.h"

namespace {

constexpr uint32_t kListingLog = 0x10200000;
constexpr int64_t kDefaultMaxEntries = 2147483647;
constexpr size_t kTokenBytes = 16;

int64_t ListingSteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string NewContinuationToken() {
    uint8_t bytes[kTokenBytes];
    RandomBytesMt(bytes, sizeof bytes);
    return HexEncode(bytes, sizeof bytes);
}

// One listing request: takes its listing from the continuation cache or
// starts one, produces one page, and parks the listing when more follow.
class GetFileEntriesJob : public MCActionsHandler::BaseMCActionJob {
public:
    GetFileEntriesJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token, std::string path,
                      uint64_t pageSize, std::string continuationToken)
        : BaseMCActionJob(handler, std::move(token)),
          pageSize_(pageSize),
          continuationToken_(std::move(continuationToken)),
          path_(std::move(path)) {
        if (continuationToken_.empty()) continuationToken_ = NewContinuationToken();
        task_ = ContinuationCache::Get().Take(continuationToken_, ListingSteadySeconds());
    }

    bool Perform() override {
        if (!HoldsTask()) {
            std::unique_ptr<ListingTask> task = StartListing();
            if (!task) return true;
            std::lock_guard<std::mutex> lock(taskMutex_);
            task_ = std::move(task);
            if (IsCancelled()) task_->Cancel();
        }
        std::optional<ListingPage> produced;
        {
            // Resumed outside the lock: Cancel only sets the task's flag.
            ListingTask* task = nullptr;
            {
                std::lock_guard<std::mutex> lock(taskMutex_);
                task = task_.get();
            }
            produced = task->NextPage();
        }
        if (!produced) {
            error_ = "Failed to list folders: the listing has ended";
            return true;
        }
        ListingPage& page = *produced;
        if (page.hasMore) {
            page.page.InsertStringChecked("continuationToken", continuationToken_);
            std::unique_ptr<ListingTask> parked;
            {
                std::lock_guard<std::mutex> lock(taskMutex_);
                // A listing cancelled meanwhile is dropped, not parked.
                if (!IsCancelled()) parked = std::move(task_);
            }
            if (parked) ContinuationCache::Get().Park(continuationToken_, std::move(parked), ListingSteadySeconds());
        }
        page.page.InsertStringChecked("path", path_);
        page.page.InsertBool("isEmpty", page.isEmpty);
        if (!page.error.empty())
            SetError("list folders", page.error);
        else
            info_ = BencToJson(page.page);
        return true;
    }

    void Cancel() override {
        BaseMCActionJob::Cancel();
        std::lock_guard<std::mutex> lock(taskMutex_);
        if (task_) task_->Cancel();
    }

protected:
    // A new listing on the pool thread; none after setting the error text.
    virtual std::unique_ptr<ListingTask> StartListing() = 0;

    const uint64_t pageSize_;
    std::string continuationToken_;
    std::string path_;

private:
    bool HoldsTask() {
        std::lock_guard<std::mutex> lock(taskMutex_);
        return task_ != nullptr;
    }

    // Set on "mt" by the constructor, then on the pool thread; Cancel reads
    // it on "mt".
    std::mutex taskMutex_;
    std::unique_ptr<ListingTask> task_;
};

class GetEntriesListFromDiskJob final : public GetFileEntriesJob {
public:
    GetEntriesListFromDiskJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token, std::string path,
                              uint64_t pageSize, std::string continuationToken, bool files, bool restricted)
        : GetFileEntriesJob(handler, std::move(token), std::move(path), pageSize, std::move(continuationToken)),
          files_(files),
          restricted_(restricted) {}

protected:
    std::unique_ptr<ListingTask> StartListing() override {
        if (path_.empty()) {
            if (restricted_) {
                error_ = kLocationNotAllowedText;
                return nullptr;
            }
            return MakeVolumeListing(pageSize_);
        }
        DiskListingStart start = StartDiskListing(path_, files_, pageSize_, restricted_);
        if (!start.error.empty()) {
            error_ = std::move(start.error);
            return nullptr;
        }
        path_ = std::move(start.path);
        return std::move(start.task);
    }

private:
    const bool files_;
    const bool restricted_;
};

// A listing of cloud storage with the request's credentials, kept in wiping
// holders while the job lives.
class GetCloudEntriesJob : public GetFileEntriesJob {
public:
    GetCloudEntriesJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token, std::string path,
                       uint64_t pageSize, std::string continuationToken,
                       std::unique_ptr<Secrets::BencodedDictWipe> credentials)
        : GetFileEntriesJob(handler, std::move(token), std::move(path), pageSize, std::move(continuationToken)),
          credentials_(std::move(credentials)) {}

protected:
    std::unique_ptr<ListingTask> StartCloud(CloudListingKind kind) {
        CloudListingStart start = StartCloudListing(path_, credentials_->Get(), kind, pageSize_);
        if (!start.error.empty()) error_ = std::move(start.error);
        return std::move(start.task);
    }

private:
    const std::unique_ptr<Secrets::BencodedDictWipe> credentials_;
};

class GetBucketsListFromCloudJob final : public GetCloudEntriesJob {
public:
    using GetCloudEntriesJob::GetCloudEntriesJob;

protected:
    std::unique_ptr<ListingTask> StartListing() override { return StartCloud(CloudListingKind::kTopLevel); }
};

class GetFoldersListFromCloudJob final : public GetCloudEntriesJob {
public:
    using GetCloudEntriesJob::GetCloudEntriesJob;

protected:
    std::unique_ptr<ListingTask> StartListing() override { return StartCloud(CloudListingKind::kFolders); }
};

class GetEntriesListFromCloudJob final : public GetCloudEntriesJob {
public:
    using GetCloudEntriesJob::GetCloudEntriesJob;

protected:
    std::unique_ptr<ListingTask> StartListing() override { return StartCloud(CloudListingKind::kFiles); }
};

// The request's parameter of the given name has another kind of value.
bool ListingParamOfOtherType(const BencodedDict& request, const char* key, BencType type) {
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() != type;
}

}  // namespace

bool MCActionsHandler::ActionGetFoldersList(const std::string& token, const BencodedDict& request) {
    ActionGetFsEntriesList(token, request);
    return true;
}

bool MCActionsHandler::ActionGetFsEntriesList(const std::string& token, const BencodedDict& request) {
    for (const char* key : {"path", "entry", "continuationToken"})
        if (ListingParamOfOtherType(request, key, BENC_STRING)) {
            SendActionError(token, StrFormat("Invalid parameter: \"%s\" is not a text", key));
            return true;
        }
    const std::string path = request.GetStringCopy("path");
    const std::vector<std::string> undefined = FindUndefinedMacros(path);
    if (!undefined.empty()) {
        std::string names;
        for (const std::string& name : undefined) names += (names.empty() ? "" : ", ") + name;
        SendActionError(token, StrFormat("Cannot build folder path, undefined path macro: %s", names.c_str()));
        return true;
    }
    if (!HasDiskIo()) {
        SendActionError(token, "Can't acquire thread pool");
        return true;
    }
    const BencEntity* maxEntries = request.Get("maxEntries");
    const uint64_t pageSize = static_cast<uint64_t>(
        maxEntries != nullptr && (maxEntries->GetType() == BENC_INT || maxEntries->GetType() == BENC_BIGINT)
            ? maxEntries->GetInt64(kDefaultMaxEntries)
                                                                    : kDefaultMaxEntries);
    const std::string continuationToken = request.GetStringCopy("continuationToken");
    const bool files = request.GetString("entry") == "file";
    const std::string expanded = path.empty() ? path : ExpandPathMacros(path);
    const bool restricted = IsRestrictedAccess();
    LogPrintMasked(kListingLog, "MCActionsHandler[%p]: listing \"%s\"%s", static_cast<void*>(this), expanded.c_str(),
                   restricted ? " (restricted)" : "");
    if (HasCloudPathPrefix(expanded.c_str(), expanded.size())) {
        std::unique_ptr<Secrets::BencodedDictWipe> credentials = TakeCloudCredentials(token, request, restricted);
        if (!credentials) return true;
        const std::string normalized = LocalFS::NormalizePath(expanded);
        std::unique_ptr<BaseMCActionJob> job;
        // Above a complete resource: the buckets (containers, shares, sites
        // or drives) of the level the path names.
        if (!CloudPathT<std::string_view>(normalized, false).GetResourcePart().HasAll())
            job = std::make_unique<GetBucketsListFromCloudJob>(shared_from_this(), token, normalized, pageSize,
                                                               continuationToken, std::move(credentials));
        else if (files)
            job = std::make_unique<GetEntriesListFromCloudJob>(shared_from_this(), token, normalized, pageSize,
                                                               continuationToken, std::move(credentials));
        else
            job = std::make_unique<GetFoldersListFromCloudJob>(shared_from_this(), token, normalized, pageSize,
                                                               continuationToken, std::move(credentials));
        if (!QueueOnActionPool(std::move(job))) SendActionError(token, "Can't acquire thread pool");
        return true;
    }
    auto job = std::make_unique<GetEntriesListFromDiskJob>(shared_from_this(), token, expanded, pageSize,
                                                           continuationToken, files, restricted);
    if (!QueueOnActionPool(std::move(job))) SendActionError(token, "Can't acquire thread pool");
    return true;
}

std::unique_ptr<Secrets::BencodedDictWipe> MCActionsHandler::TakeCloudCredentials(const std::string& token,
                                                                                  const BencodedDict& request,
                                                                                  bool restricted) {
    if (restricted) {
        SendActionError(token, kLocationNotAllowedText);
        return nullptr;
    }
    const BencEntity* creds = request.Get("creds");
    if (creds == nullptr || creds->GetType() != BENC_DICT) {
        SendActionError(token, "No cloud credentials provided");
        return nullptr;
    }
    return CloudCredentialStores::CopyCredentialsDict(static_cast<const BencodedDict&>(*creds));
}
