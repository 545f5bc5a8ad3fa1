// The transfer's side of the message connections with its peers: what goes
// out when one opens, how each arriving message is dispatched, and the
// per-second upkeep of the peers.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoreServices.h"
#include "core/status/FolderState.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "core/state/Upgrade.h"
#include "query/agent-tags/AgentTags.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ClusterRole.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SharedLocksLink.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kMsgPeerMask = TransferLog::kPeerMask;
constexpr uint32_t kMsgFolderMask = TransferLog::kFolderMask;
constexpr const char* kMsgSource = QS_ASSERT_SOURCE("transfer/BaseTransfer");
constexpr int kMsgBadPeerIdLine = 2942;
constexpr size_t kMsgPublicKeyBytes = 32;
constexpr const char* kMsgGreeting = "greeting during initial indexing";
constexpr const char* kMsgGreetingResponse = "response - greeting during initial indexing";

std::string_view MsgView(const ByteVector& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool MsgFilesControllerReady(const std::shared_ptr<SyncFilesController>& fc) {
    return fc && fc->IsInitialized() && fc->IsReady();
}

const PeerID* MsgPeerIdOf(const std::shared_ptr<SyncPeer>& peer, PeerID& storage) {
    if (!peer) return nullptr;
    storage = peer->GetPeerID();
    return &storage;
}

// Equal bytes match, and an empty local hash matches an all-zero one.
bool MsgSameTreeHash(const ByteVector& local, const ByteVector& received) {
    if (local == received) return true;
    if (!local.empty()) return false;
    return std::all_of(received.begin(), received.end(), [](uint8_t b) { return b == 0; });
}

// A path relative to the folder root that cannot leave it: no empty,
// "." or ".." component, not absolute, no backslash or NUL.
bool MsgIsConfinedPath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (part.find('\\') != std::string_view::npos || part.find('\0') != std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace

int64_t BaseTransfer::CoreSeconds() { return ::CoreNow.load(std::memory_order_relaxed); }

void BaseTransfer::OnPeerConnected(PeerMessageConnection* connection) {
    if (connection == nullptr) return;
    const std::shared_ptr<PeerMessageConnection> keep = connection->weak_from_this().lock();
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (!MsgFilesControllerReady(fc)) {
        connection->Close();
        return;
    }
    const std::shared_ptr<SyncPeer> peer = connection->GetPeer();
    PeerID idStorage;
    TransferLog::Peer(*this, MsgPeerIdOf(peer, idStorage), kMsgPeerMask, "connected");
    if (!peer) return;
    const bool notice = peer->stateNotifyConnection.get() == connection;
    if ((notice || peer->stateSyncConnection.get() == connection) && fc->GetFolderError(false) != 0) {
        // Opened before the folder's error and connected only now: its first
        // message would carry the tree hash of a change no save stored, which
        // the peer cannot pull. The sync or notice goes once the folder works.
        TransferLog::Peer(*this, MsgPeerIdOf(peer, idStorage), kMsgPeerMask, "%s - blocked by an error on FC",
                          connection->GetName().c_str());
        HoldStateSyncForBlock(peer->GetPeerID());
        if (!notice) {
            FinishStateSync(connection);
            return;
        }
        peer->stateNotifyConnection.reset();
        connection->Close();
        return;
    }
    if (notice) {
        SyncFileEntryTree& tree = *fc->GetTree();
        BencodedDict notify;
        notify.InsertCString("m", "state_notify");
        const ByteVector& hash = tree.GetTreeHash(false);
        InsertFixedHash(notify, "tree_hash", MsgView(hash), tree.GetHashLength());
        if (GetSettings()->Get<bool>(tsid::merge_full_availability)) {
            const ByteVector& pieces = tree.GetHavePiecesHash(peer->GetVersion());
            InsertFixedHash(notify, "have_pieces_hash", MsgView(pieces), tree.GetHashLength());
        }
        connection->SendMessage(notify);
        // One message per notify connection: the slot frees for the next.
        peer->stateNotifyConnection.reset();
        connection->Close();
        return;
    }
    if (peer->stateSyncConnection.get() == connection) {
        SendIdMessage(connection);
        SyncFolderMergeController* merge = CreateMerge(connection, true);
        if (merge == nullptr) return;
        BencodedDict opening;
        merge->GenerateInitialRequest(opening);
        connection->SendMessage(opening);
    }
}

void BaseTransfer::SendIdMessage(PeerMessageConnection* connection) {
    BencodedDict id;
    id.InsertCString("m", "id");
    const PeerID own = GetOwnPeerId();
    id.InsertByteRange("peer", own.bytes.data(), PeerID::kSize);
    const std::string name = syncManager != nullptr ? syncManager->GetDeviceName() : std::string();
    id.InsertString("name", name.data(), int64_t(name.size()));
    id.InsertCString("v", Upgrade::kCurrentVersionText);
    const std::shared_ptr<SyncSecret> secret = key != nullptr ? key->secret : nullptr;
    if (secret) {
        id.InsertByteVector("share", secret->GetShareID());
        const Secrets::Blob& publicKey = secret->GetPubKey();
        if (!publicKey.empty()) id.InsertByteVector("pk", publicKey.GetUnprotected());
    }
    if (syncManager != nullptr) id.Insert("tags", syncManager->GetAgentTags().ToBencodedList());
    connection->SendMessage(id);
}

bool BaseTransfer::OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    if (connection == nullptr) return true;
    // Ending the sync may drop the last other owner of the connection.
    const std::shared_ptr<PeerMessageConnection> keep = connection->weak_from_this().lock();
    const std::shared_ptr<SyncPeer> peer = connection->GetPeer();
    const std::string& name = message.GetString("m");
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (name.empty() || !MsgFilesControllerReady(fc) ||
        (GetClusterRole() == ClusterRole::kFollower && peer && peer->GetType() >= SyncPeerType(2))) {
        if (peer) FinishStateSync(connection);
        else connection->Close();
        return true;
    }
    PeerID idStorage;
    const PeerID* shortId = MsgPeerIdOf(peer, idStorage);
    TransferLog::Peer(*this, shortId, kMsgPeerMask, "Received request \"%s\"", name.c_str());
    if (peer && peer->OnPeerMessage(connection, message)) return true;

    if (name == kMsgGreeting) {
        const PeerRef& found = peer ? FindPeer(peer->GetPeerID()) : PeerRef();
        if (!found || !keep) {
            // A greeting is only meaningful from a peer of the folder.
            connection->Close();
            return true;
        }
        found->stateSyncConnection = keep;
        BencodedDict reply;
        reply.InsertCString("m", kMsgGreetingResponse);
        connection->SendMessage(reply);
        return true;
    }
    if (name == kMsgGreetingResponse) {
        TransferLog::PeerPlain(*this, shortId, kMsgFolderMask, "Received response for greeting during initial indexing");
        connection->Close();
        return true;
    }
    if (name == "state_notify") {
        OnStateNotifyMessage(connection, message);
        return true;
    }
    // Without a server here "sl" is a merge message.
    if (name == "sl" && sharedLocks != nullptr) {
        sharedLocks->OnPeerMessage(*connection, message);
        return true;
    }
    if (name == "bad_signature") {
        const std::string path = message.GetStringCopy("f");
        connection->Close();
        OnBadSignatureMessage(peer, path);
        return true;
    }
    if (name == "id") {
        OnIdMessage(connection, message);
        return true;
    }
    if (name == "peers") {
        TransferLog::PeerPlain(*this, shortId, kMsgFolderMask, "Ignoring \"peers\" message");
        return true;
    }
    ProcessMergeAdmission(connection, message);
    return true;
}

void BaseTransfer::OnStateNotifyMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    const std::shared_ptr<SyncPeer> peer = connection->GetPeer();
    PeerID idStorage;
    const PeerID* shortId = MsgPeerIdOf(peer, idStorage);
    const ByteVector treeHash = message.GetBytes("tree_hash");
    const ByteVector piecesHash = message.GetBytes("have_pieces_hash");
    TransferLog::Peer(*this, shortId, kMsgPeerMask, "Got state notify - tree:%O pieces:%O", &treeHash, &piecesHash);
    const PeerRef& found = peer ? FindPeer(peer->GetPeerID()) : PeerRef();
    if (!found) {
        connection->Close();
        return;
    }
    const bool fullAvailability = GetSettings()->Get<bool>(tsid::merge_full_availability);
    if (fullAvailability && piecesHash.empty()) {
        TransferLog::Peer(*this, shortId, kMsgPeerMask,
                          "Got state notify with empty have_pieces_hash and full availability enabled");
        FinishStateSync(connection);
        return;
    }
    SyncFileEntryTree& tree = *GetFilesController()->GetTree();
    const bool needed = tree.IsStaleMarker(treeHash) || !MsgSameTreeHash(tree.GetTreeHash(false), treeHash) ||
                        (fullAvailability && piecesHash != found->lastPiecesHash);
    if (needed && found->stateTask) {
        if (found->lastPullUnfinished) found->stateTask->ForceRun("OnReceivedStateNotify");
        else found->stateTask->Schedule("OnReceivedStateNotify");
        if (found->stateSyncConnection) found->noticeDuringPull = true;
    }
    connection->Close();
}

