#include "core/services/EntryController.h"

#include <algorithm>

#include "core/base/CoreLock.h"
#include "core/base/SyncMessageThread.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"

namespace {

constexpr int kRenameWithoutControllerLine = 418;
constexpr int kTransferPropertyFolderPath = 2;

using Components = std::vector<std::string_view>;

// Components of a "/"-joined path; empty components (a leading "/") vanish.
void Split(std::string_view path, Components& out) {
    out.clear();
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

// prefix is a leading part of path (or equal to it).
bool IsLeading(const Components& prefix, const Components& path, size_t pathSize) {
    if (prefix.size() > pathSize) return false;
    return std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool Equal(const Components& a, const Components& b, size_t bSize) {
    return a.size() == bSize && IsLeading(a, b, bSize);
}

// Display path inside the folder, joined with "/"; "" for the root.
std::string PathOf(const SyncFileEntry* entry) { return entry->BuildPathString('/'); }

bool IsAlwaysSelectedForDownload(const SyncFileEntry* entry) { return entry->HasFlag(SyncFileEntry::alwaysSelected); }

// Deleted here or above, symbolic links and streams are never listed.
bool IsListable(const SyncFileEntry* entry) {
    const FileType type = entry->GetType();
    return entry->GetState(true) != SyncFileEntry::kDeleted && type != FT_SYMLINK && type != FT_STREAM;
}

}  // namespace

bool Entry::EqualForDisplay(const Entry& other) const {
    return progress == other.progress && selected == other.selected && existsOnDisk == other.existsOnDisk &&
           mtime == other.mtime && alwaysSelected == other.alwaysSelected && selectable == other.selectable &&
           available == other.available && hasRemoteCopy == other.hasRemoteCopy;
}

std::string_view Entry::GetName() const {
    std::string_view p = path;
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

EntryController::~EntryController() = default;

Entry EntryController::MakeEntry(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr || !source_) return Entry();
    return MakeEntry(entry, source_->GetTransferFacts(transfer), transfer);
}

Entry EntryController::MakeEntry(SyncFileEntry* entry, const EntrySource::TransferFacts& folder,
                                 BaseTransfer* transfer) {
    Entry e;
    e.entry = entry;
    e.transferId = folder.id;
    e.path = PathOf(entry);
    e.fullPath = entry->GetFullPath();
    e.type = entry->GetType();
    const uint32_t totalPieces = entry->GetTotalPieces();
    if (entry->IsFileOrStream() && entry->GetSize() != 0 && totalPieces != 0)
        e.progress = static_cast<int32_t>(static_cast<float>(entry->GetHavePieces()) /
                                          static_cast<float>(totalPieces) * 100.0f);
    e.selected = entry->HasFlag(SyncFileEntry::selected);
    e.existsOnDisk = entry->ExistsOnDisk(true);
    e.size = entry->GetSize();
    e.mtime = static_cast<int64_t>(entry->GetMTimeRaw());

    e.alwaysSelected = IsAlwaysSelectedForDownload(entry);
    SyncFileEntry* parent = entry->GetParent();
    if (parent == nullptr || parent->GetParent() == nullptr)
        e.selectable = true;
    else
        e.selectable = !IsAlwaysSelectedForDownload(parent);
    if (!folder.job && !folder.selective) {
        e.alwaysSelected = true;
        e.selectable = false;
    }
    if (e.type != FT_FILE) {
        e.available = true;
        e.hasRemoteCopy = true;
        return e;
    }
    e.hasRemoteCopy = entry->HasFlag(SyncFileEntry::hasRemoteCopy);
    e.available = e.existsOnDisk;
    if (e.existsOnDisk && e.hasRemoteCopy) return e;

    const bool kind4 = folder.filesControllerKind == 4;
    const bool progressFromPeers = kind4 && e.existsOnDisk && !e.hasRemoteCopy;
    if (progressFromPeers) e.progress = 0;
    std::vector<EntrySource::PeerPieces> peers;
    source_->GetPeerPieces(transfer, entry, peers);
    for (const EntrySource::PeerPieces& peer : peers) {
        if (!peer.connected || !peer.holdsFile) continue;
        e.available = true;
        if (progressFromPeers && totalPieces != 0) {
            float missing = 1.0f - static_cast<float>(peer.count) / static_cast<float>(totalPieces);
            e.progress = std::max(e.progress, static_cast<int32_t>(missing * 100.0f));
        }
        if (!kind4 || e.hasRemoteCopy) break;
    }
    return e;
}

void EntryController::SortEntries(std::vector<Entry>& entries) const {
    const bool group = groupExistingFirst_;
    const int32_t mode = sortMode_;
    const bool ascending = ascending_;
    std::stable_sort(entries.begin(), entries.end(), [=](const Entry& a, const Entry& b) {
        const bool aFolder = a.type == FT_DIRECTORY;
        const bool bFolder = b.type == FT_DIRECTORY;
        if (aFolder != bFolder) return aFolder;
        if (!aFolder) {
            if (group && a.existsOnDisk != b.existsOnDisk) return a.existsOnDisk;
            if (mode == kSortBySize && a.size != b.size) return ascending ? a.size < b.size : a.size > b.size;
            if (mode == kSortByTime && a.mtime != b.mtime) return ascending ? a.mtime < b.mtime : a.mtime > b.mtime;
        }
        // string_view compares as unsigned bytes.
        return a.GetName() < b.GetName();
    });
}

void EntryController::CollectSubtree(SyncFileEntry* root, bool recursive, std::vector<SyncFileEntry*>& out) {
    out.clear();
    if (!recursive) {
        for (SyncFileEntry* child : root->GetChildren()) out.push_back(child);
        return;
    }
    // Reversed pre-order with children pushed in stored order is post-order.
    std::vector<SyncFileEntry*> pending{root};
    while (!pending.empty()) {
        SyncFileEntry* node = pending.back();
        pending.pop_back();
        out.push_back(node);
        for (SyncFileEntry* child : node->GetChildren()) pending.push_back(child);
    }
    std::reverse(out.begin(), out.end());
    out.pop_back();  // the root itself
}

void EntryController::GetEntries(BaseTransfer* transfer, std::vector<Entry>& out, SyncFileEntry* folder,
                                 bool filesOnly, bool recursive, bool watch) {
    if (transfer == nullptr) {
        LogPrint(LOG_GENERAL, "Failed to get entries: transfer is null");
        return;
    }
    if (!source_ || !source_->GetReadyFilesController(transfer)) {
        LogPrint(LOG_GENERAL, "Failed to get entries: fc is null");
        return;
    }
    if (folder == nullptr) {
        LogPrint(LOG_GENERAL, "Failed to get entries: node not found");
        return;
    }
    std::vector<SyncFileEntry*> nodes;
    CollectSubtree(folder, recursive, nodes);
    const EntrySource::TransferFacts transferFacts = source_->GetTransferFacts(transfer);
    for (SyncFileEntry* node : nodes) {
        if (node == folder) continue;
        if (!IsListable(node) || node->HasFlag(SyncFileEntry::ignored) || (node->IsFolder() && filesOnly)) continue;
        out.push_back(MakeEntry(node, transferFacts, transfer));
    }
    filesOnly_ = filesOnly;
    if (watch) WatchNode(transfer, PathOf(folder), recursive);
    SortEntries(out);
}

bool EntryController::WatchNode(BaseTransfer* transfer, const std::string& path, bool recursive) {
    if (transfer == nullptr) {
        LogPrint(LOG_GENERAL, "Failed to watch node: transfer is null");
        return false;
    }
    if (!source_ || !source_->GetReadyFilesController(transfer)) {
        LogPrint(LOG_GENERAL, "Failed to watch node: fc is null");
        return false;
    }
    SyncFileEntry* node = source_->FindEntry(transfer, path);
    if (node == nullptr) {
        LogPrint(LOG_GENERAL, "Failed to watch node: node not found");
        return false;
    }
    recursive_ = recursive;
    watchedNode_ = WatchedNode{node, transfer};
    watched_.clear();
    return true;
}

void EntryController::UpdateNode(bool force) {
    if (force) {
        MakeListing();
        return;
    }
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    if (lastUpdate_ < now) {
        std::weak_ptr<EntryController> self = weak_from_this();
        SyncMessageThread::Get().PostTask([self] {
            if (std::shared_ptr<EntryController> controller = self.lock()) controller->MakeListing();
        });
        updatePending_ = false;
        lastUpdate_ = now;
    } else {
        updatePending_ = true;
    }
}

void EntryController::MakeListing() {
    if (!watchedNode_) return;
    WatchedNode node = *watchedNode_;
    lastListing_.clear();
    GetEntries(node.transfer, lastListing_, node.entry, filesOnly_, recursive_, false);
    // The callback may ask for a new listing; hand it a listing of its own.
    std::vector<Entry> listing;
    listing.swap(lastListing_);
    if (callback_ != nullptr) callback_->OnListing(listing);
    updatePending_ = false;
    lastUpdate_ = CoreNow.load(std::memory_order_relaxed);
}

bool EntryController::ChangesListing(SyncFileEntry* entry, BaseTransfer* transfer, bool selfCounts) {
    if (!watchedNode_ || entry == nullptr || !source_ || transfer != watchedNode_->transfer) return false;
    const std::string watchedPath = PathOf(watchedNode_->entry);
    const std::string path = PathOf(entry);
    Components watched, comps;
    Split(watchedPath, watched);
    Split(path, comps);
    const size_t parentSize = comps.empty() ? 0 : comps.size() - 1;
    if (Equal(watched, comps, parentSize)) return true;
    if (recursive_ && IsLeading(watched, comps, parentSize)) return true;
    if (selfCounts && (Equal(watched, comps, comps.size()) || (recursive_ && IsLeading(watched, comps, comps.size()))))
        return true;
    return false;
}

void EntryController::MarkDirty(std::initializer_list<std::string_view> paths, BaseTransfer* transfer) {
    std::vector<Components> changed(paths.size());
    size_t i = 0;
    for (std::string_view path : paths) Split(path, changed[i++]);
    Components folder;
    for (WatchedEntry& record : watched_) {
        record.dirty = false;
        if (record.transfer != transfer || record.snapshot.type != FT_DIRECTORY) continue;
        Split(record.snapshot.path, folder);
        for (const Components& path : changed)
            if (IsLeading(folder, path, path.size())) record.dirty = true;
    }
}

void EntryController::OnFileNotification(SyncFileEntry* entry, BaseTransfer* transfer) {
    if (entry == nullptr || !source_) return;
    if (ChangesListing(entry, transfer, false)) {
        UpdateNode(false);
        return;
    }
    const std::string path = PathOf(entry);
    MarkDirty({path}, transfer);
}

void EntryController::OnRenamed(SyncFileEntry* oldEntry, SyncFileEntry* newEntry, BaseTransfer* transfer) {
    if (!source_) return;
    // One listing for the pair: two requests in a second would add a second listing.
    if (ChangesListing(oldEntry, transfer, true) || ChangesListing(newEntry, transfer, true)) {
        UpdateNode(false);
        return;
    }
    const std::string oldPath = oldEntry != nullptr ? PathOf(oldEntry) : std::string();
    const std::string newPath = newEntry != nullptr ? PathOf(newEntry) : std::string();
    if (oldEntry != nullptr && newEntry != nullptr)
        MarkDirty({oldPath, newPath}, transfer);
    else if (oldEntry != nullptr || newEntry != nullptr)
        MarkDirty({oldEntry != nullptr ? oldPath : newPath}, transfer);
}

void EntryController::DropTransfer(BaseTransfer* transfer) {
    if (watchedNode_ && watchedNode_->transfer == transfer) {
        filesOnly_ = false;
        updatePending_ = false;
        watchedNode_.reset();
        watched_.clear();
        return;
    }
    std::erase_if(watched_, [transfer](const WatchedEntry& record) { return record.transfer == transfer; });
}

void EntryController::OnTransferRemoved(BaseTransfer* transfer) { DropTransfer(transfer); }

void EntryController::OnTransferFilesControllerLoaded(BaseTransfer* transfer) { DropTransfer(transfer); }

void EntryController::OnTransferPropertyChanged(BaseTransfer* transfer, int property) {
    if (property != kTransferPropertyFolderPath || transfer == nullptr || !source_) return;
    if (!source_->GetTransferFacts(transfer).job) DropTransfer(transfer);
}

void EntryController::OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool) {
    // Only the exists-on-disk state changed; it moves an entry only when grouped.
    if (groupExistingFirst_ && ChangesListing(entry, transfer, false)) UpdateNode(false);
}

void EntryController::OnRemoteFileAdded(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID&) {
    OnFileNotification(entry, transfer);
}

void EntryController::OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) {
    OnFileNotification(entry, transfer);
}

