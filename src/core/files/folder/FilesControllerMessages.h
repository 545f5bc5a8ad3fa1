#pragma once
// The messages a files controller queues to change its own state in step
// with its file work: a conflict-name notice, an overwrite-mode change, a key
// change (read-write or read-only), cluster role and cluster changes and a
// move of the folder root; and the activity scope jobs hold while they write
// file attributes.
//
// Threads: messages are made on the core thread (or handed over through the
// intake), processed and deleted on the core thread with the core lock held.
// A strategy-change message holds the controller's pending strategy-change
// count from construction to destruction, whether it ran or was dropped. A
// FileAttributesActivityScope lives on the disk thread that writes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/files/folder/BaseEntryJob.h"
#include "events/PeerID.h"
#include "fs/jobs-monitor/ActivityScope.h"

class BencodedDict;
class FolderKey;

// Tells the listener that a file's name changed for a conflict; waits for
// the jobs of that file.
class NotifyConflictNameMessage final : public BaseEntryMessage {
public:
    NotifyConflictNameMessage(SyncFilesController* fc, std::string fullPath);
    const char* GetName() override { return "NotifyConflictNameMessage"; }
    void Process(SyncFilesController* fc) override;

private:
    std::string fullPath_;
};

class ChangeOverwriteModeMessage final : public BaseEntryMessage {
public:
    ChangeOverwriteModeMessage(SyncFilesController* fc, int32_t mode) : BaseEntryMessage(fc), mode_(mode) {}
    const char* GetName() override { return "ChangeOverwriteModeMessage"; }
    void Process(SyncFilesController* fc) override;

private:
    int32_t mode_;
};

// Rebuilds the strategy once no tracked job runs. Kept when the queues are
// emptied; remote batches wait while any such message lives.
class ChangeStrategyMessage : public UniqueBaseEntryMessage {
public:
    explicit ChangeStrategyMessage(SyncFilesController* fc);
    ~ChangeStrategyMessage() override;

protected:
    // Aborts live scans, drops deferred folder scans and unflagged jobs.
    void AbortRunningWork(SyncFilesController* fc);
    void RecreateStrategy(SyncFilesController* fc);
};

class ChangeKeyMessage final : public ChangeStrategyMessage {
public:
    ChangeKeyMessage(SyncFilesController* fc, std::shared_ptr<FolderKey> key);
    ~ChangeKeyMessage() override;
    const char* GetName() override { return "ChangeKeyMessage"; }
    void Process(SyncFilesController* fc) override;

private:
    std::shared_ptr<FolderKey> key_;
};

// The folder's cluster changed: its role or leader, or the cluster itself.
class ClusterChangeMessage : public ChangeStrategyMessage {
public:
    using ChangeStrategyMessage::ChangeStrategyMessage;
};

class ChangeClusterRoleMessage final : public ClusterChangeMessage {
public:
    ChangeClusterRoleMessage(SyncFilesController* fc, uint8_t role, std::optional<PeerID> previousLeader,
                             std::optional<PeerID> newLeader);
    const char* GetName() override { return "ChangeClusterRoleMessage"; }
    void Process(SyncFilesController* fc) override;

private:
    uint8_t role_;
    std::optional<PeerID> previousLeader_;
    std::optional<PeerID> newLeader_;
};

class ChangeClusterMessage final : public ClusterChangeMessage {
public:
    ChangeClusterMessage(SyncFilesController* fc, bool leave, const BencodedDict& config);
    ~ChangeClusterMessage() override;
    const char* GetName() override { return "ChangeClusterMessage"; }
    void Process(SyncFilesController* fc) override;

private:
    bool leave_;
    std::unique_ptr<BencodedDict> config_;
};

// Bound to the root: the share's bridge and paths change only while no job
// of the folder runs.
class ChangeRootFolderMessage final : public UniqueBaseEntryMessage {
public:
    ChangeRootFolderMessage(SyncFilesController* fc, std::string newRoot);
    const char* GetName() override { return "ChangeRootFolderMessage"; }
    void Process(SyncFilesController* fc) override;

private:
    std::string newRoot_;
};

// Held while a job writes file attributes ("Write"), metadata ("WriteMeta")
// or ACLs (mode 1).
class FileAttributesActivityScope final : public ActivityScope {
public:
    static constexpr int kActivity = 11;
    FileAttributesActivityScope(std::shared_ptr<JobActivityMonitor> monitor, std::string description,
                                std::string verb, int32_t mode = 0);
    std::string GetActivityInfo() const override;
    // Reports progress each call, so a long ACL application is not stuck.
    std::function<void()> GetApplyAclProgressCallback();

private:
    std::string description_;
    std::string verb_;
    int32_t mode_;
};
