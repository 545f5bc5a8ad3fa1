#pragma once
// A folder's changes of strategy while it runs: a key that switches write
// access and a move of the root, each applied by a controller message once
// the folder's earlier jobs are done, and the rebuild of the strategy that a
// key or cluster role change asks for. It owns the count of strategy-change
// messages alive (remote batches and torrent loads wait while it is not 0);
// it works on the controller's share context, scans, queues, lists and
// strategy, and tells the intake when the last message goes.
//
// Threads: the core thread with the core lock held.

#include <cstdint>
#include <memory>
#include <string>

class FolderKey;
class SyncFilesController;

class FolderStrategyChanges {
public:
    explicit FolderStrategyChanges(SyncFilesController& fc) : fc_(fc) {}
    FolderStrategyChanges(const FolderStrategyChanges&) = delete;
    FolderStrategyChanges& operator=(const FolderStrategyChanges&) = delete;

    // A key of this same folder (another folder is fatal); a change of write
    // access is applied by a message.
    void ChangeKey(std::shared_ptr<FolderKey> key);
    // The strategy's answer; when it allows the move a message applies it.
    bool ChangeRootFolder(const std::string& newRoot);
    // Bodies of the messages that change the strategy, key and root.
    void AbortWork();
    void RecreateStrategy();
    void ApplyKeyChange(std::shared_ptr<FolderKey> key);
    void ApplyRootFolderChange(const std::string& newRoot);

    // Strategy-change messages alive; the last one going lets remote
    // batches run again.
    uint32_t GetPending() const { return pending_; }
    void OnMessageCreated() { ++pending_; }
    void OnMessageDestroyed();

private:
    SyncFilesController& fc_;
    uint32_t pending_ = 0;
};
