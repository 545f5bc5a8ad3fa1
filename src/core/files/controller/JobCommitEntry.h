#pragma once
// A transfer job's commit entry in its folder: the symbolic-link entry below
// the tree root (SyncFilesController::kCommitEntryName) whose link target is
// a JSON payload with the committed tree hash, an expiration and two command
// dictionaries. It owns what the folder keeps of that entry (CommitState:
// the parsed record, cached, and whose entries count); it finds, trusts,
// parses and makes the entry through the controller's tree, folder key and
// entry insertion. The dictionaries are data for the transfer job only:
// never run here, and hidden in every log line.
//
// Threads: the core thread with the core lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/memory/ByteVector.h"

class BencodedDict;
class SyncFileEntry;
class SyncFilesController;
struct CommitInfo;
struct CommitState;
struct PeerID;

class JobCommitEntry {
public:
    // Makes the commit entry from the payload text it is given.
    using Factory = std::function<SyncFileEntry*(const std::string& payload)>;

    explicit JobCommitEntry(SyncFilesController& fc);
    ~JobCommitEntry();
    JobCommitEntry(const JobCommitEntry&) = delete;
    JobCommitEntry& operator=(const JobCommitEntry&) = delete;

    // The commit entry read again when the cached one went stale; empty
    // without one that counts (see IsTrusted).
    std::optional<CommitInfo> GetInfo();
    bool IsApplied() const;
    // Drops a stale cached record first.
    bool IsInfoMissing();
    // The record of a new commit entry that factory makes from its payload.
    CommitInfo Create(ByteVector&& treeHash, const BencodedDict& command, const BencodedDict& completeCommand,
                      int64_t expiration, const Factory& factory);
    // A payload that is not JSON, or not a dictionary, reads as empty.
    CommitInfo Parse(SyncFileEntry* entry, const std::function<void(const BencodedDict&)>& observer);
    // A symbolic-link entry below the root whose link target is the
    // payload; time -1 is now. Signed or stamped as a local change.
    SyncFileEntry* CreateServiceEntry(const std::string& payload, const std::string& name, int64_t time);
    // Commit entries count only when owned by the job's master and, with
    // signing on, signed with the folder key; null master: this agent is
    // the master.
    void SetMaster(const PeerID* master);
    bool IsTrusted(const SyncFileEntry& entry) const;
    // The payload as log lines show it: the command dictionaries hidden.
    static std::string MaskPayload(const std::string& payload);
    // The commit entry below the root, null when there is none.
    SyncFileEntry* Find() const;
    // Made on first use.
    CommitState& State();

private:
    SyncFilesController& fc_;
    std::unique_ptr<CommitState> state_;
};
