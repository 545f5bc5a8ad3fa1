// A folder's merge admission: how many merges run at once, the requests
// that wait and the order they are replayed in, the exclusive merge and its
// withheld reply, closed connections, and what the queue reports. A test
// transfer admits merge messages the folder's way; connections are plain
// connection objects, and the one that must really send is joined to
// another agent's over an in-process pipe pair.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/peers/ConcurrentMergeController.h"
#include "core/MessagePipePair.h"
#include "core/MessageThreadFixture.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/peers/SyncPeer.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/string/strfmt.h"

namespace concurrent_merge_controller_test {

std::string Text(const BencEntity& value) {
    ByteVector bytes;
    Bencoding::Serialize(bytes, value);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

BencodedDict MergeMessage(const char* m, int id) {
    BencodedDict message;
    message.InsertCString("m", m);
    message.InsertInt("id", id);
    return message;
}

// The transfer's admission of an incoming merge message on a connection
// without a merge: a merge starts when the queue has a place, otherwise the
// request waits in the queue.
class AdmittingTransfer final : public PeerMessageConnectionCallback {
public:
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        if (message.GetDictMap().empty()) return false;
        std::shared_ptr<PeerMessageConnection> shared = connection->shared_from_this();
        if (queue->CanStartMerge()) {
            queue->AddActiveRequest(shared);
            events.push_back("start " + connection->GetName() + " " + Text(message));
        } else {
            queue->EnqueueRequest(message, shared);
            events.push_back("wait " + connection->GetName());
        }
        return true;
    }
    void OnPeerConnected(PeerMessageConnection*) override {}

    ConcurrentMergeController* queue = nullptr;
    std::vector<std::string> events;
};

class ConcurrentMergeQueue : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*rootSettings);
        settings = TransferSettings::CreateChild(*rootSettings);
        queue = std::make_unique<ConcurrentMergeController>(settings);
        transfer.queue = queue.get();
    }
    void TearDown() override {
        queue.reset();
        MessageThreadFixture::TearDown();
    }

    void SetMax(int value) { ASSERT_TRUE(settings->Set<int>(tsid::merge_max_concurrent, value)); }
    // A connection that is not in the queue yet.
    std::shared_ptr<PeerMessageConnection> Connection(const std::string& name) {
        auto connection = std::make_shared<PeerMessageConnection>(nullptr, &transfer, name);
        connections.push_back(connection);
        return connection;
    }
    // A new incoming merge: its first message reaches the transfer.
    PeerMessageConnection* Request(const std::string& name, int id = 1) {
        std::shared_ptr<PeerMessageConnection> connection = Connection(name);
        transfer.OnPeerMessage(connection.get(), MergeMessage("get_root", id));
        return connection.get();
    }
    std::shared_ptr<PeerMessageConnection> Shared(PeerMessageConnection* connection) {
        return connection->shared_from_this();
    }
    std::string Statistics() {
        BencodedDict out;
        queue->WriteStatistics(out);
        return Text(out);
    }
    std::vector<std::string> TakeEvents() {
        std::vector<std::string> out;
        out.swap(transfer.events);
        return out;
    }

    std::shared_ptr<TransferSettings> rootSettings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings;
    AdmittingTransfer transfer;
    std::unique_ptr<ConcurrentMergeController> queue;
    std::vector<std::shared_ptr<PeerMessageConnection>> connections;
};

