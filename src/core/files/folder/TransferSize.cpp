/*
 * Keeps seven size-and-file counters in step with a folder's entries and moves them to and from
 * bencode. An entry passes a row of gates (in the tree, then part of the folder, then selected,
 * then on disk) and is added to the counter behind each gate it clears; removal runs the same
 * gates backwards in effect. Shares of partial files are recomputed from the entry's present piece
 * count, so a change of pieces, selection or the ignored flag has to be reported after the entry
 * took its new state and before it is removed. The trash counters stand apart: they come from the
 * trash view or from single trashed files.
 */
#include "core/files/folder/TransferSize.h"

#include "core/files/policy/FilePolicyTransferSize.h"

#include "fs/SyncFileEntry.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/string/strfmt.h"

namespace {

// Piece totals are held in 32 bits, so no real count of a file's pieces can be mistaken for this
// marker.
constexpr uint64_t kNoPreviousCount = ~uint64_t{0};

// Files and empty files are what the folder's sizes count.
bool IsCountable(const SyncFileEntry* e) {
    const FileType type = e->GetType();
    return type == FT_FILE || type == FT_EMPTY_FILE;
}

// The bytes of the present pieces; wide enough that no size overflows.
uint64_t PieceShare(uint64_t size, uint64_t have, uint32_t total) {
    // The product is formed before dividing and rounds down: 1000 bytes with 3 of 8 pieces give
    // 375, 10 bytes with 1 of 3 give 3. In 64 bits a size of 2^40 times 2^24 pieces would already
    // wrap to 0. The total must not be zero; both callers rule that out first.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(size) * have / total);
}

uint64_t PieceShare(const SyncFileEntry* e) {
    return e->GetTotalPieces() == 0 ? 0 : PieceShare(e->GetSize(), e->GetHavePieces(), e->GetTotalPieces());
}

void Add(TransferSize::SizeAndFiles& c, uint64_t size, uint32_t files) {
    c.size += size;
    c.files += files;
}

// Counters never go below zero.
void Sub(TransferSize::SizeAndFiles& c, uint64_t size, uint32_t files) {
    // The counters are unsigned, so a plain subtraction of 500 from 300 would wrap to a huge
    // value; here it stops at 0. Size and files are clamped separately.
    c.size = c.size > size ? c.size - size : 0;
    c.files = c.files > files ? c.files - files : 0;
}

// What AddEntry counted of the entry beyond the tree and the folder totals.
bool CountsAsSelected(const SyncFileEntry* e) {
    // Has to name the same conditions as the gates in AddEntry. If they drift apart,
    // OnHavePiecesChanged moves bytes that were not added, or leaves out bytes that were.
    return IsCountable(e) && e->IsCreated(true) && !e->HasFlag(SyncFileEntry::ignored) && e->IsSelected();
}

struct CounterKeys {
    const char* size;
    const char* files;
};

// The constructor and Save pair these rows with their counter arrays by index, so all three lists
// must keep the same order. A renamed key makes values stored under the old one read back as 0.
constexpr CounterKeys kKeys[7] = {
    {"treeSize_size", "treeSize_files"},
    {"totalFolderSize_size", "totalFolderSize_files"},
    {"selectedSizeOnPeer_size", "selectedSizeOnPeer_files"},
    {"currentSizeOnDisk_size", "currentSizeOnDisk_files"},
    {"payloadSizeOnDisk_size", "payloadSizeOnDisk_files"},
    {"trashTotalSize_size", "trashTotalSize_files"},
    {"trashManagedSize_size", "trashManagedSize_files"},
};

}  // namespace

std::string TransferSize::SizeAndFiles::ToString() const { return StrFormat("{%Lu, %d}", size, files); }

TransferSize::TransferSize(const BencodedDict& dict) {
    SizeAndFiles* counters[7] = {&treeSize_,          &totalFolderSize_,  &selectedSizeOnPeer_, &currentSizeOnDisk_,
                                 &payloadSizeOnDisk_, &trashTotalSize_, &trashManagedSize_};
    for (size_t i = 0; i < 7; ++i) {
        // Save writes the size as a signed value and this cast turns it back, so sizes above the
        // signed range survive the round trip.
        counters[i]->size = static_cast<uint64_t>(dict.GetInt64(kKeys[i].size, 0));
        counters[i]->files = static_cast<uint32_t>(dict.GetInt64(kKeys[i].files, 0));
    }
}

std::unique_ptr<TransferSize> TransferSize::Create(const BencodedDict& dict) {
    // Any other type yields the plain counters. Save in this class writes no "type" key of its
    // own.
    if (dict.GetStringView("type") == "filePolicy") return std::make_unique<FilePolicyTransferSize>(dict);
    return std::make_unique<TransferSize>(dict);
}

