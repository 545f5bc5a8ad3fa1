// A folder's shared-locks server as its transfer holds it.
//
// Core thread, except GetRootHash and GetLocks.
#include "shared-locks/FolderSharedLocks.h"

#include <algorithm>
#include <utility>

#include "core/peers/PeerMessageConnection.h"
#include "core/base/CoreServices.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "fs/FSBridge.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/SyncFileEntry.h"
#include "shared-locks/FolderSharedLocksHost.h"
#include "shared-locks/SharedLocksServer.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kFolderLocksLogMask = 2;

// The core's seconds when this process made its first server: with the
// agent's id, the startup token, which a restart changes.
int64_t FolderLocksProcessStart() {
    static const int64_t start = CoreNow.load(std::memory_order_relaxed);
    return start;
}

std::string FolderLocksLogId(const BaseTransfer& transfer) {
    const ByteVector& identity = transfer.GetLogIdentity();
    const auto end = std::find(identity.begin(), identity.end(), uint8_t{0});
    return std::string(identity.begin(), end);
}

}  // namespace

FolderSharedLocks::FolderSharedLocks(BaseTransfer& transfer)
    : transfer_(transfer),
      settings_(transfer.GetRunContext()->settings),
      host_(std::make_shared<FolderSharedLocksHost>(transfer)) {
    const std::shared_ptr<FolderKey> key = transfer.GetFolderKey();
    SharedLocksServer::Options options;
    options.logId = FolderLocksLogId(transfer);
    options.hashes = key->hashProvider;
    options.selfId = key->GetPeerID();
    // The console's lock actions find the folder's server by its share id.
    if (key->secret) options.shareId = key->secret->GetShareID();
    options.processStartSeconds = FolderLocksProcessStart();
    if (CoreServices::Get() != nullptr) options.deviceName = CoreServices::Get()->GetDeviceName();
    // A path the folder could not hold is refused before it makes a node.
    if (const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController())
        if (const std::shared_ptr<FSBridgeImplBase> bridge = fc->GetFSBridge())
            options.maxPathLength = static_cast<size_t>(bridge->GetMaxPathLength());
    server_ = SharedLocksServer::Create(host_, std::move(options));
    transfer_.AddListener(static_cast<SyncCoreListener*>(this), "SharedLocksServer");
    // Calls OnSettingChanged for every setting at once.
    settings_->AddListener(this);
}

FolderSharedLocks::~FolderSharedLocks() { Stop(); }

void FolderSharedLocks::Stop() {
    if (stopped_) return;
    stopped_ = true;
    host_->Detach();
    server_->Stop();
    transfer_.RemoveListener(this);
    settings_->RemoveListener(this);
}

void FolderSharedLocks::OnPeerMessage(PeerMessageConnection& connection, const BencodedDict& message) {
    if (stopped_) return;
    const std::shared_ptr<SyncPeer>& peer = connection.GetPeer();
    if (peer == nullptr) {
        // A lock needs a holder the folder knows.
        LogPrintMasked(kFolderLocksLogMask, "SV[%s]: \"sl\" from a connection without peer ignored",
                       FolderLocksLogId(transfer_).c_str());
        return;
    }
    SharedLocksServer::Sender sender;
    sender.id = peer->GetPeerID();
    sender.name = peer->GetAddressString();
    // The folder learns no peer's access: every peer counts as read-write.
    sender.readOnly = false;
    const BencodedDict reply = server_->OnPeerMessage(sender, message);
    if (!reply.GetDictMap().empty()) connection.SendMessage(reply);
}

void FolderSharedLocks::OnPeriodicCheck() {
    if (!stopped_) server_->OnPeriodicCheck();
}

ByteVector FolderSharedLocks::GetRootHash() { return server_->GetRootHash(); }

void FolderSharedLocks::GetLocks(BencodedDict& dict) { server_->GetLocks(dict); }

// ---- File events

void FolderSharedLocks::FileChanged(const SyncFileEntry* entry, const BaseTransfer* transfer) {
    if (stopped_ || entry == nullptr || transfer != &transfer_) return;
    server_->OnFileChanged(FolderSharedLocksHost::PathOf(*entry), host_->VersionOf(*entry));
}

void FolderSharedLocks::OnRemoteFileAdded(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID&) {
    FileChanged(entry, transfer);
}

void FolderSharedLocks::OnLocalFileAdded(SyncFileEntry* entry, BaseTransfer* transfer) { FileChanged(entry, transfer); }

void FolderSharedLocks::OnLocalFileRenamed(SyncFileEntry* newEntry, SyncFileEntry* oldEntry, BaseTransfer* transfer) {
    FileChanged(oldEntry, transfer);
    FileChanged(newEntry, transfer);
}

void FolderSharedLocks::OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID&) {
    FileChanged(entry, transfer);
}

void FolderSharedLocks::OnLocalFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer) {
    FileChanged(entry, transfer);
}

void FolderSharedLocks::OnLocalFileChanged(SyncFileEntry* entry, BaseTransfer* transfer) {
    FileChanged(entry, transfer);
}

void FolderSharedLocks::OnRemoteFileChanged(SyncFileEntry*, SyncFileEntry* updated, BaseTransfer* transfer,
                                            const PeerID&) {
    FileChanged(updated, transfer);
}

void FolderSharedLocks::OnRemoteFileVersionAccepted(SyncFileEntry* entry, const SyncFileEntry& remote,
                                                    BaseTransfer* transfer) {
    if (stopped_ || entry == nullptr || transfer != &transfer_) return;
    server_->OnFileChanged(FolderSharedLocksHost::PathOf(*entry), host_->VersionOf(remote));
}

// ---- Settings

void FolderSharedLocks::OnSettingChanged(uint64_t id, const TransferSettings::BaseVal*,
                                         const TransferSettings::BaseVal*) {
    if (id == tsid::shared_locks_lock_timeout)
        server_->SetLockTimeout(settings_->Get<int>(tsid::shared_locks_lock_timeout));
    else if (id == tsid::shared_locks_report_ro_lock_events)
        server_->SetReportReadOnlyLockEvents(settings_->Get<bool>(tsid::shared_locks_report_ro_lock_events));
}

std::shared_ptr<SharedLocksLink> MakeFolderSharedLocks(BaseTransfer& transfer) {
    const std::shared_ptr<FolderKey> key = transfer.GetFolderKey();
    // Without a key's hashes there is no tree to keep.
    if (key == nullptr || key->hashProvider == nullptr) return nullptr;
    return std::make_shared<FolderSharedLocks>(transfer);
}

void InstallFolderSharedLocks() { SetSharedLocksMaker(MakeFolderSharedLocks); }