TEST_F(ConcurrentMergeQueue, TheSixthRequestWaitsUntilOneOfFiveEnds) {
    SetMax(5);
    std::vector<PeerMessageConnection*> merges;
    for (int i = 1; i <= 5; ++i) merges.push_back(Request("m" + std::to_string(i)));
    EXPECT_FALSE(queue->CanStartMerge());
    PeerMessageConnection* sixth = Request("m6", 6);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"start m1 d2:idi1e1:m8:get_roote",
                                                      "start m2 d2:idi1e1:m8:get_roote",
                                                      "start m3 d2:idi1e1:m8:get_roote",
                                                      "start m4 d2:idi1e1:m8:get_roote",
                                                      "start m5 d2:idi1e1:m8:get_roote", "wait m6"}));
    EXPECT_EQ(queue->GetActiveCount(), 5u);
    EXPECT_EQ(queue->GetWaitingCount(), 1u);

    // The waiting request's own message is replayed the moment a place frees.
    queue->RemoveRequest(merges[2]);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"start m6 d2:idi6e1:m8:get_roote"});
    EXPECT_EQ(queue->GetActiveCount(), 5u);
    EXPECT_EQ(queue->GetWaitingCount(), 0u);
    EXPECT_FALSE(queue->CanStartMerge());

    // The limit is read at each use.
    SetMax(6);
    EXPECT_TRUE(queue->CanStartMerge());
    queue->RemoveRequest(sixth);
    EXPECT_EQ(queue->GetActiveCount(), 4u);
}

// While one merge inserts entries no other starts, ending others releases
// nobody, and ending the exclusive one frees the folder and its reply.
TEST_F(ConcurrentMergeQueue, AnExclusiveMergeHoldsBackTheRest) {
    SetMax(5);
    PeerMessageConnection* first = Request("m1");
    PeerMessageConnection* second = Request("m2");
    EXPECT_TRUE(queue->TryStartExclusiveMerge(Shared(first)));
    EXPECT_TRUE(queue->TryStartExclusiveMerge(Shared(first)));
    EXPECT_FALSE(queue->TryStartExclusiveMerge(Shared(second)));
    EXPECT_EQ(queue->GetExclusiveConnection(), first);
    EXPECT_FALSE(queue->CanStartMerge());

    PeerMessageConnection* third = Request("m3");
    queue->RemoveRequest(second);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"start m1 d2:idi1e1:m8:get_roote",
                                                      "start m2 d2:idi1e1:m8:get_roote", "wait m3"}));
    EXPECT_EQ(queue->GetWaitingCount(), 1u);

    queue->SuspendExclusiveMessage(MergeMessage("files", 2));
    EXPECT_TRUE(queue->HasSuspendedMessage());
    queue->RemoveRequest(first);
    EXPECT_EQ(queue->GetExclusiveConnection(), nullptr);
    EXPECT_FALSE(queue->HasSuspendedMessage());
    EXPECT_FALSE(queue->SendSuspendedMessage());
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"start m3 d2:idi1e1:m8:get_roote"});
    EXPECT_TRUE(queue->TryStartExclusiveMerge(Shared(third)));
}

// One waiting request per removal, even with several places free, and a
// removal of a connection the queue does not hold still releases one.
TEST_F(ConcurrentMergeQueue, OneWaitingRequestIsReplayedPerRemoval) {
    SetMax(1);
    PeerMessageConnection* running = Request("m1");
    Request("m2");
    Request("m3");
    Request("m4");
    TakeEvents();
    SetMax(5);

    std::shared_ptr<PeerMessageConnection> stranger = Connection("stranger");
    queue->RemoveRequest(stranger.get());
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"start m2 d2:idi1e1:m8:get_roote"});
    queue->RemoveRequest(running);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"start m3 d2:idi1e1:m8:get_roote"});
    EXPECT_EQ(queue->GetActiveCount(), 2u);
    EXPECT_EQ(queue->GetWaitingCount(), 1u);

    // A request queued again after its replay keeps its turn at the tail.
    SetMax(2);
    queue->ProcessNextQueuedRequest();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"wait m4"});
    EXPECT_EQ(queue->GetWaitingCount(), 1u);
}

// A connection that closed while its request waited has no one left to
// answer: its request is dropped and the next one gets the place.
TEST_F(ConcurrentMergeQueue, ClosedRequestsAreDroppedNeverReplayed) {
    SetMax(1);
    PeerMessageConnection* running = Request("m1");
    PeerMessageConnection* closedWhileWaiting = Request("m2");
    Request("m3");
    TakeEvents();
    closedWhileWaiting->Close();
    queue->RemoveRequest(running);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"start m3 d2:idi1e1:m8:get_roote"});
    EXPECT_EQ(queue->GetWaitingCount(), 0u);
}

