// The console as witness of a cluster's elections, driven by a test election
// as a cluster would hold it: one witness per cluster while held, the
// console's answers with the peers it names, the console clock estimate,
// and the request over a real console connection only once approved.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/ManagementClient.h"
#include "jqv/McWitness.h"
#include "support/TestConsole.h"
#include "support/TestFolderKey.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/time/CachedClock.h"

namespace {

using testsupport::TestConsole;

// Cluster A's text id is its own peer id in base32 (kind 1), B's its
// identifier in hex (kind 2).
const Scaleout::ClusterID& WitnessClusterA() {
    // A function-local static is built once, on the first call, so every later call sees the same
    // generated peer id and hence the same text id. Building it anew would give each caller a
    // different cluster.
    static const Scaleout::ClusterID id(Scaleout::ClusterID::kTypeHa, PeerID::GenerateDevicePeerID(),
                                        Secrets::String(testsupport::TestSecretText(11)),
                                        testsupport::CountingPeer(0x24), 1, "A");
    return id;
}
const Scaleout::ClusterID& WitnessClusterB() {
    // The peer id argument is left empty here, since the text id of this kind does not come from
    // it; the registry test reads the kind back as 2.
    static const Scaleout::ClusterID id(Scaleout::ClusterID::kTypeGws, PeerID::GenerateDevicePeerID(),
                                        Secrets::String(testsupport::TestSecretText(12)), PeerID(), 2, "B");
    return id;
}
const std::string& ClidA() { return WitnessClusterA().GetTextId(); }
const std::string& ClidB() { return WitnessClusterB().GetTextId(); }

// Upper bound for waiting on a frame from the client; a wait ends as soon as the frame is there,
// so only a failing run takes this long.
constexpr auto kConsoleLimit = std::chrono::seconds(30);

// "cluster-A" and "cluster-B" in the text stand for the clusters' text ids.
BencodedDict WitnessJson(std::string json) {
    for (const auto& [name, clid] : {std::pair{std::string("cluster-A"), ClidA()},
                                     std::pair{std::string("cluster-B"), ClidB()}}) {
        // The search goes on behind the inserted id, not at its start, so inserted text is never
        // scanned again and the loop ends whatever the id contains. Names such as "cluster-Z"
        // match neither pair and stay as written, which gives the tests an unknown cluster.
        for (size_t at = json.find(name); at != std::string::npos; at = json.find(name, at + clid.size()))
            json.replace(at, name.size(), clid);
    }
    BencEntity value = BencJson::FromJson(json);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. The text
    // is printed with the failure and the caller goes on with an empty dictionary.
    EXPECT_EQ(value.GetType(), BENC_DICT) << json;
    // The cast to the derived type is valid only after the type check; as an rvalue it lets the
    // result take over the contents of the local value.
    return value.GetType() == BENC_DICT ? static_cast<BencodedDict&&>(value) : BencodedDict();
}

// One call of the witness callback, kept as it came, so a test can check both how often it was
// called and with what.
struct Answer {
    Scaleout::FullRaftTerm term;
    std::vector<PeerID> peers;
};

// The election's side: it holds the witness of its cluster, installs its
// callback and keeps what it heard.
class TestElection {
public:
    // The callback captures this object's address, so the election must stay where it was
    // constructed while its witness can be called; a copy would leave the answers going to the
    // first object.
    explicit TestElection(const Scaleout::ClusterID& id) : witness(McWitness::Get(id)) {
        witness->SetCallback([this](Scaleout::FullRaftTerm term, std::vector<PeerID> peers) {
            answers.push_back({term, std::move(peers)});
        });
    }
    // The strong reference is what keeps the cluster's entry findable for ProcessAnswer; once the
    // last holder lets go, Find returns null.
    std::shared_ptr<Scaleout::ElectionWitness> witness;
    std::vector<Answer> answers;
};

// Identity is checked by pointer while the witnesses are held, then the lifetime by releasing them
// one at a time. Get makes a witness where there is none, Find only looks one up.
TEST(McWitnessRegistry, OneWitnessPerClusterWhileHeld) {
    std::shared_ptr<Scaleout::ElectionWitness> a = McWitness::Get(WitnessClusterA());
    std::shared_ptr<Scaleout::ElectionWitness> b = McWitness::Get(WitnessClusterB());
    EXPECT_NE(a, b);
    EXPECT_EQ(McWitness::Get(WitnessClusterA()), a);
    EXPECT_EQ(McWitness::Find(ClidA()), a);
    EXPECT_EQ(McWitness::Find(ClidB())->GetKind(), 2);
    // Without a core and its management client a request goes nowhere.
    a->RequestElection(1, 1, 10);

    // Released: the entry goes, and the next witness starts without callback.
    std::vector<Answer> heard;
    // This callback is the marker for the steps below: if it outlived its witness, the answer
    // processed later would land in the vector.
    a->SetCallback([&](Scaleout::FullRaftTerm term, std::vector<PeerID> peers) {
        heard.push_back({term, std::move(peers)});
    });
    // The pointers returned by Get and Find above were temporaries, gone at the end of their
    // statements, so this variable is the last holder and the reset really ends the witness.
    a.reset();
    EXPECT_EQ(McWitness::Find(ClidA()), nullptr);
    // A new witness may be placed at the old one's address, so comparing pointers would prove
    // nothing; the missing callback tells the two apart.
    std::shared_ptr<Scaleout::ElectionWitness> again = McWitness::Get(WitnessClusterA());
    ASSERT_NE(again, nullptr);
    EXPECT_NE(McWitness::Find(ClidA()), nullptr);
    McWitness::ProcessAnswer(WitnessJson(R"({"clid":"cluster-A","clv":4,"elv":1})"));
    // The answer named cluster A, whose witness exists again but has no callback: it must be
    // processed without a crash and without reaching the old callback.
    EXPECT_TRUE(heard.empty());
    // Releasing B leaves A's entry alone.
    b.reset();
    EXPECT_EQ(McWitness::Find(ClidB()), nullptr);
    EXPECT_EQ(McWitness::Find(ClidA()), again);
}

// All cases run against one witness for each of the two clusters. Answers name cluster A, an
// unknown cluster or none, so cluster B's election must stay silent throughout.
TEST(McWitnessAnswer, TermAndPeersOfTheConsoleAnswer) {
    // Forty hex digits are the 20 bytes of a peer id. The console may write a peer in hex or in
    // base32, and the first case uses both forms in one answer.
    const std::string hex = "20112233445566778899AABBCCDDEEFF00112233";
    const PeerID device5 = PeerID::GenerateDevicePeerID();
    const std::string base32 = device5.ToBase32();
    TestElection election(WitnessClusterA());
    TestElection other(WitnessClusterB());

    struct Case {
        const char* name;
        std::string json;
        // Whether the callback runs at all; where this is false, the term and the tails of the row
        // are not looked at.
        bool heard;
        Scaleout::FullRaftTerm term;
        std::vector<std::string> deviceTails;  // bytes 10 to 19 of each peer, hex
    };
    // Skips the first ten bytes, 20 hex digits: of the text above, AABBCCDDEEFF00112233 is left.
    const std::string tail3 = hex.substr(20);
    const std::string tail5 = device5.ToString().substr(20);
    // The tail expected for a list entry without a usable peer text. Such an entry keeps its place
    // as a zero device part, so the answer has as many peers as the list has elements.
    const std::string zeros(20, '0');
    // A missing clv or elv reads as 0, and a prev or list of the wrong kind gives no peers but
    // still delivers the term. In the 32-bit case 4294967303 is 4294967296 + 7, so elv arrives as
    // 7.
    const Case cases[] = {
        {"two peers in list order",
         R"({"clid":"cluster-A","clv":77,"elv":3,"prev":{"list":[3,5],"peers":{"3":")" + hex + R"(","5":")" +
             base32 + R"("}}})",
         true, {77, 3}, {tail3, tail5}},
        {"index without peer text", R"({"clid":"cluster-A","clv":1,"elv":1,"prev":{"list":[5,9],"peers":{"5":")" +
                                        base32 + R"("}}})",
         true, {1, 1}, {tail5, zeros}},
        {"peers missing, element not an integer", R"({"clid":"cluster-A","prev":{"list":["x"]}})", true, {0, 0},
         {zeros}},
        {"prev of another kind", R"({"clid":"cluster-A","clv":2,"elv":2,"prev":[3]})", true, {2, 2}, {}},
        {"list of another kind", R"({"clid":"cluster-A","clv":2,"prev":{"list":{"3":1}}})", true, {2, 0}, {}},
        {"elv taken as 32 bits", R"({"clid":"cluster-A","clv":5,"elv":4294967303})", true, {5, 7}, {}},
        {"unknown cluster", R"({"clid":"cluster-Z","clv":5,"elv":1})", false, {}, {}},
        {"clid of another kind", R"({"clid":7,"clv":5,"elv":1})", false, {}, {}},
        {"no clid", R"({"clv":5,"elv":1})", false, {}, {}},
    };
    for (const Case& c : cases) {
        // The election is shared by the cases, so the previous answer must go before the count of
        // this one means anything.
        election.answers.clear();
        McWitness::ProcessAnswer(WitnessJson(c.json));
        // Fatal, because the lines below read the first answer and would touch an empty vector.
        ASSERT_EQ(election.answers.size(), c.heard ? 1u : 0u) << c.name;
        EXPECT_TRUE(other.answers.empty()) << c.name;
        if (!c.heard) continue;
        const Answer& answer = election.answers.front();
        EXPECT_EQ(answer.term, c.term) << c.name;
        ASSERT_EQ(answer.peers.size(), c.deviceTails.size()) << c.name;
        // The answered peers must be members of cluster A although the texts were not written as
        // such. So membership is checked for the first part of the id, and only the last ten bytes
        // are compared with the text.
        const Scaleout::RemoteClusterID clusterA(WitnessClusterA());
        for (size_t i = 0; i < answer.peers.size(); ++i) {
            EXPECT_TRUE(answer.peers[i].IsMemberOfCluster(clusterA.View())) << c.name << " " << i;
            EXPECT_EQ(answer.peers[i].ToString().substr(20), c.deviceTails[i]) << c.name << " " << i;
        }
    }
}

