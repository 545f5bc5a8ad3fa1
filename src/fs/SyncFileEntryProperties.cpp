// The derived properties of an entry and the operations that change its
// state, with the change marks each applies.

#include <bit>
#include <vector>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/FileEntryExtra.h"
#include "fs/storage/PiecesStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/TorrentRegistry.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/string/StringSerializable.h"

namespace {

constexpr const char* kPropertiesSource = QS_ASSERT_SOURCE("fs/SyncFileEntry");
constexpr int kLineUnregisterOutsideTree = 2957;

constexpr uint32_t kPropHashField = 3;
constexpr uint32_t kPropLastSeenField = 16;
constexpr uint32_t kPropVersionField = 19;
constexpr uint32_t kPropDiskMTimeField = 26;
constexpr uint32_t kPropDiskCTimeField = 27;
constexpr uint32_t kPropFileIdField = 28;
// The kind in the stored version's 24 bytes.
constexpr size_t kPropVersionTypeOffset = 16;
// Leading bytes of a hash that must not all be zero for it to count.
constexpr size_t kPropHashProbeBytes = 8;


// A folder setting through the layers; false without settings.
bool PropFolderBool(const TransferSettings* settings, uint64_t id) {
    return settings != nullptr && settings->Get<bool>(id);
}

class EntryPathText final : public StringSerializable {
public:
    explicit EntryPathText(std::string path) : path_(std::move(path)) {}
    std::string ToString() const override { return "\"" + path_ + "\""; }

private:
    const std::string path_;
};

}  // namespace

// ---- state and kind ----

const char* SyncFileEntry::GetStateName(uint32_t state) {
    switch (state) {
        case kUnknown: return "invalid";
        case kCreated: return "created";
        case kDeleted: return "deleted";
        default: return "unknown";
    }
}

const char* SyncFileEntry::GetTypeName(uint32_t type) {
    switch (type) {
        case FT_FILE: return "file";
        case FT_DIRECTORY: return "folder";
        case FT_SYMLINK: return "symlink";
        case FT_EMPTY_FILE: return "empty";
        case FT_STREAM: return "stream";
        default: return "unknown";
    }
}

uint32_t SyncFileEntry::GetTypeOnDisk(bool checkAncestors) const {
    if (ExistsOnDisk(checkAncestors)) return GetType();
    const uint8_t* version = FileEntryExtra(this).Get(kPropVersionField);
    return version ? ByteOrder::LoadLE32(version + kPropVersionTypeOffset) : 0;
}

int SyncFileEntry::IsFolderOnDisk(bool checkAncestors) const {
    if (!IsFolder() || !ExistsOnDisk(checkAncestors)) return 0;
    return HasFlag(explicitFolder) ? 1 : 2;
}

void SyncFileEntry::SetScanCompleted(bool completed) {
    if (IsFolder()) SetFlag(scanNotCompleted, !completed);
}

bool SyncFileEntry::IsDescendantOf(const SyncFileEntry* ancestor) const {
    for (const SyncFileEntry* e = this; e->IsInTree();) {
        const SyncFileEntry* parent = e->GetParent();
        if (parent == nullptr || parent->GetParent() == nullptr) return false;
        if (parent == ancestor) return true;
        e = parent;
    }
    return false;
}

size_t SyncFileEntry::GetDepth() const {
    if (!IsInTree()) {
        const RootRecord* record = GetRootRecord();
        return record ? record->relativePath.size() : 0;
    }
    size_t depth = 0;
    for (const SyncFileEntry* a = GetParent(); a != nullptr; a = a->GetParent()) ++depth;
    return depth;
}

// ---- selection and downloading ----

bool SyncFileEntry::ChangeFlag(FlagBit bit, bool value) {
    if (HasFlag(bit) == value) return false;
    SetFlag(bit, value);
    return true;
}

void SyncFileEntry::SetSelected(bool value) {
    if (!ChangeFlag(selected, value)) return;
    SetModified(true, false);
    SetAvailabilityStale(true);
}

void SyncFileEntry::SetAlwaysSelectedForDownload(bool value) {
    if (ChangeFlag(alwaysSelected, value)) SetModified(true, false);
}

void SyncFileEntry::SetAlwaysSelectedInherited(bool value) {
    if (ChangeFlag(alwaysSelectedInherited, value)) SetModified(true, false);
}

void SyncFileEntry::CopyAlwaysSelected(const SyncFileEntry& other) {
    SetAlwaysSelectedForDownload(other.HasFlag(alwaysSelected));
}

