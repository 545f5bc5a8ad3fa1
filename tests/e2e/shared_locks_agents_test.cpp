// Three agents as processes on loopback share a folder whose locks A serves
// ("shared_locks" on and A named as the server peer in each configuration's
// folder settings). B and C stand in for lock clients: each plays a script of
// "sl" messages named in its debug.txt and logs the replies. A conflicting
// open is rejected, a restarted client loses the handles of its earlier run,
// a lock nobody restates expires on A, and malformed messages are answered
// with errors while A goes on serving the others.

#include <signal.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "events/PeerID.h"
#include "e2e/TwoAgents.h"

namespace e2e {
namespace {

// Long enough for a client to restart and restate its handles before they
// expire, short enough to watch one expire within a step.
constexpr int kLockTimeoutSeconds = 30;
// How often the first run of B restates its open, and for how long at most.
constexpr int kRenewSeconds = 2;
constexpr int kRenewals = 150;

constexpr const char* kReplyMark = "]: reply ";
constexpr const char* kRejectedMark = "\"rejected\":{\"shared.txt\":{\"s\":-1073741757}}";

std::string Repeat(const std::string& line, int times, const std::string& between) {
    std::string text;
    for (int i = 0; i < times; ++i) text += line + "\n" + between + "\n";
    return text;
}

class SharedLocksAgentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        testsupport::HeldLoopbackPort heldA;
        testsupport::HeldLoopbackPort heldB;
        testsupport::HeldLoopbackPort heldC;
        ASSERT_NE(heldA.port(), 0);
        ASSERT_NE(heldB.port(), 0);
        ASSERT_NE(heldC.port(), 0);
        portA_ = heldA.port();
        portB_ = heldB.port();
        portC_ = heldC.port();
        a_ = std::make_unique<Agent>("locks-A", root_ / "home-A");
        b_ = std::make_unique<Agent>("locks-B", root_ / "home-B");
        c_ = std::make_unique<Agent>("locks-C", root_ / "home-C");
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }

    // A runs once without the lock settings to make its id, then is
    // configured as the folder's lock server under that id.
    void StartServer() {
        WriteDebugOptions(*a_, "");
        a_->Configure(portA_, 0, {{root_ / "A", secret_}});
        ASSERT_TRUE(a_->Start());
        const std::vector<std::string> lines = LinesWith(a_->Log(), "My new PeerID ");
        ASSERT_EQ(lines.size(), 1u) << a_->Log();
        const std::string hex = lines[0].substr(lines[0].find("My new PeerID ") + 14, 40);
        const PeerID id = PeerID::FromString(hex);
        ASSERT_FALSE(id.IsEmpty()) << lines[0];
        serverPeer_ = id.ToBase32();
        ASSERT_TRUE(a_->Stop(SIGTERM));
        ConfigureLocks(*a_, portA_, 0, "A");
        ASSERT_TRUE(a_->Start());
        ASSERT_TRUE(PollUntil([&] { return !LinesWith(a_->LogSinceStart(), "shared locks server created").empty(); }))
            << a_->LogSinceStart();
    }

    void ConfigureLocks(Agent& agent, uint16_t port, uint16_t serverPort, const std::string& dir) {
        agent.folderMembers = "\"use_relay_server\": false, \"use_tracker\": false, \"search_lan\": false, "
                              "\"settings\": {\"shared_locks\": true, \"shared_locks_server_peer\": \"" +
                              serverPeer_ + "\", \"shared_locks_lock_timeout\": " +
                              std::to_string(kLockTimeoutSeconds) + "}";
        agent.Configure(port, serverPort, {{root_ / dir, secret_}});
    }

    // Every log category on; with a script, the agent plays it.
    void WriteDebugOptions(Agent& agent, const std::string& script) {
        std::string text = "{\"log_mask\": \"FFFFFFFF\"";
        if (!script.empty()) {
            const std::string path = agent.Home() + "/script-" + std::to_string(++scripts_) + ".txt";
            ASSERT_TRUE(testsupport::WriteFile(path, script));
            text += ", \"sl_script\": \"" + path + "\"";
        }
        ASSERT_TRUE(testsupport::WriteFile(agent.Storage() + "/debug.txt", text + "}"));
    }

