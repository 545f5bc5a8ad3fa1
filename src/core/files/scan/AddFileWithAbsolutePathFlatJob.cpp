#include "core/files/scan/AddFileWithAbsolutePathFlatJob.h"

#include <algorithm>
#include <utility>

#include "core/files/folder/FolderJobsListener.h"
#include "core/files/scan/NewEntryJob.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/codec/TextForms.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

// Activity of the jobs this one queues in the jobs monitor.
constexpr int32_t kAddActivity = 15;

std::string TreePathText(const PathVectorT<std::string>& path) { return path.GetPath(); }

ErrorInfo MakeError(const char* message, int32_t systemError) {
    ErrorInfo error;
    error.message = message;
    error.system_error = systemError;
    error.http_status = 200;
    return error;
}

// A lookup by path may leave the name empty: the last component then.
std::string NameOf(const SyncFileInfo& info, char delimiter) {
    if (!info.GetName().empty()) return info.GetName();
    const std::string& path = info.GetPath();
    const size_t slash = path.find_last_of(delimiter);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

AddFileWithAbsolutePathFlatJob::AddFileWithAbsolutePathFlatJob(SyncFilesController* fc, const std::string& diskPath,
                                                               const PathVectorT<std::string>& treePath,
                                                               const std::string& rootPath, const ScanContext& scan,
                                                               bool skipInaccessible, bool lookUp)
    : IndexingJob(fc, treePath, FileEntryWeakPtr(Walk(fc, treePath, treePath.size())), true),
      treePath_(treePath),
      rootPath_(rootPath),
      diskPath_(diskPath),
      skipInaccessible_(skipInaccessible),
      firstPass_(lookUp),
      scan_(scan) {
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    timeBudget_ = settings ? settings->Get<int>(tsid::fs_indexing_flag_delay) : 3;
}

AddFileWithAbsolutePathFlatJob::AddFileWithAbsolutePathFlatJob(SyncFilesController* fc, SyncFileEntry* entry,
                                                               bool skipInaccessible, int32_t queueKind,
                                                               const ScanContext& scan)
    : AddFileWithAbsolutePathFlatJob(fc, fc->GetEntryDiskPath(*entry), entry->GetPathVector(), std::string(), scan,
                                     skipInaccessible, true) {
    queueKind_ = queueKind;
}

AddFileWithAbsolutePathFlatJob::AddFileWithAbsolutePathFlatJob(SyncFilesController* fc,
                                                               AddFileWithAbsolutePathFlatJob& previous)
    : IndexingJob(fc, previous.treePath_,
                  FileEntryWeakPtr(Walk(fc, previous.treePath_, previous.treePath_.size())), true),
      treePath_(std::move(previous.treePath_)),
      rootPath_(std::move(previous.rootPath_)),
      diskPath_(std::move(previous.diskPath_)),
      files_(std::move(previous.files_)),
      folders_(std::move(previous.folders_)),
      skipped_(std::move(previous.skipped_)),
      enumerator_(std::move(previous.enumerator_)),
      timeBudget_(previous.timeBudget_),
      done_(previous.done_),
      skipInaccessible_(previous.skipInaccessible_),
      scan_(previous.scan_) {
    previous.done_ = true;
}

AddFileWithAbsolutePathFlatJob::~AddFileWithAbsolutePathFlatJob() {
    // Folder scans of this scan parked for room may go now.
    ReleaseOnCoreThread([scan = scan_](SyncFilesController& fc) { fc.Scans().CheckDeferred(scan); });
}

SyncFileEntry* AddFileWithAbsolutePathFlatJob::Walk(SyncFilesController* fc, const PathVectorT<std::string>& path,
                                                    size_t components) {
    SyncFileEntry* current = fc->GetRootEntry();
    for (size_t i = 0; current != nullptr && i < components; ++i) {
        FileEntryArray* children = current->GetChildrenArray();
        current = children != nullptr ? children->Find(path[i]) : nullptr;
    }
    return current;
}

EntryJobState AddFileWithAbsolutePathFlatJob::GetNextState(SyncFilesController* fc) {
    if (done_) return EntryJobState::Complete;
    uint32_t nextKind = 2;
    if (scan_.has_priority) nextKind = scan_.priority + 1;
    else if (scan_.from_fs_event) nextKind = 3;
    const int64_t waiting =
        nextKind < static_cast<uint32_t>(SyncFilesController::kQueueClasses)
            ? static_cast<int64_t>(fc->GetQueueCounter(static_cast<int32_t>(nextKind)))
            : 0;
    passLimit_ = static_cast<uint32_t>(std::max(kPassItems - waiting, kMinPassItems));
    bridge_ = fc->GetFSBridge();
    ignoreList_ = fc->GetIgnoreList();
    delimiter_ = fc->GetDelimiter();
    followsSymlinks_ = fc->FollowsSymlinks();
    logName_ = fc->LogName();
    if (enumerator_) return EntryJobState::PerformDisk;
    if (!treePath_.empty() && Walk(fc, treePath_, treePath_.size() - 1) == nullptr) return EntryJobState::Skip;
    hasExisting_ = Walk(fc, treePath_, treePath_.size()) != nullptr;
    return bridge_ ? EntryJobState::PerformDisk : EntryJobState::Skip;
}

void AddFileWithAbsolutePathFlatJob::AddSkipped(const std::string& path, const char* reason, const ErrorInfo& error) {
    std::string text = reason;
    if (!error.message.empty()) text += ", error = " + error.message;
    skipped_.push_back(Skipped{path, std::move(text)});
}

void AddFileWithAbsolutePathFlatJob::LookUpItem() {
    const std::string tree = TreePathText(treePath_);
    const int treeLength = static_cast<int>(tree.size());
    if (!info_) info_ = std::make_shared<SyncFileInfo>(bridge_->GetFileInfo(diskPath_, 0));
    const SyncFileInfo& info = *info_;
    const bool failed = info.IsNull() || info.GetError().HasError();
    if (failed) {
        const ErrorInfo error = info.IsNull() ? MakeError("unable to obtain file info", 2) : info.GetError();
        if (!skipInaccessible_ || diskPath_ == rootPath_) {
            LogPrintMasked(LOG_FILES, "FC[%R]: unable to add file \"%s\" with tree path \"%.*s\", error - %O",
                           &logName_, diskPath_.c_str(), treeLength, tree.data(), &error);
            error_ = error;
            error_.message = "unable to obtain file info";
            done_ = true;
            return;
        }
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: unable to add file \"%s\" with tree path \"%.*s\", error - %O (skipping this file "
                       "due to settings)",
                       &logName_, diskPath_.c_str(), treeLength, tree.data(), &error);
        AddSkipped(diskPath_, "can't access", error);
        done_ = true;
        return;
    }
    if (info.GetFileType() == FT_NONE) {
        if (!skipInaccessible_) {
            LogPrintMasked(LOG_FILES, "FC[%R]: unable to add file \"%s\" with tree path \"%.*s\" - unknown file type",
                           &logName_, diskPath_.c_str(), treeLength, tree.data());
            error_ = MakeError("unknown file type", 2);
        } else {
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: unable to add file \"%s\" with tree path \"%.*s\" - unknown file type (skipping "
                           "this file due to settings)",
                           &logName_, diskPath_.c_str(), treeLength, tree.data());
            AddSkipped(diskPath_, "unknown file type", ErrorInfo());
        }
        done_ = true;
        return;
    }
    if (!info.IsDirectory()) {
        if (treePath_.empty()) treePath_.push_back(NameOf(info, delimiter_));
        done_ = true;
    }
}

