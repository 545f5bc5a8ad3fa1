/*
 * Keeps the index of archived copies in memory and carries it to and from the folder database. The
 * tree's nodes own the records, while versionsByKey_ lists raw pointers to the same records under
 * a content hash or an owner time, so a record has to leave its list before its node goes.
 * AddDeletedFile enters a record in both structures, lookups go from an entry's key to the first
 * live copy, and OnArchivedCopyRestored takes the record out again and queues its path in
 * removedPaths_. ReadDb refills the index by passing rows through AddDeletedFile; SaveDb deletes
 * the queued paths, then writes the records still marked kDirty.
 */
#include <algorithm>
#include <cstring>

#include "errors/ErrorInfo.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/PVInfo.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/path/PathVector.h"
#include "fs/util/FileInfo.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kTrashLog = 2;

// Times outside the 32-bit range collapse to kInvalidTime, which IsValid rejects. The sentinel
// itself is excluded: 4294967294 passes through, while 4294967295 and -1 both come back as
// invalid.
uint32_t ClampTime(int64_t t) {
    if (t < 0 || t >= int64_t{SyncTrashFolder::DeletedFile::kInvalidTime}) return SyncTrashFolder::DeletedFile::kInvalidTime;
    return static_cast<uint32_t>(t);
}

// Empty components are kept, so with '/' the path "a//b" gives "a", "" and "b"; only an empty path
// gives no components. The views point into the caller's string and must not outlive it.
std::vector<std::string_view> Split(std::string_view path, char separator) {
    std::vector<std::string_view> out;
    if (path.empty()) return out;
    size_t at = 0;
    for (;;) {
        const size_t next = path.find(separator, at);
        out.push_back(path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return out;
        at = next + 1;
    }
}

bool IsConfined(const std::string& path, char separator) {
    return !path.empty() && PathVectorT<std::string_view>(std::string_view(path), separator).IsConfinedRelative();
}

std::string Join(const std::vector<std::string>& parts, char separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

// GetEntryVersions returns a reference, so its "nothing found" answer needs a list that outlives
// the call.
const std::vector<SyncTrashFolder::DeletedFile*>& EmptyList() {
    static const std::vector<SyncTrashFolder::DeletedFile*> empty;
    return empty;
}

}  // namespace

// ---- key ----

SyncTrashFolderKey::SyncTrashFolderKey(uint64_t otime) {
    resize(kOtimeSize);
    // Shifting fixes the byte order whatever the machine: 0x0102 is stored as 02 01 followed by
    // six zero bytes. GetOtime reverses exactly this, and stored keys depend on the two agreeing.
    for (size_t i = 0; i < kOtimeSize; ++i) (*this)[i] = static_cast<uint8_t>(otime >> (8 * i));
}

SyncTrashFolderKey::SyncTrashFolderKey(const SyncFileEntry& entry, const ShareContext& ctx) {
    // With no file on disk the key comes from the PVInfo instead, hash first and otime second. If
    // neither is there the key stays empty, and AddDeletedFile refuses an empty key.
    if (!entry.ExistsOnDisk(false)) {
        const PVInfo pv = entry.GetPVInfo();
        if (pv.type == 0) return;
        if (!pv.hash.empty())
            assign(pv.hash.begin(), pv.hash.end());
        else if (pv.otime != 0)
            *this = SyncTrashFolderKey(pv.otime);
        return;
    }
    // A content hash wins over any time, the same preference GetEntryVersions applies when it
    // looks copies up.
    const ByteVector hash = entry.GetHash();
    if (!hash.empty()) {
        assign(hash.begin(), hash.end());
        return;
    }
    if (!entry.IsOwnerKnown(ctx)) return;
    const auto [owner, value] = entry.GetRenameInfo();
    // The rename info's value serves as the time when its owner is our own short key, or when both
    // that owner and our key are 0. GetEntryVersions accepts the same two cases; any other owner
    // falls back to GetOwnerTime.
    const bool own = owner != 0 && owner == ctx.ownShortKey;
    const bool unrecorded = owner == 0 && value != 0 && ctx.ownShortKey == 0;
    *this = SyncTrashFolderKey(own || unrecorded ? value : entry.GetOwnerTime());
}

// Length alone tells the two kinds of key apart: 8 bytes is read as a time, so it yields no hash
// here.
ByteVector SyncTrashFolderKey::GetHash() const { return empty() || IsOtime() ? ByteVector() : ByteVector(*this); }

uint64_t SyncTrashFolderKey::GetOtime() const {
    if (!IsOtime()) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < kOtimeSize; ++i) v |= uint64_t{(*this)[i]} << (8 * i);
    return v;
}

