// Two agents as real processes run one transfer job on loopback: A holds the
// sources and commits them, B receives them into a staging folder with a
// pre-move script, deletion of unknown files and the post script the commit
// brings along; a continuous master hands B every change of its folder. The
// jobs reach each agent's sync.dat through the core's own writer
// (test_job_writer), as the console will hand them over later.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"

namespace e2e {
namespace {

// The states B's job passes, in order, as its log names them (1, 3, 5, 6,
// 7, 9, 10).
const std::vector<std::string> kReceiverStates = {"WAITING_COMMIT",   "WORKING",         "EXECUTING_PRE_MOVE_SCRIPT",
                                                  "MOVING",           "CLEANING_UP_DST", "EXECUTING_POST_SCRIPT",
                                                  "SEEDING"};

// The job's states as its log lines "TRANSFER[..]: change state from X to Y"
// name them: the first "from", then every "to".
std::vector<std::string> JobStatesLogged(const std::string& log) {
    std::vector<std::string> states;
    for (const std::string& line : LinesWith(log, "change state from \"")) {
        if (line.find("TRANSFER[") == std::string::npos) continue;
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
        // A key that can sign (32 random bytes in base 32): the jobs sign
        // their commit entries and the receiver checks them.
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
    // The master's last argument is its reference peers when given, the
    // slave's its post script; output receives what the writer printed.
    ::testing::AssertionResult WriteJob(Agent& agent, const std::string& kind, uint16_t otherPort,
                                        const std::string& path, const std::string& script,
                                        const std::optional<std::string>& last = std::nullopt,
                                        std::string* output = nullptr) {
        std::vector<std::string> args = {agent.Storage(), kind, secret_, "127.0.0.1:" + std::to_string(otherPort),
                                         path, script};
        if (last.has_value()) args.push_back(*last);
        return RunWriter(agent, args, output);
    }
    // The seeding master of the stopped agent is completed as the console
    // does; the agent runs its complete script at its next start.
    ::testing::AssertionResult CompleteMaster(Agent& agent) { return RunWriter(agent, {agent.Storage(), "complete"}); }
    ::testing::AssertionResult RunWriter(Agent& agent, const std::vector<std::string>& args,
                                         std::string* output = nullptr) {
        testsupport::AgentProcess writer(QUORBEL_JOB_WRITER, agent.Home(), args);
        const std::optional<int> code = writer.WaitExit(kStepDeadline);
        if (output != nullptr) *output = writer.Output();
        if (code == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << args[1] << " not written: " << writer.Ending() << "\n"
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
        ASSERT_TRUE(WriteJob(*b_, "slave", portA_, Dest(), "exit 0", "echo done > post.txt"));
    }

    // The job's files in B's destination, each once with its bytes, beside
    // the post script's post.txt and the unknown folder when it was kept;
    // nothing left in the staging folder.
    void ExpectJobInPlace() {
        Tree expected = ReadTree(Source(), true);
        expected["post.txt"] = TreeItem{false, 5, 0, "done\n"};
        Tree actual = ReadTree(Dest(), true);
        for (const std::string kept : {"unknown", "unknown/stale.txt"}) actual.erase(kept);
        EXPECT_EQ(CompareTrees(expected, actual, false), "") << LogTails();
        EXPECT_TRUE(PartialFiles(Dest()).empty());
        EXPECT_FALSE(std::filesystem::exists(Dest() + "/.sync/tmp_files"));
        EXPECT_FALSE(std::filesystem::exists(Dest() + "/.sync/.sync"));
    }

    std::string Source() const { return root_ / "src"; }
    std::string Dest() const { return root_ / "dest"; }
    std::string secret_;
};

// The jobs as stored by the core's own writer load in both agents and meet
// on loopback; A seeds its commit, B fetches every file into its staging
// folder and passes its stages in order: the pre-move script, the move, the
// clean-up of the folder the job does not know (only after the files are
// in) and its post script, then seeds.
TEST_F(TransferJobE2eTest, TheReceiverFetchesTheJobAndPassesItsStagesInOrder) {
    PrepareJobs();
    StartBoth();
    ASSERT_TRUE(PollUntil([&] { return Logged(a_->LogSinceStart(), "to \"SEEDING\""); })) << LogTails();
    ASSERT_TRUE(PollUntil([&] { return Logged(b_->LogSinceStart(), "to \"SEEDING\""); })) << LogTails();
    const std::string log = b_->LogSinceStart();
    EXPECT_EQ(JobStatesLogged(log), kReceiverStates) << LogTails();
    ExpectJobInPlace();
    EXPECT_FALSE(std::filesystem::exists(Dest() + "/unknown"));
    // Nothing is deleted before the files are in.
    const size_t cleaning = log.find("to \"CLEANING_UP_DST\"");
    const size_t removed = log.find("Will remove unknown entry \"" + Dest() + "/unknown\"");
    ASSERT_NE(removed, std::string::npos) << LogTails();
    EXPECT_LT(cleaning, removed);
    StopBoth(SIGTERM);
}

// A destination that holds another folder's identity file is not the job's
// to clean: the unknown folder stays, and the job still ends in place.
TEST_F(TransferJobE2eTest, UnknownItemsStayWhereTheDestinationHoldsAnotherFoldersIdentityFile) {
    PrepareJobs();
    ASSERT_TRUE(PutFile(Dest() + "/.sync/ID", RandomBytes(40, 3)));
    StartBoth();
    ASSERT_TRUE(PollUntil([&] { return Logged(b_->LogSinceStart(), "to \"SEEDING\""); })) << LogTails();
    EXPECT_EQ(JobStatesLogged(b_->LogSinceStart()), kReceiverStates) << LogTails();
    ExpectJobInPlace();
    EXPECT_TRUE(std::filesystem::exists(Dest() + "/unknown/stale.txt"));
    EXPECT_TRUE(Logged(b_->LogSinceStart(), "won't delete unknown files"));
    StopBoth(SIGTERM);
}

// B is killed while its job is MOVING with part of the files moved (a file
// where a folder of the job goes holds the rest back); started again with
// the way clear, it finishes the move and the job, no file lost or doubled.
TEST_F(TransferJobE2eTest, AReceiverKilledWhileMovingFinishesTheJobAfterARestart) {
    PrepareJobs();
    ASSERT_TRUE(PutFile(Dest() + "/d1", "in the way"));
    StartBoth();
    ASSERT_TRUE(PollUntil([&] { return Logged(b_->LogSinceStart(), "[move] Failed to create folders"); }))
        << LogTails();
    ASSERT_TRUE(b_->Stop(SIGKILL));
    EXPECT_TRUE(Logged(b_->Log(), "to \"MOVING\""));
    EXPECT_FALSE(Logged(b_->Log(), "to \"CLEANING_UP_DST\""));
    // Killed in the middle: one file moved, the others still staged.
    EXPECT_EQ(ReadTree(Dest(), true).count("top.txt"), 1u);
    EXPECT_EQ(ReadTree(Dest() + "/.sync/tmp_files", true).count("d1/d2/two.bin"), 1u);

    ASSERT_TRUE(std::filesystem::remove(Dest() + "/d1"));
    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] { return Logged(b_->LogSinceStart(), "to \"SEEDING\""); })) << LogTails();
    ExpectJobInPlace();
    EXPECT_FALSE(std::filesystem::exists(Dest() + "/unknown"));
    StopBoth(SIGTERM);
}

// B is killed while its move runs, with part of many files in place and the
// rest still staged, and started again with its stored state while A, the
// only other holder of the job, stays down. B finds where it was and
// finishes the move and every later stage once: each source file is in the
// destination once with its bytes, the post script ran once. Restarted again
// once it seeds, with A back, nothing changes.
TEST_F(TransferJobE2eTest, AReceiverKilledInTheMiddleOfItsMoveFinishesOnItsOwnAfterARestart) {
    // Enough files that the move lasts a while; most are empty, so that
    // fetching them is quick.
    constexpr int kFolders = 4;
    constexpr int kFilesPerFolder = 1500;
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; ++file) {
            const std::string name = "bulk" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt";
            const std::string content = file % 20 == 0 ? name + RandomBytes(64, uint32_t(folder * 10000 + file)) : "";
            ASSERT_TRUE(PutFile(Source() + "/" + name, content));
        }
    }
    ASSERT_TRUE(PutFile(Source() + "/top.txt", "top"));
    ASSERT_TRUE(PutFile(Dest() + "/unknown/stale.txt", "not the job's"));
    StartBothAtOnce();
    StopBoth(SIGTERM);
    // The post script appends, so that a second run shows.
    ASSERT_TRUE(WriteJob(*a_, "master", portB_, Source(), "exit 0"));
    ASSERT_TRUE(WriteJob(*b_, "slave", portA_, Dest(), "exit 0", "echo done >> post.txt"));
    StartBoth();

    // Killed as soon as the move has put a first bulk file in place.
    const auto movedFiles = [&] {
        size_t moved = 0;
        for (int folder = 0; folder < kFolders; ++folder)
            moved += testsupport::ListDir(Dest() + "/bulk" + std::to_string(folder)).size();
        return moved;
    };
    const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
    while (movedFiles() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(b_->Stop(SIGKILL));
    // A file in place with others still staged shows the kill came in the
    // move; its "MOVING" line may still have been queued for the log.
    ASSERT_GT(movedFiles(), 0u) << LogTails();
    ASSERT_FALSE(Logged(b_->Log(), "to \"CLEANING_UP_DST\"")) << LogTails();
    const Tree staged = ReadTree(Dest() + "/.sync/tmp_files", false);
    ASSERT_TRUE(std::any_of(staged.begin(), staged.end(), [](const auto& item) {
        return !item.second.directory && item.first.rfind("bulk", 0) == 0;
    })) << "the move ended before the kill";

    ASSERT_TRUE(a_->Stop(SIGTERM));
    ASSERT_TRUE(b_->Start());
    ASSERT_TRUE(PollUntil([&] { return Logged(b_->LogSinceStart(), "to \"SEEDING\""); })) << LogTails();
    ExpectJobInPlace();
    EXPECT_FALSE(std::filesystem::exists(Dest() + "/unknown"));
    EXPECT_EQ(LinesWith(b_->LogSinceStart(), "[move] complete").size(), 1u) << LogTails();

    // Started again once seeding, with A back: the job stays where it is.
    ASSERT_TRUE(b_->Stop(SIGTERM));
    const Tree seeded = ReadTree(Dest(), true);
    StartBoth();
    ASSERT_TRUE(PollUntil([&] { return Logged(b_->LogSinceStart(), "best tunnel now is"); })) << LogTails();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_TRUE(JobStatesLogged(b_->LogSinceStart()).empty()) << LogTails();
    EXPECT_EQ(CompareTrees(seeded, ReadTree(Dest(), true), true), "") << LogTails();
    ExpectJobInPlace();
    StopBoth(SIGTERM);
}

