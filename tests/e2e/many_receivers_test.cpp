// One sender S and several receivers started together on loopback, each
// agent knowing all others: the receivers fetch the same files at the same
// time and from one another. A receiver downloading a file when the same
// version arrives again with its hash goes on with its download (no temp
// files thrown away, no piece fetched twice); a receiver asking S for a file
// that S is loading or letting go of for another receiver is served, never
// told that S lacks it. Every folder is compared byte for byte.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "e2e/TwoAgents.h"
#include "support/AgentProcess.h"

namespace e2e {
namespace {

class ManyReceiversTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
    void TearDown() override {
        for (const std::unique_ptr<Agent>& agent : agents_)
            if (agent->Process() != nullptr && agent->Process()->Running()) agent->Stop(SIGKILL);
    }
    // S and count - 1 receivers with their folders and free ports; S's
    // folder is folders_[0].
    void MakeAgents(int count) {
        std::vector<std::unique_ptr<testsupport::HeldLoopbackPort>> held;
        for (int i = 0; i < count; ++i) {
            held.push_back(std::make_unique<testsupport::HeldLoopbackPort>());
            ASSERT_NE(held.back()->port(), 0);
            ports_.push_back(held.back()->port());
            const std::string name = i == 0 ? "S" : std::string(1, char('A' + i - 1));
            folders_.push_back(root_ / name);
            ::mkdir(folders_.back().c_str(), 0755);
            agents_.push_back(std::make_unique<Agent>("many-receivers-" + name, root_ / ("home-" + name)));
        }
        std::mt19937 random(std::random_device{}());
        secret_ = RandomSecret(random);
    }
    // Everyone is configured, knowing every other agent, (receiver i with receiverExtra[i - 1] when
    // given) and all are started at once.
    void StartAll(const std::string& senderExtra, const std::vector<std::string>& receiverExtra) {
        for (size_t i = 0; i < agents_.size(); ++i) {
            std::vector<uint16_t> others;
            for (size_t j = 0; j < agents_.size(); ++j)
                if (j != i) others.push_back(ports_[j]);
            const std::string extra = i == 0                         ? senderExtra
                                      : i - 1 < receiverExtra.size() ? receiverExtra[i - 1]
                                                                     : receiverExtra.back();
            agents_[i]->Configure(ports_[i], others, {{folders_[i], secret_}}, extra);
        }
        for (const std::unique_ptr<Agent>& agent : agents_) agent->Launch();
        for (const std::unique_ptr<Agent>& agent : agents_) ASSERT_TRUE(agent->WaitStarted());
    }
    // Every folder holds S's tree, bytes included, and no partial file.
    ::testing::AssertionResult AllEqual(std::chrono::seconds limit) {
        std::string difference;
        const bool equal = PollUntil(
            [&] {
                if (!Exited().empty()) return true;
                // Names and sizes first: the bytes are read only when those agree.
                for (const bool withContents : {false, true}) {
                    const Tree sent = ReadTree(folders_[0], withContents);
                    for (size_t i = 1; i < folders_.size(); ++i) {
                        difference = CompareTrees(sent, ReadTree(folders_[i], withContents), false);
                        if (withContents && difference.empty() && !PartialFiles(folders_[i]).empty())
                            difference = "a partial file";
                        if (!difference.empty()) {
                            difference = agents_[i]->Name() + ": " + difference;
                            return false;
                        }
                    }
                }
                return true;
            },
            limit);
        const std::string exited = Exited();
        if (!exited.empty()) return ::testing::AssertionFailure() << exited;
        return equal ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << difference;
    }
    // S's folder gets count files of 50 KiB under small/, a hundred a folder.
    void PutSmallFiles(int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(PutFile(folders_[0] + "/small/" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                                RandomBytes(50 * 1024, 100 + i)));
    }
    // Waits until every receiver holds the count small files and their
    // folders; longestStall is the longest time in which no receiver got a
    // file while some missed one.
    ::testing::AssertionResult ReceiveSmallFiles(int count, std::chrono::steady_clock::duration& longestStall) {
        size_t received = 0;
        auto lastChange = std::chrono::steady_clock::now();
        const size_t all = (folders_.size() - 1) * size_t(count + (count + 99) / 100);
        const bool done = PollUntil([&] {
            if (!Exited().empty()) return true;
            size_t now = 0;
            for (size_t i = 1; i < folders_.size(); ++i) now += ReadTree(folders_[i] + "/small", false).size();
            const auto at = std::chrono::steady_clock::now();
            if (now != received) {
                received = now;
                lastChange = at;
            }
            longestStall = std::max(longestStall, at - lastChange);
            return received == all;
        });
        const std::string exited = Exited();
        if (!exited.empty())
            return ::testing::AssertionFailure() << received << " of " << all << " received, " << exited;
        if (done) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << received << " of " << all << " files and folders received";
    }
    // Agents that ended while the test waits for them, and how: one that
    // died can never catch up, so the wait stops at once.
    std::string Exited() {
        std::string exited;
        for (const std::unique_ptr<Agent>& agent : agents_) {
            testsupport::AgentProcess* process = agent->Process();
            if (process == nullptr || process->Running()) continue;
            exited += (exited.empty() ? "" : ", ") + agent->Name() + " " + process->Ending();
        }
        return exited.empty() ? exited : "ended while the others wait: " + exited;
    }
    size_t CountInLogs(const std::string& needle) const {
        size_t count = 0;
        for (size_t i = 1; i < agents_.size(); ++i) count += LinesWith(agents_[i]->LogSinceStart(), needle).size();
        return count;
    }

