#pragma once
// The asynchronous core-event hub as its listeners see it: the listener
// interface with one handler per core event (all empty by default), and the
// records the events carry. Header-only: listeners below the core (the event
// history) include it without linking the core.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/errors/ErrorInfo.h"
#include "core/errors/SyncErrors.h"
#include "core/events/PeerID.h"
#include "util/memory/ByteVector.h"

// A folder's owner table, opaque to listeners; entry accessors take it.
class ShareContext;

// What listeners read of a file entry of the folder tree.
class SyncFileEntryView {
public:
    virtual ~SyncFileEntryView() = default;
    // Path inside the folder, joined with the tree's delimiter.
    virtual std::string GetPath() const = 0;
    virtual std::string_view GetName() const = 0;
    std::string GetNameString() const { return std::string(GetName()); }
    // The name on disk when the entry has one, else the name.
    virtual std::string_view GetNameOnDisk() const = 0;
    virtual PeerID GetOwner(const ShareContext* share) const = 0;
    // Seconds since 1970.
    virtual int64_t GetTime() const = 0;
    // Code 0 asks for any error status.
    virtual bool HasErrorStatus(uint32_t code) const = 0;
    // False (after a non-fatal assertion) when the entry's checks fail.
    virtual bool CheckConsistency(const ShareContext* share) const = 0;
    // The entry's full state as JSON text, for the log.
    virtual std::string GetAllFmt(const ShareContext* share) const = 0;
    // Entry kind 1.
    virtual bool IsFile() const = 0;
};

class AsyncCoreListeners {
public:
    // The folder or job an event concerns.
    struct TransferInfo {
        int64_t id = 0;
        // 0 synchronised or service folder, 1 job, 2 remote-function job.
        int32_t kind = 0;
        // 0 master, 1 continuous master, 2 slave, 3 script-only, 4 not a job.
        int32_t jobType = 4;
        std::string uiName;
        std::string displayName;
        int64_t dateAdded = 0;
        const ShareContext* share = nullptr;
        // Printed in "FC[%R]:" log prefixes.
        ByteVector shortName;
    };

    struct PeerInfo {
        PeerID id;
        std::string name;
        std::string address;
    };

    // Handlers run on the hub's delivery worker, one event at a time.
    class AsyncListener {
    public:
        virtual ~AsyncListener() = default;

        virtual void OnSyncNetworkSocketBufferTooSmall(const std::string& /*bufferName*/,
                                                       const std::string& /*advice*/) {}
        virtual void OnTransferError(const TransferInfo& /*folder*/, const ErrorInfo& /*error*/) {}
        virtual void OnTransferCommandStarted(const TransferInfo& /*folder*/, const std::string& /*script*/) {}
        virtual void OnTransferCommandFinished(const TransferInfo& /*folder*/, const std::string& /*script*/,
                                               int32_t /*exitCode*/) {}
        virtual void OnPeerFound(const TransferInfo& /*folder*/, const PeerInfo& /*peer*/) {}
        virtual void OnPeerError(const TransferInfo& /*folder*/, const PeerInfo& /*peer*/, int64_t /*errorCode*/,
                                 bool /*flag*/) {}
        virtual void OnFinishedSyncingWithPeer(const TransferInfo& /*folder*/, const PeerInfo& /*peer*/) {}
        virtual void OnRemoteFileAdded(const TransferInfo& /*folder*/, const PeerID& /*peer*/,
                                       const SyncFileEntryView& /*entry*/) {}
        virtual void OnRemoteFileRemoved(const TransferInfo& /*folder*/, const PeerID& /*peer*/,
                                         const SyncFileEntryView& /*entry*/) {}
        virtual void OnRemoteFileChanged(const TransferInfo& /*folder*/, const PeerID& /*peer*/,
                                         const SyncFileEntryView& /*newEntry*/,
                                         const SyncFileEntryView& /*oldEntry*/) {}
        virtual void OnLocalFileAdded(const TransferInfo& /*folder*/, const SyncFileEntryView& /*entry*/) {}
        virtual void OnLocalFileRemoved(const TransferInfo& /*folder*/, const SyncFileEntryView& /*entry*/) {}
        virtual void OnLocalFileChanged(const TransferInfo& /*folder*/, const SyncFileEntryView& /*entry*/) {}
        virtual void OnLocalFileDeleted(const TransferInfo& /*folder*/, const SyncFileEntryView& /*entry*/) {}
        virtual void OnLocalFileRenamed(const TransferInfo& /*folder*/, const SyncFileEntryView& /*oldEntry*/,
                                        const SyncFileEntryView& /*newEntry*/) {}
        virtual void OnFileDownloadingComplete(const TransferInfo& /*folder*/, const SyncFileEntryView& /*entry*/) {}
        virtual void OnFileNameChanged(const TransferInfo& /*folder*/, const SyncFileEntryView& /*entry*/) {}
        virtual void OnFileError(const TransferInfo& /*folder*/, const SyncFileEntryView& /*entry*/, bool /*flag*/,
                                 uint32_t /*reason*/) {}
        virtual void OnFileDownloadFailed(const TransferInfo& /*folder*/, const SyncFileEntryView& /*entry*/,
                                          const std::string& /*errorText*/, bool /*flag*/) {}
        virtual void OnFileSizeLimitExceeded(const TransferInfo& /*folder*/, const SyncFileEntryView& /*entry*/) {}
        virtual void OnFileInvalidModificationTime(const TransferInfo& /*folder*/,
                                                   const SyncFileEntryView& /*entry*/) {}
    };

    virtual ~AsyncCoreListeners() = default;
    // From now on every queued event reaches the listener.
    virtual void AddListener(AsyncListener* listener, const char* name) = 0;
    // Once this returns no handler of the listener runs or will run.
    virtual void RemoveListener(AsyncListener* listener) = 0;
};
