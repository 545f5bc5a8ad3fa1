// "testDiskWritePerformance" through the action handler on a real core and
// its real action pool, on real folders: refused requests, the unbuffered
// fall-back on tmpfs, cancellation before the writers, a write that fails,
// and a test that waits for the previous test's deletion. Each test ends
// with exactly one final reply and leaves no test folder behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ActionsFixture.h"
#include "core/base/SyncMessageThread.h"
#include "fs/Worker.h"
#include "jqv/DiskWriteTestFiles.h"
#include "core/state/SettingsFile.h"
#include "util/process/ProcessState.h"

namespace actions_disk_write_test {

using actionstest::ActionsFixture;
using testsupport::JsonValue;

std::string g_diskWriteStorage;
std::string ReadDiskWriteStorage() { return g_diskWriteStorage; }

struct Reply {
    std::string info;
    std::string error;
    bool final = true;
};

// Holds the action pool's one thread until opened.
class GateJob final : public Worker::Job {
public:
    explicit GateJob(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {
        SetCompletionQueue(SyncMessageThread::Get().GetDiskIoQueueId());
    }
    bool Perform() override {
        while (!open_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }
    bool Complete() override { return true; }

private:
    std::shared_ptr<std::atomic<bool>> open_;
};

class ActionsDiskWriteTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        g_diskWriteStorage = root_.path();
        SetFoldersStoragePathReader(ReadDiskWriteStorage);
    }
    void TearDown() override {
        ActionsFixture::TearDown();
        RegisterGlobalSettingsHooks();
    }

    static std::string Request(const std::string& token, const std::string& members) {
        return R"({"m":"action","action":"testDiskWritePerformance","token":")" + token + "\"" +
               (members.empty() ? "" : ",") + members + "}";
    }
    std::string Quoted(const std::string& text) const { return "\"" + text + "\""; }

    std::vector<Reply> RepliesOf(const std::string& token) const {
        std::vector<Reply> replies;
        for (const std::string& text : Sent()) {
            const std::optional<JsonValue> value = testsupport::ParseJson(text);
            if (!value || value->String("token") != token) continue;
            Reply reply;
            reply.info = value->String("info");
            reply.error = value->String("error");
            const JsonValue* complete = value->Find("complete");
            reply.final = complete == nullptr || complete->boolean;
            replies.push_back(reply);
        }
        return replies;
    }
    // Waits for the test's final reply, then for a few ticks more: nothing may follow it.
    std::vector<Reply> Finished(const std::string& token) {
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            const std::vector<Reply> replies = RepliesOf(token);
            return !replies.empty() && replies.back().final;
        })) << token;
        EXPECT_TRUE(WaitUnregistered(token));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const std::vector<Reply> replies = RepliesOf(token);
        size_t finals = 0;
        for (const Reply& reply : replies) finals += reply.final ? 1 : 0;
        EXPECT_EQ(finals, 1u) << token;
        return replies;
    }
    static size_t IndexOf(const std::vector<Reply>& replies, const std::string& info) {
        for (size_t i = 0; i < replies.size(); ++i)
            if (replies[i].info == info) return i;
        return std::string::npos;
    }
    static bool HasPrefix(const std::vector<Reply>& replies, const std::string& prefix) {
        for (const Reply& reply : replies)
            if (reply.info.rfind(prefix, 0) == 0) return true;
        return false;
    }
    size_t TestFoldersIn(const std::string& path) const {
        size_t n = 0;
        if (!std::filesystem::exists(path)) return 0;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            n += entry.path().filename().string().rfind(kTestFolderBaseName, 0) == 0 ? 1 : 0;
        return n;
    }

    testsupport::TempDir root_{"actions-disk-write-"};
};

