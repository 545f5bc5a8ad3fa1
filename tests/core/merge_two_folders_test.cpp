// Two agents' copies of one folder merge their trees end to end: each copy
// is a real folder on disk with its database and files controller on the
// running core, and their message connections are joined by an in-process
// pipe pair. A small driver plays each folder's transfer: the master opens
// the merge and sends the opening request; every incoming message becomes a
// request run to its end (resumed from later turns of the core thread while
// it yields); received entries go to the files controller under the folder's
// exclusive merge; the reply is sent when it holds one; and the merge ends,
// closing its connection, when the request failed or there is no reply. The
// other side then hears the end of its stream and ends its merge too.
//
// File contents do not travel: what must agree afterwards is the trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ConcurrentMergeController.h"
#include "core/CoreLock.h"
#include "core/FilesControllerListener.h"
#include "core/MessagePipePair.h"
#include "core/NullTransfer.h"
#include "core/PeerMessageConnection.h"
#include "core/RealFolderFixture.h"
#include "core/SyncFilesController.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/threads/CoTask.h"

namespace merge_two_folders_test {

namespace fs = std::filesystem;

constexpr uint32_t kAgentVersion = 0x04000000;
// Both copies hold the same folder secret; each agent has its own id.
constexpr uint8_t kFolderSeed = 5;

class Agent;

// The folder tells its transfer that its backlog of received batches shrank.
class AgentListener final : public FilesControllerListenerStub {
public:
    explicit AgentListener(Agent& agent) : agent_(agent) {}
    void OnExclusiveMergeResumed() override;

private:
    Agent& agent_;
};

// The folder's transfer as the core sees it; the streams its peer record
// asks for are joined to the other agent.
class AgentTransfer final : public NullTransfer {
public:
    bool WantsInitialScan() const override { return !std::exchange(asked_, true); }
    bool OpenPeerStream(SyncPeer&, const std::function<DataPipe*(TunnelConnection*)>& factory, int) override {
        return link && link(factory);
    }

    std::function<bool(const std::function<DataPipe*(TunnelConnection*)>&)> link;

private:
    mutable bool asked_ = false;
};

// How one merge ended on one side: the messages it received, in order, and
// the merge's error code (0 for a merge that did not fail).
struct Outcome {
    bool master = false;
    std::vector<std::string> received;
    SYNC_ERROR code = 0;
    bool Received(const std::string& name) const {
        return std::find(received.begin(), received.end(), name) != received.end();
    }
    std::string Names() const {
        std::string out;
        for (const std::string& name : received) out += (out.empty() ? "" : " ") + name;
        return out;
    }
};

// One agent: its copy of the folder and the merge side of its transfer.
// Everything but construction runs on the core thread.
class Agent final : public PeerMessageConnectionCallback {
public:
    using Request = SyncFolderMergeController::Request;

    Agent(std::string folder, const PeerID& own) : folder(std::move(folder)), own(own) {}

    // ---- The merge driver (core thread)

    // Opens a merge with the other agent, this agent the master; false when
    // the folder admits no further merge now or no stream opened.
    bool StartMerge() {
        if (!queue->CanStartMerge()) return false;
        auto connection = std::make_shared<PeerMessageConnection>(peer, this, "merge");
        peer->stateSyncConnection = connection;
        if (!connection->Connect({})) {
            connection->Close();
            return false;
        }
        queue->AddActiveRequest(connection);
        return true;
    }
    void OnPeerConnected(PeerMessageConnection* connection) override {
        MergeState& merge = Create(*connection, true);
        BencodedDict opening;
        merge.controller->GenerateInitialRequest(opening);
        connection->SendMessage(opening);
    }
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        // The end of the stream.
        if (message.GetDictMap().empty()) {
            FinishStateSync(*connection);
            return true;
        }
        const std::shared_ptr<PeerMessageConnection> shared = connection->shared_from_this();
        auto found = merges_.find(connection);
        if (found == merges_.end()) {
            if (!queue->CanStartMerge()) {
                queue->EnqueueRequest(message, shared);
                return true;
            }
            Create(*connection, false);
            queue->AddActiveRequest(shared);
            found = merges_.find(connection);
        }
        found->second.outcome.received.push_back(message.GetStringCopy("m"));
        auto request = std::make_shared<Request>();
        request->message = message;
        auto task = std::make_shared<CoTask::EagerTask>(found->second.controller->ProcessMessage(request));
        Wait(task, request, shared);
        return true;
    }
    void ResumeExclusiveMerge() { queue->SendSuspendedMessage(); }

