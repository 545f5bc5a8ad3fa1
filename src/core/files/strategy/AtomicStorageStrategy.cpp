#include "core/files/strategy/AtomicStorageStrategy.h"

#include <memory>
#include <string>
#include <utility>

#include "core/files/strategy/FolderStrategyListener.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/LentAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"

namespace atomic_storage {

const char* const kAtomicSource = QS_ASSERT_SOURCE("fs/strategy/AtomicStorageStrategy");
constexpr int kLineNoLocalTree = 76;

// The entry's version with its metadata attributes when the folder keeps
// metadata beside its files.
PVInfo VersionWithMeta(SyncFilesController* fc, const SyncFileEntry& entry, bool placeholders) {
    const ShareContext& ctx = *fc->GetShareContextShared();
    PVInfo version(entry, ctx, true, placeholders);
    if (fc->IsFSMetaEnabled() && entry.GetType() != FT_STREAM) version.attributes = entry.BuildFSMetaAttributes(ctx);
    return version;
}

bool WriteFileAttributes(SyncFilesController* fc) {
    const std::shared_ptr<TransferSettings>& settings = fc->GetSettings();
    return settings ? settings->Get<bool>(tsid::fs_write_file_attributes) : true;
}

}  // namespace atomic_storage

AtomicStorageStrategy::AtomicStorageStrategy(SyncFilesController* fc) : ReadOnlyStrategy(fc) {
    SyncFileEntryTree* main = fc->GetTree();
    std::shared_ptr<BaseAllocator> blocks;
    if (main != nullptr) blocks = std::make_shared<LentAllocator>(main->GetAllocatorShared());
    localFilesTree = std::make_unique<SyncFileEntryTree>(fc->GetShareContextShared(), fc->GetSettings(),
                                                         fc->GetDelimiter(), std::move(blocks));
    const std::string& root = fc->GetTransferPath();
    if (!root.empty()) FileEntryExtra(&localFilesTree->Root()).Set(0, root.data(), root.size(), root.size() + 1);
}

AtomicStorageStrategy::~AtomicStorageStrategy() {
    // The entries go back to the main tree's allocator with the tree.
    if (localFilesTree) localFilesTree->DestroyChildren(&localFilesTree->Root());
    localFilesTree.reset();
}

SyncFileEntry* AtomicStorageStrategy::GetLocalTreeRoot() {
    if (!localFilesTree) {
        ReportAssertFailure(atomic_storage::kAtomicSource, atomic_storage::kLineNoLocalTree, kAssertCode);
        return nullptr;
    }
    return &localFilesTree->Root();
}

std::string AtomicStorageStrategy::GetFolderPath() const { return fc_->GetTransferPath(); }

std::string AtomicStorageStrategy::GetScanRootPath() const { return fc_->GetTransferPath(); }

bool AtomicStorageStrategy::ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* entry, const PeerID* peer) {
    return OnAtomicEntry(entry, peer);
}

PVInfo AtomicStorageStrategy::TakeCachedVersion(SyncFileEntry* entry, bool& found) {
    found = false;
    if (!localFilesTree) return PVInfo();
    const PathVectorT<std::string> path = entry->GetPathVector();
    PathVectorT<std::string_view> view(path.GetDelimiter());
    for (size_t i = 0; i < path.Size(); ++i) view.push_back(path[i]);
    SyncFileEntry* cached = localFilesTree->FindByPath(view);
    if (cached == nullptr) return PVInfo();
    found = true;
    // The root and stubs stay where they are.
    if (cached->GetParent() == nullptr || cached->GetStateRaw() == SyncFileEntry::kUnknown) return PVInfo();
    PVInfo version;
    if (cached->ExistsOnDisk(false)) version = atomic_storage::VersionWithMeta(fc_, *cached, false);
    const ByteVector name = LogId();
    const auto text = cached->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O-A): Removing cached entry %O from local files tree 2", &name, text.get());
    localFilesTree->ConvertToStubAndCleanup(cached);
    return version;
}

