#include "core/files/folder/BaseFileEntryJob.h"

#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kFileJobLogMask = 2;

// The tree entry at the copy's stored path, walked name by name; the root
// for the root path; null when a name is missing.
SyncFileEntry* FindAlongPath(SyncFilesController* fc, const SyncFileEntry& source) {
    if (fc == nullptr) return nullptr;
    SyncFileEntry* entry = fc->GetRootEntry();
    const PathVectorT<std::string> path = source.GetPathVector();
    for (size_t i = 0; i < path.size(); ++i) {
        const std::string_view name = path[i];
        if (entry == nullptr) return nullptr;
        const FileEntryArray* children = entry->GetChildrenArray();
        entry = children != nullptr ? children->Find(name) : nullptr;
    }
    return entry;
}

}  // namespace

void BaseFileEntryJob::CopyDeleter::operator()(SyncFileEntry* entry) const {
    if (entry == nullptr) return;
    entry->Delete();
    delete entry;
}

BaseFileEntryJob::BaseFileEntryJob(SyncFilesController* fc, const SyncFileEntry& source,
                                   std::shared_ptr<SyncPeer> peer)
    : BaseEntryCoJob(fc, const_cast<SyncFileEntry*>(&source)), copy_(new SyncFileEntry(source)),
      peer_(std::move(peer)) {
    if (source.IsInTree()) {
        local_ = const_cast<SyncFileEntry*>(&source);
    } else if (SyncFileEntry* found = FindAlongPath(fc, source)) {
        local_ = found;
        if (found->GetParent() != nullptr) RetargetToEntry(found);
    }
    if (fc != nullptr) fc->OnFileEntryJobCreated();
}

BaseFileEntryJob::~BaseFileEntryJob() {
    if (SyncFilesController* fc = GetController()) fc->OnFileEntryJobFinished();
}

std::string BaseFileEntryJob::GetActivityInfo() const {
    return local_ != nullptr ? local_->GetFullPath() : std::string();
}

uint32_t BaseFileEntryJob::PeerShortId() const {
    return peer_ ? peer_->GetPeerID().ShortId() : 0;
}

bool BaseFileEntryJob::InsertRemoteEntry(SyncFilesController* fc) {
    const ByteVector name = fc->LogName();
    const ShareContext& ctx = *fc->GetShareContextShared();
    if (local_ != nullptr && local_->GetParent() != nullptr) {
        if (fc->IsSameVersion(local_, copy_.get()) && local_->GetOwnerTime() == copy_->GetOwnerTime()) {
            const auto dump = copy_->GetAllFmt(ctx);
            LogPrintMasked(kFileJobLogMask, "FC[%R]: won't insert entry %O, equal to local one", &name, dump.get());
            return false;
        }
        if (!copy_->IsNewerThan(*local_, ctx, fc->IsContinuousTransfer())) {
            const auto dump = copy_->GetAllFmt(ctx);
            LogPrintMasked(kFileJobLogMask, "FC[%R]: won't insert entry %O, local one became newer than remote", &name,
                           dump.get());
            return false;
        }
        copy_->KeepTimeOfReplaced(*local_);
        return true;
    }
    // Without a local entry the tree takes the copy when every folder on its
    // path is there. A peer names them as the tree does, so they are found by
    // name: a folder held here under another spelling on disk is there too.
    PathVectorT<std::string> parent = copy_->GetPathVector();
    if (!parent.empty()) parent.pop_back();
    if (parent.empty() || fc->FindEntry(parent) != nullptr) return true;
    const auto path = copy_->GetFullPathFmt();
    LogPrintMasked(kFileJobLogMask, "FC[%R]: cannot insert entry from remote for path %O for now, will try again later",
                   &name, path.get());
    // Parked with the folder's postponed remote entries: the merge walk
    // queues it again once its folder is in the tree.
    if (SyncFileEntryTree* merge = fc->GetMergeTree()) merge->LoadFromCopy(*copy_);
    return false;
}