TEST_F(ActionsDiskWriteTest, RefusedRequestsGetOneFinalErrorAndMakeNothing) {
    const std::string path = Quoted(root_.path());
    const std::string sizes = R"("fileSize":4096,"buffered":true,"blockSize":4096)";
    struct Case {
        std::string members;
        std::string error;
        bool restricted;
    };
    const std::vector<Case> cases = {
        {R"("fileCount":1,)" + sizes, "'path' key is missing", false},
        {"\"path\":" + path + R"(,"fileCount":1,"buffered":true,"blockSize":4096,"threadCount":1)",
         "'fileSize' key is missing.", false},
        {R"("path":" \t ","fileCount":1,"threadCount":1,)" + sizes, "Test path is empty", false},
        {"\"path\":" + path + R"(,"fileCount":4,)" + sizes,
         "Test threadCount parameter is 0. Parameter is invalid.", false},
        {"\"path\":" + path + R"(,"fileCount":"5","threadCount":1,)" + sizes,
         "Test fileCount parameter is 0. Parameter is invalid.", false},
        {"\"path\":" + path + R"(,"fileCount":-3,"threadCount":1,)" + sizes,
         "Test fileCount parameter is -3. Parameter is invalid.", false},
        {"\"path\":" + path + R"(,"fileCount":2,"threadCount":-1,)" + sizes,
         "Test threadCount parameter is -1. Parameter is invalid.", false},
        {"\"path\":" + path + R"(,"fileCount":2,"threadCount":1,"fileSize":-4096,"buffered":true,"blockSize":0)",
         "Test fileSize parameter is -4096. Parameter is invalid.", false},
        {R"("path":"cloud:/s3/r/b","fileCount":1,"threadCount":1,)" + sizes,
         "Cloud path not supported: 'cloud:/s3/r/b'", false},
        {"\"path\":" + Quoted(root_.path() + "/x/../..") + R"(,"fileCount":1,"threadCount":1,)" + sizes,
         "Test path must not contain '..': '" + root_.path() + "/x/../..'", false},
        {R"("path":"/tmp","fileCount":1,"threadCount":1,)" + sizes,
         "This location is not allowed by the user. Go to allowed directory", true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // Read when the request arrives.
        restricted_ = cases[i].restricted;
        Act(Request("bad" + std::to_string(i), cases[i].members));
    }
    for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(WaitUnregistered("bad" + std::to_string(i)));
    // Later ticks of the refused tests must add nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::vector<Reply> replies = RepliesOf("bad" + std::to_string(i));
        ASSERT_EQ(replies.size(), 1u) << cases[i].members;
        EXPECT_TRUE(replies[0].final) << cases[i].members;
        EXPECT_EQ(replies[0].error, cases[i].error) << cases[i].members;
    }
    EXPECT_EQ(TestFoldersIn(root_.path()), 0u);
    EXPECT_EQ(TestFoldersIn("/tmp"), 0u);
}

TEST_F(ActionsDiskWriteTest, UnbufferedOnTmpfsSaysItFallsBack) {
    testsupport::TempDir shm("actions-disk-write-shm-");
    const std::string path = "/dev/shm/" + std::filesystem::path(shm.path()).filename().string();
    std::filesystem::create_directories(path);
    Act(Request("shm", "\"path\":" + Quoted(path) +
                           R"(,"fileCount":2,"fileSize":65536,"buffered":false,"blockSize":16384,"threadCount":2)"));
    const std::vector<Reply> replies = Finished("shm");
    const size_t parameters = IndexOf(replies, "Test Parameters: Thread Count: 2; Write Block Size: 16.0 kB; File "
                                               "Size: 64.0 kB; File Count: 2; Buffered: false");
    ASSERT_NE(parameters, std::string::npos);
    ASSERT_LT(parameters + 1, replies.size());
    EXPECT_EQ(replies[parameters + 1].info.rfind("Unbuffered writes without O_DIRECT", 0), 0u)
        << replies[parameters + 1].info;
    EXPECT_NE(IndexOf(replies, "Test Complete"), std::string::npos);
    EXPECT_NE(IndexOf(replies, "Deleted 2 of 2 temp files."), std::string::npos);
    EXPECT_TRUE(replies.back().error.empty());
    EXPECT_EQ(TestFoldersIn(path), 0u);
    std::filesystem::remove_all(path);
}

