#pragma once
// A folder's shared-locks server as its transfer holds it: owns the
// SharedLocksServer over a FolderSharedLocksHost, hands it the "sl" messages
// and the folder's file events, and follows the lock timeout settings.
// MakeFolderSharedLocks is the maker the program installs
// (SetSharedLocksMaker).
//
// Threads: made, called, stopped and dropped on the core thread, where the
// transfer raises its file events and changes its settings; GetRootHash,
// GetLocks and Server() on any thread. From Stop on the transfer is not
// touched again.

#include <memory>
#include <string>

#include "events/SyncCoreListener.h"
#include "settings/TransferSettings.h"
#include "core/transfer/SharedLocksLink.h"

class FolderSharedLocksHost;
class SharedLocksServer;

class FolderSharedLocks final : public SharedLocksLink,
                                public SyncCoreListener,
                                public TransferSettings::CallbackListener {
public:
    explicit FolderSharedLocks(BaseTransfer& transfer);
    ~FolderSharedLocks() override;

    // SharedLocksLink
    void OnPeerMessage(PeerMessageConnection& connection, const BencodedDict& message) override;
    void OnPeriodicCheck() override;
    void Stop() override;
    ByteVector GetRootHash() override;
    void GetLocks(BencodedDict& dict) override;

    const std::shared_ptr<SharedLocksServer>& Server() const { return server_; }

    // SyncCoreListener: the files whose version may have changed.
    void OnRemoteFileAdded(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;
    void OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry, BaseTransfer* transfer) override;
    void OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& peer) override;
    void OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnLocalFileChanged(SyncFileEntry* entry, BaseTransfer* transfer) override;
    void OnRemoteFileChanged(SyncFileEntry* previous, SyncFileEntry* updated, BaseTransfer* transfer,
                             const PeerID& peer) override;
    // The incoming entry's version at the path of the entry in the tree.
    // An inserted entry needs nothing: nodes keep paths, not entries.
    void OnRemoteFileVersionAccepted(SyncFileEntry* entry, const SyncFileEntry& remote,
                                     BaseTransfer* transfer) override;

    // TransferSettings::CallbackListener
    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                          const TransferSettings::BaseVal* old) override;

private:
    void FileChanged(const SyncFileEntry* entry, const BaseTransfer* transfer);

    BaseTransfer& transfer_;
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<FolderSharedLocksHost> host_;
    std::shared_ptr<SharedLocksServer> server_;
    bool stopped_ = false;
};

std::shared_ptr<SharedLocksLink> MakeFolderSharedLocks(BaseTransfer& transfer);
// Hands MakeFolderSharedLocks to the transfers; before the core starts.
void InstallFolderSharedLocks();
