// Two agents as real processes, each governed by a test console of its
// own, move files through a temporary synchronised folder of a remote
// function job: "sendfiles" on A and "recvfiles" on B answer the same tree
// hash and B then holds A's files byte for byte;
// "checkrecv" ends the receive, a listed file A lacks is reported, and paths
// that would lead outside the location are refused.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "e2e/ConsolePolicyAgent.h"
#include "e2e/TwoAgents.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::TestConsole;

class ConsoleSyncFunctionsTest : public TwoAgentsTest {
protected:
    void SetUp() override {
        TwoAgentsTest::SetUp();
        for (auto* console : {&consoleA_, &consoleB_}) {
            ASSERT_NE(console->Port(), 0) << "a test console did not start";
            console->OnMessage("id", {TestConsole::AuthStatus("approved")}, 1);
        }
        a_->management = "{\"host\": \"" + consoleA_.Address() + "\"}";
        b_->management = "{\"host\": \"" + consoleB_.Address() + "\"}";
        // A receive of listed files needs the virtual files controller.
        a_->Configure(portA_, 0, {}, "\"managed_selective_sync\": true,\n  ");
        b_->Configure(portB_, 0, {}, "\"managed_selective_sync\": true,\n  ");
        for (Agent* agent : {a_.get(), b_.get()})
            ASSERT_TRUE(testsupport::WriteFile(agent->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
        ::mkdir(folderA_.c_str(), 0755);
        ::mkdir(folderB_.c_str(), 0755);
    }
    void TearDown() override {
        for (Agent* agent : {a_.get(), b_.get()})
            if (agent->Process() != nullptr) (void)agent->Stop(SIGKILL);
        consoleA_.Stop();
        consoleB_.Stop();
    }

    // The job of the remote functions and the folder it may make, whose
    // peer listens on otherPort.
    std::string Policy(const std::string& folderSecret, uint16_t otherPort) const {
        const std::string workflowJob = "{\"id\":" + JsonString(JobId(jobSecret_)) +
                                        ",\"jid\":1,\"type\":\"workflowJob\",\"secret\":" + JsonString(jobSecret_) +
                                        ",\"name\":\"wf\",\"workflowRunId\":\"run-1\"}";
        const std::string transfer =
            "{\"id\":" + JsonString(JobId(rw_)) + ",\"jid\":2,\"type\":\"workflowTransfer\",\"secret\":" +
            JsonString(folderSecret) + ",\"name\":\"wt\",\"workflowTransferId\":" + JsonString(JobId(jobSecret_)) +
            ",\"preferences\":{\"folder_defaults.known_hosts\":\"127.0.0.1:" + std::to_string(otherPort) +
            "\",\"folder_defaults.use_tracker\":false,\"folder_defaults.use_relay\":false,"
            "\"folder_defaults.lan_discovery_mode\":0,\"sync_level\":0}}";
        return TestConsole::Policy(2, "\"folders\":{\"items\":[" + workflowJob + "," + transfer + "]}");
    }
    void StartWithPolicies() {
        StartBothAtOnce();
        for (Agent* agent : {a_.get(), b_.get()})
            ASSERT_TRUE(PollUntil([&] { return agent->LogSinceStart().find("to \"CONNECTED\"") != std::string::npos; }))
                << LogTails();
        consoleA_.Send(Policy(rw_, portB_));
        consoleB_.Send(Policy(ro_, portA_));
        for (Agent* agent : {a_.get(), b_.get()})
            ASSERT_TRUE(PollUntil([&] { return agent->LogSinceStart().find("new id: 2, status: ") != std::string::npos; }))
                << agent->Name() << " did not apply the policy\n" << LogTails();
    }
    // Sends a request n and returns the agent's answer to it.
    std::string Ask(TestConsole& console, int n, const std::string& cmd, const std::string& opts,
                    const std::string& more = "") {
        const size_t from = console.Frames().size();
        console.Send(R"({"m":"quorbelCpu","id":{"job":"run-1","n":)" + std::to_string(n) + R"(},"cmd":")" + cmd +
                     R"(","opts":)" + opts + more + "}");
        const std::optional<TestConsole::Frame> reply = console.WaitFor("quorbelCpu", kStepDeadline, from);
        return reply ? reply->payload : std::string("<no answer>\n") + LogTails();
    }
    static std::string Opts(const char* secretKey, const std::string& secret, const std::string& location,
                            const std::string& more = "") {
        return std::string("{\"") + secretKey + "\":" + JsonString(secret) + ",\"location\":" + JsonString(location) +
               more + "}";
    }
    // The value of a text answer, or "" when it is not one.
    static std::string TextValue(const std::string& payload) {
        const std::string key = "\"value\":\"";
        const size_t at = payload.find(key);
        if (at == std::string::npos) return std::string();
        const size_t end = payload.find('"', at + key.size());
        return end == std::string::npos ? std::string() : payload.substr(at + key.size(), end - at - key.size());
    }
    static bool Has(const std::string& payload, const std::string& part) {
        return payload.find(part) != std::string::npos;
    }

