// A merge whose remote stops answering is ended by the folder's periodic
// check once it has waited longer than the reply timeout, the way a failed
// connection ends: its connection's callback hears an empty message, it
// closes and leaves the merge queue, so the next merge can start. Waiting on
// this side (a message still being handled, a withheld exclusive reply) is
// no reason to end it. Real merge controllers of two folder copies, on
// connections held by a real merge queue.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/peers/ConcurrentMergeController.h"
#include "core/MergeFixture.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/peers/PeerMessageConnectionCallback.h"
#include "util/time/CoreClock.h"

namespace merge_reply_timeout_test {

using namespace merge_fixture;

constexpr int64_t kStart = 50000;
constexpr int64_t kTimeout = SyncFolderMergeController::kReplyTimeoutSeconds;

// The transfer's side of the connections: what each one heard.
class RecordingTransfer final : public PeerMessageConnectionCallback {
public:
    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override {
        heard.push_back(connection->GetName() + (message.GetDictMap().empty() ? " ended" : " message"));
        return true;
    }
    void OnPeerConnected(PeerMessageConnection*) override {}
    std::vector<std::string> heard;
};

class MergeReplyTimeoutTest : public MergeFixture {
protected:
    void SetUp() override {
        savedNow_ = CoreNow.load();
        MergeFixture::SetUp();
        CoreNow.store(kStart);
        queue = std::make_unique<ConcurrentMergeController>(M().settings);
    }
    void TearDown() override {
        queue.reset();
        connections.clear();
        MergeFixture::TearDown();
        CoreNow.store(savedNow_);
    }

    // An active merge on a connection of its own; the controller, when
    // given, rides on it as the transfer's would.
    PeerMessageConnection* Active(const std::string& name, std::unique_ptr<SyncFolderMergeController> merge) {
        auto connection = std::make_shared<PeerMessageConnection>(nullptr, &transfer, name);
        if (merge) connection->SetMerge(std::move(merge));
        queue->AddActiveRequest(connection);
        connections.push_back(connection);
        return connection.get();
    }
    // The periodic check at that second.
    std::vector<std::string> CheckAt(int64_t now) {
        CoreNow.store(now);
        queue->CheckExpiredRequests();
        std::vector<std::string> out;
        out.swap(transfer.heard);
        return out;
    }
    static std::shared_ptr<Request> Handle(SyncFolderMergeController& merge, const BencodedDict& message) {
        return Run(merge, OverTheWire(message));
    }

    RecordingTransfer transfer;
    std::unique_ptr<ConcurrentMergeController> queue;
    std::vector<std::shared_ptr<PeerMessageConnection>> connections;

private:
    int64_t savedNow_ = 0;
};

using Heard = std::vector<std::string>;

TEST_F(MergeReplyTimeoutTest, AnUnansweredMergeEndsOnceItWaitedPastTheTimeout) {
    S().AddFile("a", S().own, 3);
    MakeControllers();
    SyncFolderMergeController& master = MC();
    BencodedDict opening;
    master.GenerateInitialRequest(opening);
    PeerMessageConnection* pull = Active("pull", std::move(masterController));
    // Opened but never connected: no merge rides on it yet.
    PeerMessageConnection* connecting = Active("connecting", nullptr);

    EXPECT_EQ(CheckAt(kStart + kTimeout), Heard{});
    // The slave's answer came at +10: the master's wait starts again there.
    CoreNow.store(kStart + 10);
    const auto root = Handle(SC(), opening);
    ASSERT_TRUE(root->result);
    ASSERT_TRUE(Handle(master, root->reply)->result);
    EXPECT_EQ(CheckAt(kStart + kTimeout + 1), Heard{"connecting ended"});
    EXPECT_EQ(connecting->GetCallback(), nullptr);
    EXPECT_EQ(queue->GetActiveCount(), 1u);

    EXPECT_EQ(CheckAt(kStart + 10 + kTimeout), Heard{});
    EXPECT_EQ(CheckAt(kStart + 10 + kTimeout + 1), Heard{"pull ended"});
    EXPECT_EQ(pull->GetCallback(), nullptr);
    EXPECT_TRUE(queue->IsIdle());
    // Ended once: the closed connection hears nothing more.
    EXPECT_EQ(CheckAt(kStart + 100), Heard{});
}

TEST_F(MergeReplyTimeoutTest, WaitingOnThisSideNeverEndsAMerge) {
    for (int i = 0; i < 3; ++i) S().AddFile("f" + std::to_string(i), S().own, uint64_t(3 + i));
    MakeControllers();
    SyncFolderMergeController& master = MC();
    PeerMessageConnection* walking = Active("walking", std::move(masterController));
    PeerMessageConnection* withheld = Active("withheld", MakeController(M(), true));

    // The master walks the slave's root node and gives the thread back at
    // its first child.
    Access::PendingNodes(master).try_emplace("/");
    BencodedDict getNodes;
    getNodes.InsertCString("m", "get_nodes");
    getNodes.InsertList("paths").AppendString("/", 1);
    const auto nodes = Handle(SC(), getNodes);
    ASSERT_TRUE(nodes->result);
    auto request = std::make_shared<Request>();
    request->message = OverTheWire(nodes->reply);
    request->yieldMask = 0;
    CoTask::EagerTask task = master.ProcessMessage(request);
    ASSERT_FALSE(task.Finished());
    // The exclusive merge's reply waits for this folder.
    ASSERT_TRUE(queue->TryStartExclusiveMerge(withheld->shared_from_this()));
    queue->SuspendExclusiveMessage(BencodedDict());

    EXPECT_EQ(CheckAt(kStart + 10 * kTimeout), Heard{});
    EXPECT_EQ(queue->GetActiveCount(), 2u);

    // Done handling at that second: from now on the remote's turn.
    while (!task.Finished()) task.ResumeInnermost();
    ASSERT_TRUE(request->result);
    ASSERT_NE(request->reply.Get("m"), nullptr);
    EXPECT_EQ(CheckAt(kStart + 11 * kTimeout), Heard{});
    EXPECT_EQ(CheckAt(kStart + 11 * kTimeout + 1), Heard{"walking ended"});
    EXPECT_EQ(walking->GetCallback(), nullptr);
    EXPECT_EQ(queue->GetExclusiveConnection(), withheld);
    EXPECT_TRUE(queue->HasSuspendedMessage());
}

}  // namespace merge_reply_timeout_test
