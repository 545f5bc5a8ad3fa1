// How a peer keeps its partial picture of a remote agent up to date: one
// request at a time over a fresh message connection, notifications before
// questions, queue entries leaving only with the answer, and the next
// request sent at once when a connection closes. Two agents' folders talk
// over an in-process pipe pair; the core message thread runs on the test
// thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/MessagePipePair.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/peers/SyncPeer.h"
#include "core/TreeFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/TreeFixture.h"
#include "net/TunnelConnection.h"
#include "support/ParsedAddress.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

namespace availability_merge_scheduling_test {

using F = SyncFileEntry;
using Socket = PeerMessageConnection::Socket;
using Factory = std::function<DataPipe*(TunnelConnection*)>;

constexpr uint32_t kVersion = 0x04000000;

class LinkTransfer final : public NullTransfer {
public:
    bool CanProcessFiles() const override { return true; }
    bool HasDiscovery() const override { return true; }
    // The peers' own tree walks offer nothing: only what the availability
    // answers bring is offered.
    bool ShouldRequestEntry(const SyncFileEntry&) const override { return false; }
    bool OpenTunnelledConnection(SyncPeer*, Factory factory, uint8_t) override { return link && link(factory); }

    std::function<bool(const Factory&)> link;
};

// A peer whose queues the test can see, and which records what it is
// offered instead of downloading it.
class ProbePeer final : public SyncPeer {
public:
    using SyncPeer::SyncPeer;
    void OnFileWantsDownload(SyncFileEntry* entry, bool) override { offered.push_back(entry); }
    size_t NotifyQueued() const { return notifyQueue_.Size(); }
    size_t ResolveQueued() const { return resolveQueue_.Size(); }
    PeerMessageConnection* Pending() const { return pendingAvailabilityRequest_.get(); }
    const std::deque<SyncFileEntry*>& ResolveItems() const { return resolveQueue_.items; }
    void ClearResolveQueue() { resolveQueue_.items.clear(); }

    std::vector<SyncFileEntry*> offered;
};

// One agent's folder and its peer record of the other agent.
struct Folder {
    tree_fixture::Tree t;
    std::shared_ptr<TransferSettings> rootSettings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings;
    std::shared_ptr<testsupport::TreeFilesController> files;
    LinkTransfer transfer;
    std::shared_ptr<ProbePeer> peer;
    uint64_t nextInode = 1;

    explicit Folder(const PeerID& other, int resolveQueueSize = 0) {
        RegisterTransferSettings(*rootSettings);
        settings = TransferSettings::CreateChild(*rootSettings);
        if (resolveQueueSize != 0) settings->Set(tsid::peer_resolve_queue_size, resolveQueueSize);
        files = std::make_shared<testsupport::TreeFilesController>(t, settings);
        transfer.controller = files;
        peer = std::make_shared<ProbePeer>(settings, other, &transfer, kPeerPlain, nullptr);
    }
    // A file of four pieces, `have` of them here.
    F* File(const std::string& name, uint32_t have) {
        F* e = t.Add(&t.root(), name, FT_FILE);
        e->SetInode(nextInode++);
        e->SetOwnerTimeRaw(1000 + nextInode);
        e->SetSizeRaw(4096);
        e->SetTotalPiecesRaw(4);
        e->SetHavePiecesRaw(have);
        return e;
    }
    void Online() {
        peer->UpdateEndpoint(testsupport::ParsedAddress("10.1.2.3:4000"), TCP, kVersion, ByteVector(), kPeerPlain);
        ASSERT_TRUE(peer->HasDownloadTasks());
    }
};

// What the remote agent's incoming connections receive; passed on to its
// peer record when it answers.
class Relay final : public PeerMessageConnectionCallback {
public:
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        if (message.GetDictMap().empty()) return false;
        received.push_back(message.GetStringCopy("m") + " " + std::to_string(message.GetInt64("id")));
        return answer && target->OnPeerMessage(connection, message);
    }
    void OnPeerConnected(PeerMessageConnection*) override {}

    SyncPeer* target = nullptr;
    bool answer = true;
    std::vector<std::string> received;
};

class AvailabilityMergeScheduling : public MessageThreadFixture {
protected:
    const PeerID agentA = testsupport::CountingPeer(0x10);
    const PeerID agentB = testsupport::CountingPeer(0x20);
    // Agent A's folder with its record of B, and B's with its record of A.
    Folder local{agentB};
    Folder remote{agentA};
    Relay relay;
    testsupport::MessagePipePair pipes;
    int opened = 0;