void EntryController::OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry, BaseTransfer* transfer) {
    OnRenamed(oldEntry, newEntry, transfer);
}

void EntryController::OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID&) {
    OnFileNotification(entry, transfer);
}

void EntryController::OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) {
    OnFileNotification(entry, transfer);
}

void EntryController::OnLocalFileChanged(SyncFileEntry* entry, BaseTransfer* transfer) {
    OnFileNotification(entry, transfer);
}

void EntryController::OnFileEntryInserted(SyncFileEntry* entry, BaseTransfer* transfer) {
    OnFileNotification(entry, transfer);
}

void EntryController::OnEntryStatusChanged(SyncFileEntry*, BaseTransfer*) {}

void EntryController::OnTransferLookup(const std::string& transferKey, int64_t value) {
    if (!source_ || callback_ == nullptr) return;
    if (BaseTransfer* transfer = source_->FindTransferByKey(transferKey)) callback_->OnTransferHook(transfer, value);
}

void EntryController::OnRenameFinished(const std::string& transferKey, SyncFileEntry* oldEntry,
                                       SyncFileEntry* newEntry) {
    if (!source_) return;
    BaseTransfer* transfer = source_->FindTransferByKey(transferKey);
    if (transfer == nullptr) return;
    OnRenamed(oldEntry, newEntry, transfer);
    if (callback_ != nullptr)
        callback_->OnRenameDone(transfer, MakeEntry(oldEntry, transfer), MakeEntry(newEntry, transfer));
}