// The console clock estimate on a client without a connection.
class ConsoleTime : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings the context uses are a child made from these defaults, so the defaults have
        // to be registered before the child is created.
        defaults_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*defaults_);
        context_ = std::make_shared<RunContext>();
        context_->settings = TransferSettings::CreateChild(*defaults_);
        auto config = std::make_shared<SyncConfig::JQV>();
        config->host = "127.0.0.1:1";
        // Pinned: its policies apply without a connection.
        config->cert_authority_fingerprint = std::make_shared<ByteVector>(std::string(32, char(0xAB)));
        // The clock lambda reads the member at each call, so a test moves the client's time just
        // by adding to now_.
        client_ = std::make_shared<ManagedClient>(context_, [this] { return now_; });
        client_->Init(nullptr, config);
    }
    // Hands the text to the client as if it were a message received from the console, skipping the
    // connection.
    void Process(const std::string& json) {
        client_->ProcessMessage(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    }

    // Declared ahead of the context and the client, so it is destroyed after both of them.
    std::shared_ptr<TransferSettings> defaults_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<ManagedClient> client_;
    // A steady clock near the 2000 epoch, as the agent's.
    int64_t now_ = 946080000 + 500;
};

TEST_F(ConsoleTime, WallClockBeforeAPolicyThenThePolicyTsPlusTheSecondsSince) {
    const int64_t before = static_cast<int64_t>(time(nullptr));
    // Refreshed after the lower bound was taken: a cached second from before it could make the
    // estimate look too early.
    UpdateCachedClocks();
    const int64_t estimate = client_->GetConsoleTime();
    EXPECT_GE(estimate, before);
    EXPECT_LE(estimate, static_cast<int64_t>(time(nullptr)));

    Process(R"({"m":"policy","id":3,"ts":1800000000})");
    // The policy alone brings the client to the connected state; no connection is made in this
    // test.
    ASSERT_EQ(client_->GetState(), ManagedClient::CONNECTED);
    EXPECT_EQ(client_->GetConsoleTime(), 1800000000);
    // Only the difference on the steady clock counts, not its value: 42 seconds on, the estimate
    // is 1800000000 + 42, although now_ itself lies near 946080542.
    now_ += 42;
    EXPECT_EQ(client_->GetConsoleTime(), 1800000042);
}

