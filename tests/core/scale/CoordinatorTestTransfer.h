#pragma once
// Members of one cluster in one process for the coordinator's tests: each has
// a transfer of the tests' own (what the cluster and the coordinator ask of
// a transfer), a real files controller on a folder of its own, and the real
// coordinator and cluster objects; cluster-transfer sockets between two
// members run over an in-process pipe pair.
//
// Threads: everything on the test thread: it is the core thread (the message
// thread fixture) and the sockets' delivery thread (pumped).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/files/folder/FolderCluster.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/FSBridge.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/ShareContext.h"
#include "net/InProcPipe.h"
#include "net/TcpTestPipes.h"
#include "net/TestMsgThreads.h"
#include "core/scale/ClusterTransferT.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"

namespace coordtest {

class Transfer;
using Coordinator = Scaleout::ClusterTransferT<Transfer>;

// 40 upper-case hex digits, as "agents" and "peerid" take them.
inline std::string Hex(const PeerID& id) {
    std::string out;
    char digits[3];
    for (uint8_t b : id.bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        out += digits;
    }
    return out;
}

// A cluster configuration of those devices.
inline BencodedDict Config(const std::string& secret, const char* type, int64_t version,
                           const std::vector<PeerID>& agents) {
    BencodedDict config;
    if (!secret.empty()) config.InsertStringChecked("secret", secret);
    config.InsertCString("type", type);
    config.InsertInt64("v", version);
    BencodedList& list = *static_cast<BencodedList*>(&config.InsertList("agents"));
    for (const PeerID& agent : agents) {
        const std::string text = Hex(agent);
        list.AppendString(text.data(), text.size());
    }
    return config;
}

// Keeps the jobs it is given; the test runs them.
class Controller final : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        jobs.push_back(std::move(job));
    }
    void Ready(const std::string& folder, uint8_t clusterType, bool selective) {
        selectiveSync = selective;
        SetPath(folder);
        CreateTrees();
        auto described = std::make_shared<FolderCluster>();
        described->type = clusterType;
        cluster = std::move(described);
        InitTasks();
    }
    // Performs and completes every queued job, also those queued meanwhile.
    std::vector<std::string> RunJobs() {
        std::vector<std::string> names;
        while (!jobs.empty()) {
            std::unique_ptr<BaseEntryJob> job = std::move(jobs.front());
            jobs.erase(jobs.begin());
            names.emplace_back(job->GetName());
            job->Perform(this);
            job->Complete(this);
        }
        return names;
    }
    std::vector<std::string> JobNames() const {
        std::vector<std::string> names;
        for (const auto& job : jobs) names.emplace_back(job->GetName());
        return names;
    }
    void DropJobs() { jobs.clear(); }

    std::vector<std::unique_ptr<BaseEntryJob>> jobs;
};

// What the cluster and the coordinator ask of a transfer.
class Transfer {
public:
    // ---- The cluster's
    const ByteVector& GetFolderIdentifier() const { return folderId; }
    const ByteVector& GetLogFmt() const { return logId; }
    int GetFilesState() const { return 5; }
    void UpdateClusterVersion(uint64_t version) {
        if (coordinator != nullptr) coordinator->UpdateClusterVersion(version);
    }
    void NotifyClusterLeadership() {}
    void NotifyClusterLeaderChanged(const std::optional<PeerID>&, const std::optional<PeerID>&) {}
    void NotifyFailover() {}
    void OnAlignedPeersChanged(const std::vector<PeerID>&) {}
    void ReportPeerClusterLeaders() {}
    void OnPeerFound(const PeerID&, const Scaleout::RemoteClusterID*, const SockAddr&, TRANSPORT, uint32_t,
                     const ByteVector&, TunnelConnection*, SyncPeerType) {}
    void OnPeerLost(const PeerID&) {}
    bool OnTunnelSocketAcceptedNT(const PeerID&, uint32_t, TunnelledSocket*, uint8_t) { return false; }

    // ---- The coordinator's
    const std::shared_ptr<RunContext>& GetRunContext() const { return context; }
    std::shared_ptr<FolderKey> GetFolderKey() const { return key; }
    std::shared_ptr<ShareContext> GetShareContext() const { return share; }
    std::shared_ptr<SyncFilesController> GetFilesController() const { return controller; }
    // Counted: asking for the discovery of the siblings is how the
    // coordinator starts to open a socket.
    const std::shared_ptr<SyncDiscovery>& GetSiblingDiscovery() const {
        ++discoveryAsks;
        return discovery;
    }
    static std::shared_ptr<SyncDiscovery>& GetDiscoveryRef() {
        static std::shared_ptr<SyncDiscovery> none;
        return none;
    }
    const std::shared_ptr<SyncPeer>& FindPeer(const PeerID& id) const {
        static const std::shared_ptr<SyncPeer> kNone;
        for (const auto& peer : peers)
            if (peer->GetPeerID() == id) return peer;
        return kNone;
    }
    std::shared_ptr<TransferSettings> GetSettings() const { return context->settings; }
    const ByteVector& GetLogIdentity() const { return logId; }
    bool IsPastTransferState(const std::string& state) const { return state == pastState; }
    void OnLeaderPassedTransferState() { ++leaderPassed; }