// ---- tree ----

SyncTrashFolder::Node* SyncTrashFolder::Node::FindChild(std::string_view childName) const {
    // The search lands on the first name not less than childName, which may be a different name,
    // hence the equality test after it.
    auto it = std::lower_bound(children.begin(), children.end(), childName,
                               [](const std::unique_ptr<Node>& n, std::string_view name) { return n->name < name; });
    return it != children.end() && (*it)->name == childName ? it->get() : nullptr;
}

std::vector<std::string> SyncTrashFolder::Node::GetPathVector() const {
    std::vector<std::string> out;
    // The walk stops at the node without a parent, so the root's name never becomes a component.
    // Names are gathered from leaf to root and then reversed.
    for (const Node* n = this; n->parent != nullptr; n = n->parent) out.push_back(n->name);
    std::reverse(out.begin(), out.end());
    return out;
}

std::string SyncTrashFolder::Node::GetPath(char separator) const {
    return Join(GetPathVector(), separator);
}

std::string SyncTrashFolder::Node::GetFullPath() const {
    const Node* root = this;
    while (root->parent != nullptr) root = root->parent;
    std::string out = root->name;
    for (const std::string& c : GetPathVector()) out = JoinPath(out.data(), out.size(), c);
    return out;
}

void SyncTrashFolder::FilesTree::SetRoot(std::string_view name) {
    root_ = std::make_unique<Node>();
    root_->name = name;
}

SyncTrashFolder::Node* SyncTrashFolder::FilesTree::Insert(std::string_view path) {
    // Inserting into an empty tree makes a nameless root first, so the walk below has a starting
    // node.
    if (!root_) SetRoot("");
    Node* at = root_.get();
    for (std::string_view c : Split(path, separator_)) {
        auto it = std::lower_bound(at->children.begin(), at->children.end(), c,
                                   [](const std::unique_ptr<Node>& n, std::string_view name) { return n->name < name; });
        // The insertion point found by the search keeps the children sorted, which the binary
        // searches in FindChild and RemoveNode rely on. An existing name is reused, so siblings
        // stay unique.
        if (it == at->children.end() || (*it)->name != c) {
            auto node = std::make_unique<Node>();
            node->name = c;
            node->parent = at;
            it = at->children.insert(it, std::move(node));
        }
        at = it->get();
    }
    return at;
}

// An empty path yields the root, or null when the tree has none.
SyncTrashFolder::Node* SyncTrashFolder::FilesTree::Find(std::string_view path) const {
    Node* at = root_.get();
    for (std::string_view c : Split(path, separator_)) {
        if (at == nullptr) return nullptr;
        at = at->FindChild(c);
    }
    return at;
}

// Frees the node, its subtree and the records they carry. Pointers to those records in
// versionsByKey_ are not touched here, so the caller has to unlink them beforehand.
void SyncTrashFolder::FilesTree::RemoveNode(Node* node) {
    if (node == root_.get()) {
        root_.reset();
        return;
    }
    auto& siblings = node->parent->children;
    // The node is located by name, so a node's name must not change while it sits in the tree.
    auto it = std::lower_bound(siblings.begin(), siblings.end(), std::string_view(node->name),
                               [](const std::unique_ptr<Node>& n, std::string_view name) { return n->name < name; });
    if (it == siblings.end() || it->get() != node)
        AssertFailed(QS_ASSERT_SOURCE("fs/tree/SyncNodeBaseArray"), __LINE__, kAssertCode);
    siblings.erase(it);
}