// The core's own management client on a real console connection.
class WitnessOverConsole : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        // Port 0 means the test console is not listening, and nothing after this could connect.
        ASSERT_NE(console_.Port(), 0);
        // The console's frames are read up to this size (MiB).
        savedPacketSize_ = g_coreSettings.max_packet_size;
        g_coreSettings.max_packet_size = 32;
        // The management client must be installed before StartCore, as the tests use the client
        // the started core holds.
        ManagementClient::Install();
        auto config = std::make_shared<SyncConfig>();
        config->management = std::make_shared<SyncConfig::JQV>();
        config->management->host = console_.Address();
        StartCore(config);
    }
    // The reverse of SetUp: the base fixture goes first, and only then are the client uninstalled
    // and the process-wide packet size put back for other tests.
    void TearDown() override {
        CoreFoldersFixture::TearDown();
        ManagementClient::Uninstall();
        g_coreSettings.max_packet_size = savedPacketSize_;
    }
    // The core's own client; under the core lock.
    ManagedClient& Client() { return *static_cast<ManagedClient*>(core_->GetConsoleClient()); }
    // Takes the core lock for the read, as Client() requires.
    ManagedClient::State State() {
        return Locked([&] { return Client().GetState(); });
    }
    // Each poll takes the lock and lets it go again, so the core can change the state between two
    // looks.
    bool WaitState(ManagedClient::State state) {
        return testsupport::WaitUntil([&] { return State() == state; });
    }
    std::vector<TestConsole::Frame> Elections() {
        std::vector<TestConsole::Frame> found;
        for (TestConsole::Frame& frame : console_.Received())
            if (frame.Type() == "electClusterLeader") found.push_back(std::move(frame));
        return found;
    }

    // As a member it exists before SetUp and until after TearDown, so the console is there for as
    // long as the core may talk to it.
    TestConsole console_;
    int32_t savedPacketSize_ = 0;
};

