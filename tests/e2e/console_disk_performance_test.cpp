// "testDiskPerformance" answered by the agent as a process on real folders:
// the hashing and the listing lines, the summary as the one final reply, an
// empty folder, the missing "path", and a cancellation's "Stopped" summary.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::JsonValue;
using testsupport::TestConsole;

// Each test starts a connected agent, sends its request under a token and reads the replies back
// out of the console's recorded frames. A reply without "complete" counts as final; one that has
// the member, whatever its value, counts as progress.
class ConsoleDiskPerformanceTest : public ConsolePolicyAgentTest {
protected:
    // Files are named f0.bin, f1.bin and so on, so a second call on the same folder overwrites
    // them. The folder's total is files times bytes.
    static void FillFolder(const std::string& dir, int files, size_t bytes) {
        std::filesystem::create_directories(dir);
        const std::string block(bytes, 'q');
        for (int i = 0; i < files; ++i) {
            std::ofstream out(dir + "/f" + std::to_string(i) + ".bin", std::ios::binary);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // The fields go in raw right behind the token, so they are either empty or begin with a comma,
    // and a path must come through JsonString to stay valid JSON.
    void Request(const std::string& token, const std::string& fields) {
        console_->Send(R"({"m":"action","action":"testDiskPerformance","token":")" + token + "\"" + fields + "}");
    }
    // The "action" replies of token from frame index from on.
    std::vector<JsonValue> RepliesOf(const std::string& token, size_t from) const {
        std::vector<JsonValue> out;
        // The scan runs over one snapshot, since the agent may still be sending. An index at or
        // past its end gives an empty result.
        const std::vector<TestConsole::Frame> frames = console_->Frames();
        for (size_t i = from; i < frames.size(); ++i) {
            if (!frames[i].incoming || frames[i].Type() != "action") continue;
            std::optional<JsonValue> value = testsupport::ParseJson(frames[i].payload);
            if (value && value->String("token") == token) out.push_back(*value);
        }
        return out;
    }
    // Once the first final reply of token came; then a while longer, so
    // that a second final reply would have come too.
    std::vector<JsonValue> RunToFinal(const std::string& token, size_t from) {
        // Any final reply ends the wait, not just the last one, so a progress line sent after it
        // cannot hide it. A time-out is only recorded as a failure and the replies so far are
        // still returned, so callers check the count before they use back().
        const bool done = testsupport::WaitUntil([&] {
            for (const JsonValue& reply : RepliesOf(token, from))
                if (reply.Find("complete") == nullptr) return true;
            return false;
        }, std::chrono::seconds(90));
        EXPECT_TRUE(done) << token << "\n" << Context();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return RepliesOf(token, from);
    }
    // Counting tells a missing final reply from a doubled one: the tests expect 1 after a run and
    // 0 while it is still going.
    static size_t Finals(const std::vector<JsonValue>& replies) {
        return static_cast<size_t>(std::count_if(replies.begin(), replies.end(),
                                                 [](const JsonValue& r) { return r.Find("complete") == nullptr; }));
    }
    static std::string Dump(const std::vector<JsonValue>& replies) {
        std::string out;
        for (const JsonValue& reply : replies) out += reply.String("info") + "|" + reply.String("error") + "\n";
        return out;
    }
};

TEST_F(ConsoleDiskPerformanceTest, HashingLinesThenTheSummaryAsTheOneFinalReply) {
    // 10 MiB in ten files, and a folder of many small files that takes the
    // indexing some seconds, so that lines come before the summary.
    const std::string ten = Dir("ten");
    const std::string many = Dir("many");
    FillFolder(ten, 10, 1024 * 1024);
    FillFolder(many, 4000, 4096);
    // A fatal failure inside a helper returns from that helper only; the macro is what ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    // Turning "lazy_indexing" off selects the hashing test; without this preference the agent only
    // lists the files.
    Request("h1", R"(,"path":)" + JsonString(ten) + R"(,"preferences":{"lazy_indexing":false})");
    const std::vector<JsonValue> replies = RunToFinal("h1", from);
    ASSERT_FALSE(replies.empty()) << Context();
    EXPECT_EQ(Finals(replies), 1u) << Dump(replies);
    // regex_match has to cover the whole text. Ten files of 1048576 bytes are 10485760 bytes,
    // which reads 10.0 MB only when a MB is 1024 * 1024 bytes; counted in millions it would be
    // 10.5.
    EXPECT_TRUE(std::regex_match(replies.back().String("info"),
                                 std::regex(R"(Complete, average hashing speed [0-9.]+ [kMG]B/s \(10\.0 MB total in 10 files\))")))
        << Dump(replies);

    // The starting index is kept from the first request: the replies are filtered by token, so
    // those of "h1" cannot mix with those of "h2".
    Request("h2", R"(,"path":)" + JsonString(many) + R"(,"preferences":{"lazy_indexing":false})");
    const std::vector<JsonValue> lines = RunToFinal("h2", from);
    ASSERT_GE(lines.size(), 2u) << Dump(lines);
    EXPECT_EQ(Finals(lines), 1u) << Dump(lines);
    // The bound leaves out the last reply, which is the summary: of three replies, 0 and 1 are
    // checked as progress lines.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i].String("info"),
                                     std::regex(R"(Hashing speed [0-9.]+ [kMG]B/s \([0-9.]+ [kMG]B total in [0-9]+ files\))")))
            << Dump(lines);
        EXPECT_NE(lines[i].Find("complete"), nullptr);
    }
    // rfind at position 0 is a prefix test. Speed and size are left open here, and the file count
    // alone is exact.
    EXPECT_EQ(lines.back().String("info").rfind("Complete, average hashing speed ", 0), 0u) << Dump(lines);
    EXPECT_NE(lines.back().String("info").find(" total in 4000 files)"), std::string::npos) << Dump(lines);
}

