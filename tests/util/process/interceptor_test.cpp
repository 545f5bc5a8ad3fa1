#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "support/Deadline.h"
#include "util/bencode/BencRender.h"
#include "util/process/Interceptor.h"
#include "util/bencode/JsonSerializer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bound that failure cases run into; it only has to be short.
constexpr int kShortTimeoutMs = 200;

std::vector<std::string> TakeInterceptorLines() {
    std::vector<std::string> lines;
    ReadNewLogLines(
        [](void* ctx, const char* line) {
            const char* at = line ? std::strstr(line, "INTERCEPTOR: ") : nullptr;
            if (!at) return;
            std::string text(at);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            static_cast<std::vector<std::string>*>(ctx)->push_back(text);
        },
        &lines);
    return lines;
}

// The harness side of the two FIFOs.
class Harness {
public:
    Harness(const std::string& folder, const std::string& name, mode_t mode = 0600)
        : toAgent_(folder + "/" + name + "-t2a"), fromAgent_(folder + "/" + name + "-a2t") {
        for (const std::string* p : {&toAgent_, &fromAgent_}) {
            ::mkfifo(p->c_str(), mode);
            ::chmod(p->c_str(), mode);
        }
    }
    ~Harness() {
        CloseReader();
        CloseWriter();
    }