    void SetUp() override {
        MessageThreadFixture::SetUp();
        relay.target = remote.peer.get();
        remote.peer->SetVersion(kVersion);
        local.transfer.link = [this](const Factory& factory) { return Link(factory); };
    }
    void TearDown() override {
        for (Folder* folder : {&local, &remote}) {
            folder->peer->StopDownloadTasks();
            folder->peer->Detach();
        }
        pipes.tunnel.reset();
        EXPECT_TRUE(CycleUntil([this] { return pipes.Drained(); }));
        MessageThreadFixture::TearDown();
    }

    // The stream the local peer asked for, joined to an accepted socket of
    // the remote agent, whose connection reports to the relay.
    bool Link(const Factory& factory) {
        std::shared_ptr<Socket> farShared = pipes.Link(factory);
        if (!farShared) return false;
        ++opened;
        auto incoming = std::make_shared<PeerMessageConnection>(remote.peer, &relay, "incoming merge");
        remote.peer->AddMessageConnection(incoming);
        incoming->Accept(std::move(farShared));
        return true;
    }
    // The local peer's lines after the marker, pointers left out.
    std::vector<std::string> MergeLines(const std::string& marker = "AvailabilityMerge: ") {
        const std::string shortId = StrFormat("[%04X]", unsigned(agentB.bytes[18]) << 8 | agentB.bytes[19]);
        std::vector<std::string> out;
        for (const std::string& line : TakeNewLogTexts()) {
            const size_t at = line.find(marker);
            if (at == std::string::npos || line.find(shortId) == std::string::npos) continue;
            std::string text = line.substr(at + marker.size());
            const size_t pointer = text.find("0x");
            if (pointer != std::string::npos) text.erase(pointer, text.find_first_of(", ", pointer) - pointer);
            out.push_back(text);
        }
        return out;
    }
};

TEST_F(AvailabilityMergeScheduling, EmptyQueuesHaveNothingToRequest) {
    // Offline, nothing is even looked at.
    EXPECT_TRUE(local.peer->SendAvailabilityMergeRequest());
    EXPECT_EQ(MergeLines(), std::vector<std::string>{});
    local.Online();
    Cycle();
    TakeNewLogTexts();
    EXPECT_TRUE(local.peer->SendAvailabilityMergeRequest());
    EXPECT_EQ(MergeLines(), std::vector<std::string>{"nothing to request"});
    EXPECT_EQ(opened, 0);
}

// Notifications go first; each answer takes its entries off their queue and
// closing its connection sends the next request at once, until nothing is
// left. Each side then offers what the other holds and it lacks.
TEST_F(AvailabilityMergeScheduling, NotifyThenResolveThenNothing) {
    F* held = local.File("held.bin", 4);
    F* lacked = local.File("lacked.bin", 0);
    F* theirHeld = remote.File("held.bin", 0);
    remote.File("lacked.bin", 4);
    theirHeld->SetOwnerTimeRaw(held->GetOwnerTime());
    remote.t.root().GetChildren().Find("lacked.bin")->SetOwnerTimeRaw(lacked->GetOwnerTime());
    local.Online();

    local.peer->ForceResolveAvailability(lacked);
    local.peer->NotifyAvailabilityChange(held);
    EXPECT_EQ(local.peer->NotifyQueued(), 1u);
    EXPECT_EQ(local.peer->ResolveQueued(), 1u);
    TakeNewLogTexts();

    ASSERT_TRUE(CycleUntil([&] { return local.peer->ResolveQueued() == 0 && local.peer->Pending() == nullptr; }));
    EXPECT_EQ(relay.received, (std::vector<std::string>{"notify_availability 1", "get_availability 2"}));
    EXPECT_EQ(local.peer->NotifyQueued(), 0u);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(MergeLines(), (std::vector<std::string>{
                                "going to send notify request with 1 items",
                                "started new request ",
                                "finished notify request , got update for 0 files",
                                "going to resolve starting from \"lacked.bin\"",
                                "going to send resolve request with 1 items",
                                "started new request ",
                                "finished resolve request , got update for 1 files",
                                "nothing to request",
                            }));
    EXPECT_EQ(local.peer->offered, std::vector<F*>{lacked});
    EXPECT_EQ(remote.peer->offered, std::vector<F*>{theirHeld});
    EXPECT_EQ(local.peer->GetPartialAvailability()->GetState(*lacked), PartialFilesAvailability::kComplete);
}