std::optional<Entry> EntryController::FindEntry(const std::string& path) {
    if (!source_) return std::nullopt;
    for (BaseTransfer* transfer : source_->ListTransfers()) {
        EntrySource::TransferFacts folder = source_->GetTransferFacts(transfer);
        if (!folder.visible || !folder.loaded || !source_->GetReadyFilesController(transfer)) continue;
        if (SyncFileEntry* entry = source_->FindEntry(transfer, path)) return MakeEntry(entry, transfer);
    }
    return std::nullopt;
}

std::optional<Entry> EntryController::Search(std::string_view text) {
    if (!source_) return std::nullopt;
    std::vector<SyncFileEntry*> nodes;
    for (BaseTransfer* transfer : source_->ListTransfers()) {
        EntrySource::TransferFacts folder = source_->GetTransferFacts(transfer);
        if (!folder.visible || !folder.loaded || !source_->GetReadyFilesController(transfer)) continue;
        SyncFileEntry* root = source_->FindEntry(transfer, std::string());
        if (root == nullptr) continue;
        CollectSubtree(root, true, nodes);
        for (SyncFileEntry* node : nodes) {
            if (!IsListable(node) || node->IsFolder()) continue;
            const SyncFileEntryTree* tree = node->GetTree();
            if (tree == nullptr) continue;
            if (node->GetDownloadFilePath(tree->GetShareContext()).find(text) != std::string::npos)
                return MakeEntry(node, transfer);
        }
    }
    return std::nullopt;
}