bool AddFileWithAbsolutePathFlatJob::Perform(SyncFilesController* fc) {
    if (!enumerator_) {
        const std::string tree = TreePathText(treePath_);
        LogPrintMasked(LOG_FILES, "FC[%R]: add file \"%s\" with tree path \"%.*s\"", &logName_, diskPath_.c_str(),
                       static_cast<int>(tree.size()), tree.data());
        if (firstPass_) {
            LookUpItem();
            if (done_) return true;
            // A folder the tree does not know yet becomes one new entry.
            if (!treePath_.empty() && !hasExisting_) {
                done_ = true;
                return true;
            }
        }
        enumerator_ = bridge_->OpenDirectoryEnumWithFlags(diskPath_, 0);
        if (!enumerator_) {
            done_ = true;
            return true;
        }
    }
    ListPass(fc);
    return true;
}

void AddFileWithAbsolutePathFlatJob::ListPass(SyncFilesController* fc) {
    const int64_t start = CoreNow.load(std::memory_order_relaxed);
    while (CoreNow.load(std::memory_order_relaxed) - start < timeBudget_ &&
           files_.size() + folders_.size() < passLimit_) {
        const ErrorInfo& listError = enumerator_.GetError();
        if (listError.HasError()) {
            LogPrintMasked(LOG_FILES, "FC[%R]: scan folder job for path \"%s\" failed, error = %O", &logName_,
                           diskPath_.c_str(), &listError);
            if (!skipInaccessible_ || diskPath_ == rootPath_) {
                error_ = MakeError("unable to list folder children", listError.system_error);
            } else {
                done_ = true;
                AddSkipped(diskPath_, "failed to list files", listError);
            }
            enumerator_ = SyncDirectoryEnum();
            return;
        }
        const DirectoryEntry item = enumerator_.GetEntry();
        const std::string_view name = item.GetName();
        if (!item || name == "." || name == "..") {
            if (!enumerator_.Next()) done_ = true;
            if (done_) return;
            continue;
        }
        std::string childPath = diskPath_;
        childPath.push_back(delimiter_);
        childPath.append(name);
        if (!rootPath_.empty() && ignoreList_ != nullptr && childPath.size() > rootPath_.size() + 1 &&
            ignoreList_->IsMatched(childPath.substr(rootPath_.size() + 1))) {
            if (!enumerator_.Next()) done_ = true;
            if (done_) return;
            continue;
        }
        SyncFileInfo info = followsSymlinks_ ? bridge_->GetFileInfo(childPath, 0)
                                             : bridge_->GetFileInfoForEntry(diskPath_, item);
        const bool failed = info.IsNull() || info.GetError().HasError();
        if (failed) {
            const ErrorInfo error = info.IsNull() ? MakeError("unable to obtain file info", 2) : info.GetError();
            if (!skipInaccessible_) {
                LogPrintMasked(LOG_FILES, "FC[%R]: unable to obtain file info for path \"%s\", error = %O",
                               &logName_, childPath.c_str(), &error);
                error_ = error;
                error_.message = "unable to obtain file info";
                return;
            }
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: unable to obtain file info for path \"%s\", error = %O (skipping this file due "
                           "to settings)",
                           &logName_, childPath.c_str(), &error);
            AddSkipped(childPath, "can't access", error);
        } else if (info.GetFileType() == FT_NONE) {
            LogPrintMasked(LOG_FILES, "FC[%R]: skip entry with path \"%s\" due to unknown file type", &logName_,
                           childPath.c_str());
        } else if (fc->Watch().ShouldProcessNewFile(info)) {
            (info.IsDirectory() ? folders_ : files_).push_back(std::move(info));
        }
        if (!enumerator_.Next()) {
            done_ = true;
            return;
        }
    }
}