void SyncFileEntry::SetIgnored(bool value) {
    const bool was = HasFlag(ignored);
    if (was && !value) {
        // What was not there while ignored now has to be made on disk; a
        // file with content comes by download instead.
        if (!IsFileWithContent() && IsCreated(true)) SetFlag(pendingDiskOperation, true);
        SetModified(true, false);
    } else if (value && !was) {
        SetModified(true, false);
    }
    SetFlag(ignored, value);
    SetAvailabilityStale(true);
}

bool SyncFileEntry::IsParentAvailable() const {
    if (GetStateRaw() != kCreated) return false;
    if (!HasFlag(selected) || HasFlag(invalidated) || HasFlag(ignored)) return false;
    if (GetType() == FT_STREAM || !IsInTree()) return true;
    const SyncFileEntry* parent = GetParent();
    return parent == nullptr || parent->GetParent() == nullptr || parent->IsFolder();
}

bool SyncFileEntry::ShouldDownload(const ShareContext& ctx) const {
    if (!IsFileWithContent() || GetStateRaw() != kCreated) return false;
    if (!HasFlag(selected) || HasFlag(invalidated) || HasFlag(ignored) || HasFlag(forceUpdate) ||
        HasFlag(modificationIgnored))
        return false;
    if (totalPieces_ != 0 && havePieces_ == totalPieces_) return false;
    if (NeedsFullIndex(ctx.settings.get())) return false;
    const SyncFileEntry* parent = GetParentFolder();
    if (parent == nullptr) return true;
    return parent->ExistsOnDisk(true) && !parent->HasFlag(invalidated) &&
           !(parent->IsFolder() && parent->HasFlag(pendingDiskOperation));
}

bool SyncFileEntry::NeedsFullIndex(const TransferSettings* settings) const {
    const FileEntryExtra::FieldView hash = FileEntryExtra(this).GetView(kPropHashField);
    bool usableHash = false;
    for (uint64_t i = 0; i < hash.size && i < kPropHashProbeBytes; ++i) usableHash = usableHash || hash.data[i] != 0;
    if (usableHash) return false;
    if (HasFlag(waitingFullIndex)) return true;
    if (!FileEntryExtra(this).Has(kPropVersionField)) return false;
    if (PropFolderBool(settings, tsid::prefer_net_over_disk_operations) ||
        PropFolderBool(settings, tsid::prefer_net_over_disk_operations_forced))
        return false;
    return PropFolderBool(settings, tsid::transfer_job_force_owner_to_hash_file);
}

bool SyncFileEntry::IsPendingDownloadOrIndex(const ShareContext& ctx) const {
    if (GetType() != FT_FILE) return false;
    if (NeedsFullIndex(ctx.settings.get())) return true;
    return ShouldDownload(ctx) && GetHavePieces() < totalPieces_;
}

SyncFileEntry* SyncFileEntry::GetBlockingAncestor(bool walkUp, bool withErrors) const {
    for (const SyncFileEntry* e = this;;) {
        SyncFileEntry* parent = e->GetParentFolder();
        if (parent == nullptr) return nullptr;
        if (!parent->ExistsOnDisk(!walkUp) || parent->HasFlag(invalidated) ||
            (parent->IsFolder() && parent->HasFlag(pendingDiskOperation)))
            return parent;
        if (withErrors && parent->HasErrorStatus()) return parent;
        if (!walkUp) return nullptr;
        e = parent;
    }
}

uint64_t SyncFileEntry::GetRemainingDownloadSize(const ShareContext& ctx) const {
    if (ExistsOnDisk(true) || !IsCreated(true) || !IsFileWithContent()) return 0;
    const uint64_t pieceSize = CalcPieceSize(size_, totalPieces_);
    uint64_t present = 0;
    const ByteVector bitmap = GetPieces(ctx);
    if (!bitmap.empty()) {
        // The pieces the bitmap holds, whatever their order; the padding
        // bits past the last piece are none.
        const uint32_t last = totalPieces_ - 1;
        uint64_t count = 0;
        for (uint32_t byte = 0; byte <= last / 8 && byte < bitmap.size(); ++byte) {
            uint32_t bits = bitmap[byte];
            if (byte == last / 8) bits &= (2u << (last % 8)) - 1;
            count += static_cast<uint64_t>(std::popcount(bits));
        }
        const bool lastPresent = last / 8 < bitmap.size() && (bitmap[last / 8] >> (last % 8) & 1) != 0;
        // The last piece ends with the file, so it may be short.
        const uint64_t beforeLast = uint64_t{last} * pieceSize;
        const uint64_t lastLength = size_ > beforeLast ? size_ - beforeLast : 0;
        present = lastPresent ? (count - 1) * pieceSize + lastLength : count * pieceSize;
    } else {
        present = uint64_t{havePieces_} * pieceSize;
    }
    return present >= size_ ? 0 : size_ - present;
}