TEST_F(AvailabilityMergeScheduling, OneRequestAtATime) {
    relay.answer = false;
    F* held = local.File("held.bin", 4);
    local.Online();
    local.peer->NotifyAvailabilityChange(held);
    ASSERT_TRUE(CycleUntil([&] { return relay.received.size() == 1; }));
    TakeNewLogTexts();

    EXPECT_FALSE(local.peer->SendAvailabilityMergeRequest());
    EXPECT_EQ(MergeLines(), std::vector<std::string>{"has already pending request "});
    EXPECT_EQ(opened, 1);
    // Unanswered, the entry stays queued.
    EXPECT_EQ(local.peer->NotifyQueued(), 1u);
}

// A connection that ends before its answer releases the request, and the
// same entries go out again at once in a new one.
TEST_F(AvailabilityMergeScheduling, ConnectionClosedBeforeTheAnswerStartsTheNextRequest) {
    relay.answer = false;
    F* held = local.File("held.bin", 4);
    local.Online();
    local.peer->NotifyAvailabilityChange(held);
    ASSERT_TRUE(CycleUntil([&] { return relay.received.size() == 1; }));
    PeerMessageConnection* first = local.peer->Pending();
    ASSERT_NE(first, nullptr);
    TakeNewLogTexts();

    first->OnStateChanged(nullptr, DataPipe::kClosed, DataPipeError());
    EXPECT_NE(local.peer->Pending(), nullptr);
    EXPECT_NE(local.peer->Pending(), first);
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(MergeLines(), (std::vector<std::string>{"going to send notify request with 1 items",
                                                      "started new request "}));
    EXPECT_EQ(local.peer->NotifyQueued(), 1u);
    ASSERT_TRUE(CycleUntil([&] { return relay.received.size() == 2; }));
    EXPECT_EQ(relay.received[1], "notify_availability 2");
}

// A peer that closes every request unanswered (a folder of its that cannot
// run): after the one retry at once the entries go once a second, not back
// and forth as fast as the link carries them; an answer ends that.
TEST_F(AvailabilityMergeScheduling, APeerClosingEveryRequestUnansweredIsAskedOnceASecond) {
    relay.answer = false;
    F* held = local.File("held.bin", 4);
    local.Online();
    local.peer->NotifyAvailabilityChange(held);
    for (size_t sent = 1; sent <= 2; ++sent) {
        ASSERT_TRUE(CycleUntil([&] { return relay.received.size() == sent; }));
        ASSERT_NE(local.peer->Pending(), nullptr);
        local.peer->Pending()->OnStateChanged(nullptr, DataPipe::kClosed, DataPipeError());
    }
    EXPECT_EQ(local.peer->Pending(), nullptr);
    for (int cycle = 0; cycle < 50; ++cycle) Cycle();
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(local.peer->NotifyQueued(), 1u);

    relay.answer = true;
    g_testSteadySeconds.fetch_add(1);  // the next cycle runs the per-second step
    ASSERT_TRUE(CycleUntil([&] { return local.peer->NotifyQueued() == 0 && local.peer->Pending() == nullptr; }));
    EXPECT_EQ(relay.received, (std::vector<std::string>{"notify_availability 1", "notify_availability 2",
                                                        "notify_availability 3"}));
}

// What never becomes a request: an entry without owner time, entries the
// peer is known to hold nothing below (dropped as looked at), and a
// request whose connection cannot be opened (kept for the next try).
TEST_F(AvailabilityMergeScheduling, EntriesThatNeverBecomeRequests) {
    F* unstamped = local.File("unstamped.bin", 4);
    unstamped->SetOwnerTimeRaw(UINT64_MAX);
    F* folder = local.t.Add(&local.t.root(), "empty", FT_DIRECTORY);
    folder->SetInode(local.nextInode++);
    F* below = local.t.Add(folder, "x.bin", FT_FILE);
    below->SetInode(local.nextInode++);
    F* open = local.File("open.bin", 0);
    local.Online();

    local.peer->NotifyAvailabilityChange(unstamped);
    EXPECT_EQ(local.peer->NotifyQueued(), 0u);

    local.peer->ForceResolveAvailability(below);
    const std::vector<std::string_view> path{"empty"};
    local.peer->GetPartialAvailability()->MarkCovered(path);
    TakeNewLogTexts();
    EXPECT_TRUE(local.peer->SendAvailabilityMergeRequest());
    EXPECT_EQ(MergeLines(), (std::vector<std::string>{"going to resolve starting from \"empty/x.bin\"",
                                                      "skipped  1 items", "nothing to request"}));
    EXPECT_EQ(local.peer->ResolveQueued(), 0u);
    // Covered now: not queued again.
    local.peer->ForceResolveAvailability(below);
    EXPECT_EQ(local.peer->ResolveQueued(), 0u);

    local.peer->ForceResolveAvailability(open);
    local.transfer.link = nullptr;
    EXPECT_FALSE(local.peer->SendAvailabilityMergeRequest());
    EXPECT_EQ(MergeLines(), (std::vector<std::string>{"going to resolve starting from \"open.bin\"",
                                                      "going to send resolve request with 1 items",
                                                      "can't create outgoing req"}));
    EXPECT_EQ(local.peer->ResolveQueued(), 1u);
    EXPECT_TRUE(local.peer->GetPartialAvailability()->IsIdle());
    EXPECT_EQ(opened, 0);
}