bool TransferSize::Save(BencodeWriter& writer) const {
    const SizeAndFiles* counters[7] = {&treeSize_,          &totalFolderSize_,  &selectedSizeOnPeer_,
                                       &currentSizeOnDisk_, &payloadSizeOnDisk_, &trashTotalSize_,
                                       &trashManagedSize_};
    for (size_t i = 0; i < 7; ++i) {
        writer.WriteCString(kKeys[i].size);
        writer.WriteInt64(static_cast<int64_t>(counters[i]->size));
        writer.WriteCString(kKeys[i].files);
        writer.WriteInt64(counters[i]->files);
    }
    return true;
}

// Tree, payload and trash counters are left out of the report; "synced" is what lies on disk,
// including the shares of partial files.
void TransferSize::FillStats(BencodedDict& out) const {
    BencodedDict& size = out.InsertDict("size");
    size.InsertInt64("total_files_count", totalFolderSize_.files);
    size.InsertInt64("total_bytes", static_cast<int64_t>(totalFolderSize_.size));
    size.InsertInt64("selected_files_count", selectedSizeOnPeer_.files);
    size.InsertInt64("selected_bytes", static_cast<int64_t>(selectedSizeOnPeer_.size));
    size.InsertInt64("synced_files_count", currentSizeOnDisk_.files);
    size.InsertInt64("synced_bytes", static_cast<int64_t>(currentSizeOnDisk_.size));
}

std::unique_ptr<TransferSize> TransferSize::CloneForRecount() const {
    auto clone = std::make_unique<TransferSize>();
    // A walk of the tree cannot rebuild the trash counters, so they are carried over. The clone is
    // a plain TransferSize; a subclass with state of its own needs its own override.
    clone->trashTotalSize_ = trashTotalSize_;
    clone->trashManagedSize_ = trashManagedSize_;
    return clone;
}

bool TransferSize::AddEntry(const SyncFileEntry* e, bool sameSelection, bool /*unused*/) {
    // The tree counter takes everything, folders included, before any gate. A false answer below
    // therefore still leaves treeSize_ changed.
    Add(treeSize_, e->GetSize(), 1);
    if (!IsCountable(e) || !e->IsCreated(true) || e->HasFlag(SyncFileEntry::ignored)) return false;
    Add(totalFolderSize_, e->GetSize(), 1);
    // With sameSelection the selected and on-disk counters already hold the entry; adding it again
    // would count it twice.
    if (sameSelection || !e->IsSelected()) return true;
    Add(selectedSizeOnPeer_, e->GetSize(), 1);
    if (e->ExistsOnDisk(true)) {
        Add(currentSizeOnDisk_, e->GetSize(), 1);
        Add(payloadSizeOnDisk_, e->GetSize(), 1);
    } else {
        // A partial file adds bytes but no file: 1000 bytes with 3 of 8 pieces raise the size by
        // 375 and the file count by 0. The payload counter gets nothing until the file exists on
        // disk.
        Add(currentSizeOnDisk_, PieceShare(e), 0);
    }
    return true;
}

void TransferSize::SetTrashSizes(const TrashSizesView& trash) {
    trashManagedSize_ = {trash.GetManagedSize(), trash.GetManagedFiles()};
    trashTotalSize_ = {trash.GetTotalSize(), trash.GetTotalFiles()};
}

bool TransferSize::RemoveEntry(const SyncFileEntry* e, const SyncFileEntry* reference, bool sameSelection,
                               bool countTree) {
    // The tree counter is settled before the other gates, because it also holds entries that they
    // reject.
    if (e != nullptr && countTree) Sub(treeSize_, e->GetSize(), 1);
    if (e == nullptr || !IsCountable(e)) return false;
    // UpdateEntry passes the old entry as its own reference and so gets past this; without a
    // reference, an unchanged selection ends the work at the tree counter.
    if (reference == nullptr && sameSelection) return false;
    // Only what AddEntry counted: an entry that is not created was not.
    if (e->HasFlag(SyncFileEntry::ignored) || !e->IsCreated(true)) return false;
    Sub(totalFolderSize_, e->GetSize(), 1);
    if (!e->IsSelected() || sameSelection) return true;
    Sub(selectedSizeOnPeer_, e->GetSize(), 1);
    if (e->ExistsOnDisk(true)) {
        Sub(currentSizeOnDisk_, e->GetSize(), 1);
        Sub(payloadSizeOnDisk_, e->GetSize(), 1);
    } else {
        // The share is worked out from the entry's piece count now, not from what was once added.
        // A file added at 375 bytes is taken back in full only if later piece changes went through
        // OnHavePiecesChanged.
        Sub(currentSizeOnDisk_, PieceShare(e), 0);
    }
    return true;
}

