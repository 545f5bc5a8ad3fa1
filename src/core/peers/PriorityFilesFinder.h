#pragma once
// Checks, for a peer that ranks below other peers of its folder, whether
// one of those priority peers holds the files this agent wants, so that the
// files come from the best-ranked peer that has them. Files wait in a
// bounded queue; a scheduled task looks them up in the priority peers'
// availability records and reports each one to the listener: found on a
// priority peer, missing on all of them, or already downloading from one.
// A file that a priority peer has not told about yet waits for the next
// run.
//
// Threads: core message thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "events/PeerID.h"

class ScheduledTask;
class SyncFileEntry;
class SyncPeer;

class PriorityFilesFinderListener {
public:
    virtual void OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) = 0;
    virtual void OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                              const std::vector<std::shared_ptr<SyncPeer>>& priorityPeers) = 0;
    virtual void OnFileDownloadingOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) = 0;
    virtual void OnFilesQueueProcessed() = 0;
    virtual ~PriorityFilesFinderListener() = default;
};

class PriorityFilesFinder {
public:
    // Fill share at which the owner's tree walk pauses.
    static constexpr float kOwnerPauseFactor = 0.8f;

    // owner: the peer whose transfer and id are used; it outlives the finder.
    PriorityFilesFinder(SyncPeer& owner, PriorityFilesFinderListener* listener, size_t capacity,
                        int32_t intervalSeconds);
    ~PriorityFilesFinder();
    PriorityFilesFinder(const PriorityFilesFinder&) = delete;
    PriorityFilesFinder& operator=(const PriorityFilesFinder&) = delete;

    // False when the queue is full; nothing is overwritten.
    bool AddFile(SyncFileEntry* entry);
    void ScheduleProcessing();
    // Releases the task; the queue stays.
    void CancelProcessing();
    // size >= capacity x factor for 0 < factor <= 1; any other factor is
    // logged and counts as 1.
    bool IsQueueFull(float factor) const;
    // In a "gws" folder: any of peers downloads the entry. With a
    // peer-priority policy: one of the leading peers that share the first
    // one's rank downloads it, which the listener hears.
    bool IsFileBeingDownloadedFromPriorityPeer(SyncFileEntry* entry,
                                               const std::vector<std::shared_ptr<SyncPeer>>& peers);
    void SetListener(PriorityFilesFinderListener* listener);
    PriorityFilesFinderListener* GetListener() const { return listener_; }

    // Body of the processing task; always succeeds.
    bool ProcessFilesQueueToCheckPriorityPeers();

    const std::deque<SyncFileEntry*>& GetQueue() const { return queue_; }
    // Null before the first schedule and after a cancel.
    const ScheduledTask* GetProcessingTask() const { return processingTask_.get(); }

private:
    void Log(uint32_t mask, const char* format, ...) const;
    void Schedule(const char* reason);

    SyncPeer& owner_;
    PriorityFilesFinderListener* listener_;
    int32_t interval_;
    std::deque<SyncFileEntry*> queue_;
    size_t capacity_;
    std::shared_ptr<ScheduledTask> processingTask_;
    // The owner's id in base32, for the log prefix.
    std::string ownerText_;
};