// A continuous master needs no commit from the console: every change of
// its source folder is a new tree hash it distributes. It writes no commit
// entry, so the receiving job runs none of its stages: it stays
// WAITING_COMMIT and fetches each change straight into its destination, as
// a read-only folder would.
TEST_F(TransferJobE2eTest, AFileAddedToAContinuousMastersFolderReachesTheReceiver) {
    ASSERT_TRUE(PutFile(Source() + "/first.txt", "first"));
    StartBothAtOnce();
    StopBoth(SIGTERM);
    ASSERT_TRUE(WriteJob(*a_, "continuous", portB_, Source(), "exit 0"));
    ASSERT_TRUE(WriteJob(*b_, "slave", portA_, Dest(), "", "echo done > post.txt"));
    StartBoth();
    const auto holds = [&](const std::string& name, const std::string& content) {
        const Tree tree = ReadTree(Dest(), true);
        const auto it = tree.find(name);
        return it != tree.end() && it->second.content == content;
    };
    // The first commit of the folder as A found it.
    ASSERT_TRUE(PollUntil([&] { return Logged(a_->LogSinceStart(), "Tree hash has been changed"); })) << LogTails();
    ASSERT_TRUE(PollUntil([&] { return holds("first.txt", "first"); })) << LogTails();
    const size_t changes = LinesWith(a_->LogSinceStart(), "Tree hash has been changed").size();

    const std::string added = RandomBytes(70000, 5);
    ASSERT_TRUE(PutFile(Source() + "/d1/added.bin", added));
    ASSERT_TRUE(PollUntil([&] {
        return LinesWith(a_->LogSinceStart(), "Tree hash has been changed").size() > changes;
    })) << LogTails();
    ASSERT_TRUE(PollUntil([&] { return holds("d1/added.bin", added); })) << LogTails();

    // A changed file and a removed one reach B as well.
    ASSERT_TRUE(PutFile(Source() + "/first.txt", "first, changed"));
    ASSERT_TRUE(std::filesystem::remove(Source() + "/d1/added.bin"));
    ASSERT_TRUE(PollUntil([&] {
        const Tree tree = ReadTree(Dest(), true);
        return holds("first.txt", "first, changed") && tree.count("d1/added.bin") == 0;
    })) << LogTails();
    EXPECT_TRUE(PartialFiles(Dest()).empty());
    EXPECT_TRUE(JobStatesLogged(b_->LogSinceStart()).empty()) << LogTails();
    EXPECT_FALSE(std::filesystem::exists(Dest() + "/post.txt"));
    StopBoth(SIGTERM);
}