void EntryController::SetWatchedEntries(const std::vector<std::pair<SyncFileEntry*, uint64_t>>& entries) {
    watched_.clear();
    if (!source_) return;
    for (const auto& [entry, transferId] : entries) {
        BaseTransfer* transfer = source_->FindTransferById(transferId);
        if (entry == nullptr || transfer == nullptr || !source_->GetTransferFacts(transfer).loaded) continue;
        std::shared_ptr<SyncFilesController> fc = source_->GetReadyFilesController(transfer);
        if (!fc) continue;
        watched_.push_back(WatchedEntry{entry, transfer, MakeEntry(entry, transfer), true, fc});
    }
}

void EntryController::SetSortOrder(bool groupExistingFirst, int32_t mode, bool ascending) {
    groupExistingFirst_ = groupExistingFirst;
    sortMode_ = mode;
    ascending_ = ascending;
}

void EntryController::Rename(BaseTransfer* transfer, const std::string& oldPath, const std::string& newPath) {
    if (transfer == nullptr || !source_ || !source_->GetReadyFilesController(transfer)) {
        ReportAssertFailure(QS_ASSERT_SOURCE("core/EntryController"), kRenameWithoutControllerLine, kAssertCode);
        return;
    }
    source_->QueueRename(transfer, oldPath, newPath, this);
}