    // The agent's open waits for this end.
    bool OpenReader() { return (reader_ = ::open(fromAgent_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }
    // Succeeds once the agent holds its reading end.
    bool OpenWriter() { return (writer_ = ::open(toAgent_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }
    void CloseReader() {
        if (reader_ >= 0) ::close(reader_);
        reader_ = -1;
    }
    void CloseWriter() {
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }
    // Written before the agent asks: the agent writes first, then reads.
    bool Reply(const std::string& text) {
        return ::write(writer_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Next line from the agent without its line feed; empty when none came.
    std::string ReadLine(Clock::duration wait = kDeadline) {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::string();
            pollfd p{reader_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::string();
            char buf[4096];
            const ssize_t n = ::read(reader_, buf, sizeof(buf));
            if (n <= 0) return std::string();
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    // Bytes the agent sent that nobody has read.
    size_t Unread() {
        char buf[4096];
        ssize_t n;
        size_t total = pending_.size();
        while ((n = ::read(reader_, buf, sizeof(buf))) > 0) total += static_cast<size_t>(n);
        return total;
    }

private:
    std::string toAgent_;
    std::string fromAgent_;
    std::string pending_;
    int reader_ = -1;
    int writer_ = -1;
};

class InterceptorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/interceptor_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        storage_ = tmpl;
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0x80000000u);
        TakeInterceptorLines();
    }
    void TearDown() override {
        // A failing open leaves the process-wide hook inactive for the next test.
        Interceptor::Open("gone", storage_, kShortTimeoutMs);
        std::error_code ec;
        std::filesystem::remove_all(storage_, ec);
    }
    // Opens the agent's side against a harness that is listening.
    void Connect(Harness& harness, int timeoutMs = 30000) {
        ASSERT_TRUE(harness.OpenReader());
        ASSERT_TRUE(Interceptor::Open("t1", storage_, timeoutMs));
        ASSERT_TRUE(harness.OpenWriter());
        TakeInterceptorLines();
    }

    std::string storage_;
};

TEST_F(InterceptorTest, FirstLineCarriesStartTime) {
    Harness harness(storage_, "t1");
    Connect(harness);
    ASSERT_TRUE(harness.Reply("{}"));
    const BencodedDict reply = Interceptor::Notify(1, "time", uint64_t(1700000123));
    EXPECT_EQ(BencToJson(reply), "{}");
    EXPECT_EQ(harness.ReadLine(), "{\"id\":1,\"time\":1700000123}");
}

TEST_F(InterceptorTest, MessageForms) {
    Harness harness(storage_, "t1");
    Connect(harness);
    struct Case {
        BencodedDict (*send)();
        const char* line;
    };
    const Case cases[] = {
        {[] { return Interceptor::Notify(3); }, R"({"id":3})"},
        {[] { return Interceptor::Notify(4, "from", "queued", "to", "running"); },
         R"({"id":4,"from":"queued","to":"running"})"},
        {[] { return Interceptor::Notify(5, "path", std::string("/data/a \"b\"")); },
         R"({"id":5,"path":"/data/a \"b\""})"},
        {[] { return Interceptor::Notify(6, "path", "/data", "result", true); },
         R"({"id":6,"path":"/data","result":true})"},
        {[] { return Interceptor::Notify(6, "path", "/data", "result", false); },
         R"({"id":6,"path":"/data","result":false})"},
        {[] { return Interceptor::Notify(10); }, R"({"id":10})"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(harness.Reply("{}"));
        c.send();
        EXPECT_EQ(harness.ReadLine(), c.line);
    }
}

struct ReplyCase {
    const char* name;
    const char* reply;
    const char* result;  // the reply as JSON
    const char* logLine;
};

class InterceptorReplyTest : public InterceptorTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(InterceptorReplyTest, ReplyBecomesDictionary) {
    Harness harness(storage_, "t1");
    Connect(harness);
    ASSERT_TRUE(harness.Reply(GetParam().reply));
    const BencodedDict reply = Interceptor::Notify(8, "path", "/data/f");
    EXPECT_EQ(BencToJson(reply), GetParam().result);
    EXPECT_EQ(TakeInterceptorLines(), std::vector<std::string>{GetParam().logLine});
    EXPECT_EQ(harness.ReadLine(), R"({"id":8,"path":"/data/f"})");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, InterceptorReplyTest,
    ::testing::Values(
        ReplyCase{"abort", "{\"abort\":true}\n", R"({"abort":true})", R"(INTERCEPTOR: got response: {"abort":true})"},
        ReplyCase{"notJson", "ok", "{}", "INTERCEPTOR: cannot parse response: 6F6B"},
        ReplyCase{"notObject", "[1]", "{}", "INTERCEPTOR: got response: {}"},
        ReplyCase{"twoObjects", "{\"a\":1}{\"b\":2}", "{}",
                  "INTERCEPTOR: cannot parse response: 7B2261223A317D7B2262223A327D"},
        // Longer than one 64-byte read.
        ReplyCase{"long",
                  "{\"abort\":false,\"note\":\"0123456789012345678901234567890123456789\"}",
                  "{\"abort\":false,\"note\":\"0123456789012345678901234567890123456789\"}",
                  "INTERCEPTOR: got response: "
                  "{\"abort\":false,\"note\":\"0123456789012345678901234567890123456789\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterceptorTest, HarnessClosingAfterReplyGivesEmptyReply) {
    Harness harness(storage_, "t1");
    Connect(harness);
    ASSERT_TRUE(harness.Reply(R"({"abort":true})"));
    harness.CloseWriter();
    EXPECT_EQ(BencToJson(Interceptor::Notify(8, "path", "/f")), "{}");
    EXPECT_TRUE(TakeInterceptorLines().empty());
    // Hung up for good: later exchanges end at once as well.
    EXPECT_EQ(BencToJson(Interceptor::Notify(3)), "{}");
}

TEST_F(InterceptorTest, WriteFailureTurnsHookOffWithoutKillingProcess) {
    Harness harness(storage_, "t1");
    Connect(harness);
    harness.CloseReader();  // the agent's next write meets no reader (EPIPE, not SIGPIPE)
    EXPECT_EQ(BencToJson(Interceptor::Notify(3)), "{}");
    EXPECT_EQ(TakeInterceptorLines(), std::vector<std::string>{"INTERCEPTOR: Failed to write to pipe (32)"});

    ASSERT_TRUE(harness.OpenReader());
    EXPECT_EQ(BencToJson(Interceptor::Notify(8, "path", "/f")), "{}");
    EXPECT_EQ(harness.Unread(), 0u);
    EXPECT_TRUE(TakeInterceptorLines().empty());
}

TEST_F(InterceptorTest, SilentHarnessTimesOutAndTurnsHookOff) {
    Harness harness(storage_, "t1");
    Connect(harness, kShortTimeoutMs);
    EXPECT_EQ(BencToJson(Interceptor::Notify(3)), "{}");
    const std::string timedOut = "INTERCEPTOR: Error reading data from pipe (" + std::to_string(ETIMEDOUT) + ")";
    EXPECT_EQ(TakeInterceptorLines(), std::vector<std::string>{timedOut});
    EXPECT_EQ(harness.ReadLine(), R"({"id":3})");

    // Off for good, so a late answer can never pass as the next reply.
    EXPECT_EQ(BencToJson(Interceptor::Notify(8, "path", "/f")), "{}");
    EXPECT_EQ(harness.Unread(), 0u);
    EXPECT_TRUE(TakeInterceptorLines().empty());
}

TEST_F(InterceptorTest, HarnessNotReadingBoundsTheWrite) {
    Harness harness(storage_, "t1");
    Connect(harness, kShortTimeoutMs);
    // Far more than a pipe buffer holds.
    const std::string path(4 * 1024 * 1024, 'p');
    EXPECT_EQ(BencToJson(Interceptor::Notify(7, "path", path)), "{}");
    EXPECT_EQ(TakeInterceptorLines(),
              std::vector<std::string>{"INTERCEPTOR: Failed to write to pipe (" + std::to_string(ETIMEDOUT) + ")"});
}

TEST_F(InterceptorTest, InactiveHookSendsNothing) {
    EXPECT_FALSE(Interceptor::Open("", storage_));
    EXPECT_EQ(BencToJson(Interceptor::Notify(3)), "{}");
    EXPECT_EQ(BencToJson(Interceptor::Notify(8, "path", "/f")), "{}");
    EXPECT_TRUE(TakeInterceptorLines().empty());
}

struct OpenCase {
    const char* name;
    // Sets up the storage folder; returns the pipe name to open.
    std::string (*prepare)(const std::string& storage);
    int error;
};

class InterceptorOpenTest : public InterceptorTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(InterceptorOpenTest, RefusedOpenLeavesHookInactive) {
    const std::string name = GetParam().prepare(storage_);
    // Whatever is at the pipe paths has a listener, so only the check refuses.
    const std::string a2t = storage_ + "/" + name + "-a2t";
    const int listener = ::open(a2t.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_FALSE(Interceptor::Open(name, storage_, kShortTimeoutMs));
    if (listener >= 0) ::close(listener);
    EXPECT_EQ(TakeInterceptorLines(), std::vector<std::string>{"INTERCEPTOR: Failed to open pipe (" +
                                                                std::to_string(GetParam().error) + ")"});
    EXPECT_EQ(BencToJson(Interceptor::Notify(3)), "{}");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, InterceptorOpenTest,
    ::testing::Values(
        OpenCase{"missing", [](const std::string&) { return std::string("t1"); }, ENOENT},
        OpenCase{"groupReadable",
                 [](const std::string& s) {
                     Harness h(s, "t1", 0640);
                     return std::string("t1");
                 },
                 EPERM},
        OpenCase{"worldWritableReplyPipe",
                 [](const std::string& s) {
                     Harness h(s, "t1");
                     ::chmod((s + "/t1-t2a").c_str(), 0666);
                     return std::string("t1");
                 },
                 EPERM},
        OpenCase{"escapesStorage",
                 [](const std::string& s) {
                     Harness h(s, "t1");
                     return std::string("../") + std::filesystem::path(s).filename().string() + "/t1";
                 },
                 EINVAL},
        OpenCase{"symlink",
                 [](const std::string& s) {
                     Harness h(s, "real");
                     ::symlink((s + "/real-a2t").c_str(), (s + "/t1-a2t").c_str());
                     ::symlink((s + "/real-t2a").c_str(), (s + "/t1-t2a").c_str());
                     return std::string("t1");
                 },
                 EPERM},
        OpenCase{"regularFile",
                 [](const std::string& s) {
                     for (const char* suffix : {"/t1-a2t", "/t1-t2a"}) {
                         const int fd = ::open((s + suffix).c_str(), O_WRONLY | O_CREAT, 0600);
                         if (fd >= 0) ::close(fd);
                     }
                     return std::string("t1");
                 },
                 EPERM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterceptorTest, OpenWaitsOnlyUntilTimeoutForHarness) {
    Harness harness(storage_, "t1");  // created, but nobody opened the reading end
    EXPECT_FALSE(Interceptor::Open("t1", storage_, kShortTimeoutMs));
    EXPECT_EQ(TakeInterceptorLines(),
              std::vector<std::string>{"INTERCEPTOR: Failed to open pipe (" + std::to_string(ETIMEDOUT) + ")"});
}

TEST_F(InterceptorTest, ConcurrentExchangesGetTheirOwnReplies) {
    Harness harness(storage_, "t1");
    Connect(harness);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop.load()) {
            const std::string line = harness.ReadLine(std::chrono::milliseconds(50));
            if (line.empty()) continue;
            const BencodedDict message = BencodedDictFromJson(line);
            JsonSerializer writer;
            writer.BeginObject().WriteString("echo").WriteString(message.GetString("path")).EndObject();
            const ByteVector& out = writer.Output();
            harness.Reply(std::string(out.begin(), out.end()));
        }
    });
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([t, &mismatches] {
            for (int i = 0; i < kEach; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/f" + std::to_string(i);
                const BencodedDict reply = Interceptor::Notify(7, "path", path);
                if (reply.GetString("echo") != path) mismatches.fetch_add(1);
            }
        });
    }
    for (auto& s : senders) s.join();
    stop.store(true);
    echo.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
