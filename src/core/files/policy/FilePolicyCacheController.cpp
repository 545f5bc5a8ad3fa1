#include "core/files/policy/FilePolicyCacheController.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/files/policy/FCJobBuilder.h"
#include "core/files/policy/FilePolicyApplyJob.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/SyncFileEntry.h"

namespace {

bool IsFileType(const SyncFileEntry& entry) {
    const FileType type = entry.GetType();
    return type == FT_FILE || type == FT_EMPTY_FILE;
}

// The chain from the entry up to, not including, the first ancestor that is
// selected with no disk operation pending (or the root); entry first.
std::deque<SyncFileEntry*> CollectUnselectedChain(SyncFileEntry* entry) {
    return SyncFileEntry::CollectAncestors(entry, [](SyncFileEntry* a) {
        return a->IsSelected() && !a->HasFlag(SyncFileEntry::pendingDiskOperation);
    });
}

const uint32_t kDehydratePostponed =
    static_cast<uint32_t>(SyncFileEntry::ErrorStatusCodeFromName("ERROR_DEHYDRATE_POSTPONED"));

}  // namespace

FilePolicyCacheController::FilePolicyCacheController(std::shared_ptr<SyncFilesController> controller,
                                                     const BencodedDict& policy) {
    SetPolicy(std::move(controller), policy);
}

FilePolicyCacheController::FilePolicyCacheController(const FilePolicyCacheController& other)
    : hasPolicy_(other.hasPolicy_),
      controller_(other.controller_),
      controllerWeak_(other.controllerWeak_),
      ignoreList_(other.ignoreList_) {
    if (hasPolicy_ && controller_ != nullptr) corePolicy_.Parse(*controller_, other.policyDict_);
}

FilePolicyCacheController::~FilePolicyCacheController() { CancelApplyJob(); }

FilePolicySetResult FilePolicyCacheController::SetPolicy(std::shared_ptr<SyncFilesController> controller,
                                                         const BencodedDict& policy) {
    if (hasPolicy_ && policy.Equals(policyDict_)) return FilePolicySetResult::kUnchanged;
    if (!controller) return FilePolicySetResult::kRejected;
    {
        std::unique_lock<std::shared_mutex> hold(lock_);
        if (!corePolicy_.Parse(*controller, policy)) return FilePolicySetResult::kRejected;
        sharedPolicy_ = corePolicy_;
    }
    hasPolicy_ = true;
    controller_ = controller.get();
    controllerWeak_ = controller;
    ignoreList_ = controller->GetIgnoreList();
    policyDict_ = policy;
    StartApplyJob();
    return FilePolicySetResult::kAccepted;
}

void FilePolicyCacheController::Reapply() {
    if (hasPolicy_) StartApplyJob();
}

void FilePolicyCacheController::StartApplyJob() {
    CancelApplyJob();
    std::shared_ptr<SyncFilesController> files = controllerWeak_.lock();
    if (!files) return;
    auto job = std::make_unique<FilePolicyApplyJob>(files.get(), this);
    currentJob_ = job.get();
    QueueJobParams params;
    params.mode = QueueJobParams::kModeDeferred;
    // A job the controller refuses is destroyed there and forgets itself.
    files->QueueDefaultJob(std::move(job), params);
}

void FilePolicyCacheController::CancelApplyJob() {
    if (currentJob_ == nullptr) return;
    std::exchange(currentJob_, nullptr)->Cancel();
}

bool FilePolicyCacheController::IsPolicyEntry(const SyncFileEntry* entry) const {
    return entry != nullptr && hasPolicy_ && entry->IsInTree() && entry->IsCreated(false) &&
           (IsFileType(*entry) || entry->HasFlag(SyncFileEntry::ignored));
}

FilePolicyType FilePolicyCacheController::ApplyToEntry(SyncFileEntry* entry, bool immediate, bool withAncestors) {
    if (!IsPolicyEntry(entry)) return FPT_INVALID;
    const FilePolicyType type = GetPolicyType(*entry);
    ApplyPolicyType(entry, type, immediate, withAncestors);
    return type;
}

void FilePolicyCacheController::ApplyPolicyType(SyncFileEntry* entry, FilePolicyType type, bool immediate,
                                                bool withAncestors) {
    if (entry == nullptr || !hasPolicy_ || controller_ == nullptr) return;
    switch (type) {
        case FPT_INVALID:
            return;
        case FPT_IGNORE_LIST:
        case FPT_EXCLUSION:
            controller_->SetEntryIgnored(entry, true);
            entry->SetAlwaysSelectedInherited(false);
            return;
        case FPT_PINNING:
            controller_->SetEntryIgnored(entry, false);
            SelectFileForDownload(entry, true, immediate, withAncestors);
            return;
        case FPT_SIMPLE:
        case FPT_HYDRATION:
            controller_->SetEntryIgnored(entry, false);
            // A file that was pinned is only unpinned, not selected again.
            if (entry->IsAlwaysSelectedInherited()) {
                entry->SetAlwaysSelectedInherited(false);
                return;
            }
            if (type == FPT_HYDRATION) SelectFileForDownload(entry, false, immediate, withAncestors);
            return;
    }
    FilePolicyTypeName(type);  // no other value exists: fatal
}