// Two requests with different terms are made, one before approval and one after; the single frame
// the console gets must carry the second term.
TEST_F(WitnessOverConsole, SentOnlyWhileConnectedWithTheConsoleTime) {
    // A witness made before the client answers works once it is there.
    TestElection election(WitnessClusterA());
    console_.OnMessage("id", {TestConsole::AuthStatus("pending")}, 1);
    ASSERT_TRUE(console_.WaitFor("id", kConsoleLimit).has_value());
    ASSERT_TRUE(WaitState(ManagedClient::PENDING_APPROVAL));
    // Made while approval is pending, with term 11, so that it would be recognisable if it were
    // sent later.
    Locked([&] {
        election.witness->RequestElection(11, 1, 30);
        return true;
    });

    console_.Send(TestConsole::AuthStatus("approved"));
    ASSERT_TRUE(WaitState(ManagedClient::CONNECTED));
    console_.Send(TestConsole::Policy(4, "\"ts\":1800000000"));
    // Without this wait the request could go out before the policy's ts is taken, and its time
    // would still be the wall clock.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        return Locked([&] { return Client().GetContext().policyId; }) == 4;
    }));
    // The request and the estimate are taken in one hold of the core lock, so the returned value
    // can be compared with the mcTs in the frame.
    const int64_t mcTs = Locked([&] {
        election.witness->RequestElection(0x100000002ULL, 9, 30);
        return Client().GetConsoleTime();
    });
    ASSERT_TRUE(console_.WaitUntil(
        [](const std::vector<TestConsole::Frame>& frames) {
            for (const TestConsole::Frame& frame : frames)
                if (frame.incoming && frame.Type() == "electClusterLeader") return true;
            return false;
        },
        kConsoleLimit));
    // The request while pending was dropped, not kept for later.
    const std::vector<TestConsole::Frame> sent = Elections();
    ASSERT_EQ(sent.size(), 1u);
    const BencodedDict message = WitnessJson(sent.front().payload);
    EXPECT_EQ(message.GetString("clid"), ClidA());
    // The term is 4294967298, above 32 bits; cut to 32 bits it would arrive as 2.
    EXPECT_EQ(message.GetInt64("clv"), 0x100000002LL);
    EXPECT_EQ(message.GetInt64("elv"), 9);
    EXPECT_EQ(message.GetInt64("lifetime"), 30);
    EXPECT_EQ(message.GetInt64("mcTs"), mcTs);
    EXPECT_GE(mcTs, 1800000000);
    // Allows up to a minute between the policy and the request, enough for a slow run, yet still
    // ties the value to the policy's ts.
    EXPECT_LT(mcTs, 1800000000 + 60);
}

}  // namespace