// ---- records ----

void SyncTrashFolder::DeletedFile::WriteDbData(BencodedDict& out, char separator) const {
    const std::string lpath = node != nullptr ? node->GetPath(separator) : std::string();
    out.InsertStringChecked("lpath", lpath);
    out.InsertInt64("size", static_cast<int64_t>(size));
    out.InsertInt64("mtime", mtime);
    if (addTime != 0) out.InsertInt64("addtime", addTime);
}

// Any doubt counts as changed: a missing bridge or an error reading the file information gives
// false, just as a different size does.
bool SyncTrashFolder::DeletedFile::IsUnchanged(StorageType kind, int64_t tolerance, const std::string& path) const {
    const std::string at = path.empty() && node != nullptr ? node->GetFullPath() : path;
    const FSBridge bridge = CreateFSBridgeForType(kind);
    if (!bridge) return false;
    const SyncFileInfo info = bridge->GetFileInfo(at, 0);
    const int64_t diskTime = static_cast<int64_t>(info.GetModificationTime());
    const int64_t delta = diskTime - int64_t{mtime};
    // The tolerance works in both directions. With mtime 1000 and tolerance 2, disk times 998 to
    // 1002 match and 1003 does not.
    if (!info.GetError().HasError() && delta <= tolerance && -delta <= tolerance && info.GetSize() == size)
        return true;
    LogPrintMasked(kTrashLog, "Trash: file \"%s\" was modified or is locked, time: %t - %t, size: %Lu - %Lu, err = %O",
             at.c_str(), diskTime, int64_t{mtime}, info.GetSize(), size, &info.GetError());
    return false;
}

std::vector<std::string> SyncTrashFolder::DeletedFile::GetOriginalPathVector(char separator) const {
    // An empty originalPath stands for the trash path, so the node supplies the components.
    if (originalPath.empty()) return node != nullptr ? node->GetPathVector() : std::vector<std::string>();
    std::vector<std::string> out;
    for (std::string_view c : Split(originalPath, separator)) out.emplace_back(c);
    return out;
}

// ---- index ----

size_t SyncTrashFolder::KeyHash::operator()(const ByteVector& key) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

void SyncTrashFolder::ApplyScanDelta(int64_t count, int64_t size) {
    // A running scan keeps its own counts, so index changes are added only while no owner is set.
    if (scan_.owner.load() != nullptr) return;
    // Negative deltas rely on unsigned wraparound: -1 becomes 4294967295, and 5 plus that is 4 in
    // 32 bits. The 64-bit sizes below work the same way.
    scan_.seenCount += static_cast<uint32_t>(count);
    scan_.actualCount += static_cast<uint32_t>(count);
    scan_.seenSize += static_cast<uint64_t>(size);
    scan_.actualSize += static_cast<uint64_t>(size);
}

// The record must already be out of its versionsByKey_ list, because the reset frees it.
void SyncTrashFolder::DropRecordNode(Node* node) {
    node->data.reset();
    while (node->parent != nullptr && node->data == nullptr && node->children.empty()) {
        Node* parent = node->parent;
        tree_->RemoveNode(node);
        node = parent;
    }
}

