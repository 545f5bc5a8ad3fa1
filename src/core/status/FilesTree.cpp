/*
 * Keeps a nested set of folder and file names, one node per folder, and writes it out as
 * dictionaries or path lists. A change walks names down the folders_ maps, edits a map or set and
 * raises a flag on the node whose own names changed. Recalculate then visits the whole tree,
 * rebuilds the name vectors of flagged nodes and sums the totals. Extract and Merge run that step
 * themselves, while Load, Add, Remove and RemoveIf leave it to the caller. Until then the limit
 * check uses old totals.
 */
#include "core/status/FilesTree.h"

#include <algorithm>
#include <iterator>

#include "fs/SyncFileEntry.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kFilesTreeSource = QS_ASSERT_SOURCE("core/FilesTree");

// The names from the child of the folder's root down to the entry; false
// (after the non-fatal assertion) for an entry without a parent.
bool FilesTreeEntryNames(const SyncFileEntry* entry, std::vector<std::string_view>& names) {
    if (entry == nullptr || entry->GetParent() == nullptr) {
        ReportAssertFailure(kFilesTreeSource, __LINE__, kAssertCode);
        return false;
    }
    // The root has no parent and ends the loop, so its name stays out: root/docs/a.txt is
    // collected as a.txt, docs and reversed to docs, a.txt. A successful result holds at least one
    // name, which lets callers use names.back() unchecked.
    for (const SyncFileEntry* e = entry; e->GetParent() != nullptr; e = e->GetParent()) names.push_back(e->GetName());
    std::reverse(names.begin(), names.end());
    return true;
}

bool FilesTreeIsText(const BencEntity* e) {
    return e != nullptr && (e->GetType() == BENC_STRING || e->GetType() == BENC_BYTES);
}

std::string FilesTreeChildPath(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + '/' + name;
}

}  // namespace

FilesTree::FilesTree(const BencodedDict& dict) {
    Load(dict);
    Recalculate();
}

void FilesTree::Load(const BencodedDict& dict) {
    if (!folders_.empty() || !files_.empty()) ReportAssertFailure(kFilesTreeSource, __LINE__, kAssertCode);
    if (const BencEntity* folders = dict.Get("folders"); folders != nullptr && folders->GetType() == BENC_LIST) {
        for (const BencEntity& element : static_cast<const BencodedList&>(*folders)) {
            // Unusable elements are skipped one by one, so a damaged record still yields its
            // readable part.
            if (element.GetType() != BENC_DICT) continue;
            const auto& folder = static_cast<const BencodedDict&>(element);
            const BencEntity* name = folder.Get("name");
            const BencEntity* tree = folder.Get("tree");
            if (!FilesTreeIsText(name) || name->GetStringView().empty()) continue;
            if (tree == nullptr || tree->GetType() != BENC_DICT) continue;
            GetOrAddFolder(std::string(name->GetStringView()))->Load(static_cast<const BencodedDict&>(*tree));
        }
    }
    if (const BencEntity* files = dict.Get("files"); files != nullptr && files->GetType() == BENC_LIST) {
        for (const BencEntity& element : static_cast<const BencodedList&>(*files)) {
            if (!FilesTreeIsText(&element) || element.GetStringView().empty()) continue;
            if (files_.emplace(element.GetStringView()).second) filesChanged_ = true;
        }
    }
}

void FilesTree::Recalculate() {
    // The totals are summed afresh and each child is visited even when this node's flags are down,
    // because a change deep in the tree marks only the node it touched. One file here plus a
    // folder with two files and an empty subfolder gives 1 + 2 = 3 files and 1 + 1 = 2 folders;
    // the node itself is not counted.
    totalFiles_ = 0;
    totalFolders_ = 0;
    if (foldersChanged_) {
        folderNames_.clear();
        folderNames_.reserve(folders_.size());
        for (const auto& [name, node] : folders_) folderNames_.push_back(name);
    }
    for (const auto& [name, node] : folders_) {
        node->Recalculate();
        totalFiles_ += node->totalFiles_;
        totalFolders_ += node->totalFolders_;
    }
    foldersChanged_ = false;
    if (filesChanged_) {
        fileNames_.assign(files_.begin(), files_.end());
        filesChanged_ = false;
    }
    totalFiles_ += files_.size();
    totalFolders_ += folders_.size();
}

std::shared_ptr<FilesTree> FilesTree::GetOrAddFolder(const std::string& name) {
    auto [it, added] = folders_.try_emplace(name);
    if (added) {
        // try_emplace leaves a null pointer under a new name, so the node must be filled in before
        // the map is walked. It starts with kDefaultLimit, not with this node's limit.
        it->second = std::make_shared<FilesTree>();
        foldersChanged_ = true;
    }
    return it->second;
}

