// The disk write speed test run by the console on the agent as a process, on
// a real folder: the report lines in their order, one final reply, and no
// test folder left; refused requests; fewer files than writers; the
// hashing test's answer while it cannot start.

#include <chrono>
#include <filesystem>
#include <optional>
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

struct TestReply {
    std::string info;
    std::string error;
    // Stands for a reply without "complete", which ends the action.
    bool final = true;
};

// RunAction sends a request and gathers its replies, RepliesIn turns raw frames into TestReply
// values, and the other helpers search or count those values or look for leftover folders on disk.
class ConsoleDiskWriteTest : public ConsolePolicyAgentTest {
protected:
    // The replies of the token, once its final one came.
    std::vector<TestReply> RunAction(const std::string& action, const std::string& token, const std::string& members,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        // Taken before sending, so that a quick reply cannot fall in front of the index.
        const size_t from = FrameCount();
        // The members follow a comma, so they must not be empty and must not begin with a comma of
        // their own.
        console_->Send(R"({"m":"action","action":")" + action + R"(","token":")" + token + "\"," + members + "}");
        std::vector<TestReply> replies;
        // The outcome of the wait is not looked at: after a time-out the caller gets what has come
        // so far, and its own checks fail with the dump.
        console_->WaitUntil(
            [&](const std::vector<testsupport::TestConsole::Frame>& frames) {
                replies = RepliesIn(frames, token, from);
                return !replies.empty() && replies.back().final;
            },
            limit);
        // Nothing may follow the final reply: the test's ticks go on for a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // Read afresh instead of returning the list from the wait, so that a reply after the final
        // one shows up in the counts.
        return RepliesIn(console_->Frames(), token, from);
    }
    // Takes the frames as an argument, so it serves both inside a wait's predicate and on a later
    // snapshot.
    static std::vector<TestReply> RepliesIn(const std::vector<testsupport::TestConsole::Frame>& frames,
                                            const std::string& token, size_t from) {
        std::vector<TestReply> replies;
        for (size_t i = from; i < frames.size(); ++i) {
            if (!frames[i].incoming || frames[i].Type() != "action") continue;
            const std::optional<JsonValue> value = testsupport::ParseJson(frames[i].payload);
            if (!value || value->String("token") != token) continue;
            TestReply reply;
            reply.info = value->String("info");
            reply.error = value->String("error");
            const JsonValue* complete = value->Find("complete");
            // Only a "complete" that is present and false marks progress; an absent or true one
            // makes the reply final.
            reply.final = complete == nullptr || complete->boolean;
            replies.push_back(reply);
        }
        return replies;
    }
    static size_t Finals(const std::vector<TestReply>& replies) {
        size_t n = 0;
        for (const TestReply& reply : replies) n += reply.final ? 1 : 0;
        return n;
    }
    // The index of the first reply at or after from whose info begins with prefix.
    static size_t Find(const std::vector<TestReply>& replies, const std::string& prefix, size_t from = 0) {
        for (size_t i = from; i < replies.size(); ++i)
            if (replies[i].info.rfind(prefix, 0) == 0) return i;
        // Also the result when the start index is past the end, so callers compare with npos
        // before indexing.
        return std::string::npos;
    }
    // Looks at the direct entries of the path only. The path has to exist, since
    // directory_iterator throws otherwise.
    static size_t TestFoldersIn(const std::string& path) {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            n += entry.path().filename().string().rfind("orvanti-disk-write-speed-test-tmp-", 0) == 0 ? 1 : 0;
        return n;
    }
    static std::string Dump(const std::vector<TestReply>& replies) {
        std::string out;
        for (const TestReply& reply : replies)
            out += (reply.final ? "[final] " : "") + reply.info + (reply.error.empty() ? "" : "error: " + reply.error) +
                   "\n";
        return out;
    }
};