SyncTrashFolder::DeletedFile* SyncTrashFolder::AddDeletedFile(const std::string& pathInFolder,
                                                              const std::string& trashPath,
                                                              const SyncTrashFolderKey& key, int64_t time,
                                                              int64_t addTime, uint64_t size, int32_t revision) {
    if (key.empty()) return nullptr;
    auto record = std::make_unique<DeletedFile>();
    record->mtime = ClampTime(time);
    record->addTime = ClampTime(addTime);
    record->size = size;
    record->originalPath = pathInFolder;
    record->revision = revision;
    // Rejects an unusable time or a size of UINT64_MAX before the lock is taken or anything is
    // changed.
    if (!record->IsValid()) return nullptr;

    std::lock_guard lock(mutex_);
    if (!tree_) return nullptr;
    // One path carries one record. The test comes before the counters move, so a refusal leaves
    // the index as it was.
    if (FindDeletedFile(trashPath) != nullptr) {
        LogPrintMasked(kTrashLog, "Trash: Won't add new entry with path \"%s\" - path is in use", trashPath.c_str());
        return nullptr;
    }
    ++managedCount_;
    managedSize_ += size;
    ApplyScanDelta(1, static_cast<int64_t>(size));
    // A copy archived while a scan runs is in the archive: the scan's
    // closing step must not take it for one it failed to meet.
    if (scan_.owner.load() != nullptr) record->flags &= static_cast<uint8_t>(~DeletedFile::kUnseen);

    // May return an existing node that so far served only as a folder.
    Node* node = tree_->Insert(trashPath);
    DeletedFile* added = record.get();
    added->node = node;
    node->data = std::move(record);
    // Needs the node already linked, since both sides are compared as components. A copy of
    // docs/a.txt archived under that same path drops the string; one archived as docs/a.1.txt
    // keeps it.
    if (added->GetOriginalPathVector(tree_->GetSeparator()) == node->GetPathVector()) added->originalPath.clear();

    auto [it, inserted] = versionsByKey_.try_emplace(ByteVector(key));
    it->second.push_back(added);
    // Points at the key inside the map. Rehashing an unordered_map does not move its elements, so
    // the pointer holds until that map entry is erased.
    added->key = &it->first;
    if (key.IsOtime()) {
        added->flags |= DeletedFile::kOtimeKey;
        LogPrintMasked(kTrashLog, "Trash: Added file with path \"%s\" and ot %Lu", trashPath.c_str(), key.GetOtime());
    } else {
        LogPrintMasked(kTrashLog, "Trash: Added file with path \"%s\" and hash %O", trashPath.c_str(),
                 static_cast<const ByteVector*>(&key));
    }
    return added;
}

SyncTrashFolder::DeletedFile* SyncTrashFolder::FindDeletedFile(std::string_view trashPath) const {
    if (!tree_) return nullptr;
    const Node* node = tree_->Find(trashPath);
    return node != nullptr ? node->data.get() : nullptr;
}

// The reference leads into versionsByKey_, so it is good only while the caller keeps holding
// mutex_.
const std::vector<SyncTrashFolder::DeletedFile*>& SyncTrashFolder::GetEntryVersions(const SyncFileEntry& entry) const {
    ByteVector key = entry.GetHash();
    if (key.empty()) {
        const auto [owner, value] = entry.GetRenameInfo();
        if ((owner == 0 && value == 0) || shareContext_ == nullptr || owner != shareContext_->ownShortKey)
            return EmptyList();
        key = SyncTrashFolderKey(value);
    }
    const auto it = versionsByKey_.find(key);
    return it != versionsByKey_.end() ? it->second : EmptyList();
}

// Lists grow at the end, so the live copy added earliest wins. Removed and reserved records are
// passed over.
SyncTrashFolder::ArchivedCopy SyncTrashFolder::FirstLive(const VersionList& list) const {
    ArchivedCopy copy;
    for (DeletedFile* record : list) {
        if (!record->IsLive()) continue;
        copy.path = record->node->GetFullPath();
        copy.time = record->mtime == DeletedFile::kInvalidTime ? -1 : int64_t{record->mtime};
        copy.size = static_cast<int64_t>(record->size);
        copy.record = record;
        break;
    }
    return copy;
}

bool SyncTrashFolder::HasArchivedCopy(const SyncFileEntry& entry) {
    std::lock_guard lock(mutex_);
    const VersionList& list = GetEntryVersions(entry);
    return std::any_of(list.begin(), list.end(), [](const DeletedFile* r) { return r->IsLive(); });
}