void BaseTransfer::OnIdMessage(PeerMessageConnection* connection, const BencodedDict& message) {
    const std::shared_ptr<PeerMessageConnection> keep = connection->weak_from_this().lock();
    std::shared_ptr<SyncPeer> peer = connection->GetPeer();
    PeerID idStorage;
    const PeerID* shortId = MsgPeerIdOf(peer, idStorage);
    const std::string& name = message.GetString("name");
    const ByteVector claimed = message.GetBytes("peer");
    const std::string& version = message.GetString("v");
    const PeerID claimedId = PeerID::FromBytes(claimed);
    TransferLog::Peer(*this, shortId, kMsgPeerMask, "Got id message from peer %s (%H) %s", name.c_str(),
                      claimedId.bytes.data(), version.c_str());

    if (!peer || connection->IsIncoming()) {
        if (version.empty() || int32_t(ParseVersionString(version)) <= kOldestRefusedPeerVersion) {
            TransferLog::Peer(*this, shortId, kMsgPeerMask,
                              "Got sync request from unsupported peer version, cancelling");
            FinishStateSync(connection);
            return;
        }
        if (claimed.size() != PeerID::kSize) {
            ReportAssertFailure(kMsgSource, kMsgBadPeerIdLine, kAssertCode);
            FinishStateSync(connection);
            return;
        }
        // The tunnel authenticated the connection's peer: an "id" naming
        // anyone else is an impersonation attempt. Without a peer nothing
        // was authenticated.
        if (!peer || !(peer->GetPeerID() == claimedId)) {
            TransferLog::PeerPlain(*this, shortId, kMsgFolderMask,
                                   "Got id message naming another peer (%H), cancelling", claimedId.bytes.data());
            FinishStateSync(connection);
            return;
        }
        const PeerRef& found = FindPeer(claimedId);
        if (!found) {
            TransferLog::PeerPlain(*this, shortId, kMsgFolderMask, "Got id message from unknown peer");
            FinishStateSync(connection);
            return;
        }
        peer = found;
        if (keep) peer->stateSyncConnection = keep;
        SendIdMessage(connection);
        TransferLog::Peer(*this, shortId, kMsgPeerMask, "Got state sync request");
    }

    if (message.Get("name") == nullptr) {
        TransferLog::PeerPlain(*this, shortId, kMsgFolderMask, "Got id message without name");
        FinishStateSync(connection);
        return;
    }
    peer->SetName(name);
    const std::shared_ptr<SyncSecret> secret = key != nullptr ? key->secret : nullptr;
    if (secret && secret->GetSecretType() == SyncSecret::kReadOnly && message.Get("pk") != nullptr) {
        ByteVector publicKey = message.GetBytes("pk");
        if (publicKey.size() == kMsgPublicKeyBytes) {
            secret->SetPubKey(Secrets::Blob(std::move(publicKey)));
        } else {
            TransferLog::PeerPlain(*this, shortId, kMsgFolderMask, "Got pk with wrong size %z",
                                   uint64_t(publicKey.size()));
        }
    }
}

