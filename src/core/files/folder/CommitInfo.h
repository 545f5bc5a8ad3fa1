#pragma once
// The commit entry of a transfer job as the files controller reads it: the
// tree hash the job committed, its expiration and the entry itself.
//
// Threads: core thread, core lock held, like the controller that keeps it.

#include <cstdint>
#include <optional>

#include "events/PeerID.h"
#include "fs/SyncFileEntry.h"
#include "util/memory/ByteVector.h"

struct CommitInfo {
    ByteVector treeHash;
    // 0 when the payload has none.
    int64_t expiration = 0;
    SyncFileEntry* entry = nullptr;
    // Stops being valid once the entry changes or goes.
    FileEntryWeakPtr entryRef;
};

// What a controller keeps of its commit entry.
struct CommitState {
    std::optional<CommitInfo> info;
    // Whose commit entries count: empty while this agent is the job's master.
    std::optional<PeerID> master;
};