TEST_F(ActionsDiskWriteTest, AThreadCountAbove64IsCapped) {
    Act(Request("many", "\"path\":" + Quoted(root_.path()) +
                            R"(,"fileCount":1,"fileSize":4096,"buffered":true,"blockSize":4096,"threadCount":1000)"));
    const std::vector<Reply> replies = Finished("many");
    EXPECT_TRUE(HasPrefix(replies, "Test Parameters: Thread Count: 64; "));
    EXPECT_NE(IndexOf(replies, "Deleted 1 of 1 temp files."), std::string::npos);
    EXPECT_TRUE(replies.back().error.empty());
}

TEST_F(ActionsDiskWriteTest, CancelBeforeTheWritersSendsOneLine) {
    const std::string request =
        Request("cancel", "\"path\":" + Quoted(root_.path()) +
                              R"(,"fileCount":2,"fileSize":4096,"buffered":true,"blockSize":4096,"threadCount":1)");
    Locked([&] {
        handler_->OnAction(actionstest::RequestFromJson(request));
        handler_->OnActionCancel(actionstest::RequestFromJson(R"({"m":"action_cancel","token":"cancel"})"));
        return true;
    });
    ASSERT_TRUE(WaitUnregistered("cancel"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const std::vector<Reply> replies = RepliesOf("cancel");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].info, "Test Canceled");
    EXPECT_FALSE(replies[0].final);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return TestFoldersIn(root_.path()) == 0; }));
}

TEST_F(ActionsDiskWriteTest, AFailedWriteEndsTheTestWithItsError) {
    // Writes past this size fail: the second file block cannot be written.
    constexpr rlim_t kLimit = 96 * 1024;
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    Act(Request("fail", "\"path\":" + Quoted(root_.path()) +
                            R"(,"fileCount":2,"fileSize":262144,"buffered":true,"blockSize":65536,"threadCount":1)"));
    const std::vector<Reply> replies = Finished("fail");
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(IndexOf(replies, "Test Complete"), std::string::npos);
    EXPECT_NE(IndexOf(replies, "Test Failed"), std::string::npos);
    EXPECT_EQ(replies.back().error.rfind("Error writing file '", 0), 0u) << replies.back().error;
    EXPECT_NE(replies.back().error.find("test1-file1.tmp"), std::string::npos) << replies.back().error;
    EXPECT_TRUE(HasPrefix(replies, "Deleted 1 of 1 temp files."));
    EXPECT_EQ(TestFoldersIn(root_.path()), 0u);
}

TEST_F(ActionsDiskWriteTest, ASecondTestWaitsForThePreviousDeletion) {
    const std::string members = "\"path\":" + Quoted(root_.path()) +
                                R"(,"fileCount":3,"fileSize":8192,"buffered":true,"blockSize":4096,"threadCount":3)";
    // The first test's deletion queues behind a held job on the one-thread pool.
    auto open = std::make_shared<std::atomic<bool>>(false);
    onSend_ = [this, open](const BencodedDict& reply) {
        if (reply.GetString("token") == "first" && reply.GetString("info") == "Test Complete")
            core_->GetDiskIO()->QueueJob(std::make_unique<GateJob>(open), actionPoolId_, true);
    };
    Act(Request("first", members));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return IndexOf(RepliesOf("first"), "Test Complete") != std::string::npos; }));
    Act(Request("second", members));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !RepliesOf("second").empty(); }));
    EXPECT_EQ(RepliesOf("second")[0].info, "Deleting temp files from previous test.");
    open->store(true);

    const std::vector<Reply> first = Finished("first");
    const std::vector<Reply> second = Finished("second");
    EXPECT_NE(IndexOf(first, "Deleted 3 of 3 temp files."), std::string::npos);
    const size_t started = IndexOf(second, "Starting Disk Write Performance Test");
    ASSERT_NE(started, std::string::npos);
    EXPECT_LT(IndexOf(second, "Deleted 3 of 3 temp files."), started) << "the previous deletion is reported first";
    EXPECT_NE(IndexOf(second, "Test Complete"), std::string::npos);
    EXPECT_EQ(second.back().info, "");
    EXPECT_TRUE(second.back().error.empty());
    EXPECT_EQ(TestFoldersIn(root_.path()), 0u);
}

}  // namespace actions_disk_write_test