    testsupport::TempDir root_{"many-receivers-"};
    std::vector<uint16_t> ports_;
    std::vector<std::string> folders_;
    std::vector<std::unique_ptr<Agent>> agents_;
    std::string secret_;
};

// S offers the file before it has hashed it and announces its hash once a
// download has read it all: A, at full speed, is done by then, B (16 MB/s) is
// halfway and hears the hashed version from S or A while it downloads.
TEST_F(ManyReceiversTest, ADownloadGoesOnWhenTheSameVersionArrivesWithItsHash) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(3));
    ASSERT_TRUE(PutFile(folders_[0] + "/first.bin", RandomBytes(1000, 1)));
    const std::string quick = "\"state_notify_interval\": 2,\n  ";
    ASSERT_NO_FATAL_FAILURE(
        StartAll(quick, {quick, quick + "\"download_limit\": 16384,\n  \"rate_limit_local_peers\": true,\n  "}));
    ASSERT_TRUE(AllEqual(kStepDeadline));
    ASSERT_TRUE(PutLargeRandomFile(root_ / "staging.bin", folders_[0] + "/large.bin", uint64_t{300} << 20));
    EXPECT_TRUE(AllEqual(std::chrono::seconds(90 * kSanitizerSlowdown)));
    for (size_t i = 1; i < agents_.size(); ++i) {
        const std::string log = agents_[i]->LogSinceStart();
        EXPECT_TRUE(LinesWith(log, "deleted temp files for entry").empty()) << agents_[i]->Name();
        EXPECT_TRUE(LinesWith(log, "failed to fix suffix").empty()) << agents_[i]->Name();
        // Each piece of the file arrives once: nothing is fetched again.
        std::set<std::string> pieces;
        const std::vector<std::string> completed = LinesWith(log, " complete (downloaded)");
        for (const std::string& line : completed) {
            const size_t at = line.find("large.bin]: piece ");
            ASSERT_NE(at, std::string::npos) << line;
            pieces.insert(line.substr(at, line.find(" complete", at) - at));
        }
        EXPECT_EQ(pieces.size(), completed.size()) << agents_[i]->Name() << " received pieces more than once";
    }
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// Four receivers ask S for the same 2,000 small files at once: one has S
// load a file, the others ask while it loads or while S lets go of it after
// serving. S holds its upload to 40 MB/s, so the receivers keep pace with one
// another. None of them is told that S lacks a file (which would have it
// wait for the 30-second availability timeout), and files never stop coming.
TEST_F(ManyReceiversTest, ReceiversAskingWhileTheSenderLoadsAFileAreServed) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(5));
    constexpr int kFiles = 2000;
    ASSERT_NO_FATAL_FAILURE(PutSmallFiles(kFiles));
    const std::string quick = "\"state_notify_interval\": 2,\n  ";
    ASSERT_NO_FATAL_FAILURE(
        StartAll(quick + "\"upload_limit\": 40960,\n  \"rate_limit_local_peers\": true,\n  ", {quick}));
    std::chrono::steady_clock::duration longestStall{};
    ASSERT_TRUE(ReceiveSmallFiles(kFiles, longestStall));
    EXPECT_TRUE(AllEqual(kStepDeadline));
    EXPECT_LT(longestStall, std::chrono::seconds(5 * kSanitizerSlowdown)) << "nothing arrived for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longestStall).count() << " ms";
    EXPECT_EQ(CountInLogs("reset availability for file"), 0u);
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// S uploads two files at a time and refuses to load more for now: a refused
// receiver keeps S as a source of the file and asks again within seconds,
// so files keep coming, from S and from the receivers that have them.
TEST_F(ManyReceiversTest, AReceiverRefusedForNowAsksAgainSoon) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(4));
    constexpr int kFiles = 100;
    ASSERT_NO_FATAL_FAILURE(PutSmallFiles(kFiles));
    const std::string quick = "\"state_notify_interval\": 2,\n  ";
    ASSERT_NO_FATAL_FAILURE(StartAll(quick + "\"max_active_uploads\": 2,\n  ", {quick}));
    std::chrono::steady_clock::duration longestStall{};
    ASSERT_TRUE(ReceiveSmallFiles(kFiles, longestStall));
    EXPECT_TRUE(AllEqual(kStepDeadline));
    // S did refuse: the case is exercised.
    EXPECT_NE(CountInLogs("now, again in"), 0u);
    EXPECT_EQ(CountInLogs("reset availability for file"), 0u);
    EXPECT_LT(longestStall, std::chrono::seconds(5 * kSanitizerSlowdown)) << "nothing arrived for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longestStall).count() << " ms";
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// The short ids ("[%04X]" after the folder, as in "SP[folder] [id]") of
// the log lines holding both tag and needle.
std::set<std::string> ShortIdsIn(const std::string& log, const char* tag, const char* needle) {
    std::set<std::string> ids;
    for (const std::string& line : LinesWith(log, needle)) {
        const size_t tagAt = line.find(tag);
        if (tagAt == std::string::npos) continue;
        const size_t at = line.find("] [", tagAt);
        if (at != std::string::npos && line.size() >= at + 7 && line[at + 7] == ']') ids.insert(line.substr(at + 3, 4));
    }
    return ids;
}