void FilePolicyCacheController::SelectFileForDownload(SyncFileEntry* entry, bool pin, bool immediate,
                                                      bool withAncestors) {
    if (entry == nullptr || !hasPolicy_ || controller_ == nullptr) return;
    entry->SetAlwaysSelectedInherited(pin);
    if (pin) controller_->SetEntryFlag(entry, kDehydratePostponed);
    if (entry->IsSelected() && !entry->HasFlag(SyncFileEntry::pendingDiskOperation)) return;
    if (immediate && !withAncestors) {
        controller_->SetEntryState(entry, 1);
        return;
    }
    const std::deque<SyncFileEntry*> chain = CollectUnselectedChain(entry);
    if (immediate) {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            controller_->SetEntryState(*it, 1);
            (*it)->SetPendingDiskOperation(true);
        }
        return;
    }
    std::shared_ptr<SyncFilesController> files = controllerWeak_.lock();
    if (!files) return;
    // The job's turn comes later: the chain is kept weakly, top-most first.
    std::vector<FileEntryWeakPtr> topDown;
    topDown.reserve(chain.size());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) topDown.emplace_back(*it);
    SyncFilesController* raw = files.get();
    FCJobBuilder<NoContext> builder;
    builder.name = "FilePolicySelectFileForDownload";
    builder.priority = FCPriority::Normal;
    builder.entry = chain.back();
    builder.prepare = [raw, topDown = std::move(topDown)] {
        for (const FileEntryWeakPtr& weak : topDown) {
            SyncFileEntry* e = weak.Get();
            if (e == nullptr) continue;
            raw->SetEntryState(e, 1);
            raw->QueueFileEntryJob(e);
        }
        raw->SaveFilesNow();
        return EntryJobState::Complete;
    };
    QueueJobParams params;
    params.mode = withAncestors ? QueueJobParams::kModeNoNestingDeferral : QueueJobParams::kModeDeferred;
    builder.Queue(raw, params);
}

FilePolicyType FilePolicyCacheController::GetPolicyType(const SyncFileEntry& entry) const {
    if (IsFileType(entry)) {
        const std::string path = entry.GetPath();
        return GetPolicyType(path.data(), path.size(), !entry.IsSelected() && !entry.IsDehydrated());
    }
    if (!entry.HasFlag(SyncFileEntry::ignored)) return FPT_INVALID;
    // A folder that was ignored and no longer matches is released.
    const std::string path = entry.GetPath();
    if (ignoreList_ != nullptr && ignoreList_->MatchView(path.data(), path.size())) return FPT_IGNORE_LIST;
    if (corePolicy_.Matches(corePolicy_.GetExclusion(), path.data(), path.size())) return FPT_EXCLUSION;
    return FPT_SIMPLE;
}

FilePolicyType FilePolicyCacheController::GetPolicyType(const char* path, size_t length, bool hydrateCandidate) const {
    if (ignoreList_ != nullptr && ignoreList_->MatchView(path, length)) return FPT_IGNORE_LIST;
    if (corePolicy_.Matches(corePolicy_.GetExclusion(), path, length)) return FPT_EXCLUSION;
    if (corePolicy_.Matches(corePolicy_.GetPinning(), path, length)) return FPT_PINNING;
    if (hydrateCandidate && corePolicy_.Matches(corePolicy_.GetHydration(), path, length)) return FPT_HYDRATION;
    return FPT_SIMPLE;
}

bool FilePolicyCacheController::IsExcluded(const char* path, size_t length) const {
    std::shared_lock<std::shared_mutex> hold(lock_);
    return sharedPolicy_.Matches(sharedPolicy_.GetExclusion(), path, length);
}

bool FilePolicyCacheController::IsFileIgnored(const SyncFileEntry& entry) const {
    return corePolicy_.Matches(corePolicy_.GetExclusion(), entry);
}

void FilePolicyCacheController::OnEntryHasRemoteCopy(SyncFileEntry* entry) {
    if (entry == nullptr || !hasPolicy_ || controller_ == nullptr) return;
    if (entry->GetType() != FT_FILE || entry->HasFlag(SyncFileEntry::indexed) ||
        entry->IsAlwaysSelectedForDownload(true) || !entry->HasFlag(SyncFileEntry::hasRemoteCopy)) {
        return;
    }
    // The room that counts is the strategy's, under the policy's size limit:
    // the device may have plenty while the cache is over its limit.
    const std::shared_ptr<FilesControllerStrategy>& strategy = controller_->GetStrategy();
    const bool room = strategy ? strategy->HasAvailableDiskSpace(0) : controller_->HasAvailableDiskSpace(0);
    if (!room) controller_->CheckCacheCleanup();
}