    ByteVector folderId;
    ByteVector logId;
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<ShareContext> share = std::make_shared<ShareContext>();
    std::shared_ptr<SyncFilesController> controller;
    std::shared_ptr<SyncDiscovery> discovery;
    mutable int discoveryAsks = 0;
    std::vector<std::shared_ptr<SyncPeer>> peers;
    Coordinator* coordinator = nullptr;
    std::string pastState;
    int leaderPassed = 0;
};

// One member: its device id counts up from first (a lower first sorts lower
// as a cluster peer id too), all members share the folder secret.
struct Member {
    Member(uint8_t first, const BencodedDict& config, const std::shared_ptr<TransferSettings>& root)
        : device(testsupport::CountingPeer(first)) {
        transfer.key = testsupport::TestFolderKey(9, device);
        transfer.folderId = transfer.key->secret->GetShareID();
        transfer.logId = ByteVector(std::string("F") + std::to_string(first));
        transfer.context->settings = TransferSettings::CreateChild(*root);
        coordinator = std::make_unique<Coordinator>(config, &transfer);
        transfer.coordinator = coordinator.get();
    }
    ~Member() {
        if (controller) controller->DropJobs();
        transfer.peers.clear();
        coordinator.reset();
    }

    // A files controller on a folder of its own (or the given one).
    void AddController(const std::string& folder, uint8_t clusterType, bool selective = false) {
        std::filesystem::create_directories(folder);
        if (!transfer.share->peerIds) transfer.share->peerIds = std::make_shared<PeerIDStorage>(transfer.key);
        transfer.share->bridge = std::make_shared<FSBridgeImpl>(folder, FSBridgeParams());
        controller = std::make_shared<Controller>(transfer.context->settings, transfer.share);
        controller->StrategyChanges().ApplyKeyChange(transfer.key);
        controller->Ready(folder, clusterType, selective);
        transfer.controller = controller;
    }
    // The folder's role as its files controller sets it.
    void Lead() {
        transfer.share->clusterRole = ClusterRole::kLeader;
        transfer.share->clusterLeader = Self();
    }
    void Follow(const Member& leader) {
        transfer.share->clusterRole = ClusterRole::kFollower;
        transfer.share->clusterLeader = leader.Self();
    }
    PeerID Self() const { return coordinator->GetCluster()->GetClusterPeerID(); }
    unsigned Short() const { return Self().ShortId(); }

    const PeerID device;
    Transfer transfer;
    std::shared_ptr<Controller> controller;
    std::unique_ptr<Coordinator> coordinator;
};

// Sockets between members: one pair per link, each end adopted by its
// member's coordinator as an incoming stream would be.
class Links {
public:
    ~Links() { Release(); }

    void Connect(Member& a, Member& b) {
        std::shared_ptr<Scaleout::ClusterTransferSocket> near = Scaleout::ClusterTransferSocket::Create(&pool, &messages);
        std::shared_ptr<Scaleout::ClusterTransferSocket> far = Scaleout::ClusterTransferSocket::Create(&pool, &messages);
        pool.Listen(b.Self(), false);
        const SockAddr source = pool.Listen(a.Self(), false);
        TcpTestRunOn(pool, [&] {
            InProcPipe* accepting = nullptr;
            InProcPipe* connecting =
                pool.OpenPipePair(nullptr, b.Self(), source, [&](InProcPipe* pipe, const PeerID&) { accepting = pipe; });
            ASSERT_NE(connecting, nullptr);
            ASSERT_NE(accepting, nullptr);
            near->BindWithNext(connecting);
            far->BindWithNext(accepting);
            near->StackInitialized();
            far->StackInitialized();
        });
        a.coordinator->AcceptConnection(b.Self(), near);
        b.coordinator->AcceptConnection(a.Self(), far);
        sockets.push_back(near);
        sockets.push_back(far);
        Pump();
    }
    void Pump() {
        for (int i = 0; i < 20; ++i) {
            messages.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool PumpUntil(const std::function<bool()>& done) { return messages.PumpUntil(done); }
    // The members must have released their sockets first.
    void Release() {
        sockets.clear();
        messages.PumpUntil([&] { return pool.pipeCount() == 0 && messages.users.load() == 0; });
    }

    PumpedCoreThread messages;
    InProcPool pool{Quota::Links{}};
    // Weak: the coordinators hold the sockets.
    std::vector<std::weak_ptr<Scaleout::ClusterTransferSocket>> sockets;
};

// The message thread in a known state, the registered settings, log lines.
class Fixture : public MessageThreadFixture {
protected:
    // Before the members of a derived fixture are made.
    Fixture() { RegisterTransferSettings(*root); }
    bool Logged(const std::string& text) {
        for (const std::string& line : TakeNewLogTexts())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> LinesWith(const std::string& text) {
        std::vector<std::string> out;
        for (std::string& line : TakeNewLogTexts())
            if (line.find(text) != std::string::npos) out.push_back(std::move(line));
        return out;
    }

    std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
    testsupport::TempDir dir{"cluster_coord_"};
};

}  // namespace coordtest