    // ---- Read by the test under the core lock

    bool Merging() const { return !merges_.empty() || !queue->IsIdle(); }
    // Nothing merging, nothing applying, and the tree hash calculated (an
    // empty folder keeps the null hash).
    bool Settled() const {
        if (!fc || !fc->IsInitialized() || !fc->IsWatchRunning() || fc->IsInitialScanPending() || !fc->IsIdle() ||
            Merging())
            return false;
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
    // For a failed wait.
    std::string Progress() const {
        return "merges " + std::to_string(merges_.size()) + ", queue " + (queue->IsIdle() ? "idle" : "busy") +
               ", folder " + (fc->IsIdle() ? "idle" : "busy") + ", hash " +
               (fc->GetTree()->Root().IsHashFresh() ? "fresh" : "stale");
    }

    const std::string folder;
    const PeerID own;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<SyncFilesController> fc;
    // Handed to the core when the folder stops.
    std::unique_ptr<AgentTransfer> transfer = std::make_unique<AgentTransfer>();
    AgentListener listener{*this};
    // The other agent as this folder's peer.
    std::shared_ptr<SyncPeer> peer;
    std::unique_ptr<ConcurrentMergeController> queue;
    std::vector<Outcome> outcomes;
    // The master ends its merge (closing its connection) once it has taken
    // in entries from that many messages; 0 never.
    int cutAfterBatches = 0;

    // Ends every merge and forgets the peer.
    void Detach() {
        while (!merges_.empty()) FinishStateSync(*merges_.begin()->first);
        if (queue) queue->Clear();
        if (peer) peer->Detach();
    }

private:
    struct MergeState {
        std::unique_ptr<SyncFolderMergeController> controller;
        Outcome outcome;
        int batches = 0;
    };

    MergeState& Create(PeerMessageConnection& connection, bool master) {
        MergeState& merge = merges_[&connection];
        merge.controller = std::make_unique<SyncFolderMergeController>(
            fc->GetSettings(), fc, fc->GetTree(), master, fc->GetShareContextShared(), "merge test", false,
            ByteVector(), peer);
        merge.outcome.master = master;
        return merge;
    }

    // Runs the request on from a later turn while it yields, then acts on it.
    void Wait(const std::shared_ptr<CoTask::EagerTask>& task, const std::shared_ptr<Request>& request,
              const std::weak_ptr<PeerMessageConnection>& weak) {
        const std::shared_ptr<PeerMessageConnection> connection = weak.lock();
        if (!connection) return;
        const auto found = merges_.find(connection.get());
        if (found == merges_.end() || !found->second.controller->IsFilesControllerAlive()) return;
        if (task->Finished()) {
            ProcessMergeResult(*request, *connection, found->second);
            return;
        }
        SyncMessageThread::Get().PostTask([this, task, request, weak] {
            task->ResumeInnermost();
            Wait(task, request, weak);
        });
    }
    void ProcessMergeResult(Request& request, PeerMessageConnection& connection, MergeState& merge) {
        const std::shared_ptr<PeerMessageConnection> shared = connection.shared_from_this();
        const bool hasReply = request.reply.Get("m") != nullptr;
        std::vector<SyncFileEntry>& received = merge.controller->GetReceivedEntries();
        if (!received.empty()) {
            // One merge at a time puts entries into the folder.
            if (!queue->TryStartExclusiveMerge(shared)) {
                FinishStateSync(connection);
                return;
            }
            fc->OnFilesFromRemote(std::move(received), peer);
            received.clear();
            const SyncFileEntryTree* waiting = fc->GetMergeTree();
            if (waiting != nullptr && int64_t(waiting->GetEntryCount()) - 1 >
                                          fc->GetSettings()->Get<int>(tsid::merge_max_cache_tree_entries)) {
                FinishStateSync(connection);
                return;
            }
            if (cutAfterBatches > 0 && merge.outcome.master && ++merge.batches >= cutAfterBatches) {
                FinishStateSync(connection);
                return;
            }
            // The folder is behind: the reply waits until it catches up.
            if (hasReply && !fc->CanAcceptRemoteBatch()) {
                queue->SuspendExclusiveMessage(std::move(request.reply));
                return;
            }
        }
        if (hasReply) connection.SendMessage(request.reply);
        if (!request.result || !hasReply) FinishStateSync(connection);
    }
    void FinishStateSync(PeerMessageConnection& connection) {
        const std::shared_ptr<PeerMessageConnection> keep = connection.shared_from_this();
        const auto found = merges_.find(&connection);
        if (found != merges_.end()) {
            found->second.outcome.code = found->second.controller->GetErrorCode();
            outcomes.push_back(std::move(found->second.outcome));
            merges_.erase(found);
        }
        const bool exclusive = queue->GetExclusiveConnection() == &connection;
        connection.Close();
        queue->RemoveRequest(&connection);
        if (exclusive) fc->OnMergeCompleted();
    }

    std::map<PeerMessageConnection*, MergeState> merges_;
};

void AgentListener::OnExclusiveMergeResumed() { agent_.ResumeExclusiveMerge(); }

class MergeTwoFolders : public realfolder::RealFolderFixture<> {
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
                for (Agent* agent : {&a_, &b_}) agent->Detach();
                pipes_->tunnel.reset();
            });
            EXPECT_TRUE(WaitTicking([&] { return pipes_->Drained(); }));
            pipes_.reset();
        }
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

    // Both folders on the core with the merge settings given, each knowing
    // the other agent; then waits until both are scanned and hashed.
    void StartBoth(const std::function<void(TransferSettings&)>& configure) {
        for (Agent* agent : {&a_, &b_}) StartAgent(*agent, configure);
        OnCore([&] {
            Link(a_, b_);
            Link(b_, a_);
        });
        ASSERT_TRUE(WaitSettled());
    }
    void StartAgent(Agent& agent, const std::function<void(TransferSettings&)>& configure) {
        CoreLockGuard lock;
        auto settings = TransferSettings::CreateChild(*Core().GetRunContext()->settings);
        settings->Set<int>(tsid::folder_rescan_interval, kNoPeriodicScan);
        settings->Set<int>(tsid::folder_rescan_interval_hot, kNoPeriodicScan);
        settings->Set<bool>(tsid::lazy_indexing, false);
        if (configure) configure(*settings);
        agent.key = testsupport::TestFolderKey(kFolderSeed, agent.own);
        agent.fc = SyncFilesController::Create(settings, std::make_shared<ShareContext>(), 0);
        agent.fc->Init(coretest::FolderParams(agent.folder, agent.key), 0, &agent.listener, Core().GetDiskIO(), {},
                       Core().GetJobActivityMonitor());
        agent.transfer->controller = agent.fc;
        agent.transfer->settings = settings;
        agent.queue = std::make_unique<ConcurrentMergeController>(settings);
        Core().RegisterTransfer(agent.transfer.get());
    }
    // from's record of to, whose streams reach to's merge driver.
    void Link(Agent& from, Agent& to) {
        from.peer = std::make_shared<SyncPeer>(from.fc->GetSettings(), to.own, from.transfer.get(), kPeerPlain, nullptr);
        from.peer->SetVersion(kAgentVersion);
        from.transfer->link = [this, &to](const std::function<DataPipe*(TunnelConnection*)>& factory) {
            std::shared_ptr<PeerMessageConnection::Socket> far = pipes_->Link(factory);
            if (!far) return false;
            auto incoming = std::make_shared<PeerMessageConnection>(to.peer, &to, "incoming merge");
            to.peer->AddMessageConnection(incoming);
            incoming->Accept(std::move(far));
            return true;
        };
    }
    void StopAgent(Agent& agent) {
        if (!agent.fc) return;
        {
            CoreLockGuard lock;
            agent.queue.reset();
            agent.peer.reset();
            // The core deletes the transfer.
            Core().DeactivateTransfer(agent.transfer.release(), false);
        }
        std::vector<std::shared_ptr<SyncFilesController>> held{agent.fc};
        ReleaseController(held, agent.fc);
    }

    bool WaitSettled() {
        if (WaitTicking([&] { return Locked([&] { return a_.Settled() && b_.Settled(); }); })) return true;
        Locked([&] { ADD_FAILURE() << "a: " << a_.Progress() << "; b: " << b_.Progress(); });
        for (const std::string& line : lines_.Lines())
            if (line.find("MC[") != std::string::npos) printf("%s\n", line.c_str());
        return false;
    }
    // master opens a merge; waits until both sides have ended it and both
    // folders took in what arrived.
    void Merge(Agent& master) {
        bool started = false;
        OnCore([&] { started = master.StartMerge(); });
        ASSERT_TRUE(started);
        ASSERT_TRUE(WaitSettled());
    }
    // The last merge of each side.
    std::pair<Outcome, Outcome> LastOutcomes() {
        return Locked([&] {
            EXPECT_FALSE(a_.outcomes.empty());
            EXPECT_FALSE(b_.outcomes.empty());
            return std::make_pair(a_.outcomes.empty() ? Outcome() : a_.outcomes.back(),
                                  b_.outcomes.empty() ? Outcome() : b_.outcomes.back());
        });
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

    Agent a_{dir_ / "agent_a", testsupport::CountingPeer(0x20)};
    Agent b_{dir_ / "agent_b", testsupport::CountingPeer(0x40)};
    std::unique_ptr<testsupport::MessagePipePair> pipes_;
    LineCapture& lines_ = LineCapture::ForTest(0xFFFFFFFFu);
};

