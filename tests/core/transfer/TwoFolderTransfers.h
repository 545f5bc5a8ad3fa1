#pragma once
// Two agents' copies of one folder, each a real folder on disk with its
// database and files controller on the running core, each driven by a real
// transfer. Their message connections are joined by an in-process pipe
// pair: a stream one agent's peer record opens arrives at the other agent as
// an accepted connection whose callback is that agent's transfer.
//
// Threads: the transfers and controllers work on the core thread; the test
// reads them under the core lock (Locked) or runs code there (OnCore).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/peers/ConcurrentMergeController.h"
#include "core/base/CoreLock.h"
#include "core/MessagePipePair.h"
#include "core/NullTransfer.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/RealFolderFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/base/SyncMessageThread.h"
#include "core/peers/SyncPeer.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "torrent/DirectTorrentV3Socket.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentController.h"
#include "util/bencode/bencoding.h"

namespace twofolders {

namespace fs = std::filesystem;

constexpr uint32_t kAgentVersion = 0x04000000;
// Tunnel commands of the streams the agents open to each other.
constexpr uint8_t kPeerWireStream = PeerConnection::kTunnelCommand;
constexpr uint8_t kMessagesStream = PeerMessageConnection::kTunnelCommand;
constexpr uint8_t kDirectSharedStream = DirectTorrent_v3Socket::kTunnelCommand;
// Both copies hold the same folder secret; each agent has its own id.
constexpr uint8_t kFolderSeed = 5;

// The agent's defaults of the numeric global settings named, as its
// settings file gives them before the core starts (a test process starts
// with zeros); the values before come back when this goes. Made before the
// core's thread starts and dropped after it stopped: its tick reads them.
class GlobalDefaults {
public:
    explicit GlobalDefaults(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const uint32_t id = FindSettingId(name);
            const SettingsTableEntry* entry = GetSettingEntry(id);
            EXPECT_NE(entry, nullptr) << name;
            if (entry == nullptr) continue;
            const SettingType type = entry->Type();
            const bool number =
                type == kSettingInt32 || type == kSettingInt64 || type == kSettingByte || type == kSettingBool;
            EXPECT_TRUE(number) << name << " is not a number";
            if (!number) continue;
            saved_.emplace_back(id, ReadSettingNumber(type, Value(id)));
            StoreSettingNumber(type, Value(id), entry->defaultValue.number);
        }
    }
    ~GlobalDefaults() {
        for (const auto& [id, number] : saved_) StoreSettingNumber(GetSettingEntry(id)->Type(), Value(id), number);
    }
    GlobalDefaults(const GlobalDefaults&) = delete;
    GlobalDefaults& operator=(const GlobalDefaults&) = delete;

private:
    static uint8_t* Value(uint32_t id) { return static_cast<uint8_t*>(GetSettingValuePtr(id)); }

    std::vector<std::pair<uint32_t, int64_t>> saved_;
};

// What the transfers read of the global settings when they move contents.
inline const std::initializer_list<const char*> kTransferDefaults = {
    "direct_torrent_max_file_size", "max_torrent_metadata_size", "max_chunk_size", "max_packet_size",
    "diskio_cache_limit", "hashing_memory_limit", "partial_piece_ttl", "transfer_peers_limit", "max_active_uploads"};

// A folder's transfer: the real merge and message handling of the base,
// with the folder's files controller and the streams its peer record asks
// for joined to the other agent.
class FolderTransfer final : public NullTransfer {
public:
    using StreamFactory = std::function<DataPipe*(TunnelConnection*)>;

    explicit FolderTransfer(std::shared_ptr<FolderKey> folderKey) : NullTransfer(TestContext()) {
        key = std::move(folderKey);
    }

