// Entry helpers of the files controller for jobs, transfers and strategies,
// and the entry updates the strategies record local changes with.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/db/UpdatePartialMetadataIdentJob.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/Handle.h"
#include "core/scale/ClusterTransferT.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/print/LogPrint.h"

namespace {

const char* const kEntryHelpersSource = QS_ASSERT_SOURCE("fs/SyncFilesController");
constexpr int kLineStampInTree = 7284;
constexpr uint32_t kSignatureField = 2;

bool KeyCanWrite(const ShareContext& ctx) {
    return ctx.folderKey && ctx.folderKey->secret && ctx.folderKey->secret->IsReadWrite();
}

}  // namespace

std::string SyncFilesController::GetPresentedPath(const SyncFileEntry* entry) const {
    if (!IsFuseFolder()) return entry->GetFullPath();
    const std::string folder = strategy->GetFolderPath();
    const std::string relative = entry->GetPath();
    const char separator = !folder.empty() && folder.front() == '\\' ? '\\' : '/';
    if (folder.empty() || (folder.size() == 1 && folder.front() == separator)) return separator + relative;
    return folder + separator + relative;
}

std::unique_ptr<ChangeListReader> SyncFilesController::StampNewLocalEntry(SyncFileEntry* entry) {
    if (entry->IsInTree()) AssertFailed(kEntryHelpersSource, kLineStampInTree, kAssertCode);
    const ShareContext& ctx = *shareContext;
    if (!KeyCanWrite(ctx)) return nullptr;
    // The reader holds the change list back until the caller has inserted
    // the entry, so no reader of the list misses it.
    auto reader = std::make_unique<ChangeListReader>(tree.get());
    reader->Register(entry);
    if (ctx.signFilesMode != 0) ctx.folderKey->SignEntry(*entry, ctx, false);
    return reader;
}

void SyncFilesController::IgnoreModifiedFile(SyncFileEntry* entry, bool notify) {
    if (entry->HasFlag(SyncFileEntry::modificationIgnored)) return;
    entry->SetModificationIgnored(*shareContext);
    const ByteVector name(shareContext->GetLogName());
    const auto path = entry->GetPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: will ignore modified file %O", &name, path.get());
    if (notify) GetListener()->OnEntryStatusChanged(entry);
}

void SyncFilesController::UnlistLocalOnlyFiles(SyncFileEntry* top) {
    if (top == nullptr) return;
    std::vector<SyncFileEntry*> walk{top};
    for (size_t i = 0; i < walk.size(); ++i) {
        SyncFileEntry* entry = walk[i];
        if (entry->IsFolder() || entry->GetParent() == nullptr)
            for (SyncFileEntry* child : entry->GetChildren()) walk.push_back(child);
        if (!entry->HasFlag(SyncFileEntry::invalidated)) continue;
        entry->SetFlag(SyncFileEntry::invalidated, false);
        GetListener()->OnEntryValidated(entry);
    }
}

void SyncFilesController::RemoveAuxTreeEntry(SyncFileEntry* entry) {
    if (!auxTree) return;
    UnlistLocalOnlyFiles(entry);
    // Deferred folder scans keep no records before scans exist: an entry is
    // only released.
    auxTree->ConvertToStubAndCleanup(entry);
}

Scaleout::ClusterTransferT<BaseTransfer>* SyncFilesController::GetClusterCoordinator() const {
    // The type byte keeps every folder outside a cluster off the cast.
    if (GetClusterType() == FolderCluster::kTypeNone) return nullptr;
    auto* transfer = dynamic_cast<BaseTransfer*>(GetListener());
    return transfer != nullptr ? transfer->GetClusterCoordinator() : nullptr;
}

void SyncFilesController::NotifyFileAvailable(SyncFileEntry* entry) {
    if (entry == nullptr) return;
    if (Scaleout::ClusterTransferT<BaseTransfer>* coordinator = GetClusterCoordinator())
        coordinator->NotifyFileAvailable(*entry);
}

void SyncFilesController::MarkHasRemoteCopy(SyncFileEntry* entry) {
    entry->SetFlag(SyncFileEntry::hasRemoteCopy, true);
    entry->SetModified(true, false);
    if (strategy) strategy->OnEntryHasRemoteCopy(entry);
}

