#pragma once
// A tree of folder names with the file names at each level: the files of a
// folder that a warning lists, so that the user interface can browse them
// folder by folder, page through a long folder and ignore a subtree at once.
// Each node keeps snapshots of its names for paging by index and the totals
// of its subtree for constant-time sizes; both are current only after
// Recalculate, which every change must be followed by before Serialize.
//
// Threads: built, changed and read on the core thread only; no lock. A node
// may be shared by two trees after Extract and Merge.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/path/PathVector.h"

class BencodedDict;
class BencodedList;
class SyncFileEntry;

class FilesTree {
public:
    static constexpr uint64_t kDefaultLimit = 100;
    // Receives the names from the tree's root to a file or folder.
    using PathPredicate = std::function<bool(const PathVectorT<std::string_view>&)>;

    FilesTree() = default;
    // Load, then Recalculate.
    explicit FilesTree(const BencodedDict& dict);

    // Reads the dictionary form into this (empty) node.
    void Load(const BencodedDict& dict);
    // Rebuilds the stale snapshots and the totals of this node and below.
    void Recalculate();
    std::shared_ptr<FilesTree> GetOrAddFolder(const std::string& name);

    // Entries are tree entries; their path runs from the child of the
    // folder's root entry down to them. Add keeps within limit as of the
    // last Recalculate.
    void Add(const SyncFileEntry* entry);
    bool Remove(const SyncFileEntry* entry);
    bool Contains(const SyncFileEntry* entry) const;
    // Erases the files the predicate answers true for, then the folders left
    // empty; true when anything went. Recalculate afterwards.
    bool RemoveIf(const PathPredicate& pred);
    // Moves one file or one subtree into a new tree of the same shape; null
    // when nothing was extracted.
    std::shared_ptr<FilesTree> Extract(const PathVectorT<std::string_view>& path);
    // Adds other's content within this node's limit; other's nodes are
    // shared, not copied.
    void Merge(const std::shared_ptr<FilesTree>& other);

    // The first file name (without its folders) in name order, folders of a
    // level after its files; empty when the tree has no file.
    std::string GetFirstFileName() const;
    // Pages through the node's folders, then its files, from index first,
    // at most count items (0: all). Recursive writes every folder whole and
    // does not count folders as items.
    void Serialize(BencodedDict& dict, bool recursive, uint64_t first, uint64_t count) const;
    // File paths relative to the tree's root, subfolders first, at most max
    // (0: all).
    void AppendFilePaths(BencodedList& list, uint64_t max, const std::string& prefix) const;

    uint64_t GetTotalFiles() const { return totalFiles_; }
    uint64_t GetTotalFolders() const { return totalFolders_; }
    bool HasChanges() const { return foldersChanged_ || filesChanged_; }
    uint64_t GetLimit() const { return limit_; }
    // 0: no limit.
    void SetLimit(uint64_t limit) { limit_ = limit; }
    const std::map<std::string, std::shared_ptr<FilesTree>>& GetFolders() const { return folders_; }
    const std::set<std::string>& GetFiles() const { return files_; }

private:
    // Whether the limit leaves no room, and the room left (0 without limit).
    bool IsFull() const { return limit_ != 0 && totalFiles_ + totalFolders_ >= limit_; }
    bool AppendPaths(BencodedList& list, uint64_t max, const std::string& prefix) const;
    bool RemoveNames(const std::vector<std::string_view>& names, size_t at);
    std::shared_ptr<FilesTree> ExtractNames(const PathVectorT<std::string_view>& path, size_t at);
    bool RemoveIfBelow(const PathPredicate& pred, PathVectorT<std::string_view>& path);

    std::map<std::string, std::shared_ptr<FilesTree>> folders_;
    std::vector<std::string> folderNames_;
    std::set<std::string> files_;
    std::vector<std::string> fileNames_;
    uint64_t totalFiles_ = 0;
    uint64_t totalFolders_ = 0;
    bool foldersChanged_ = false;
    bool filesChanged_ = false;
    uint64_t limit_ = kDefaultLimit;
};