    // A client of the folder that plays script from its start.
    void StartClient(Agent& agent, uint16_t port, const std::string& dir, const std::string& script) {
        WriteDebugOptions(agent, script);
        ConfigureLocks(agent, port, portA_, dir);
        ASSERT_TRUE(agent.Start());
    }

    static std::vector<std::string> Replies(const Agent& agent) {
        return LinesWith(agent.LogSinceStart(), kReplyMark);
    }

    ::testing::AssertionResult WaitReplies(const Agent& agent, size_t count) {
        if (PollUntil([&] { return Replies(agent).size() >= count; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << agent.Name() << " got " << Replies(agent).size() << " of " << count
                                             << " replies\n" << Logs();
    }

    // The lock lines of every log, for failure messages.
    std::string Logs() const {
        std::string text;
        for (const Agent* agent : {a_.get(), b_.get(), c_.get()}) {
            text += "---- " + agent->Name() + "\n";
            for (const char* needle : {"SV[", "SL script", "shared locks", "rror"}) {
                const std::vector<std::string> lines = LinesWith(agent->LogSinceStart(), needle);
                const size_t first = lines.size() > 40 ? lines.size() - 40 : 0;
                for (size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
            }
        }
        return text;
    }

    testsupport::TempDir root_{"shared-locks-"};
    std::unique_ptr<Agent> a_;
    std::unique_ptr<Agent> b_;
    std::unique_ptr<Agent> c_;
    uint16_t portA_ = 0;
    uint16_t portB_ = 0;
    uint16_t portC_ = 0;
    std::string secret_;
    std::string serverPeer_;
    int scripts_ = 0;
};

// Malformed messages, each with the reason of its error reply: a wrong or
// missing field, paths that leave the folder or are too long.
struct MalformedMessage {
    std::string line;
    std::string reason;
};

std::vector<MalformedMessage> MalformedMessages() {
    return {
        {R"({"c":5})", R"(\"c\" is missing or not a text)"},
        {R"({"x":"locks"})", R"(\"c\" is missing or not a text)"},
        {R"({"c":"get_nodes"})", R"(\"p\" is missing or not a text)"},
        {R"({"c":"get_nodes","p":"a/../b"})", "path 'a/../b' is not confined"},
        {R"({"c":"get_nodes","p":"a//b"})", "path 'a//b' is not confined"},
        {R"({"c":"locks","n":{"..":{"a":2,"s":1}}})", "path component '..' is not confined"},
        {R"({"c":"locks","n":{"dir":{"n":{".":{"a":2,"s":1}}}}})", "path component '.' is not confined"},
        {R"({"c":"locks","n":{"f.txt":{"a":"write","s":1}}})", R"(\"a\" is not an integer)"},
        {R"({"c":"locks","n":{"f.txt":{"a":2,"s":1,"pn":7}}})", R"(\"pn\" is not a text)"},
        {R"({"c":"locks","n":{"f.txt":5}})", "handle of 'f.txt' is not a dictionary"},
        {R"({"c":"locks","n":[1]})", R"(\"n\" is not a dictionary)"},
        {R"({"c":"locks","startup_token":"x"})", R"(\"startup_token\" is not an integer)"},
        {R"({"c":"user_names","users":"bob"})", R"(\"users\" is missing or not a list)"},
        {R"({"c":"locks","n":{")" + std::string(5000, 'x') + R"(":{"a":2,"s":1}}})", "path over the folder's limit"},
    };
}

TEST_F(SharedLocksAgentsTest, ConflictsRestartsTimeoutsAndMalformedMessages) {
    ASSERT_NO_FATAL_FAILURE(StartServer());

    // B opens shared.txt for writing, sharing it for reading only, and keeps
    // stating it.
    const std::string open = R"({"c":"locks","n":{"shared.txt":{"a":2,"s":1,"pn":"editor"}}})";
    ASSERT_NO_FATAL_FAILURE(
        StartClient(*b_, portB_, "B", Repeat(open, kRenewals, "wait " + std::to_string(kRenewSeconds))));
    ASSERT_TRUE(WaitReplies(*b_, 1));
    const std::string granted = Replies(*b_)[0];
    EXPECT_NE(granted.find("\"c\":\"locks\""), std::string::npos) << granted;
    EXPECT_EQ(granted.find("rejected"), std::string::npos) << granted;

    // C's write open of the same file is refused with a sharing violation;
    // then the malformed messages, each answered with its error; then the
    // tree, which holds B's handle and nothing the malformed ones named.
    std::string script = R"({"c":"locks","n":{"shared.txt":{"a":2,"s":7,"pn":"other-editor"}}})" "\n";
    const std::vector<MalformedMessage> malformed = MalformedMessages();
    for (const MalformedMessage& message : malformed) script += message.line + "\n";
    script += R"({"c":"get_nodes","p":""})" "\n";
    ASSERT_NO_FATAL_FAILURE(StartClient(*c_, portC_, "C", script));
    ASSERT_TRUE(WaitReplies(*c_, malformed.size() + 2));
    const std::vector<std::string> replies = Replies(*c_);
    EXPECT_NE(replies[0].find(kRejectedMark), std::string::npos) << replies[0];
    for (size_t i = 0; i < malformed.size(); ++i) {
        const std::string& reply = replies[i + 1];
        EXPECT_NE(reply.find("\"c\":\"error\""), std::string::npos) << malformed[i].line << "\n" << reply;
        EXPECT_NE(reply.find(malformed[i].reason), std::string::npos) << malformed[i].line << "\n" << reply;
    }
    const std::string& nodes = replies[malformed.size() + 1];
    EXPECT_NE(nodes.find("\"c\":\"nodes\""), std::string::npos) << nodes;
    EXPECT_NE(nodes.find("\"n\":{\"shared.txt\":{"), std::string::npos) << nodes;
    for (const char* name : {"\"..\"", "\"f.txt\"", "\"dir\"", "\"xxxx"})
        EXPECT_EQ(nodes.find(name), std::string::npos) << name << "\n" << nodes;
    EXPECT_TRUE(a_->Process()->Running());
    // A goes on serving B.
    const size_t before = Replies(*b_).size();
    ASSERT_TRUE(WaitReplies(*b_, before + 1));
    EXPECT_EQ(Replies(*b_).back().find("rejected"), std::string::npos) << Replies(*b_).back();

    // B restarts with another startup token and opens another file once: its
    // handle on shared.txt is dropped, and C's write open now succeeds.
    ASSERT_TRUE(b_->Stop(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(
        StartClient(*b_, portB_, "B", R"({"c":"locks","n":{"other.txt":{"a":2,"s":1,"pn":"editor"}}})" "\n"));
    ASSERT_TRUE(WaitReplies(*b_, 1));
    EXPECT_EQ(Replies(*b_)[0].find("rejected"), std::string::npos) << Replies(*b_)[0];
    const std::string dropped = "[locks] drop outstanding shared lock for file \"shared.txt\" 2:1 upon client reconnect";
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(a_->LogSinceStart(), dropped).empty(); })) << Logs();
    ASSERT_TRUE(c_->Stop(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(
        StartClient(*c_, portC_, "C", R"({"c":"locks","n":{"shared.txt":{"a":2,"s":7,"pn":"other-editor"}}})" "\n"));
    ASSERT_TRUE(WaitReplies(*c_, 1));
    EXPECT_NE(Replies(*c_)[0].find("\"c\":\"locks\""), std::string::npos) << Replies(*c_)[0];
    EXPECT_EQ(Replies(*c_)[0].find("rejected"), std::string::npos) << Replies(*c_)[0];

    // Nobody restates other.txt: A's periodic check closes it once the
    // timeout has passed, with no message arriving.
    const std::string expired = "force unlock \"other.txt\" because of timeout";
    ASSERT_TRUE(PollUntil([&] { return !LinesWith(a_->LogSinceStart(), expired).empty(); })) << Logs();

    for (Agent* agent : {c_.get(), b_.get(), a_.get()}) EXPECT_TRUE(agent->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