bool SyncFilesController::IsSameVersion(const SyncFileEntry* a, const SyncFileEntry* b) const {
    if (b->HasNoHash()) return false;
    if (!a->IsCreated(true)) return false;
    if (!a->HasNoHash() && !std::ranges::equal(a->GetHashView(), b->GetHashView())) return false;
    if (a->GetTimeRaw() != b->GetTimeRaw() || a->GetOwnerID() != b->GetOwnerID() || a->GetSize() != b->GetSize() ||
        a->GetTotalPieces() != b->GetTotalPieces())
        return false;
    if (a->GetMTimeRaw() != b->GetMTimeRaw()) return false;
    if (a->GetWriteTimes() != b->GetWriteTimes() || a->GetType() != b->GetType()) return false;
    if (a->GetStateRaw() != b->GetStateRaw()) return false;
    const std::vector<uint32_t> mine = a->GetAclIds();
    const std::vector<uint32_t> theirs = b->GetAclIds();
    if (mine.size() != theirs.size()) return false;
    return std::ranges::all_of(mine, [&theirs](uint32_t id) { return std::ranges::find(theirs, id) != theirs.end(); });
}

void SyncFilesController::CopyVersionFrom(SyncFileEntry* target, const SyncFileEntry* source, bool keepPartial) {
    const ShareContext& ctx = *shareContext;
    const ByteVector old = keepPartial && target->IsFileWithContent() && target->GetHavePieces() != 0
                               ? target->GetSignature()
                               : ByteVector();
    target->SetHash(ctx, source->GetHash(), source->GetSize(), source->GetTotalPieces());
    target->SetOTime(source->GetOwnerTime());
    target->SetOwnerId(source->GetOwnerID());
    // Only a stored signature; GetSignature makes one up without it.
    const FileEntryExtra::FieldView signature = FileEntryExtra(source).GetView(kSignatureField);
    if (signature.data != nullptr) target->SetSignature(ByteVector(signature.data, signature.size));
    if (!old.empty()) MovePartialMetadata(*target, old);
}

void SyncFilesController::MovePartialMetadata(const SyncFileEntry& entry, const ByteVector& oldSignature) {
    SyncDb* folderDb = database.Get();
    if (folderDb == nullptr || oldSignature.empty()) return;
    const ByteVector key = entry.GetPathHash();
    const ByteVector now = entry.GetSignature();
    if (now == oldSignature) return;
    // A record still in memory moves at once; one made for another version
    // stays; one only on disk moves with a database job.
    auto [payload, notPending] = folderDb->GetPendingPartialMeta(key, oldSignature);
    if (!notPending) {
        if (!payload.empty()) folderDb->SetPartialMeta(key, now, payload);
        return;
    }
    QueueJobParams params = GetDatabaseQueueParams();
    params.untracked = true;
    QueueJob(15, std::make_unique<UpdatePartialMetadataIdentJob>(this, key, oldSignature, now), params);
}

// ---- Entry updates the strategies record local changes with

void SyncFilesController::MarkEntryChangedLocally(SyncFileEntry* entry) {
    if (!entry->IsInTree()) AssertFailed(kEntryHelpersSource, __LINE__, kAssertCode);
    const ShareContext& ctx = *shareContext;
    if (!KeyCanWrite(ctx)) return;
    // A new owner time either way: the change list takes only newer ones.
    if (ctx.signFilesMode != 0) {
        ctx.folderKey->SignEntry(*entry, ctx, true);
    } else {
        entry->TouchOTime();
        entry->SetModified(true, false);
    }
    tree->MoveToChangeListTail(entry);
}

void SyncFilesController::QueueFileEntryJobForDiskOperation(SyncFileEntry* entry) {
    entry->SetPendingDiskOperation(true);
    QueueFileEntryJob(entry);
}

void SyncFilesController::InstallStrategy(std::shared_ptr<FilesControllerStrategy> next) {
    strategy = std::move(next);
}

bool SyncFilesController::SetUpStrategy(const AddTransferParams& params, const BencodedDict* stored) {
    // A stored folder keeps the on-demand flag it was saved with.
    if (stored != nullptr)
        placeholders = stored->GetBool("system_native_placeholders", stored->GetBool("fuse_used", false));
    strategy = FilesControllerStrategy::Create(this, params, placeholders, errorSource);
    if (!strategy) return false;
    strategy->Init();
    if (stored != nullptr) strategy->LoadTrashFolder(*stored);
    else strategy->CreateTrashFolder();
    {
        CoreLockGuard lock;
        strategy->RecheckLockedFiles();
    }
    shareContext->ignoreKnownState = strategy->IgnoreKnownState();
    return true;
}

void SyncFilesController::InstallTrashFolder(std::unique_ptr<SyncTrashFolder> trash) {
    trashFolder = std::move(trash);
}