struct MergeKind {
    const char* name;
    // "merge_full": 0 fast merge, 1 full merge.
    int mergeFull;
    // A message only this kind of merge sends, and one only the other kind
    // sends.
    const char* marker;
    const char* otherMarker;
    friend void PrintTo(const MergeKind& kind, std::ostream* out) { *out << kind.name; }
};

class MergeTwoFoldersKinds : public MergeTwoFolders, public ::testing::WithParamInterface<MergeKind> {
protected:
    void StartBoth() {
        const int mergeFull = GetParam().mergeFull;
        MergeTwoFolders::StartBoth([mergeFull](TransferSettings& settings) {
            settings.Set<int>(tsid::merge_full, mergeFull);
            // Small batches: each merge runs several rounds.
            settings.Set<int>(tsid::merge_max_message_files, 3);
        });
    }
    // Both sides of one merge went the parameter's way.
    void ExpectKind(const Outcome& x, const Outcome& y) {
        const MergeKind& kind = GetParam();
        EXPECT_TRUE(x.Received(kind.marker) || y.Received(kind.marker)) << x.Names() << " / " << y.Names();
        EXPECT_FALSE(x.Received(kind.otherMarker) || y.Received(kind.otherMarker)) << x.Names() << " / " << y.Names();
    }
};