AddFileWithAbsolutePathFlatJob::Check AddFileWithAbsolutePathFlatJob::CheckEntry(SyncFilesController* fc,
                                                                                 SyncFileEntry* parent,
                                                                                 const std::string& name,
                                                                                 const SyncFileInfo& info,
                                                                                 SyncFileEntry** child) {
    *child = nullptr;
    FileEntryArray* children = parent != nullptr ? parent->GetChildrenArray() : nullptr;
    SyncFileEntry* found = children != nullptr ? children->Find(name) : nullptr;
    if (found == nullptr) return Check::kNew;
    *child = found;
    const bool changed = fc->IsEntryUpdatedOnDisk(found, info);
    if (found->HasFlag(SyncFileEntry::forceUpdate)) return Check::kNew;
    if (!changed) return Check::kUnchanged;
    const ByteVector logName = fc->LogName();
    const auto shown = found->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: file %O with tree path \"%s\" was changed on disk", &logName, shown.get(),
                   found->GetPath().c_str());
    error_ = MakeError("changed on disk", 2);
    return Check::kChanged;
}

void AddFileWithAbsolutePathFlatJob::QueueNewEntry(SyncFilesController* fc, const SyncFileInfo& info,
                                                   const PathVectorT<std::string>& treePath, const ScanContext& scan,
                                                   bool keepDiskName) {
    QueueJobParams params;
    params.driveId = -1;
    fc->QueueJob(kAddActivity,
                 std::make_unique<NewEntryWithAbsolutePathJob>(fc, info, treePath, scan, skipInaccessible_,
                                                               keepDiskName),
                 params);
}