// ---- flags with a change mark ----

void SyncFileEntry::SetDehydrated(bool value) {
    if (value && !IsFileWithContent()) return;
    if (ChangeFlag(dehydrated, value)) SetModified(true, false);
}

void SyncFileEntry::SetSystemPlaceholder(bool value) {
    if (ChangeFlag(systemPlaceholder, value)) SetModified(true, false);
}

void SyncFileEntry::SetSystemPlaceholderPopulated(bool value) {
    if (ChangeFlag(placeholderPopulated, value)) SetModified(true, false);
}

bool SyncFileEntry::IsMissingSystemPlaceholder() const {
    return GetType() == FT_FILE && HasFlag(systemPlaceholder) && !ExistsOnDisk(true);
}

void SyncFileEntry::SetPendingDiskOperation(bool value) {
    if (ChangeFlag(pendingDiskOperation, value)) SetModified(true, false);
}

void SyncFileEntry::SetPendingFSEvent(bool value) {
    if (ChangeFlag(pendingFSEvent, value)) SetAvailabilityStale(true);
}

void SyncFileEntry::SetWaitingFullIndex(bool value) {
    if (ChangeFlag(waitingFullIndex, value)) InvalidateTreeHash();
}

void SyncFileEntry::SetDirectTorrentDownloadAttemptFailed(bool value) {
    if (ChangeFlag(directTorrentFailed, value)) SetModified(true, false);
}

void SyncFileEntry::SetIndexedFlag(bool value) {
    if (IsFileWithContent()) SetFlag(indexed, value);
}

// ---- pieces and presence ----

void SyncFileEntry::StoreHavePieces(uint32_t count) {
    SetAvailabilityStale(true);
    havePieces_ = count;
    if (count == totalPieces_) FileEntryExtra(this).Remove(kPropLastSeenField);
    if (count != 0)
        if (SyncFileEntry* parent = GetParent()) parent->SetChildrenHavePieces(true);
}

bool SyncFileEntry::SetHavePieces(uint32_t count, std::span<const uint8_t> bitmap, const ShareContext& ctx,
                                  bool force, bool log) {
    if (count != 0 && !(IsCreated(true) && HasFlag(selected))) {
        if (IsLogMaskEnabled(LOG_FILES)) {
            const std::unique_ptr<StringSerializable> path = GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%s]: Won't update pieces to (%z) for file %O, state: %d, selected: %d",
                           ctx.GetLogName().c_str(), uint64_t{count}, path.get(), static_cast<int>(GetStateRaw()),
                           int{HasFlag(selected)});
        }
        return false;
    }
    const uint32_t had = GetHavePieces();
    if ((count != had || force) && IsInTree() && log && IsLogMaskEnabled(LOG_FILES)) {
        const std::unique_ptr<StringSerializable> path = GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%s]: Update have pieces for entry %O, was: %u, now: %z",
                       ctx.GetLogName().c_str(), path.get(), had, uint64_t{count});
    }
    if (count == had && !force) return false;
    StoreHavePieces(count);
    SetModified(true, false);

    PiecesStorage* storage = ctx.pieces.get();
    if (storage == nullptr) return true;
    if (havePieces_ >= totalPieces_) {
        storage->Remove(*this);
    } else if (!bitmap.empty()) {
        const size_t length = PiecesStorage::BitmapLength(totalPieces_);
        if (bitmap.size() >= length) {
            storage->SetPieces(*this, bitmap.data(), length);
        } else {
            // A short bitmap is padded: the missing words hold no piece.
            std::vector<uint8_t> padded(bitmap.begin(), bitmap.end());
            padded.resize(length);
            storage->SetPieces(*this, padded.data(), length);
        }
    } else if (havePieces_ == 0) {
        storage->Remove(*this);
    }
    return true;
}

void SyncFileEntry::SetExists(bool value, int folderPresence, const ShareContext& ctx) {
    if (IsFileWithContent()) {
        SetHavePieces(value ? totalPieces_ : 0, {}, ctx, false, true);
        return;
    }
    if (ChangeFlag(exists, value)) SetModified(true, false);
    // A storage without real folders holds a folder as an object of its own
    // or only through what lies in it.
    if (value && IsFolder() && ctx.bridge && !ctx.bridge->SupportsFolders())
        if (ChangeFlag(explicitFolder, folderPresence == 1)) SetModified(true, false);
}