// Each copy starts with entries of its own; a merge gives both the union.
// Then each side adds, deletes and renames, and both change one file; the
// next merge, opened from the other side, leaves the trees equal again, in
// their entries, their deletion states and their hashes.
TEST_P(MergeTwoFoldersKinds, ChangesOnBothSidesEndInEqualTrees) {
    WriteIn(a_, "docs/report.txt", "report from a");
    WriteIn(a_, "docs/draft.txt", "draft");
    WriteIn(a_, "docs/empty.txt", "");
    WriteIn(a_, "shared.txt", "first version");
    WriteIn(b_, "photos/one.jpg", "a picture");
    WriteIn(b_, "photos/old/two.jpg", "another picture");
    WriteIn(b_, "todo.txt", "");
    StartBoth();
    Locked([&] { EXPECT_NE(a_.TreeHash(), b_.TreeHash()); });

    Merge(a_);
    auto [first, firstSlave] = LastOutcomes();
    EXPECT_EQ(first.code, 0) << first.Names();
    EXPECT_EQ(firstSlave.code, 0) << firstSlave.Names();
    ExpectKind(first, firstSlave);
    ExpectSameTrees();
    for (const char* path : {"docs/report.txt", "docs/empty.txt", "shared.txt", "photos/old/two.jpg", "todo.txt"}) {
        EXPECT_EQ(State(a_, path), "created") << path;
        EXPECT_EQ(State(b_, path), "created") << path;
    }
    // What needs no download is on both disks.
    EXPECT_TRUE(fs::is_regular_file(b_.folder + "/docs/empty.txt"));
    EXPECT_TRUE(fs::is_directory(b_.folder + "/docs"));
    EXPECT_TRUE(fs::is_directory(a_.folder + "/photos/old"));
    EXPECT_TRUE(fs::is_regular_file(a_.folder + "/todo.txt"));

    // A adds, deletes and renames; B adds, deletes and renames a folder;
    // both write shared.txt.
    WriteIn(a_, "docs/new.txt", "new on a");
    fs::remove(a_.folder + "/docs/draft.txt");
    fs::rename(a_.folder + "/docs/report.txt", a_.folder + "/docs/report-final.txt");
    WriteIn(a_, "shared.txt", "changed on a");
    WriteIn(b_, "photos/three.jpg", "new on b");
    fs::remove(b_.folder + "/todo.txt");
    fs::rename(b_.folder + "/photos/old", b_.folder + "/photos/archive");
    WriteIn(b_, "shared.txt", "changed on b, longer");
    ASSERT_TRUE(WaitTicking([&] {
        return State(a_, "docs/draft.txt") == "deleted" && State(a_, "docs/report-final.txt") == "created" &&
               State(b_, "todo.txt") == "deleted" && State(b_, "photos/archive/two.jpg") == "created" &&
               Locked([&] { return a_.Settled() && b_.Settled(); });
    }));

    Merge(b_);
    auto [second, secondMaster] = LastOutcomes();
    EXPECT_EQ(second.code, 0) << second.Names();
    EXPECT_EQ(secondMaster.code, 0) << secondMaster.Names();
    ExpectKind(second, secondMaster);
    ExpectSameTrees();
    for (const char* path : {"docs/draft.txt", "docs/report.txt", "todo.txt", "photos/old/two.jpg"}) {
        EXPECT_EQ(State(a_, path), "deleted") << path;
        EXPECT_EQ(State(b_, path), "deleted") << path;
    }
    for (const char* path : {"docs/new.txt", "docs/report-final.txt", "photos/three.jpg", "photos/archive/two.jpg",
                             "shared.txt"}) {
        EXPECT_EQ(State(a_, path), "created") << path;
        EXPECT_EQ(State(b_, path), "created") << path;
    }
    EXPECT_FALSE(fs::exists(a_.folder + "/todo.txt"));
    EXPECT_TRUE(fs::is_directory(a_.folder + "/photos/archive"));

    // Equal trees: the next merge ends after the opening exchange.
    Merge(a_);
    auto [third, thirdSlave] = LastOutcomes();
    EXPECT_EQ(third.Names(), "root");
    EXPECT_EQ(thirdSlave.Names(), "get_root");
}

