// Two agents as real processes run one transfer job on loopback: A holds the
// sources and commits them, B receives them into a staging folder with a
// pre-move script, deletion of unknown files and the post script the commit
// brings along. The jobs reach each agent's sync.dat through the core's own
// writer (test_job_writer), as the console will hand them over later.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"

namespace e2e {
namespace {

// The first states B's job passes, in order, as its log names them.
const std::vector<std::string> kReceiverStates = {"WAITING_COMMIT", "WORKING"};

// The job's states as the log lines "change state from X to Y" name them:
// the first "from", then every "to".
std::vector<std::string> JobStatesLogged(const std::string& log) {
    std::vector<std::string> states;
    for (const std::string& line : LinesWith(log, "change state from \"")) {
        const size_t from = line.find("from \"") + 6;
        const size_t fromEnd = line.find('"', from);
        const size_t to = line.find("to \"", fromEnd) + 4;
        const size_t toEnd = line.find('"', to);
        if (fromEnd == std::string::npos || toEnd == std::string::npos) continue;
        if (states.empty()) states.push_back(line.substr(from, fromEnd - from));
        states.push_back(line.substr(to, toEnd - to));
    }
    return states;
}

bool Logged(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

class TransferJobE2eTest : public TwoAgentsTest {
protected:
    void SetUp() override {
        TwoAgentsTest::SetUp();
        // A key that signs (32 random bytes in base 32): receivers trust
        // only signed commit entries.
        static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        std::mt19937 random(std::random_device{}());
        secret_ = "G";
        uint32_t bits = 0;
        int count = 0;
        for (int i = 0; i < 32; ++i) {
            bits = (bits << 8) | (random() & 0xFF);
            for (count += 8; count >= 5; count -= 5) secret_ += kBase32[(bits >> (count - 5)) & 31];
        }
        if (count > 0) secret_ += kBase32[(bits << (5 - count)) & 31];
        // No shared folder of the configuration: the job is all.
        a_->Configure(portA_, portB_, {});
        b_->Configure(portB_, portA_, {});
    }

    // Runs the job writer on an agent's storage folder while it is stopped.
    ::testing::AssertionResult WriteJob(Agent& agent, const std::string& kind, uint16_t otherPort,
                                        const std::string& path, const std::string& script) {
        testsupport::AgentProcess writer(QUORBEL_JOB_WRITER, agent.Home(),
                                         {agent.Storage(), kind, secret_, "127.0.0.1:" + std::to_string(otherPort),
                                          path, script});
        const std::optional<int> code = writer.WaitExit(kStepDeadline);
        if (code == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << kind << " job not written: " << writer.Ending() << "\n"
                                             << writer.Output();
    }

    // Sources with nested folders, a destination with a folder the job
    // does not know, and both jobs stored.
    void PrepareJobs() {
        ASSERT_TRUE(PutFile(Source() + "/top.txt", "top"));
        ASSERT_TRUE(PutFile(Source() + "/d1/one.txt", RandomBytes(3000, 1)));
        ASSERT_TRUE(PutFile(Source() + "/d1/d2/two.bin", RandomBytes(70000, 2)));
        ASSERT_TRUE(PutFile(Dest() + "/unknown/stale.txt", "not the job's"));
        // A first run gives each agent its own identity and state files.
        StartBothAtOnce();
        StopBoth(SIGTERM);
        ASSERT_TRUE(WriteJob(*a_, "master", portB_, Source(), "echo done > post.txt"));
        ASSERT_TRUE(WriteJob(*b_, "slave", portA_, Dest(), "exit 0"));
    }

    std::string Source() const { return root_ / "src"; }
    std::string Dest() const { return root_ / "dest"; }
    std::string secret_;
};

// The jobs as stored by the core's own writer load in both agents, meet on
// loopback, and the signed commit reaches the receiver: A seeds and B's job
// leaves WAITING_COMMIT for WORKING.
TEST_F(TransferJobE2eTest, TheSignedCommitReachesTheReceiverWhileTheSenderSeeds) {
    PrepareJobs();
    StartBoth();
    ASSERT_TRUE(PollUntil([&] { return Logged(a_->LogSinceStart(), "to \"SEEDING\""); })) << LogTails();
    ASSERT_TRUE(PollUntil([&] { return Logged(b_->LogSinceStart(), "to \"WORKING\""); })) << LogTails();
    const std::vector<std::string> states = JobStatesLogged(b_->LogSinceStart());
    ASSERT_GE(states.size(), kReceiverStates.size()) << LogTails();
    EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + kReceiverStates.size()), kReceiverStates);
    EXPECT_TRUE(std::filesystem::exists(Dest() + "/unknown/stale.txt")) << "nothing is deleted before the files are in";
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
