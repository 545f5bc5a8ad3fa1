#pragma once
// Where the entries of a database load go, and how the load shows in the
// folder's job monitor. The load's inserting thread (the caller of
// FolderEntryLoad::FromDb) is the only one that calls a
// destination; the destination's tree is not yet shared, so no lock. The
// activity's published count is one atomic word: written by the inserting
// thread, read by the monitor's threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/files/db/FolderEntryLoad.h"
#include "fs/jobs-monitor/ActivityScope.h"
#include "util/path/PathVector.h"

class BaseAllocator;
class SyncFileEntry;
class SyncFileEntryTree;
class JobActivityMonitor;
class SyncFilesController;

class FolderEntryLoad::Destination {
public:
    virtual ~Destination() = default;
    // False when a live entry holds the path.
    virtual bool Insert(SyncFileEntry* entry, const PathVectorT<std::string>& path) = 0;
    // True: the record is not loaded at all.
    virtual bool ShouldSkip(const PathVectorT<std::string>& path) = 0;
    // A valid entry, before Insert.
    virtual void Prepare(SyncFileEntry* entry) = 0;
    virtual void OnInserted(SyncFileEntry* entry) = 0;
    // Every entry of the load comes from it and dropped ones go back to it.
    virtual BaseAllocator& GetAllocator() = 0;

    // The folder the last insertion went into. Records come in path order,
    // so a folder's files follow one another: they skip the walk from the
    // root. Only for one tree; never points at a freed placeholder, as one
    // is replaced only by a record of its own path, whose folder differs.
    struct InsertHint {
        std::string key;  // each component of the folder's path after its length
        size_t depth = 0;
        SyncFileEntry* folder = nullptr;
    };

    // Inserts by path into tree: missing folders on the way become
    // unknown-state entries, which a later record of their own replaces.
    static bool InsertEntryByPath(SyncFileEntryTree& tree, SyncFileEntry* entry,
                                  const PathVectorT<std::string>& path, InsertHint* hint = nullptr);
};

// The folder's own load: into the tree FolderDatabase::Read fills, each entry through the
// strategy's automatic selection and FolderEntryLoad::OnEntryLoaded.
class MainFilesLoadDst final : public FolderEntryLoad::Destination {
public:
    MainFilesLoadDst(SyncFilesController& controller, SyncFileEntryTree& tree,
                     std::vector<SyncFileEntry*>& entriesWithStatuses)
        : controller_(controller), tree_(tree), entriesWithStatuses_(entriesWithStatuses) {}

    bool Insert(SyncFileEntry* entry, const PathVectorT<std::string>& path) override;
    bool ShouldSkip(const PathVectorT<std::string>& path) override {
        return !passOver_.empty() && passOver_.contains(path.GetPath());
    }
    void Prepare(SyncFileEntry* entry) override;
    void OnInserted(SyncFileEntry* entry) override;
    BaseAllocator& GetAllocator() override;
    // The records of these paths (as a parsed path gives them back) are not
    // loaded: the folder has newer rows of them.
    void PassOver(std::unordered_set<std::string> paths) { passOver_ = std::move(paths); }

private:
    SyncFilesController& controller_;
    SyncFileEntryTree& tree_;
    std::vector<SyncFileEntry*>& entriesWithStatuses_;
    std::unordered_set<std::string> passOver_;
    InsertHint hint_;
};

// The load as a running job of activity 13 in the folder's job monitor.
class LoadDbActivityScope final : public ActivityScope {
public:
    static constexpr int kActivity = 13;

    // count: the load's published record count; outlives the scope.
    LoadDbActivityScope(std::shared_ptr<JobActivityMonitor> monitor, const std::atomic<uint64_t>* count);
    // "loaded N files ( R files/second) ", R since the previous call.
    std::string GetActivityInfo() const override;
    // The inserting thread renews the scope's progress.
    void Touch();

private:
    const std::atomic<uint64_t>* count_;
    // Any monitor thread.
    mutable std::atomic<uint64_t> lastCount_{0};
    mutable std::atomic<int64_t> lastReport_;
};