void EntryController::Tick() {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    if (updatePending_ && lastUpdate_ < now) {
        MakeListing();
        return;
    }
    // The components view this string; it must outlive them.
    std::string watchedText;
    if (watchedNode_ && source_) watchedText = PathOf(watchedNode_->entry);
    Components watchedPath, comps;
    Split(watchedText, watchedPath);

    // Snapshots are stored only once the walk completes, so that changes
    // dropped for a new listing are found again by the next tick.
    std::vector<std::pair<size_t, Entry>> changed;
    bool relist = false;
    for (size_t i = 0; i < watched_.size();) {
        WatchedEntry& record = watched_[i];
        if (record.filesController.expired()) {
            if (watchedNode_ && record.transfer == watchedNode_->transfer) {
                relist = true;
                break;
            }
            // Gathered changes all have smaller indexes; they stay valid.
            watched_.erase(watched_.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        Entry fresh = MakeEntry(record.entry, record.transfer);
        if (watchedNode_ && record.transfer == watchedNode_->transfer) {
            Split(fresh.path, comps);
            const size_t parentSize = comps.empty() ? 0 : comps.size() - 1;
            const bool inListing = Equal(watchedPath, comps, parentSize) ||
                                   (recursive_ && IsLeading(watchedPath, comps, parentSize));
            bool moved;
            switch (sortMode_) {
            case kSortBySize: moved = fresh.size != record.snapshot.size; break;
            case kSortByTime: moved = fresh.mtime != record.snapshot.mtime; break;
            default: moved = fresh.path != record.snapshot.path; break;
            }
            if (groupExistingFirst_ && fresh.existsOnDisk != record.snapshot.existsOnDisk) moved = true;
            if (inListing && moved) {
                // The listing carries the new value; without storing it every
                // later tick would ask for another listing.
                record.snapshot = std::move(fresh);
                for (WatchedEntry& other : watched_) other.dirty = false;
                UpdateNode(false);
                return;
            }
        }
        if (record.dirty || !fresh.EqualForDisplay(record.snapshot)) changed.emplace_back(i, std::move(fresh));
        ++i;
    }
    std::vector<Entry> report;
    report.reserve(changed.size());
    if (relist) {
        watched_.clear();
        for (auto& change : changed) report.push_back(std::move(change.second));
        MakeListing();
    } else {
        for (auto& [index, entry] : changed) {
            watched_[index].snapshot = entry;
            report.push_back(std::move(entry));
        }
    }
    for (WatchedEntry& record : watched_) record.dirty = false;
    if (!report.empty() && callback_ != nullptr) callback_->OnEntriesChanged(report);
}

void EntryController::Clear() {
    CoreLockGuard lock;
    filesOnly_ = false;
    recursive_ = false;
    updatePending_ = false;
    watchedNode_.reset();
    watched_.clear();
}