// The periodic check removes every merge whose connection closed, active,
// waiting or exclusive, and the freed place goes to a live request.
TEST_F(ConcurrentMergeQueue, TheCheckRemovesEveryClosedMerge) {
    SetMax(2);
    PeerMessageConnection* exclusive = Request("m1");
    PeerMessageConnection* active = Request("m2");
    PeerMessageConnection* waitingClosed = Request("m3");
    PeerMessageConnection* waitingOpen = Request("m4");
    ASSERT_TRUE(queue->TryStartExclusiveMerge(Shared(exclusive)));
    queue->SuspendExclusiveMessage(MergeMessage("files", 1));
    TakeEvents();
    TakeNewLogTexts();
    for (PeerMessageConnection* c : {exclusive, waitingClosed}) c->Close();

    queue->CheckExpiredRequests();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"start m4 d2:idi1e1:m8:get_roote"});
    EXPECT_EQ(queue->GetExclusiveConnection(), nullptr);
    EXPECT_FALSE(queue->HasSuspendedMessage());
    EXPECT_EQ(queue->GetActiveCount(), 2u);
    EXPECT_EQ(queue->GetWaitingCount(), 0u);
    std::set<std::string> closed;
    for (const std::string& line : TakeNewLogTexts())
        if (line.find("CheckExpiredRequests - request[") != std::string::npos) closed.insert(line);
    EXPECT_EQ(closed, (std::set<std::string>{StrFormat("CheckExpiredRequests - request[%p] is closed", exclusive),
                                             StrFormat("CheckExpiredRequests - request[%p] is closed", waitingClosed)}));

    // Nothing closed: nothing changes.
    queue->CheckExpiredRequests();
    EXPECT_TRUE(TakeEvents().empty());
    queue->RemoveRequest(active);
    queue->RemoveRequest(waitingOpen);
    EXPECT_TRUE(queue->IsIdle());
}

TEST_F(ConcurrentMergeQueue, StatisticsAndIdleness) {
    EXPECT_TRUE(queue->IsIdle());
    EXPECT_EQ(Statistics(), "d11:active_sizei0e26:exclusive_merge_connection18:0x000000000000000010:queue_sizei0ee");

    SetMax(1);
    PeerMessageConnection* merge = Request("m1");
    Request("m2");
    ASSERT_TRUE(queue->TryStartExclusiveMerge(Shared(merge)));
    const std::string address = StrFormat("%p", merge);
    EXPECT_EQ(Statistics(), "d11:active_sizei1e26:exclusive_merge_connection" + std::to_string(address.size()) +
                                ":" + address + "10:queue_sizei1ee");
    EXPECT_FALSE(queue->IsIdle());

    // The exclusive place alone keeps the queue busy.
    queue->Clear();
    EXPECT_TRUE(queue->IsIdle());
    EXPECT_TRUE(queue->TryStartExclusiveMerge(Shared(merge)));
    EXPECT_FALSE(queue->IsIdle());
}

// Clearing (and destroying) the queue ends every merge it holds.
TEST_F(ConcurrentMergeQueue, ClearingClosesEveryHeldConnection) {
    SetMax(1);
    PeerMessageConnection* merge = Request("m1");
    PeerMessageConnection* waiting = Request("m2");
    ASSERT_TRUE(queue->TryStartExclusiveMerge(Shared(merge)));
    queue->SuspendExclusiveMessage(MergeMessage("files", 1));
    queue->Clear();
    EXPECT_EQ(merge->GetCallback(), nullptr);
    EXPECT_EQ(waiting->GetCallback(), nullptr);
    EXPECT_TRUE(queue->IsIdle());
    EXPECT_FALSE(queue->HasSuspendedMessage());
    EXPECT_EQ(Statistics(), "d11:active_sizei0e26:exclusive_merge_connection18:0x000000000000000010:queue_sizei0ee");

    merge = Request("m3");
    waiting = Request("m4");
    queue.reset();
    EXPECT_EQ(merge->GetCallback(), nullptr);
    EXPECT_EQ(waiting->GetCallback(), nullptr);
}