// A distributing run that deletes its synced files, with B as its reference
// peer or with none: both agents seed the job, then A is completed and
// started again with a file in its source that the run never had.
class SourceCleanupE2eTest : public TransferJobE2eTest {
protected:
    // referencePeers: "B" for B's peer id, else the text as it stands.
    void SeedBoth(const std::string& referencePeers) {
        ASSERT_TRUE(PutFile(Source() + "/top.txt", "top"));
        ASSERT_TRUE(PutFile(Source() + "/d1/one.txt", RandomBytes(3000, 1)));
        ASSERT_TRUE(PutFile(Source() + "/d1/d2/two.bin", RandomBytes(70000, 2)));
        runFiles_ = ReadTree(Source(), true);
        StartBothAtOnce();
        StopBoth(SIGTERM);
        std::string printed;
        ASSERT_TRUE(WriteJob(*b_, "slave", portA_, Dest(), "exit 0", std::nullopt, &printed));
        const size_t at = printed.find("peer id: ");
        ASSERT_NE(at, std::string::npos) << printed;
        const std::string peerB = printed.substr(at + 9, 40);
        ASSERT_TRUE(WriteJob(*a_, "master", portB_, Source(), "exit 0",
                             referencePeers == "B" ? peerB : referencePeers));
        StartBoth();
        ASSERT_TRUE(PollUntil([&] { return Logged(a_->LogSinceStart(), "to \"SEEDING\""); })) << LogTails();
        ASSERT_TRUE(PollUntil([&] { return Logged(b_->LogSinceStart(), "to \"SEEDING\""); })) << LogTails();
        StopBoth(SIGTERM);
        ASSERT_TRUE(PutFile(Source() + "/late.txt", "not the run's"));
        // B holds the run's version of this file, not the one now on disk.
        ASSERT_TRUE(PutFile(Source() + "/d1/one.txt", "changed after the run"));
        ASSERT_TRUE(CompleteMaster(*a_));
        StartBoth();
        ASSERT_TRUE(PollUntil([&] { return Logged(a_->LogSinceStart(), "to \"COMPLETED\""); })) << LogTails();
    }
    // The run's archive folders in A's service folder.
    std::vector<std::string> Archives() const {
        std::vector<std::string> found;
        const std::filesystem::path service = Source() + "/.sync";
        if (!std::filesystem::is_directory(service)) return found;
        for (const auto& item : std::filesystem::directory_iterator(service)) {
            const std::string name = item.path().filename().string();
            if (name.rfind("Archive.", 0) == 0) found.push_back(name);
        }
        return found;
    }
    // A's source without its service folder.
    Tree SourceFiles() const {
        Tree tree = ReadTree(Source(), true);
        std::erase_if(tree, [](const auto& item) { return item.first.rfind(".sync", 0) == 0; });
        return tree;
    }