void FilesTree::Add(const SyncFileEntry* entry) {
    std::vector<std::string_view> names;
    if (!FilesTreeEntryNames(entry, names)) return;
    // Only the limit of the node called upon is tested, not those of the folders passed on the way
    // down.
    if (IsFull()) return;
    FilesTree* node = this;
    for (size_t i = 0; i + 1 < names.size(); ++i) node = node->GetOrAddFolder(std::string(names[i])).get();
    if (node->files_.emplace(names.back()).second) node->filesChanged_ = true;
}

bool FilesTree::Remove(const SyncFileEntry* entry) {
    std::vector<std::string_view> names;
    if (!FilesTreeEntryNames(entry, names)) return false;
    if (names.size() > 1 && folders_.empty()) return false;
    return RemoveNames(names, 0);
}

bool FilesTree::RemoveNames(const std::vector<std::string_view>& names, size_t at) {
    if (at + 1 == names.size()) {
        const auto it = files_.find(std::string(names[at]));
        if (it == files_.end()) return false;
        files_.erase(it);
        filesChanged_ = true;
        return true;
    }
    const auto sub = folders_.find(std::string(names[at]));
    if (sub == folders_.end()) return false;
    const bool removed = sub->second->RemoveNames(names, at + 1);
    // Runs on the way back up, so a chain of emptied folders goes in one call: removing a/b/c.txt,
    // the last file, erases b from a and then a from the root. The containers are tested because
    // the totals are stale here.
    if (sub->second->files_.empty() && sub->second->folders_.empty()) {
        folders_.erase(sub);
        foldersChanged_ = true;
    }
    return removed;
}

bool FilesTree::Contains(const SyncFileEntry* entry) const {
    std::vector<std::string_view> names;
    if (!FilesTreeEntryNames(entry, names)) return false;
    const FilesTree* node = this;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const auto sub = node->folders_.find(std::string(names[i]));
        if (sub == node->folders_.end()) return false;
        node = sub->second.get();
    }
    return node->files_.count(std::string(names.back())) != 0;
}

bool FilesTree::RemoveIf(const PathPredicate& pred) {
    PathVectorT<std::string_view> path('/');
    return RemoveIfBelow(pred, path);
}

bool FilesTree::RemoveIfBelow(const PathPredicate& pred, PathVectorT<std::string_view>& path) {
    bool removed = false;
    for (auto it = files_.begin(); it != files_.end();) {
        // The path is shared by the whole walk and holds views into the containers' own strings.
        // Each view is popped before the erase that would leave it dangling, and the predicate
        // must not keep the path after answering.
        path.push_back(*it);
        const bool drop = pred(path);
        path.pop_back();
        if (drop) {
            it = files_.erase(it);
            filesChanged_ = true;
            removed = true;
        } else {
            ++it;
        }
    }
    for (auto it = folders_.begin(); it != folders_.end();) {
        path.push_back(it->first);
        // The predicate is not asked about folders themselves; a folder goes when nothing is left
        // in it, which includes one that was empty to begin with.
        const bool below = it->second->RemoveIfBelow(pred, path);
        path.pop_back();
        if (it->second->files_.empty() && it->second->folders_.empty()) {
            it = folders_.erase(it);
            foldersChanged_ = true;
            removed = true;
        } else {
            removed = removed || below;
            ++it;
        }
    }
    return removed;
}

std::shared_ptr<FilesTree> FilesTree::Extract(const PathVectorT<std::string_view>& path) {
    return ExtractNames(path, 0);
}

// Recurses to the parent of the last name, cuts the item out there and wraps it in one new folder
// per level on the way back. Extracting a/b/c.txt gives a tree whose only path is a/b/c.txt.
std::shared_ptr<FilesTree> FilesTree::ExtractNames(const PathVectorT<std::string_view>& path, size_t at) {
    if (at >= path.size()) return nullptr;
    auto out = std::make_shared<FilesTree>();
    const std::string name(path[at]);
    if (at + 1 == path.size()) {
        // A file is tried first, so it wins over a folder of the same name. A folder is handed
        // over by pointer with everything below it.
        if (const auto file = files_.find(name); file != files_.end()) {
            files_.erase(file);
            filesChanged_ = true;
            out->files_.insert(name);
        } else if (const auto sub = folders_.find(name); sub != folders_.end()) {
            out->folders_.emplace(name, sub->second);
            folders_.erase(sub);
            foldersChanged_ = true;
        } else {
            ReportAssertFailure(kFilesTreeSource, __LINE__, kAssertCode);
            return nullptr;
        }
    } else {
        const auto sub = folders_.find(name);
        if (sub == folders_.end()) return nullptr;
        std::shared_ptr<FilesTree> inner = sub->second->ExtractNames(path, at + 1);
        if (!inner || inner->totalFiles_ == 0) return nullptr;
        // The inner call has just recalculated that child, so its total is current. A folder with
        // no file left goes even if it still has empty subfolders.
        if (sub->second->totalFiles_ == 0) {
            folders_.erase(sub);
            foldersChanged_ = true;
        }
        out->folders_.emplace(name, std::move(inner));
    }
    Recalculate();
    // The content was put into the containers directly, which raises no flag; without these two
    // lines Recalculate would leave the name snapshots empty.
    out->foldersChanged_ = true;
    out->filesChanged_ = true;
    out->Recalculate();
    return out;
}