TEST_F(ConsoleDiskWriteTest, AWriteTestReportsInOrderAndLeavesNoFile) {
    const std::string path = Dir("disk");
    std::filesystem::create_directories(path);
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const std::vector<TestReply> replies =
        RunAction("testDiskWritePerformance", "w1",
                  "\"path\":" + JsonString(path) +
                      R"(,"fileCount":4,"fileSize":1048576,"blockSize":65536,"buffered":true,"threadCount":2)");
    ASSERT_FALSE(replies.empty()) << Context();
    const std::string dump = Dump(replies);
    // Each line after the one before it.
    size_t at = 0;
    // Every search starts one past the last match, so the second "Total Written: " has to be a
    // later reply than the progress line of the same prefix. Lines not named here may stand in
    // between.
    for (const char* line : {"Starting Disk Write Performance Test", "Start Time: ",
                             "Test Parameters: Thread Count: 2; ", "Total Written: ", "Test Complete", "Stop Time: ",
                             "Total Written: ", "Max Test Bytes: ", "Max Test Time: 180 seconds",
                             "Max Write Speed: ", "Max IO Speed: ", "Deleted 4 of 4 temp files."}) {
        at = Find(replies, line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << dump;
        ++at;
    }
    const size_t parameters = Find(replies, "Test Parameters: ");
    EXPECT_NE(replies[parameters].info.find("; File Count: 4; Buffered: true"), std::string::npos) << dump;
    // The loop has already found a line after "Stop Time: ", so the index plus one is within
    // range.
    EXPECT_NE(replies[Find(replies, "Stop Time: ") + 1].info.find("Avg Write Speed: "), std::string::npos) << dump;
    EXPECT_EQ(Finals(replies), 1u) << dump;
    // The closing reply carries no text at all; every report line before it is progress.
    EXPECT_TRUE(replies.back().info.empty() && replies.back().error.empty()) << dump;
    EXPECT_EQ(TestFoldersIn(path), 0u);
}

TEST_F(ConsoleDiskWriteTest, RefusedRequestsGetOneFinalReplyAndLeaveNoFile) {
    const std::string path = Dir("refused");
    std::filesystem::create_directories(path);
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    // Valid values shared by all cases, so that each case is refused for the one member it gets
    // wrong or leaves out.
    const std::string sizes = R"("fileSize":4096,"blockSize":4096,"buffered":true)";
    struct Case {
        std::string members;
        std::string error;
    };
    // A missing threadCount and a fileCount given as the string "5" both read as 0, while -3 is
    // quoted as it came. The last path leads back to the existing folder and is refused all the
    // same, because of the ".." in its text.
    const std::vector<Case> cases = {
        {"\"path\":" + JsonString(path) + R"(,"fileCount":4,)" + sizes,
         "Test threadCount parameter is 0. Parameter is invalid."},
        {R"("path":"cloud:/s3/r/b","fileCount":4,"threadCount":1,)" + sizes, "Cloud path not supported: 'cloud:/s3/r/b'"},
        {"\"path\":" + JsonString(path) + R"(,"fileCount":"5","threadCount":1,)" + sizes,
         "Test fileCount parameter is 0. Parameter is invalid."},
        {"\"path\":" + JsonString(path) + R"(,"fileCount":-3,"threadCount":1,)" + sizes,
         "Test fileCount parameter is -3. Parameter is invalid."},
        {"\"path\":" + JsonString(path + "/../refused") + R"(,"fileCount":1,"threadCount":1,)" + sizes,
         "Test path must not contain '..': '" + path + "/../refused'"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each case has its own token, r0 to r4, so the replies of one are not counted for
        // another.
        const std::vector<TestReply> replies =
            RunAction("testDiskWritePerformance", "r" + std::to_string(i), cases[i].members);
        ASSERT_EQ(replies.size(), 1u) << cases[i].members << "\n" << Dump(replies) << Context();
        EXPECT_TRUE(replies[0].final);
        EXPECT_EQ(replies[0].error, cases[i].error);
    }
    EXPECT_EQ(TestFoldersIn(path), 0u);
}

TEST_F(ConsoleDiskWriteTest, FewerFilesThanWritersStartOneJobPerFile) {
    const std::string path = Dir("few");
    std::filesystem::create_directories(path);
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const std::vector<TestReply> replies =
        RunAction("testDiskWritePerformance", "f1",
                  "\"path\":" + JsonString(path) +
                      R"(,"fileCount":3,"fileSize":65536,"blockSize":0,"buffered":true,"threadCount":8)");
    const std::string dump = Dump(replies);
    // The line repeats the requested 8 threads, not the 3 jobs started. A block size of 0 is
    // accepted, unlike a thread or file count of 0.
    EXPECT_NE(Find(replies, "Test Parameters: Thread Count: 8; Write Block Size: 0.0 kB; "), std::string::npos) << dump;
    EXPECT_NE(Find(replies, "Test Complete"), std::string::npos) << dump;
    EXPECT_NE(Find(replies, "Deleted 3 of 3 temp files."), std::string::npos) << dump;
    // The number of jobs, the lesser of 8 threads and 3 files, is looked up in the agent's log.
    EXPECT_TRUE(WaitLog("DISK_WRITE_SPEED: starting 3 write jobs")) << Context();
    EXPECT_EQ(TestFoldersIn(path), 0u);
}

TEST_F(ConsoleDiskWriteTest, ACancelBeforeTheWritersSendsOneLineAndTheFolderGoes) {
    const std::string path = Dir("cancel");
    std::filesystem::create_directories(path);
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const size_t from = FrameCount();
    // Both arrive before the first tick of the test, which would start the writers.
    console_->Send(R"({"m":"action","action":"testDiskWritePerformance","token":"c1","path":)" + JsonString(path) +
                   R"(,"fileCount":2,"fileSize":4096,"blockSize":4096,"buffered":true,"threadCount":1})");
    console_->Send(R"({"m":"action_cancel","token":"c1"})");
    // This answer has a type of its own, so RepliesIn leaves it out of the single reply expected
    // below.
    ASSERT_TRUE(console_->WaitFor("action_cancel", kConsoleStep, from).has_value()) << Context();
    // Gives the test's ticks time to send a line they should not send after the cancellation.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::vector<TestReply> replies = RepliesIn(console_->Frames(), "c1", from);
    ASSERT_EQ(replies.size(), 1u) << Dump(replies);
    EXPECT_EQ(replies[0].info, "Test Canceled");
    // Polled, because the folder may go some time after the reply.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return TestFoldersIn(path) == 0; }, std::chrono::seconds(20)));
}

TEST_F(ConsoleDiskWriteTest, UnbufferedOnTmpfsStatesTheFallBack) {
    // Lends only its unique name; the folder under /dev/shm is made separately.
    testsupport::TempDir name("console-disk-shm-");
    const std::string path = "/dev/shm/" + std::filesystem::path(name.path()).filename().string();
    std::filesystem::create_directories(path);
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const std::vector<TestReply> replies =
        RunAction("testDiskWritePerformance", "u1",
                  "\"path\":" + JsonString(path) +
                      R"(,"fileCount":2,"fileSize":65536,"blockSize":16384,"buffered":false,"threadCount":1)");
    const std::string dump = Dump(replies);
    const size_t parameters = Find(replies, "Test Parameters: ");
    // Has to stop the test here: npos plus one wraps round to 0 and would pass the range check
    // below.
    ASSERT_NE(parameters, std::string::npos) << dump << Context();
    EXPECT_NE(replies[parameters].info.find("; Buffered: false"), std::string::npos) << dump;
    ASSERT_LT(parameters + 1, replies.size());
    // The search starts at the parameters line and returns the first match, so equality means that
    // the notice is the very next reply.
    EXPECT_EQ(Find(replies, "Unbuffered writes without O_DIRECT", parameters), parameters + 1) << dump;
    EXPECT_NE(Find(replies, "Test Complete"), std::string::npos) << dump;
    EXPECT_EQ(TestFoldersIn(path), 0u);
    // The TempDir object does not know this folder, so it is removed by hand.
    std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace e2e