bool AtomicStorageStrategy::OnAtomicEntry(SyncFileEntry* entry, const PeerID* /*peer*/) {
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const ByteVector name = LogId();
    PVInfo disk = entry->GetPVInfo();
    if (disk.type == 0) {
        bool found = false;
        disk = TakeCachedVersion(entry, found);
        if (!found) {
            const auto path = entry->GetPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R] (R/O-A): perform FileEntryJob for %O", &name, path.get());
            return true;
        }
    }
    bool matched = false;
    if (HasMinimalStateOnDisk(fc_, entry, disk, matched)) {
        const auto path = entry->GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%R] (R/O-A): requesting hash for %O", &name, path.get());
        fc_->GetListener()->RequestEntryHash(entry);
        return false;
    }
    if (!HasDesiredStateOnDisk(fc_, entry, disk) || entry->GetType() != FT_FILE) return true;
    const std::string diskPath = fc_->GetTransferPath() + fc_->GetDelimiter() + entry->GetPath();
    const PVInfo wanted = GetDesiredRecord(fc_, *entry);
    const auto path = entry->GetPathFmt();
    const auto diskText = disk.GetFmt(ctx);
    const auto wantedText = wanted.GetFmt(ctx);
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O-A): looks like entry %O has desired state: %O == %O", &name, path.get(),
                   diskText.get(), wantedText.get());
    LogPrintMasked(LOG_FILES, "FC[%R] (R/O-A): setting disk path: \"%s\"", &name, diskPath.c_str());
    entry->SetExists(true, static_cast<int>(disk.GetFex()), ctx);
    entry->SetNameOnDisk(diskPath);
    entry->SetFlag(SyncFileEntry::remoteNotInserted, false);
    entry->SetModified(true, false);
    return false;
}

PVInfo AtomicStorageStrategy::GetDesiredRecord(SyncFilesController* fc, const SyncFileEntry& entry) {
    if (!entry.IsCreated(false)) return PVInfo();
    const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy();
    return atomic_storage::VersionWithMeta(fc, entry, strategy && strategy->IgnoreKnownState());
}

bool AtomicStorageStrategy::HasMinimalStateOnDisk(SyncFilesController* fc, SyncFileEntry* entry, const PVInfo& disk,
                                                  bool& matched) {
    matched = false;
    if (!entry->IsCreated(true)) return false;
    const ShareContext& ctx = *fc->GetShareContextShared();
    PVInfo a = disk;
    PVInfo b = GetDesiredRecord(fc, *entry);
    b.flags &= ~PVInfo::kPlaceholder;
    if ((disk.flags & (PVInfo::kPlaceholder | PVInfo::kPartialPlaceholder)) == PVInfo::kPlaceholder)
        a.flags &= ~PVInfo::kPlaceholder;
    // A hash missing on one side does not make two files differ.
    if (!b.Equals(a, ctx, PVInfo::MakeOptions(ctx, false))) return false;
    matched = true;
    if (!fc->Torrents().IsWaitingFullIndexFromRemote(*entry)) return false;
    const ByteVector name(ctx.GetLogName());
    const auto path = entry->GetFullPathFmt();
    const auto state = a.GetFmt(ctx);
    LogPrintMasked(LOG_FILES,
                   "FC[%R] (R/O-A): looks like entry %O has minimal required state on disk %O, will wait for the full "
                   "file hash from the owner",
                   &name, path.get(), state.get());
    entry->SetFlag(SyncFileEntry::waitingFullIndex, true);
    entry->SetPVInfo(a, ctx);
    return true;
}

bool AtomicStorageStrategy::HasDesiredStateOnDisk(SyncFilesController* fc, SyncFileEntry* entry, const PVInfo& disk) {
    const ShareContext& ctx = *fc->GetShareContextShared();
    const PVInfo wanted = GetDesiredRecord(fc, *entry);
    // Without real folders on the storage a folder needs nothing on disk.
    if (wanted.type == FT_DIRECTORY && fc->FakeFolderTest() && (disk.type == 0 || disk.type == FT_DIRECTORY))
        return true;
    if (wanted.Equals(disk, ctx, PVInfo::MakeOptions(ctx, false))) return true;
    const bool bothEmpty = wanted.type == FT_EMPTY_FILE && disk.type == FT_EMPTY_FILE;
    const bool sameEtag = !wanted.etag.empty() && wanted.etag == disk.etag;
    if (bothEmpty || sameEtag) return !fc->IsFSMetaEnabled() && !atomic_storage::WriteFileAttributes(fc);
    return false;
}

bool AtomicStorageStrategy::CheckFSDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry& entry,
                                              const std::string& candidatePath, std::string& candidateName,
                                              bool nameChanged, bool& abort) {
    const bool taken = fc_->CheckFSDuplicates(treeEntry, entry, candidatePath, candidateName, nameChanged, abort);
    if (taken || abort) return taken;
    const std::string& transferPath = fc_->GetTransferPath();
    if (fc_->GetPath() == transferPath) return false;
    const char delimiter = fc_->GetDelimiter();
    const std::string full = transferPath + delimiter + entry.GetRelativeDiskPath();
    const size_t cut = full.rfind(delimiter);
    const std::string second = full.substr(0, cut) + delimiter + candidateName;
    return fc_->CheckFSDuplicates(treeEntry, entry, second, candidateName, nameChanged, abort);
}