TEST_F(ConsoleDiskPerformanceTest, ListingByDefaultEmptyFolderAndRefusal) {
    const std::string many = Dir("many");
    const std::string empty = Dir("empty");
    // Listing reads no contents, so it is the number of files that has to make it last long enough
    // for a line before the summary.
    FillFolder(many, 20000, 1);
    std::filesystem::create_directories(empty);
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();

    Request("l1", R"(,"path":)" + JsonString(many));
    const std::vector<JsonValue> lines = RunToFinal("l1", from);
    ASSERT_GE(lines.size(), 2u) << Dump(lines);
    EXPECT_EQ(Finals(lines), 1u) << Dump(lines);
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i].String("info"), std::regex(R"(Listing speed [0-9]+ files/s, [0-9]+ files total)")))
            << Dump(lines);
    EXPECT_TRUE(std::regex_match(lines.back().String("info"),
                                 std::regex(R"(Complete, average listing speed [0-9]+ files/s, 20000 files total)")))
        << Dump(lines);

    // Nothing ever moves in an empty folder: the summary is the one reply.
    Request("e1", R"(,"path":)" + JsonString(empty));
    const std::vector<JsonValue> none = RunToFinal("e1", from);
    ASSERT_EQ(none.size(), 1u) << Dump(none);
    // With no files the average is stated as 0 instead of being left out.
    EXPECT_EQ(none[0].String("info"), "Complete, average listing speed 0 files/s, 0 files total");

    Request("n1", R"(,"preferences":{"lazy_indexing":false})");
    // A refusal has no "complete" either, so the same wait ends on it.
    const std::vector<JsonValue> refused = RunToFinal("n1", from);
    ASSERT_EQ(refused.size(), 1u) << Dump(refused);
    EXPECT_EQ(refused[0].String("error"), "'path' key is missing");
    EXPECT_EQ(refused[0].Find("error_code"), nullptr);
}

TEST_F(ConsoleDiskPerformanceTest, CancelGetsTheStoppedSummaryAndNothingAfter) {
    const std::string many = Dir("many");
    FillFolder(many, 4000, 4096);
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    Request("c1", R"(,"path":)" + JsonString(many) + R"(,"preferences":{"lazy_indexing":false})");
    // Cancelled while it runs: once its first line came.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !RepliesOf("c1", from).empty(); }, std::chrono::seconds(60)))
        << Context();
    // The cancellation is answered by a frame of type "action_cancel" with the same token.
    // RepliesOf takes only "action" frames, so that answer is not counted among the test's
    // replies.
    console_->Send(R"({"m":"action_cancel","token":"c1"})");
    const std::optional<JsonValue> cancel = WaitReply("action_cancel", "c1", from);
    ASSERT_TRUE(cancel.has_value()) << Context();
    EXPECT_EQ(cancel->Find("error"), nullptr);
    const std::vector<JsonValue> replies = RunToFinal("c1", from);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(Finals(replies), 1u) << Dump(replies);
    // The totals are left open because the moment of the cancellation varies.
    EXPECT_TRUE(std::regex_match(replies.back().String("info"),
                                 std::regex(R"(Stopped, average hashing speed [0-9.]+ [kMG]B/s \([0-9.]+ [kMG]B total in [0-9]+ files\))")))
        << Dump(replies);
    // The job went at its next step: the token is free for a new test.
    Request("c1", R"(,"path":)" + JsonString(Dir("nothing-here")));
    // The reused token adds to the earlier replies, so their count is the index of the first new
    // one: after three old replies, the new one is at 3.
    const size_t before = replies.size();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return RepliesOf("c1", from).size() > before; }, std::chrono::seconds(30)))
        << Context();
    // This test never creates the folder, so the new request may well be refused; what counts is
    // that the token is not the reason.
    EXPECT_NE(RepliesOf("c1", from)[before].String("error"), "Duplicate token") << Dump(RepliesOf("c1", from));
}

// The agent stops while a test runs: the test job goes with the console's
// handler, and the agent still ends cleanly.
TEST_F(ConsoleDiskPerformanceTest, AgentStopsCleanlyWhileATestRuns) {
    const std::string many = Dir("many");
    FillFolder(many, 4000, 4096);
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    Request("s1", R"(,"path":)" + JsonString(many) + R"(,"preferences":{"lazy_indexing":false})");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !RepliesOf("s1", from).empty(); }, std::chrono::seconds(60)))
        << Context();
    // A final reply here would mean that the test had ended before the stop, and nothing would be
    // proved.
    EXPECT_EQ(Finals(RepliesOf("s1", from)), 0u);
    EXPECT_TRUE(StopAgent()) << Context();
}

}  // namespace
}  // namespace e2e
