#pragma once
// A coroutine job about one file entry: the entry in the tree it updates (may
// be absent) and a standalone copy of the state to bring about, with the
// peer the copy came from (none for a local entry's own state).
//
// Threads: constructed, prepared and completed on the core thread with the
// core lock held; the disk part reads only the copy, which the job owns.

#include <cstdint>
#include <memory>

#include "core/files/folder/BaseEntryJob.h"
#include "fs/SyncFileEntry.h"

class SyncPeer;

class BaseFileEntryJob : public BaseEntryCoJob {
public:
    // Finds the local entry by the source's path when the source is not the
    // tree entry itself; counts the job as a live per-file job.
    BaseFileEntryJob(SyncFilesController* fc, const SyncFileEntry& source, std::shared_ptr<SyncPeer> peer);
    ~BaseFileEntryJob() override;

    std::string GetActivityInfo() const override;

    const std::shared_ptr<SyncPeer>& GetPeer() const { return peer_; }
    bool Succeeded() const { return succeeded_; }

protected:
    // Core thread: the copy into the tree as a remote entry; false (logged)
    // when the local entry is equal or newer, or the tree cannot take it yet
    // (then the copy waits with the folder's postponed remote entries).
    bool InsertRemoteEntry(SyncFilesController* fc);
    // The short id the log lines give the sending peer; 0 without one.
    uint32_t PeerShortId() const;

    struct CopyDeleter {
        void operator()(SyncFileEntry* entry) const;
    };
    SyncFileEntry* local_ = nullptr;
    std::unique_ptr<SyncFileEntry, CopyDeleter> copy_;
    bool succeeded_ = false;
    bool cancelled_ = false;
    SyncFileEntry::ErrorStatus error_;
    std::shared_ptr<SyncPeer> peer_;
};
