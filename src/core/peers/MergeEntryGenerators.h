#pragma once
// The resumable sequences of local entries a merge sends in "files"
// batches: a list of entries, the entries a list of path forms selects, and
// the entries a remote has not seen by its owner times. Each resumption
// yields one entry, asks its caller to give the core thread back, or
// finishes. They walk the live tree between messages: entries held across
// resumptions are weak, and one that left the tree is skipped.
//
// Threads: core message thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class FileEntryWeakPtr;
class SyncFileEntry;
class SyncFileEntryTree;

class MergeEntryGenerator {
public:
    enum class Step { kEntry, kSuspend, kFinished };
    virtual ~MergeEntryGenerator() = default;
    // kEntry sets *entry; kSuspend: call again from a later turn.
    virtual Step Next(SyncFileEntry** entry) = 0;
    // The caller gives the core thread back before the next call: keep no
    // pointer into the tree until then.
    virtual void Park() {}
};

// The entry at a merge path ("/" the root, "/a/b" below it), found by names
// from root; null when a name is missing or the path does not start with "/".
SyncFileEntry* FindMergePathEntry(SyncFileEntry& root, std::string_view path);

// The stored entries in order.
std::unique_ptr<MergeEntryGenerator> MakeEntryListGenerator(std::vector<FileEntryWeakPtr>&& entries);

// For each path form in order, the entries it selects (P, P + "/",
// P + "//" or, for agents older than 1.5.0, P + "*"). logMiss is called with
// each path that selects nothing.
std::unique_ptr<MergeEntryGenerator> MakePathsGenerator(SyncFileEntryTree* tree, std::vector<std::string>&& paths,
                                                        bool oldRecursiveMarker,
                                                        std::function<void(const std::string&)> logMiss);

// The local entries whose owner times the remote (its times mapped to local
// owner ids) has not seen, from the tree's change list. logRestart is called
// when an entry changed under a suspended walk.
std::unique_ptr<MergeEntryGenerator> MakeSendFilesGenerator(SyncFileEntryTree* tree,
                                                            std::vector<uint64_t>&& remoteOwnerTimes,
                                                            std::function<void()> logRestart);