    Tree runFiles_;
};

// The run's files as B holds them move into the run's archive folder with
// their folders; the file changed since and the file the run never had
// stay; the job ends COMPLETED.
TEST_F(SourceCleanupE2eTest, AMasterWithBAsReferencePeerArchivesWhatBHolds) {
    SeedBoth("B");
    const std::string log = a_->LogSinceStart();
    EXPECT_TRUE(Logged(log, "to \"CLEANING_UP_SRC\"")) << LogTails();
    EXPECT_EQ(LinesWith(log, "starting cleanup job").size(), 1u) << LogTails();
    EXPECT_EQ(LinesWith(log, "cleanup complete").size(), 1u) << LogTails();
    EXPECT_EQ(LinesWith(log, "d1/one.txt\", updated on disk").size(), 1u) << LogTails();
    const std::vector<std::string> archives = Archives();
    ASSERT_EQ(archives.size(), 1u) << LogTails();
    EXPECT_EQ(archives[0].size(), std::string("Archive.0000-run.1").size());
    EXPECT_EQ(archives[0].substr(archives[0].size() - 6), "-run.1");
    Tree archived = runFiles_;
    archived.erase("d1/one.txt");
    EXPECT_EQ(CompareTrees(archived, ReadTree(Source() + "/.sync/" + archives[0], true), false), "");
    const Tree left = SourceFiles();
    EXPECT_EQ(left.size(), 3u);
    ASSERT_EQ(left.count("late.txt"), 1u);
    EXPECT_EQ(left.at("late.txt").content, "not the run's");
    ASSERT_EQ(left.count("d1/one.txt"), 1u);
    EXPECT_EQ(left.at("d1/one.txt").content, "changed after the run");
    StopBoth(SIGTERM);
}

// Without a reference peer nothing is removed: the folder error says why,
// and the job still ends COMPLETED.
TEST_F(SourceCleanupE2eTest, AMasterWithoutReferencePeersKeepsItsSources) {
    SeedBoth("");
    const std::string log = a_->LogSinceStart();
    EXPECT_TRUE(Logged(log, "No reference peers in job profile")) << LogTails();
    EXPECT_TRUE(Logged(log, "Skip cleanup, no ref peers in job profile")) << LogTails();
    EXPECT_FALSE(Logged(log, "CLEANING_UP_SRC")) << LogTails();
    EXPECT_TRUE(Archives().empty());
    Tree expected = runFiles_;
    expected["late.txt"] = TreeItem{false, 13, 0, "not the run's"};
    expected["d1/one.txt"] = TreeItem{false, 21, 0, "changed after the run"};
    EXPECT_EQ(CompareTrees(expected, SourceFiles(), false), "");
    StopBoth(SIGTERM);
}

}  // namespace
}  // namespace e2e