void FilesTree::Merge(const std::shared_ptr<FilesTree>& other) {
    // Two trees may hold the same child after an earlier merge, so the recursion can meet a node
    // merged into itself; it has nothing to gain.
    if (!other || other.get() == this) return;
    if (IsFull()) return;
    const bool limited = limit_ != 0;
    // IsFull has returned above, so the subtraction cannot wrap. A limit of 100 with 90 files and
    // 4 folders leaves 6.
    uint64_t allowance = limited ? limit_ - (totalFiles_ + totalFolders_) : 0;
    const auto used = [&] { return limited && allowance == 0; };
    for (const auto& [name, node] : other->folders_) {
        if (used()) break;
        const auto mine = folders_.find(name);
        if (mine != folders_.end()) {
            mine->second->Merge(node);
            continue;
        }
        folders_.emplace(name, node);
        foldersChanged_ = true;
        if (limited) --allowance;
    }
    for (const std::string& name : other->files_) {
        if (used()) break;
        files_.insert(name);
        filesChanged_ = true;
        if (limited) --allowance;
    }
    Recalculate();
}

std::string FilesTree::GetFirstFileName() const {
    if (!files_.empty()) return *files_.begin();
    for (const auto& [name, node] : folders_) {
        std::string first = node->GetFirstFileName();
        if (!first.empty()) return first;
    }
    return std::string();
}

void FilesTree::Serialize(BencodedDict& dict, bool recursive, uint64_t first, uint64_t count) const {
    // Paging by index needs current snapshots.
    if (HasChanges()) AssertFailed(kFilesTreeSource, __LINE__, kAssertCode);
    uint64_t written = 0;
    const auto full = [&] { return count != 0 && written >= count; };
    BencodedList& folders = dict.InsertList("folders");
    for (uint64_t j = first; j < folderNames_.size(); ++j) {
        const std::string& name = folderNames_[j];
        if (!recursive) {
            folders.AppendString(name.data(), name.size());
            ++written;
            if (full()) break;
            continue;
        }
        const auto node = folders_.find(name);
        if (node == folders_.end()) AssertFailed(kFilesTreeSource, __LINE__, kAssertCode);
        BencodedDict& entry = folders.AppendDict();
        entry.InsertString("name", name.data(), static_cast<int64_t>(name.size()));
        node->second->Serialize(entry.InsertDict("tree"), true, 0, 0);
    }
    // A page filled by folders alone carries no "files" key. With 3 folders and a count of 3, the
    // next page asks from index 3 and starts at the first file.
    if (full()) return;
    BencodedList& files = dict.InsertList("files");
    // Folders and files share one index range, folders first. With 3 folders, first = 5 starts at
    // file 2, while first = 1 takes folders 1 and 2 and then files from 0.
    for (uint64_t i = first >= folderNames_.size() ? first - folderNames_.size() : 0;
         i < fileNames_.size() && !full(); ++i) {
        files.AppendString(fileNames_[i].data(), fileNames_[i].size());
        ++written;
    }
}

void FilesTree::AppendFilePaths(BencodedList& list, uint64_t max, const std::string& prefix) const {
    AppendPaths(list, max, prefix);
}

// False once the list holds max paths: the whole walk stops.
bool FilesTree::AppendPaths(BencodedList& list, uint64_t max, const std::string& prefix) const {
    // Counts what the list already held as well, so several trees can fill one list under a common
    // maximum.
    const auto full = [&] { return max != 0 && list.GetCount() >= max; };
    for (const auto& [name, node] : folders_) {
        if (!node->AppendPaths(list, max, FilesTreeChildPath(prefix, name))) return false;
        if (full()) return false;
    }
    for (const std::string& name : files_) {
        const std::string path = FilesTreeChildPath(prefix, name);
        list.AppendString(path.data(), path.size());
        if (full()) return false;
    }
    return true;
}