// A priority server is asked about every local file on disk without a
// known remote copy; the walk waits while the queue is more than a fifth
// full and goes on with the entry it stopped at.
TEST_F(AvailabilityMergeScheduling, ResolveWalkQueuesUnknownLocalFilesAndWaitsForRoom) {
    Folder own(agentB, 10);
    F* copy = own.File("copy.bin", 4);
    copy->SetFlag(F::hasRemoteCopy, true);
    std::vector<F*> whole;
    for (const char* name : {"held1.bin", "held2.bin", "held3.bin", "held4.bin"}) whole.push_back(own.File(name, 4));
    F* known = own.File("known.bin", 4);
    own.peer->GetPartialAvailability()->SetAvailability(*known, 4, {}, 0);
    own.File("partial.bin", 2);

    CoUtil::Scheduler scheduler;
    CoTask::LazyTask walk = own.peer->FindFilesToResolve(scheduler);
    while (walk.ResumeInnermost() && !walk.IsSuspended()) {
    }
    ASSERT_TRUE(walk.IsSuspended());
    EXPECT_EQ(own.peer->ResolveItems(), (std::deque<F*>{whole[0], whole[1], whole[2]}));

    own.peer->ClearResolveQueue();
    walk.ClearSuspended();
    while (walk.ResumeInnermost()) {
    }
    EXPECT_EQ(own.peer->ResolveItems(), std::deque<F*>{whole[3]});
    own.peer->Detach();
}

// Forgetting "none" answers waits until no download, queue or walk needs
// them; covered paths keep the task coming back.
TEST_F(AvailabilityMergeScheduling, ExpiryWaitsForIdleQueues) {
    local.Online();
    PartialFilesAvailability* partial = local.peer->GetPartialAvailability();
    F* none = local.File("none.bin", 0);
    partial->SetAvailability(*none, 0, {}, 0);
    local.peer->ForceResolveAvailability(local.File("queued.bin", 0));
    TakeNewLogTexts();

    EXPECT_TRUE(local.peer->ExpireAvailability());
    EXPECT_EQ(MergeLines("ExpireAvailability: "),
              std::vector<std::string>{"skipped, dlset:0 dlqueue:0 resolvequeue:1 findfilestask:0"});
    EXPECT_EQ(partial->GetState(*none), PartialFilesAvailability::kNone);

    local.peer->ClearResolveQueue();
    const std::vector<std::string_view> path{"gone"};
    partial->MarkCovered(path);
    EXPECT_TRUE(local.peer->ExpireAvailability());
    EXPECT_EQ(partial->GetState(*none), PartialFilesAvailability::kUnknown);
    EXPECT_TRUE(local.peer->ExpireAvailability());
    EXPECT_EQ(MergeLines("ExpireAvailability: "),
              (std::vector<std::string>{"reset nopieces entries", "no entries to reset"}));
}

// A file only its owner has hashed: the folder asks the owner's peer for
// it, no one else.
TEST_F(AvailabilityMergeScheduling, AHashRequestGoesToTheOwnersPeerOnly) {
    std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(3, agentA);
    local.t.ctx->folderKey = key;
    local.t.ctx->peerIds = std::make_shared<PeerIDStorage>(key);
    local.transfer.peers.push_back(local.peer);
    local.Online();
    Cycle();
    F* theirs = local.File("theirs.bin", 0);
    theirs->SetOwner(agentB, *local.t.ctx);
    F* ours = local.File("ours.bin", 0);
    ours->SetOwner(agentA, *local.t.ctx);

    local.transfer.RequestEntryHash(ours);
    EXPECT_EQ(local.peer->NotifyQueued(), 0u);
    local.transfer.RequestEntryHash(theirs);
    EXPECT_EQ(local.peer->NotifyQueued(), 1u);
    local.transfer.peers.clear();
}

}  // namespace availability_merge_scheduling_test