bool TransferSize::UpdateEntry(const SyncFileEntry* oldEntry, const SyncFileEntry* newEntry, bool sameSelection) {
    // Both calls are made before their answers are combined, since a short-circuiting || would
    // skip AddEntry whenever the removal answered true.
    const bool removed = RemoveEntry(oldEntry, oldEntry, sameSelection, true);
    const bool added = AddEntry(newEntry, sameSelection, false);
    // With sameSelection both calls above pass over the selected counter, so the change of size is
    // applied here: a file growing from 1000 to 1500 bytes adds 500 and leaves the file count
    // alone.
    if (sameSelection && oldEntry->IsSelected() && newEntry->IsSelected()) {
        Sub(selectedSizeOnPeer_, oldEntry->GetSize(), 0);
        Add(selectedSizeOnPeer_, newEntry->GetSize(), 0);
    }
    return removed || added;
}

bool TransferSize::OnHavePiecesChanged(const SyncFileEntry* e, uint64_t previous) {
    const uint32_t total = e->GetTotalPieces();
    if (previous == kNoPreviousCount || e->GetType() != FT_FILE || total == 0) return false;
    // An empty file has no pieces to have, so its count is taken as 0.
    const uint64_t current = e->GetSize() != 0 ? e->GetHavePieces() : 0;
    if (current == previous) return false;
    // Only a file AddEntry counted on disk moves: complete files by their
    // size and one file, partial ones by their share.
    if (!CountsAsSelected(e)) return true;
    // The old contribution is rebuilt from the previous count, then the new one is added from the
    // entry's present state. Going from 3 to 4 of 8 pieces in 1000 bytes takes off 375 and adds
    // 500. Going from 7 to 8 takes off 875 and, once the file exists on disk, adds 1000 bytes and
    // one file.
    if (previous == total) {
        Sub(currentSizeOnDisk_, e->GetSize(), 1);
        Sub(payloadSizeOnDisk_, e->GetSize(), 1);
    } else {
        Sub(currentSizeOnDisk_, PieceShare(e->GetSize(), previous, total), 0);
    }
    if (e->ExistsOnDisk(true)) {
        Add(currentSizeOnDisk_, e->GetSize(), 1);
        Add(payloadSizeOnDisk_, e->GetSize(), 1);
    } else {
        Add(currentSizeOnDisk_, PieceShare(e->GetSize(), current, total), 0);
    }
    return true;
}

bool TransferSize::OnSelectionChanged(const SyncFileEntry* e) {
    if (e == nullptr || !IsCountable(e) || !e->IsInTree()) return false;
    // Reads the selection after the change: the entry must already carry its new state, or the
    // counter moves the wrong way.
    if (e->IsSelected())
        Add(selectedSizeOnPeer_, e->GetSize(), 1);
    else
        Sub(selectedSizeOnPeer_, e->GetSize(), 1);
    return true;
}

bool TransferSize::OnIgnoredChanged(const SyncFileEntry* e) {
    if (e == nullptr || !IsCountable(e) || !e->IsInTree() || !e->IsCreated(false)) return false;
    // As with the selection, the flag must already be flipped when this is called.
    if (e->HasFlag(SyncFileEntry::ignored))
        Sub(totalFolderSize_, e->GetSize(), 1);
    else
        Add(totalFolderSize_, e->GetSize(), 1);
    return true;
}

bool TransferSize::OnFileDownloaded(const SyncFileEntry* e) {
    return e->GetType() == FT_FILE && e->IsCreated(false);
}

bool TransferSize::OnPeriodicScanFinished(const PeriodicScanResult* /*scan*/, const TrashSizesView* trash) {
    // Without a present trash folder the former trash counts stay as they are, and the answer is
    // still true.
    if (trash != nullptr && trash->IsPresent()) SetTrashSizes(*trash);
    return true;
}

bool TransferSize::AddTrashFile(const SyncFileEntry* e) {
    // The size found on disk wins over the recorded one where it is known.
    const uint64_t size = e->HasDiskSize() ? e->GetDiskSize() : e->GetSize();
    Add(trashManagedSize_, size, 1);
    Add(trashTotalSize_, size, 1);
    return true;
}

bool TransferSize::DiffersInSizeOnDisk(const TransferSize* other) const {
    // Nothing to compare with counts as no difference.
    return other != nullptr && other->currentSizeOnDisk_.size != currentSizeOnDisk_.size;
}

bool TransferSize::DiffersInFilesOnDisk(const TransferSize* other) const {
    return other != nullptr && other->currentSizeOnDisk_.files != currentSizeOnDisk_.files;
}

std::string TransferSize::ToString() const {
    return StrFormat("[total: %s, sel: %s, cur: %s, tree: %s]", totalFolderSize_.ToString().c_str(),
                     selectedSizeOnPeer_.ToString().c_str(), currentSizeOnDisk_.ToString().c_str(),
                     treeSize_.ToString().c_str());
}