// A merge that A, the master, cuts by closing its connection halfway
// through B's entries leaves both trees whole, with part of the entries
// taken in; the next merge brings the rest.
TEST_P(MergeTwoFoldersKinds, AMergeCutByClosingItsConnectionLeavesWholeTreesAndTheNextOneCompletes) {
    for (int i = 0; i < 24; ++i) WriteIn(b_, "batch/file" + std::to_string(100 + i), "");
    StartBoth();
    Locked([&] { a_.cutAfterBatches = 2; });

    Merge(a_);
    auto [cut, other] = LastOutcomes();
    EXPECT_EQ(cut.code, 0) << cut.Names();
    EXPECT_EQ(other.code, 0) << other.Names();
    EXPECT_TRUE(cut.Received("files")) << cut.Names();
    Locked([&] {
        EXPECT_EQ(a_.TreeFault(), "");
        EXPECT_EQ(b_.TreeFault(), "");
        EXPECT_NE(a_.TreeHash(), b_.TreeHash());
        const size_t taken = a_.Entries().size();
        EXPECT_GT(taken, 0u) << "some entries were taken in before the cut";
        EXPECT_LT(taken, b_.Entries().size());
        a_.cutAfterBatches = 0;
    });

    Merge(a_);
    auto [next, nextSlave] = LastOutcomes();
    EXPECT_EQ(next.code, 0) << next.Names();
    EXPECT_EQ(nextSlave.code, 0) << nextSlave.Names();
    ExpectSameTrees();
    EXPECT_TRUE(fs::is_regular_file(a_.folder + "/batch/file123"));
}

INSTANTIATE_TEST_SUITE_P(Merges, MergeTwoFoldersKinds,
                         ::testing::Values(MergeKind{"fast", 0, "get_files2", "get_nodes"},
                                           MergeKind{"full", 1, "get_nodes", "get_files2"}),
                         [](const ::testing::TestParamInfo<MergeKind>& info) { return std::string(info.param.name); });

}  // namespace merge_two_folders_test