ByteVector SyncFileEntry::GetPieces(const ShareContext& ctx) const {
    // An entry without an inode never has a bitmap.
    if (ctx.pieces == nullptr || inode_ == 0) return {};
    return ctx.pieces->GetPieces(*this);
}

bool SyncFileEntry::HavePiece(uint32_t index, const ShareContext& ctx) const {
    if (ExistsOnDisk(true)) return true;
    if (ctx.pieces == nullptr || inode_ == 0) return false;
    return ctx.pieces->HasPiece(*this, index);
}

void SyncFileEntry::OnDownloadFinished(const ShareContext& ctx) {
    if (IsLogMaskEnabled(LOG_FILES)) {
        const std::unique_ptr<StringSerializable> path = GetFullPathFmt();
        LogPrintMasked(LOG_FILES, "FC[%s]: Finished downloading file %O", ctx.GetLogName().c_str(), path.get());
    }
    MarkDownloaded();
}

void SyncFileEntry::MarkDownloaded() {
    if (GetHavePieces() != totalPieces_) StoreHavePieces(totalPieces_);
    SetModified(true, false);
}

void SyncFileEntry::SetModificationIgnored(const ShareContext& ctx) {
    if (HasFlag(modificationIgnored)) return;
    SetHavePieces(0, {}, ctx, false, true);
    SetFlag(modificationIgnored, true);
    SetModified(true, false);
    SetAvailabilityStale(true);
}

void SyncFileEntry::ClearOwnerID() {
    if (ownerId_ == 0) return;
    ownerId_ = 0;
    SetModified(true, false);
    InvalidateTreeHash();
}

void SyncFileEntry::ClearFileID() {
    FileEntryExtra extra(this);
    if (!extra.Has(kPropFileIdField)) return;
    const uint8_t empty[16] = {};
    extra.Set(kPropFileIdField, empty, sizeof(empty), sizeof(empty));
}

// ---- transitions ----

void SyncFileEntry::SetInvalidated(const ShareContext& ctx, bool value) {
    SetModified(true, false);
    SetFlag(invalidated, value);
    if (!value || !IsFileWithContent()) return;
    SetHavePieces(0, {}, ctx, false, true);
    if (IsInTree()) UnregisterTorrents("file invalidated");
}

void SyncFileEntry::MarkDeletedLocally(const ShareContext& ctx, int64_t seen) {
    SetStateRaw(kDeleted);
    time_ = ClampToUInt32(static_cast<uint64_t>(NextLocalTime(ctx, seen)));
    SetFlag(alwaysSelected, false);
    SetFlag(streamInFile, false);
    SetFlag(systemPlaceholder, false);
    SetFlag(dehydrated, false);
    SetModified(true, false);
    SetFlag(exists, false);
    SetFlag(explicitFolder, false);
    ownerId_ = 0;
    InvalidateTreeHash();

    FileEntryExtra extra(this);
    const uint8_t unset[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    for (const uint32_t field : {kPropDiskMTimeField, kPropDiskCTimeField})
        if (extra.Has(field)) extra.Set(field, unset, sizeof(unset), sizeof(unset));

    if (IsFileWithContent()) {
        if (havePieces_ != 0) StoreHavePieces(0);
        if (ctx.pieces) ctx.pieces->Remove(*this);
        if (IsInTree()) UnregisterTorrents("file deleted locally");
    }
    ClearFileID();
}

void SyncFileEntry::MarkCreatedLocally(const ShareContext& ctx) {
    SetStateRaw(kCreated);
    time_ = ClampToUInt32(static_cast<uint64_t>(NextLocalTime(ctx)));
    SetModified(true, false);
    ownerId_ = 0;
    InvalidateTreeHash();
}

bool SyncFileEntry::UnregisterTorrents(const char* reason) {
    if (!IsInTree()) AssertFailed(kPropertiesSource, kLineUnregisterOutsideTree, kAssertCode);
    if (!IsFileWithContent() || !HasFlag(indexed)) return false;
    TorrentRegistry* torrents = TorrentRegistry::Installed();
    return torrents != nullptr && torrents->AbandonTorrentsWithPath(GetFullPath(), reason);
}

// ---- printable forms ----

std::unique_ptr<StringSerializable> SyncFileEntry::GetPathFmt() const {
    return std::make_unique<EntryPathText>(GetPath());
}

std::unique_ptr<StringSerializable> SyncFileEntry::GetFullPathFmt() const {
    return std::make_unique<EntryPathText>(GetFullPath());
}