    TestConsole consoleA_;
    TestConsole consoleB_;
    const std::string jobSecret_{GenerateSyncSecret().GetUnprotected()};
    const std::string rw_{GenerateSyncSecret().GetUnprotected()};
    const std::string ro_{CreateSyncSecret(rw_)->GetReadOnlyFullStringPlain()};
};

TEST_F(ConsoleSyncFunctionsTest, FilesMoveFromTheSenderToTheReceiver) {
    ASSERT_TRUE(PutFile(InA("a.txt"), "alpha"));
    ASSERT_TRUE(PutFile(InA("d/b.bin"), RandomBytes(200000, 7)));
    ASSERT_NO_FATAL_FAILURE(StartWithPolicies());

    const std::string sent = Ask(consoleA_, 1, "sendfiles", Opts("rw_secret", rw_, folderA_));
    const std::string hash = TextValue(sent);
    ASSERT_FALSE(hash.empty()) << sent;
    EXPECT_EQ(hash.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hash;

    const std::string received = Ask(consoleB_, 1, "recvfiles", Opts("ro_secret", ro_, folderB_));
    EXPECT_EQ(TextValue(received), hash) << received;
    EXPECT_TRUE(WaitTreesEqual(false)) << LogTails();
    const std::string checked = Ask(consoleB_, 2, "checkrecv",
                                    Opts("ro_secret", ro_, folderB_, R"(,"response":{"location":1,"missingFiles":true})"));
    EXPECT_TRUE(Has(checked, "{\"hash\":\"" + hash + "\",\"location\":" + JsonString(folderB_) +
                                 ",\"missingFiles\":[]}"))
        << checked;
    EXPECT_TRUE(PollUntil([&] { return b_->LogSinceStart().find("Check recv found folder id=") != std::string::npos; }));

    // The send has answered: nothing is left to stop.
    const std::string stopped = Ask(consoleA_, 2, "stopsending", Opts("rw_secret", rw_, folderA_));
    EXPECT_TRUE(Has(stopped, R"("error":"no send operation in progress")")) << stopped;

    // Paths that lead out of the location are refused before any folder.
    for (const char* files : {R"(["../x"])", R"(["/etc/passwd"])"}) {
        const std::string refused =
            Ask(consoleB_, 3, "recvfiles", Opts("ro_secret", ro_, InB("inner"), std::string(",\"files\":") + files));
        EXPECT_TRUE(Has(refused, R"("error":"Invalid file path: )")) << refused;
    }
    EXPECT_FALSE(std::filesystem::exists(InB("x")));
    EXPECT_FALSE(std::filesystem::exists(root_.path() + "/x"));

    // A listed file that A does not hold.
    const std::string missing = Ask(consoleB_, 4, "recvfiles",
                                    Opts("ro_secret", ro_, root_.path() + "/only-b", R"(,"files":["a.txt","b"])"));
    EXPECT_TRUE(Has(missing, R"("error":"Files are unavailable on remote peer: b")")) << missing;

    // No secret in any answer or log line.
    for (TestConsole* console : {&consoleA_, &consoleB_})
        for (const TestConsole::Frame& frame : console->Received()) {
            if (frame.payload.find("quorbelCpu") == std::string::npos) continue;
            EXPECT_FALSE(Has(frame.payload, rw_) || Has(frame.payload, ro_)) << frame.payload;
        }
    for (Agent* agent : {a_.get(), b_.get()}) {
        const std::string log = agent->LogSinceStart();
        EXPECT_FALSE(Has(log, rw_)) << agent->Name();
        EXPECT_FALSE(Has(log, ro_)) << agent->Name();
    }
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