void AddFileWithAbsolutePathFlatJob::QueueContinuation(SyncFilesController* fc) {
    QueueJobParams params;
    params.driveId = -1;
    params.front = true;
    fc->QueueJob(kAddActivity, std::make_unique<AddFileWithAbsolutePathFlatJob>(fc, *this), params);
}

bool AddFileWithAbsolutePathFlatJob::Drain(SyncFilesController* fc, std::deque<SyncFileInfo>& items,
                                           SyncFileEntry* parent) {
    const bool normalize = fc->GetSettings() && fc->GetSettings()->Get<bool>(tsid::normalize_unicode_paths);
    while (!items.empty()) {
        SyncFileInfo info = std::move(items.front());
        items.pop_front();
        std::string name = NameOf(info, delimiter_);
        if (normalize) {
            std::string nfc = NormalizeNfc(name);
            if (!nfc.empty()) name = std::move(nfc);
        }
        PathVectorT<std::string> childTree = treePath_;
        childTree.push_back(name);
        SyncFileEntry* child = nullptr;
        switch (CheckEntry(fc, parent, name, info, &child)) {
            case Check::kNew:
                QueueNewEntry(fc, info, childTree, scan_, false);
                break;
            case Check::kChanged:
                if (!skipInaccessible_) {
                    fc->GetListener()->OnJobAddFailed(info.GetPath(), error_);
                    return false;
                }
                break;
            case Check::kUnchanged:
                if (info.IsDirectory() && child != nullptr) fc->QueueFolderScanThrottled(child, info.GetPath(), scan_);
                break;
        }
    }
    return true;
}

bool AddFileWithAbsolutePathFlatJob::Complete(SyncFilesController* fc) {
    FolderJobsListener* listener = fc->GetListener();
    if (error_.HasError()) {
        listener->OnJobAddFailed(diskPath_, error_);
        return true;
    }
    for (const Skipped& item : skipped_) {
        ErrorInfo reason;
        reason.message = item.reason;
        listener->OnFileSkipped(item.path, reason);
    }
    skipped_.clear();
    SyncFileEntry* existing = Walk(fc, treePath_, treePath_.size());
    // An item of unknown type was reported above; it never becomes an entry.
    if (firstPass_ && info_ && !info_->IsNull() && !info_->GetError().HasError() &&
        info_->GetFileType() == FT_NONE)
        return true;
    if (firstPass_ && info_ && !info_->IsNull() && !info_->GetError().HasError() && !treePath_.empty()) {
        SyncFileEntry* parent = Walk(fc, treePath_, treePath_.size() - 1);
        SyncFileEntry* child = nullptr;
        switch (CheckEntry(fc, parent, std::string(treePath_.back()), *info_, &child)) {
            case Check::kNew: {
                ScanContext scan = scan_;
                scan.has_priority = 1;
                scan.priority = static_cast<uint32_t>(queueKind_);
                QueueNewEntry(fc, *info_, treePath_, scan, true);
                return true;
            }
            case Check::kChanged:
                if (!skipInaccessible_) {
                    listener->OnJobAddFailed(diskPath_, error_);
                    return true;
                }
                break;
            case Check::kUnchanged:
                break;
        }
        if (info_->IsDirectory()) QueueContinuation(fc);
        return true;
    }
    if (info_ && !info_->IsNull() && info_->GetError().HasError() && existing != fc->GetRootEntry()) {
        if (skipInaccessible_ && existing != nullptr) fc->IgnoreModifiedFile(existing, true);
        return true;
    }
    if (!Drain(fc, files_, existing) || !Drain(fc, folders_, existing)) return true;
    if (!done_) QueueContinuation(fc);
    return true;
}
