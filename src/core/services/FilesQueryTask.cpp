#include "core/services/FilesQueryTask.h"

#include <algorithm>
#include <string_view>

#include "core/transfer/BaseTransfer.h"
#include "core/services/FilesQueryComparator.h"
#include "core/files/controller/SyncFilesController.h"
#include "query/EntityQueryOperations.h"
#include "util/bencode/bencoding.h"

namespace {

constexpr const char* kFilesQueryServiceNames[] = {"root_acl_entry", "transfer_job_commit", "transfer_job_prefs.!sync"};

std::shared_ptr<SyncFilesController> ControllerOf(BaseTransfer* transfer) {
    return transfer ? transfer->GetFilesController() : nullptr;
}

}  // namespace

FilesQuery::FilesQuery(const BencodedDict& query, BaseTransfer* transfer, uint64_t limit, uint64_t offset,
                       bool caseInsensitive)
    : offset_(offset), limit_(std::min(limit, kMaxLimit)) {
    auto comparator = std::make_shared<FilesQueryComparator>(transfer, caseInsensitive);
    root_ = Operation::Deserialize(query, comparator);
}

FilesQuery::~FilesQuery() = default;
FilesQuery::FilesQuery(FilesQuery&&) noexcept = default;
FilesQuery& FilesQuery::operator=(FilesQuery&&) noexcept = default;

bool FilesQuery::IsValid() const { return root_ && root_->IsValid(); }

FilesQueryComparatorResult FilesQuery::Evaluate(const SyncFileEntry& entry) {
    if (limit_ == 0 || !root_) return FilesQueryComparatorResult(false);
    FilesQueryComparatorResult result = root_->Execute(entry);
    if (!result.IsMatched()) return FilesQueryComparatorResult(false);
    if (offset_ != 0) {
        --offset_;
        return FilesQueryComparatorResult(false);
    }
    --limit_;
    return result;
}

FilesQueryTask::FilesQueryTask(FilesQuery query, BaseTransfer* transfer, ResultCallback callback)
    : TreeScanTask(ControllerOf(transfer), nullptr, "FilesQueryTask", true),
      query_(std::move(query)),
      callback_(std::move(callback)),
      filesLoaded_(GetController() && GetController()->AreFilesLoaded()) {}

FilesQueryTask::~FilesQueryTask() = default;

void FilesQueryTask::Cancel() {
    matches_.clear();
    TreeScanTask::Cancel();
}

bool FilesQueryTask::ShouldVisit(SyncFileEntry* entry) {
    const SyncFileEntry* parent = entry->GetParent();
    if (parent == nullptr || parent->GetParent() != nullptr) return true;
    const std::string_view name = entry->GetName();
    return std::none_of(std::begin(kFilesQueryServiceNames), std::end(kFilesQueryServiceNames),
                        [name](const char* service) { return name == service; });
}

void FilesQueryTask::Visit(SyncFileEntry* entry) {
    if (query_.GetLimit() == 0) {
        SetStopFlag();
        return;
    }
    FilesQueryComparatorResult result = query_.Evaluate(*entry);
    if (result.IsMatched()) matches_.emplace_back(FileEntryWeakPtr(entry), std::move(result));
}

void FilesQueryTask::OnFinished() {
    if (!callback_) return;
    ResultCallback callback = std::move(callback_);
    callback_ = nullptr;
    if (!filesLoaded_) {
        callback({}, "Files are not loaded");
        return;
    }
    if (!matches_.empty() || !IsStopped()) {
        std::vector<FilesQueryMatch> matches = std::move(matches_);
        matches_.clear();
        callback(std::move(matches), std::string_view());
        return;
    }
    const bool shuttingDown = ChecksShutdown() && GetController() && GetController()->IsShuttingDown();
    callback({}, shuttingDown ? "Transfer is shutting down" : "Cancelled");
}