    bool WantsInitialScan() const override { return !std::exchange(asked_, true); }
    bool OpenTunnelledConnection(SyncPeer*, StreamFactory factory, uint8_t command) override {
        return link && link(factory, command);
    }
    // Merge message names received, for the test's outcomes; "cut" ends an
    // outgoing merge before its (cutAfterBatches + 1)-th "files".
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        if (hold && hold(connection, message)) return true;
        const std::string name = message.GetStringCopy("m");
        if (!name.empty() && name != "id") received.push_back(name);
        if (name == "files" && cutAfterBatches > 0 && !connection->IsIncoming() &&
            ++filesBatches > cutAfterBatches) {
            FinishStateSync(connection);
            return true;
        }
        return BaseTransfer::OnPeerMessage(connection, message);
    }
    size_t CountWaitingRemoteBatches() const override {
        return forcedBatches ? *forcedBatches : BaseTransfer::CountWaitingRemoteBatches();
    }
    void SetFolderKey(std::shared_ptr<FolderKey> next) { key = std::move(next); }

    using BaseTransfer::knownPeers;
    using BaseTransfer::stateSyncsHeldByBlock;
    // Joins a stream of the tunnel command given to the other agent.
    std::function<bool(const StreamFactory&, uint8_t)> link;
    std::vector<std::string> received;
    // Takes a message away from the transfer when it returns true; the test
    // hands it on later.
    std::function<bool(PeerMessageConnection*, const BencodedDict&)> hold;
    int cutAfterBatches = 0;
    int filesBatches = 0;
    std::optional<size_t> forcedBatches;

private:
    mutable bool asked_ = false;
};

// One agent: its copy of the folder, its transfer and its record of the
// other agent.
struct Agent {
    Agent(std::string folder, const PeerID& own) : folder(std::move(folder)), own(own) {}

