#pragma once
// APIv1 methods on a folder's peers: the connected peers, peer priorities,
// cutting one file's download from one peer, the process-wide allow-list of
// merge peers, and the recording of download-priority decisions per peer.
//
// Threads: core thread (handlers, the listener's tick and the loggers'
// callbacks); nothing here is locked.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/SyncApi.h"
#include "core/peers/PriorityFilesFinder.h"
#include "events/PeerID.h"
#include "events/SyncCoreListener.h"

class BencodedDict;
class BencodedList;
class SyncPeer;

namespace SyncApi {

// Stands between a peer's priority-files finder and the listener the finder
// had (the peer itself): forwards every call, then records it under the
// peer's id. Going away it gives the finder that listener back, while the
// peer lives and the finder still calls the logger, and drops the peer's
// records.
class DownloadPriorityEventsLogger final : public PriorityFilesFinderListener {
public:
    // connections: the "peer_connections" dictionary, events the peer's list
    // in it; both outlive the logger.
    DownloadPriorityEventsLogger(std::weak_ptr<SyncPeer> peer, PriorityFilesFinderListener* wrapped,
                                 BencodedDict& connections, const PeerID& peerId, BencodedList& events);
    ~DownloadPriorityEventsLogger() override;
    DownloadPriorityEventsLogger(const DownloadPriorityEventsLogger&) = delete;
    DownloadPriorityEventsLogger& operator=(const DownloadPriorityEventsLogger&) = delete;

    void OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) override;
    void OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                      const std::vector<std::shared_ptr<SyncPeer>>& priorityPeers) override;
    void OnFileDownloadingOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) override;
    void OnFilesQueueProcessed() override;

    PriorityFilesFinderListener* GetWrapped() const { return wrapped_; }

private:
    BencodedDict& AppendEvent(const char* name, SyncFileEntry* entry);

    std::weak_ptr<SyncPeer> peer_;
    PriorityFilesFinderListener* wrapped_;
    BencodedDict& connections_;
    PeerID peerId_;
    BencodedList& events_;
};

// Watches every peer of every transfer once a second and puts a logger
// between each peer not watched yet and its finder. One object for the
// process; get_download_priority_events switches it on and off.
class PeersListener final : public SyncCoreListener {
public:
    PeersListener();
    // Gives every live finder its listener back.
    virtual ~PeersListener();
    PeersListener(const PeersListener&) = delete;
    PeersListener& operator=(const PeersListener&) = delete;

    void OnSecondsTick(int64_t wallSeconds) override;

    // Registers with the core's listener list (not with the folders).
    // False when it was on already.
    bool Enable();
    // Every finder gets its listener back before its logger goes, the
    // records start anew and the registration goes. False when it was off.
    bool Disable();
    bool IsEnabled() const { return enabled_; }

    const std::shared_ptr<BencodedDict>& GetRecords() const { return records_; }
    size_t GetLoggerCount() const { return loggers_.size(); }
    const DownloadPriorityEventsLogger* FindLogger(const PeerID& id) const;

private:
    void Watch(const std::shared_ptr<SyncPeer>& peer);

    // Declared first: the loggers write into it as they go. The map keeps at
    // most one logger a bucket (its default load factor).
    std::shared_ptr<BencodedDict> records_;
    std::unordered_map<PeerID, std::unique_ptr<DownloadPriorityEventsLogger>> loggers_;
    bool enabled_ = false;
};

// The process's listener.
PeersListener& GetPeersListener();

Error GetFolderPeers(const BencodedDict* params, std::string& reply);
Error SetPeersPolicy(const BencodedDict* params, std::string& reply);
Error StopFileDownload(const BencodedDict* params, std::string& reply);
Error GetDownloadPriorityEvents(const BencodedDict* params, std::string& reply);
Error SetAllowedMergePeers(const BencodedDict* params, std::string& reply);

}  // namespace SyncApi