// The short ids an agent's log names its peers by.
std::set<std::string> PeerShortIds(const std::string& log) { return ShortIdsIn(log, "SP[", "SP["); }

// S is slow (2 MB/s), the receivers are not: a receiver that holds a small
// file tells the others at once and serves it to them, so S is not asked for
// every file by every receiver. The receivers start apart in the folder and
// take much of the rest from one another.
TEST_F(ManyReceiversTest, ReceiversServeEachOtherTheSmallFilesTheyHold) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(5));
    constexpr int kFiles = 300;
    ASSERT_NO_FATAL_FAILURE(PutSmallFiles(kFiles));
    const std::string quick = "\"state_notify_interval\": 2,\n  ";
    ASSERT_NO_FATAL_FAILURE(
        StartAll(quick + "\"upload_limit\": 2048,\n  \"rate_limit_local_peers\": true,\n  ", {quick}));
    std::chrono::steady_clock::duration longestStall{};
    ASSERT_TRUE(ReceiveSmallFiles(kFiles, longestStall));
    EXPECT_TRUE(AllEqual(kStepDeadline));
    // S's log names the receivers; the one other name in a receiver's log is S.
    const std::set<std::string> receivers = PeerShortIds(agents_[0]->LogSinceStart());
    ASSERT_EQ(receivers.size(), agents_.size() - 1);
    std::string sender;
    for (const std::string& id : PeerShortIds(agents_[1]->LogSinceStart()))
        if (receivers.count(id) == 0) sender = id;
    ASSERT_FALSE(sender.empty());
    // Files each receiver fetched from S, and from the other receivers.
    size_t fromSender = 0;
    size_t fromReceivers = 0;
    for (size_t i = 1; i < agents_.size(); ++i) {
        for (const std::string& line : LinesWith(agents_[i]->LogSinceStart(), "Going to connect for file")) {
            if (line.find("] [" + sender + "]") != std::string::npos)
                ++fromSender;
            else
                ++fromReceivers;
        }
    }
    // Once to every receiver would be four times the files.
    EXPECT_LT(fromSender, size_t(kFiles) * 5 / 2) << fromReceivers << " files from the receivers";
    EXPECT_GE(fromReceivers, size_t(kFiles)) << fromSender << " files from S";
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// Four receivers start together on 1,000 small files of S, which sends at
// 8 MB/s. Each takes its own share of the files from S first, and the
// others' shares only once its own are in, by then mostly from the
// receivers that took them: S is asked for a file about 1.3 times on
// average, where receivers starting hundreds of files at once in orders of
// their own asked it about 1.8 times.
TEST_F(ManyReceiversTest, ReceiversTakeTheirOwnShareOfTheSmallFilesFromTheSender) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(5));
    constexpr int kFiles = 1000;
    ASSERT_NO_FATAL_FAILURE(PutSmallFiles(kFiles));
    const std::string quick = "\"state_notify_interval\": 2,\n  ";
    ASSERT_NO_FATAL_FAILURE(
        StartAll(quick + "\"upload_limit\": 7813,\n  \"rate_limit_local_peers\": true,\n  ", {quick}));
    std::chrono::steady_clock::duration longestStall{};
    ASSERT_TRUE(ReceiveSmallFiles(kFiles, longestStall));
    EXPECT_TRUE(AllEqual(kStepDeadline));
    const std::set<std::string> receivers = PeerShortIds(agents_[0]->LogSinceStart());
    ASSERT_EQ(receivers.size(), agents_.size() - 1);
    size_t fromSender = 0;
    for (size_t i = 1; i < agents_.size(); ++i)
        for (const std::string& line : LinesWith(agents_[i]->LogSinceStart(), "Going to connect for file")) {
            const size_t at = line.find("] [");
            if (at != std::string::npos && receivers.count(line.substr(at + 3, 4)) == 0) ++fromSender;
        }
    // A sanitizer build handles each file several times slower against the
    // same sending rate, so more receivers are still asking S when its
    // files arrive; four asks per file would still be every receiver's.
    EXPECT_LT(fromSender, size_t(kFiles) * (kSanitizerSlowdown == 1 ? 3 : 6) / 2);
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