    // Nothing merging, nothing applying, and the tree hash calculated (an
    // empty folder keeps the null hash). Core lock held.
    bool Settled() const {
        if (!fc || !fc->IsInitialized() || !fc->Watch().IsRunning() || fc->IsInitialScanPending() || !fc->IsIdle())
            return false;
        if (!transfer->GetMergeController().IsIdle() || transfer->GetWaitingMergeCount() != 0) return false;
        if (peer && peer->stateSyncConnection) return false;
        const SyncFileEntryTree& tree = *fc->GetTree();
        return tree.Root().IsHashFresh() || tree.GetEntryCount() <= 1;
    }
    ByteVector TreeHash() const { return fc->GetTree()->GetTreeHash(false); }
    // "path type state" of every entry, sorted.
    std::vector<std::string> Entries() const {
        std::vector<std::string> out;
        SyncFileEntry& root = fc->GetTree()->Root();
        for (SyncFileEntry::d_iterator it(&root); it != SyncFileEntry::d_end(); ++it) {
            const SyncFileEntry* e = *it;
            if (e == &root || SyncFileEntryTree::IsStub(e)) continue;
            out.push_back(e->GetPath() + " " + std::to_string(int(e->GetType())) + " " +
                          std::to_string(int(e->GetState(false))));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The tree holds together: each child names its parent, the entry count
    // is what a walk finds, and the change list runs both ways through
    // entries of the tree, each listed once.
    std::string TreeFault() const {
        SyncFileEntryTree& tree = *fc->GetTree();
        std::set<const SyncFileEntry*> entries;
        std::vector<const SyncFileEntry*> stack{&tree.Root()};
        while (!stack.empty()) {
            const SyncFileEntry* e = stack.back();
            stack.pop_back();
            entries.insert(e);
            if (const FileEntryArray* children = e->GetChildrenArray()) {
                for (auto it = children->begin(); !it.IsEnd(); ++it) {
                    if ((*it)->GetParent() != e) return "parent of " + (*it)->GetPath();
                    stack.push_back(*it);
                }
            }
        }
        if (entries.size() != tree.GetEntryCount()) {
            return "walked " + std::to_string(entries.size()) + " of " + std::to_string(tree.GetEntryCount());
        }
        if (!tree.IsChangeListActive()) return "change list inactive";
        std::set<const SyncFileEntry*> listed;
        for (const SyncFileEntry* e = &tree.Root();;) {
            const SyncFileEntry* next = SyncFileEntryTree::ChangeListNext(e);
            if (next == nullptr || SyncFileEntryTree::ChangeListPrev(next) != e) return "change list broken";
            if (next == &tree.Root()) break;
            if (!entries.count(next)) return "change list holds an entry outside the tree";
            if (!listed.insert(next).second) return "change list holds an entry twice";
            e = next;
        }
        return std::string();
    }
    std::string Progress() const {
        return std::string("merges ") + (transfer->GetMergeController().IsIdle() ? "idle" : "busy") + ", waiting " +
               std::to_string(transfer->GetWaitingMergeCount()) + ", folder " + (fc->IsIdle() ? "idle" : "busy") +
               ", hash " + (fc->GetTree()->Root().IsHashFresh() ? "fresh" : "stale");
    }

    const std::string folder;
    const PeerID own;
    std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(kFolderSeed, own);
    std::shared_ptr<SyncFilesController> fc;
    // Handed to the core when the folder stops.
    std::unique_ptr<FolderTransfer> transfer = std::make_unique<FolderTransfer>(key);
    FolderTransfer* t = transfer.get();
    // The other agent as this folder's peer.
    std::shared_ptr<SyncPeer> peer;
};

// What a test connection heard: the messages and the end of its stream.
class ProbeCallback final : public PeerMessageConnectionCallback {
public:
    bool OnPeerMessage(PeerMessageConnection*, const BencodedDict& message) override {
        if (message.GetDictMap().empty()) ended = true;
        else {
            received.push_back(message.GetStringCopy("m"));
            messages.push_back(message);
        }
        return true;
    }
    void OnPeerConnected(PeerMessageConnection*) override {}

    // The names of the messages ("" for one without "m"), and the messages.
    std::vector<std::string> received;
    std::vector<BencodedDict> messages;
    bool ended = false;
};

class TwoFolderTransfers : public realfolder::RealFolderFixture<> {
protected:
    void SetUp() override {
        RealFolderFixture::SetUp();
        for (Agent* agent : {&a_, &b_}) fs::create_directories(agent->folder);
        // Made on the core thread, whose thread its sockets then report to.
        OnCore([&] {
            pipes_ = std::make_unique<testsupport::MessagePipePair>();
            pipes_->reportCloses = true;
        });
    }
    void TearDown() override {
        if (pipes_) {
            OnCore([&] {
                for (const std::shared_ptr<PeerMessageConnection>& connection : probeConnections_) connection->Close();
                probeConnections_.clear();
                probes_.clear();
                for (Agent* agent : {&a_, &b_}) {
                    agent->t->GetMergeController().Clear();
                    if (agent->peer) agent->peer->Detach();
                }
                pipes_->tunnel.reset();
            });
            EXPECT_TRUE(WaitTicking([&] { return pipes_->Drained(); }));
            pipes_.reset();
        }
        // As the agent does when it stops: no torrent outlives the core
        // with a file of it still open.
        Locked([&] { Core().GetTorrentController().UnloadAll(); });
        EXPECT_TRUE(
            WaitTicking([&] { return Locked([&] { return Core().GetTorrentController().GetTorrentCount() == 0; }); }));
        for (Agent* agent : {&a_, &b_}) StopAgent(*agent);
        RealFolderFixture::TearDown();
    }

    // Runs fn on the core thread and waits for it.
    void OnCore(const std::function<void()>& fn) {
        std::promise<void> done;
        ASSERT_TRUE(mt.PostTask([&] {
            fn();
            done.set_value();
        }));
        done.get_future().wait();
    }

    // Both folders on the core with the settings given, each knowing the
    // other agent; then waits until both are scanned and hashed.
    void StartBoth(const std::function<void(TransferSettings&)>& configure = {},
                   std::chrono::seconds settleLimit = std::chrono::seconds(60)) {
        for (Agent* agent : {&a_, &b_}) StartAgent(*agent, configure);
        OnCore([&] {
            Link(a_, b_);
            Link(b_, a_);
        });
        ASSERT_TRUE(WaitSettled(settleLimit));
    }
    void StartAgent(Agent& agent, const std::function<void(TransferSettings&)>& configure) {
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
        settings->Set<int>(tsid::folder_rescan_interval, kNoPeriodicScan);
        settings->Set<int>(tsid::folder_rescan_interval_hot, kNoPeriodicScan);
        settings->Set<bool>(tsid::lazy_indexing, false);
        if (configure) configure(*settings);
        agent.fc = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
        agent.fc->Init(coretest::FolderParams(agent.folder, agent.key), 0, agent.t, Core().GetDiskIO(), {},
                       Core().GetJobActivityMonitor());
        agent.t->controller = agent.fc;
        agent.t->settings = settings;
        Core().RegisterTransfer(agent.transfer.get());
    }
    // from's record of to, whose streams reach to's transfer as accepted
    // connections of to's record of from.
    void Link(Agent& from, Agent& to) {
        from.peer = std::make_shared<SyncPeer>(from.fc->GetSettings(), to.own, from.t, kPeerPlain, nullptr);
        from.peer->SetVersion(kAgentVersion);
        from.peer->UpdateLastSeen();
        from.t->peers.push_back(from.peer);
        from.t->link = [this, &from, &to](const FolderTransfer::StreamFactory& factory, uint8_t command) {
            switch (command) {
                case kMessagesStream: {
                    std::shared_ptr<PeerMessageConnection::Socket> far = pipes_->Link(factory);
                    if (!far) return false;
                    auto incoming = std::make_shared<PeerMessageConnection>(to.peer, to.t, "incoming");
                    to.peer->AddMessageConnection(incoming);
                    incoming->Accept(std::move(far));
                    return true;
                }
                case kPeerWireStream: {
                    std::shared_ptr<DataPipe> far = pipes_->LinkWith(factory, [](ConnectionPool* pool,
                                                                                 DataPipeMessageThreadConfig* config) {
                        return new PeerConnectionSocket(pool, nullptr, true, config);
                    }, false);
                    if (!far) return false;
                    to.t->OnIncomingPeerConnection(std::move(far), from.own);
                    return true;
                }
                case kDirectSharedStream: {
                    std::shared_ptr<DataPipe> far = pipes_->LinkWith(factory, [](ConnectionPool* pool,
                                                                                 DataPipeMessageThreadConfig* config) {
                        return new DirectTorrent_v3Socket(pool, nullptr, true, config);
                    });
                    if (!far) return false;
                    to.t->OnIncomingDirectTorrentV3(std::move(far), from.own);
                    return true;
                }
                default:
                    return false;
            }
        };
    }
    void StopAgent(Agent& agent) {
        if (!agent.fc) return;
        {
            CoreLockGuard lock;
            agent.fc->SetListener(nullptr);
            agent.peer.reset();
            // The core deletes the transfer.
            Core().DeactivateTransfer(agent.transfer.release(), false);
            agent.t = nullptr;
        }
        std::vector<std::shared_ptr<SyncFilesController>> held{agent.fc};
        ReleaseController(held, agent.fc);
    }

    // The pull of the side whose record of the other is used, opened as the
    // pulling side's state sync opens it. Core thread; false when no stream
    // opened.
    bool Pull(Agent& puller) {
        auto connection = std::make_shared<PeerMessageConnection>(puller.peer, puller.t, "outgoing merge");
        puller.peer->stateSyncConnection = connection;
        if (!connection->Connect({})) {
            puller.peer->stateSyncConnection.reset();
            connection->Close();
            return false;
        }
        puller.peer->activeRequests.push_back(connection);
        puller.t->GetMergeController().AddActiveRequest(connection);
        return true;
    }
    // A connection from's record of the other agent opens, with a probe as
    // its callback, sending these messages once connected. Core thread.
    ProbeCallback& Probe(Agent& from, std::vector<BencodedDict> messages) {
        probes_.push_back(std::make_unique<ProbeCallback>());
        ProbeCallback& probe = *probes_.back();
        auto connection = std::make_shared<PeerMessageConnection>(from.peer, &probe, "probe");
        probeConnections_.push_back(connection);
        EXPECT_TRUE(connection->Connect([messages = std::move(messages)](PeerMessageConnection* c) {
            for (const BencodedDict& message : messages) c->SendMessage(message);
        }));
        return probe;
    }

    // Waits with the core's clock following the real one: transfers time
    // out on it, so it must not run ahead of what they do.
    static bool WaitInRealTime(const std::function<bool()>& pred, std::chrono::seconds limit) {
        const auto start = std::chrono::steady_clock::now();
        const int64_t base = g_testSteadySeconds.load();
        while (!pred()) {
            const auto passed = std::chrono::steady_clock::now() - start;
            if (passed > limit) return false;
            const int64_t now = base + std::chrono::duration_cast<std::chrono::seconds>(passed).count();
            if (g_testSteadySeconds.load() != now) {
                g_testSteadySeconds.store(now);
                SyncMessageThread::Get().Wake();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool WaitSettled(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (WaitTicking([&] { return Locked([&] { return a_.Settled() && b_.Settled(); }); }, limit)) return true;
        Locked([&] { ADD_FAILURE() << "a: " << a_.Progress() << "; b: " << b_.Progress(); });
        return false;
    }
    // puller opens a merge; waits until both sides have ended it and both
    // folders took in what arrived.
    void Merge(Agent& puller, std::chrono::seconds limit = std::chrono::seconds(60)) {
        Locked([&] {
            a_.t->received.clear();
            b_.t->received.clear();
        });
        bool started = false;
        OnCore([&] { started = Pull(puller); });
        ASSERT_TRUE(started);
        ASSERT_TRUE(WaitSettled(limit));
    }
    void ExpectSameTrees() {
        Locked([&] {
            EXPECT_EQ(a_.TreeFault(), "");
            EXPECT_EQ(b_.TreeFault(), "");
            EXPECT_EQ(a_.Entries(), b_.Entries());
            EXPECT_EQ(a_.TreeHash(), b_.TreeHash());
        });
    }
    std::string State(Agent& agent, const std::string& relative) {
        return Locked([&] {
            SyncFileEntry* e = agent.fc->FindEntryByRelativePath(relative);
            if (e == nullptr) return std::string("missing");
            return std::string(e->IsCreated(false) ? "created" : "deleted");
        });
    }
    static void WriteIn(Agent& agent, const std::string& relative, const std::string& text) {
        fs::create_directories(fs::path(agent.folder + "/" + relative).parent_path());
        ASSERT_TRUE(testsupport::WriteFile(agent.folder + "/" + relative, text)) << relative;
    }
    static std::string Names(const std::vector<std::string>& names) {
        std::string out;
        for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
        return out;
    }

    // a's id is the smaller: b pulls.
    Agent a_{dir_ / "agent_a", testsupport::CountingPeer(0x20)};
    Agent b_{dir_ / "agent_b", testsupport::CountingPeer(0x40)};
    std::unique_ptr<testsupport::MessagePipePair> pipes_;
    std::vector<std::unique_ptr<ProbeCallback>> probes_;
    std::vector<std::shared_ptr<PeerMessageConnection>> probeConnections_;
    LineCapture& lines_ = LineCapture::ForTest(0xFFFFFFFFu);
};

}  // namespace twofolders