SyncTrashFolder::ArchivedCopy SyncTrashFolder::FindArchivedCopy(const SyncTrashFolderKey& key) {
    std::lock_guard lock(mutex_);
    const auto it = versionsByKey_.find(key);
    return it != versionsByKey_.end() ? FirstLive(it->second) : ArchivedCopy();
}

// Finding and reserving happen under one lock, so two threads cannot both reserve the same copy.
SyncTrashFolder::ArchivedCopy SyncTrashFolder::LookUp(const SyncFileEntry& entry, bool reserve) {
    std::lock_guard lock(mutex_);
    ArchivedCopy copy = FirstLive(GetEntryVersions(entry));
    if (reserve && copy.record != nullptr) copy.record->flags |= DeletedFile::kReserved;
    return copy;
}

SyncTrashFolder::ArchivedCopy SyncTrashFolder::FindArchivedCopy(const SyncFileEntry& entry) {
    return LookUp(entry, false);
}

SyncTrashFolder::ArchivedCopy SyncTrashFolder::ReserveArchivedCopy(const SyncFileEntry& entry) {
    return LookUp(entry, true);
}

// Follows the record pointer held in the copy, so the record must still be in the index.
void SyncTrashFolder::ReleaseArchivedCopy(const ArchivedCopy& copy) {
    std::lock_guard lock(mutex_);
    if (copy.record != nullptr) copy.record->flags &= static_cast<uint8_t>(~DeletedFile::kReserved);
}

void SyncTrashFolder::OnArchivedCopyRestored(const SyncFileEntry& entry, const ArchivedCopy& copy) {
    std::lock_guard lock(mutex_);
    DeletedFile* record = copy.record;
    if (record == nullptr) return;
    Node* node = record->node;
    // The path is built from the node and its parents, so it has to be queued before
    // DropRecordNode deletes them.
    removedPaths_.push_back(node->GetPath(tree_->GetSeparator()));
    // The record's list before the record goes: its key lives in the map.
    auto remove = [this, record](const ByteVector& key) {
        // Returns false with nothing changed when the key is unknown or its list lacks this
        // record, which lets the caller try another key.
        const auto it = versionsByKey_.find(key);
        if (it == versionsByKey_.end()) return false;
        auto& list = it->second;
        const auto at = std::find(list.begin(), list.end(), record);
        if (at == list.end()) return false;
        list.erase(at);
        --managedCount_;
        managedSize_ -= record->size;
        ApplyScanDelta(-1, -static_cast<int64_t>(record->size));
        // Lists are not left empty in the map. This also destroys the key that record->key points
        // to, so it comes last.
        if (list.empty()) versionsByKey_.erase(it);
        return true;
    };
    bool removed = false;
    const ByteVector hash = entry.GetHash();
    // The copy may be filed under the hash or under the owner time, so the time is tried when the
    // hash did not lead to it.
    if (!hash.empty()) removed = remove(hash);
    if (!removed) {
        const auto [owner, value] = entry.GetRenameInfo();
        if (owner == 0 && value == 0) AssertFailed(QS_ASSERT_SOURCE("fs/SyncTrashFolder"), __LINE__, kAssertCode);
        remove(SyncTrashFolderKey(value));
    }
    DropRecordNode(node);
}

// The two counters are read separately and without the lock, so during changes they may belong to
// slightly different moments.
void SyncTrashFolder::GetTotals(uint32_t& count, uint64_t& size) const {
    count = scan_.actualCount.load();
    size = scan_.actualSize.load();
}

void SyncTrashFolder::GetManaged(uint32_t& count, uint64_t& size) const {
    std::lock_guard lock(mutex_);
    count = managedCount_;
    size = managedSize_;
}

// ---- database ----