void BaseTransfer::OnBadSignatureMessage(const std::shared_ptr<SyncPeer>& peer, const std::string& path) {
    const std::shared_ptr<SyncFilesController> fc = GetFilesController();
    if (!peer || !fc) return;
    PeerID idStorage;
    const PeerID* shortId = MsgPeerIdOf(peer, idStorage);
    // The report may only touch an entry the reporting peer wrote, at a
    // path inside the folder.
    if (!MsgIsConfinedPath(path)) {
        TransferLog::PeerPlain(*this, shortId, kMsgFolderMask, "Ignoring bad_signature for unsafe path \"%s\"",
                               path.c_str());
        return;
    }
    SyncFileEntry* entry = fc->FindEntryByRelativePath(path);
    const std::shared_ptr<const ShareContext> context = fc->GetShareContext();
    const PeerID* owner = entry != nullptr && context ? entry->GetOwner(*context) : nullptr;
    if (owner == nullptr || !(*owner == peer->GetPeerID())) {
        TransferLog::PeerPlain(*this, shortId, kMsgFolderMask,
                               "Ignoring bad_signature for \"%s\": not an entry of that peer", path.c_str());
        return;
    }
    fc->OnBadSignature(peer, path);
}

void BaseTransfer::UpdatePeersEverySecond() {
    const int64_t now = CoreSeconds();
    if (!IsStopped() && now % kStateSyncPeriodSeconds == 0) {
        for (const std::shared_ptr<SyncPeer>& peer : peers)
            if (peer->IsOnline() && peer->stateTask) peer->stateTask->Schedule("ScheduleStateSyncWithPeers");
    }
    mergeController->CheckExpiredRequests();

    const int64_t limit = int64_t(g_coreSettings.peer_expiration_days) * 86400;
    const int64_t wallNow = ::CoreWallNow.load(std::memory_order_relaxed);
    PeerList kept;
    kept.reserve(peers.size());
    for (std::shared_ptr<SyncPeer>& peer : peers) {
        peer->GetTraffic().Sample();
        if (peer->IsOnline() || wallNow - peer->GetLastSeen() <= limit) {
            kept.push_back(std::move(peer));
            continue;
        }
        const PeerID id = peer->GetPeerID();
        TransferLog::Peer(*this, &id, kMsgPeerMask, "expired");
        peer->stateTask.reset();
        const auto known = knownPeers.find(id.GetDevicePeerID());
        if (known != knownPeers.end() && known->second == id) knownPeers.erase(known);
    }
    peers = std::move(kept);
}