TEST(ConcurrentMergeQueueMisuse, SuspendingWithoutAnExclusiveMergeOrTwiceIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    EXPECT_DEATH(
        {
            ConcurrentMergeController queue(TransferSettings::CreateChild(*root));
            queue.SuspendExclusiveMessage(MergeMessage("files", 1));
        },
        "");
    EXPECT_DEATH(
        {
            ConcurrentMergeController queue(TransferSettings::CreateChild(*root));
            auto connection = std::make_shared<PeerMessageConnection>(nullptr, nullptr, "m1");
            queue.TryStartExclusiveMerge(connection);
            queue.SuspendExclusiveMessage(MergeMessage("files", 1));
            queue.SuspendExclusiveMessage(MergeMessage("files", 2));
        },
        "");
}

// ---- The withheld reply travels on the exclusive connection

// What the other agent's end of a merge connection receives.
class Receiver final : public PeerMessageConnectionCallback {
public:
    bool OnPeerMessage(PeerMessageConnection*, const BencodedDict& message) override {
        received.push_back(Text(message));
        return true;
    }
    void OnPeerConnected(PeerMessageConnection*) override {}
    std::vector<std::string> received;
};

// A peer record whose streams lead to the other agent's accepted end.
class LinkedPeer final : public SyncPeer {
public:
    LinkedPeer(testsupport::MessagePipePair& pipes, Receiver& receiver) : pipes_(pipes), receiver_(receiver) {}
    bool OpenStream(const StreamFactory& factory, int) override {
        std::shared_ptr<PeerMessageConnection::Socket> socket = pipes_.Link(factory);
        if (!socket) return false;
        far = std::make_shared<PeerMessageConnection>(nullptr, &receiver_, "incoming merge");
        far->Accept(std::move(socket));
        return true;
    }
    std::shared_ptr<PeerMessageConnection> far;

private:
    testsupport::MessagePipePair& pipes_;
    Receiver& receiver_;
};

TEST_F(ConcurrentMergeQueue, TheWithheldReplyIsSentOnceOnTheExclusiveConnection) {
    testsupport::MessagePipePair pipes;
    Receiver receiver;
    auto peer = std::make_shared<LinkedPeer>(pipes, receiver);
    auto merge = std::make_shared<PeerMessageConnection>(peer, &transfer, "outgoing merge");
    peer->AddMessageConnection(merge);
    ASSERT_TRUE(merge->Connect(nullptr));
    ASSERT_TRUE(CycleUntil([&] { return merge->IsConnected(); }));
    queue->AddActiveRequest(merge);

    EXPECT_FALSE(queue->SendSuspendedMessage());
    ASSERT_TRUE(queue->TryStartExclusiveMerge(merge));
    EXPECT_FALSE(queue->SendSuspendedMessage());
    queue->SuspendExclusiveMessage(MergeMessage("files", 7));
    EXPECT_TRUE(queue->SendSuspendedMessage());
    EXPECT_FALSE(queue->SendSuspendedMessage());
    EXPECT_TRUE(CycleUntil([&] { return !receiver.received.empty(); }));
    // Anything else sent would have arrived before this.
    merge->SendMessage(MergeMessage("end", 0));
    EXPECT_TRUE(CycleUntil([&] { return receiver.received.size() >= 2; }));
    EXPECT_EQ(receiver.received, (std::vector<std::string>{"d2:idi7e1:m5:filese", "d2:idi0e1:m3:ende"}));

    queue->Clear();
    peer->far->Close();
    peer->far.reset();
    pipes.tunnel.reset();
    EXPECT_TRUE(CycleUntil([&] { return pipes.Drained(); }));
}

}  // namespace concurrent_merge_controller_test