// The bytes of the pieces an agent's log says it sent.
uint64_t PieceBytesSent(const std::string& log) {
    uint64_t sent = 0;
    for (const std::string& line : LinesWith(log, "Sending Piece ")) {
        const size_t arrow = line.find("->", line.find("Sending Piece "));
        if (arrow != std::string::npos) sent += std::stoull(line.substr(arrow + 2));
    }
    return sent;
}

// The agents an agent's log says it has a tunnel to (short ids).
std::set<std::string> TunnelPeers(const std::string& log) { return ShortIdsIn(log, "PD[", "Got tunnel["); }

// S sends at 24 MB/s; four receivers that know each other fetch one large
// file of S at once. Each asks S for the pieces of its own share, which the
// others do not ask S for, and takes the rest from them: S sends the file
// about once, where receivers picking among the same rarest pieces had S
// send nearly half of it twice, most near the end.
TEST_F(ManyReceiversTest, ReceiversShareTheLargeFileOutOfTheSender) {
    ASSERT_NO_FATAL_FAILURE(MakeAgents(5));
    ASSERT_TRUE(PutFile(folders_[0] + "/first.bin", RandomBytes(1000, 1)));
    const std::string quick = "\"state_notify_interval\": 2,\n  ";
    ASSERT_NO_FATAL_FAILURE(
        StartAll(quick + "\"upload_limit\": 23438,\n  \"rate_limit_local_peers\": true,\n  ", {quick}));
    // A receiver shares out among the agents it is connected to: those it
    // is still connecting to on a busy machine get no share of their own.
    ASSERT_TRUE(AllEqual(kStepDeadline));
    ASSERT_TRUE(PollUntil([&] {
        for (const std::unique_ptr<Agent>& agent : agents_)
            if (TunnelPeers(agent->LogSinceStart()).size() < agents_.size() - 1) return false;
        return true;
    }));
    constexpr uint64_t kSize = uint64_t{192} << 20;
    // About once when the machine is quiet; a busy one (a receiver still for
    // a second has the others ask S for its share) reached 1.32, and once,
    // in a suite run, 1.87. Receivers picking among the same rarest pieces
    // had S send 1.47 to 1.66 times the file each time: such a round is
    // judged again by a second file.
    uint64_t sent = 0;
    for (const char* name : {"/large.bin", "/again.bin"}) {
        const uint64_t before = PieceBytesSent(agents_[0]->LogSinceStart());
        ASSERT_TRUE(PutLargeRandomFile(root_ / "staging.bin", folders_[0] + name, kSize));
        ASSERT_TRUE(AllEqual(std::chrono::seconds(90 * kSanitizerSlowdown)));
        sent = PieceBytesSent(agents_[0]->LogSinceStart()) - before;
        if (sent < kSize * 14 / 10) break;
    }
    EXPECT_LT(sent, kSize * 14 / 10) << "S sent " << double(sent) / double(kSize) << " times the file";
    for (const std::unique_ptr<Agent>& agent : agents_) EXPECT_TRUE(agent->Stop(SIGTERM));
}

}  // namespace
}  // namespace e2e