void SyncTrashFolder::ReadDb(SyncDb& db) {
    // Held for the whole load; AddDeletedFile locks again for each row, which works because the
    // mutex is recursive.
    std::lock_guard lock(mutex_);
    // Without a tree every row would be refused and deleted.
    if (!tree_) return;
    const char separator = tree_->GetSeparator();
    std::vector<std::string> drop;
    std::string path;
    std::string originalPath;
    ByteVector hash;
    ByteVector data;
    for (SyncDb::RowCursor cursor = db.ReadDeletedFiles(); cursor; cursor.Next()) {
        if (shuttingDown_.load()) {
            LogPrintMasked(kTrashLog, "Trash folder db read aborted due to shutdown");
            break;
        }
        path.clear();
        hash.clear();
        data.clear();
        originalPath.clear();
        int32_t revision = 0;
        cursor.row.ReadText(path).ReadBlob(hash).ReadBlob(data);
        // Rows without a dictionary are neither loaded nor deleted.
        if (data.empty()) continue;
        cursor.row.ReadText(originalPath).ReadInt(revision);
        BencEntity decoded;
        // A stored path that could leave the archive or the folder is never
        // trusted: the row goes with the record it would have made.
        if (!Bencoding::DecodeAll(data.data(), data.size(), decoded) || decoded.GetType() != BENC_DICT ||
            !IsConfined(path, separator) || (!originalPath.empty() && !IsConfined(originalPath, separator))) {
            drop.push_back(path);
            continue;
        }
        const auto& dict = static_cast<const BencodedDict&>(decoded);
        // A missing mtime or size defaults to -1, which turns into the invalid value, so
        // AddDeletedFile refuses the row and it is dropped.
        DeletedFile* record =
            AddDeletedFile(originalPath, path, SyncTrashFolderKey(hash), dict.GetInt64("mtime", -1), 0,
                           static_cast<uint64_t>(dict.GetInt64("size", -1)), revision);
        // A loaded record matches its row, so it starts clean and the next save does not write it
        // again.
        if (record == nullptr)
            drop.push_back(path);
        else
            record->flags &= static_cast<uint8_t>(~DeletedFile::kDirty);
    }
    if (drop.empty()) return;
    // Refused rows were only collected during the loop; they are deleted here, once the cursor
    // over the same data is gone.
    SqliteTransaction t(&db.GetMainDb());
    for (const std::string& p : drop) db.RemoveDeletedFile(p);
}

bool SyncTrashFolder::SaveDb(SyncDb& db, size_t* updated, size_t* removed) {
    std::lock_guard lock(mutex_);
    // Without a tree there is nothing to save. This counts as success, and the caller's counts are
    // left unset.
    if (!tree_) return true;
    const char separator = tree_->GetSeparator();
    std::vector<DeletedFile*> written;
    {
        SqliteTransaction t(&db.GetMainDb());
        if (!t.Began()) return false;
        // Deletions go before insertions. A path restored and then archived again since the last
        // save is both queued here and held by a dirty record, and the other order would delete
        // its new row.
        for (const std::string& p : removedPaths_) db.RemoveDeletedFile(p);
        SqliteStatement insert;
        for (const auto& [key, list] : versionsByKey_) {
            for (DeletedFile* record : list) {
                if ((record->flags & DeletedFile::kDirty) == 0) continue;
                BencodedDict dict;
                record->WriteDbData(dict, separator);
                // Written in full even when originalPath was cleared as equal to the trash path;
                // AddDeletedFile clears it again on load.
                const std::string joined = Join(record->GetOriginalPathVector(separator), separator);
                if (!db.AddDeletedFile(record->node->GetPath(separator), joined, key, dict, record->revision,
                                       insert))
                    break;
                written.push_back(record);
            }
            if (db.GetMainDb().HasError()) break;
        }
    }
    // Only a committed row makes its record clean.
    if (db.GetMainDb().HasError()) return false;
    for (DeletedFile* record : written) record->flags &= static_cast<uint8_t>(~DeletedFile::kDirty);
    if (updated != nullptr) *updated = written.size();
    if (removed != nullptr) *removed = removedPaths_.size();
    // Reached only after success, so a failed save keeps the queue for the next attempt.
    removedPaths_.clear();
    return true;
}
