// "runfunction" on a real core: the script runs as a /bin/sh child through
// the core's script launcher, its arguments and the agent's path macros in
// its environment, and its output or failure comes back as the answer.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/QcpuTestSupport.h"
#include "jqv/quorbel-cpu/QuorbelCpuCache.h"
#include "jqv/quorbel-cpu/QuorbelCpuJobImpl.h"
#include "jqv/quorbel-cpu/QuorbelCpuRunFunction.h"
#include "support/TestFiles.h"
#include "util/path/FolderPathMacros.h"

namespace qcpu_run_function_test {

class QcpuRunFunctionTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        previousCache_ = QuorbelCpu::ICache::Install(std::make_shared<QuorbelCpu::InMemoryResponseCache>(1 << 20));
        StartCore();
        job_ = std::make_shared<QuorbelCpu::JobImpl>("run-1", &server_);
    }
    void TearDown() override {
        {
            CoreLockGuard lock;
            job_->CancelAll();
            job_.reset();
        }
        CoreFoldersFixture::TearDown();
        QuorbelCpu::ICache::Install(previousCache_);
    }

    // A "runfunction" message of request n with these members (each with a
    // leading comma); the shell is /bin/sh unless the members name one.
    static std::string Request(int n, const std::string& members) {
        const bool ownShell = members.find("\"shell\"") != std::string::npos;
        return R"({"id":{"job":"run-1","n":)" + std::to_string(n) +
               R"(},"cmd":"runfunction","lang":"sh","name":"fn")" + (ownShell ? "" : R"(,"shell":"/bin/sh")") +
               members + "}";
    }
    void Send(const std::string& json) {
        CoreLockGuard lock;
        try {
            job_->ProcessRequest(BencodedDictFromJson(json));
        } catch (const std::exception&) {
            // Answered by the job; the dispatcher would only log it.
        }
    }
    size_t ReplyCount() {
        CoreLockGuard lock;
        return server_.replies.size();
    }
    // The reply of request n, waited for.
    std::string ReplyTo(int n) {
        const std::string needle = R"("reqId":{"job":"run-1","n":)" + std::to_string(n) + "}";
        std::string found;
        testsupport::WaitUntil([&] {
            CoreLockGuard lock;
            for (const std::string& reply : server_.replies)
                if (reply.find(needle) != std::string::npos) found = reply;
            return !found.empty();
        });
        return found;
    }
    size_t RunningCount() {
        CoreLockGuard lock;
        return job_->GetRunningCount();
    }
    // The answer to request n with that value or error text (JSON).
    static std::string Answer(int n, const std::string& key, const std::string& json) {
        const std::string id = R"("reqId":{"job":"run-1","n":)" + std::to_string(n) + "}";
        return key == "error" ? R"({"error":)" + json + R"(,"m":"quorbelCpu",)" + id + "}"
                              : R"({"m":"quorbelCpu",)" + id + R"(,"value":)" + json + "}";
    }
    std::string Marker() const { return testsupport::ReadFile(scratch_.path() + "/marker"); }
    // A script that notes its run in the marker file and then prints text.
    std::string NotingScript(const std::string& text) const {
        return "echo ran >> '" + scratch_.path() + "/marker'; " + text;
    }

    testsupport::TempDir scratch_{"qcpu_run_function_"};
    qcputest::ReplyRecorder server_;
    std::shared_ptr<QuorbelCpu::JobImpl> job_;
    std::shared_ptr<QuorbelCpu::ICache> previousCache_;
};

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

TEST_F(QcpuRunFunctionTest, ArgumentsReachTheScriptAsItsEnvironment) {
    const std::string home = BuildPathMacroTable().at("%HOME%");
    ASSERT_FALSE(home.empty());
    // Normalised first: the link is resolved while "%HOME%" is still a
    // folder's name; expanded first, the link and ".." would go unresolved.
    ASSERT_EQ(::mkdir((scratch_.path() + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((scratch_.path() + "/sub/real").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((scratch_.path() + "/sub/%HOME%").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((scratch_.path() + "/sub/real").c_str(), (scratch_.path() + "/link").c_str()), 0);
    const std::string linked = scratch_.path() + "/link/../%HOME%";

    struct Case {
        std::string members;
        std::string value;
    };
    const std::vector<Case> cases = {
        {R"(,"args":[{"name":"X","value":42}],"text":"printf '{\"a\":%s}' \"$X\"")", R"({"a":42})"},
        {R"(,"args":[{"name":"A","value":"1"},{"value":"2"},{"name":"","value":"three"}],)"
         R"("text":"printf '%s %s %s' \"$A\" \"$_2\" \"$_3\"")",
         R"("1 2 three")"},
        {R"(,"args":[{"name":"D","value":{"k":[1,"x"]}}],)"
         R"("text":"[ \"$D\" = '{\"k\":[1,\"x\"]}' ] && echo text")",
         R"("text")"},
        {R"(,"args":[{"name":"P","value":)" + JsonText(linked) +
             R"(,"transforms":["normalizePath","expandVars"]}],"text":"printf '%s' \"$P\"")",
         JsonText(scratch_.path() + "/sub" + home)},
        {R"(,"args":[{"name":"HOME","value":"/nowhere"}],"text":"printf '%s' \"$HOME\"")", JsonText(home)},
        {R"(,"args":[],"text":"echo hello world")", R"("hello world")"},
        {R"(,"args":[],"text":"pwd","cwd":)" + JsonText(scratch_.path()), JsonText(scratch_.path())},
        {R"(,"args":[],"text":"pwd")", JsonText(storage_.path())},
        {R"(,"args":[],"text":"echo '[1, 2]'","shell":"sh")", "[1,2]"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        Send(Request(++n, c.members));
        EXPECT_EQ(ReplyTo(n), Answer(n, "value", c.value));
    }
    EXPECT_EQ(RunningCount(), 0u);
}

TEST_F(QcpuRunFunctionTest, FailuresOfTheScriptAreErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"echo warn >&2; echo out", "warn\n"},
        {"echo x; exit 3", "Failed to execute script, err=3\nx\n"},
        {"exit 4", "Failed to execute script, err=4\n"},
        {"printf 'a\\n\\nb\\n' >&2; exit 5", "a\n\nb\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Send(Request(++n, R"(,"args":[],"text":)" + JsonText(c.text)));
        EXPECT_EQ(ReplyTo(n), Answer(n, "error", JsonText(c.error)));
    }
    // Not cached: sent again, it runs again.
    Send(Request(2, R"(,"args":[],"text":)" + JsonText(NotingScript("exit 3"))));
    testsupport::WaitUntil([&] { return ReplyCount() == cases.size() + 1; });
    EXPECT_EQ(Marker(), "ran\n");
}

TEST_F(QcpuRunFunctionTest, RefusedRequestsRunNothing) {
    const std::string script = JsonText(NotingScript("echo hi"));
    struct Case {
        std::string members;
        std::string error;
    };
    const std::string malformed = JsonText("runfunction is incorrectly formatted");
    const std::vector<Case> cases = {
        {R"(,"shell":"","args":[],"text":)" + script, JsonText("This agent does not support scripts in sh, shell=")},
        {R"(,"shell":5,"args":[],"text":)" + script, JsonText("This agent does not support scripts in sh, shell=")},
        {R"(,"args":[{"name":"LD_PRELOAD","value":"/tmp/x.so"}],"text":)" + script, malformed},
        {R"(,"args":[{"name":"1X","value":1}],"text":)" + script, malformed},
        {R"(,"args":[{"name":"A-B","value":1}],"text":)" + script, malformed},
        {R"(,"args":[{"name":"BASH_ENV","value":1}],"text":)" + script, malformed},
        {R"(,"args":[{"name":"IFS","value":1}],"text":)" + script, malformed},
        {R"(,"args":[{"name":"A=B","value":1}],"text":)" + script, malformed},
        {R"(,"args":[{"name":"A"}],"text":)" + script, malformed},
        {R"(,"args":[5],"text":)" + script, malformed},
        {R"(,"args":{},"text":)" + script, malformed},
        {R"(,"text":)" + script, malformed},
        {R"(,"args":[],"text":"")", malformed},
        {R"(,"args":[{"value":"v","transforms":["expandVars","upcase"]}],"text":)" + script,
         JsonText("Unsupported transformation function: upcase")},
        {R"(,"args":[{"value":"v","transforms":[7]}],"text":)" + script,
         JsonText("Unsupported transformation function: ")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        Send(Request(++n, c.members));
        EXPECT_EQ(ReplyTo(n), Answer(n, "error", c.error));
    }
    // The names are the only thing wrong: a plain name runs.
    Send(Request(++n, R"(,"args":[{"name":"_ok1","value":1}],"text":)" + script));
    EXPECT_EQ(ReplyTo(n), Answer(n, "value", R"("hi")"));
    EXPECT_EQ(Marker(), "ran\n");
    EXPECT_EQ(RunningCount(), 0u);
}

TEST_F(QcpuRunFunctionTest, RestrictedAccessRefusesScripts) {
    {
        CoreLockGuard lock;
        ASSERT_TRUE(core_->GetCoreSettings()->Set<bool>(tsid::mc_restricted_access, true));
    }
    Send(Request(1, R"(,"args":[],"text":)" + JsonText(NotingScript("echo hi"))));
    EXPECT_EQ(ReplyTo(1), Answer(1, "error", JsonText("Running scripts is not allowed by the user")));
    {
        CoreLockGuard lock;
        ASSERT_TRUE(core_->GetCoreSettings()->Set<bool>(tsid::mc_restricted_access, false));
    }
    // Refusals are not cached: allowed again, it runs.
    Send(Request(1, R"(,"args":[],"text":)" + JsonText(NotingScript("echo hi"))));
    testsupport::WaitUntil([&] { return ReplyCount() == 2; });
    EXPECT_EQ(Marker(), "ran\n");
}

TEST_F(QcpuRunFunctionTest, AnsweredRequestsComeFromTheCache) {
    const std::string request = Request(1, R"(,"args":[],"text":)" + JsonText(NotingScript("echo done")));
    Send(request);
    EXPECT_EQ(ReplyTo(1), Answer(1, "value", R"("done")"));
    Send(request);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ReplyCount() == 2; }));
    {
        CoreLockGuard lock;
        EXPECT_EQ(server_.replies[1], server_.replies[0]);
    }
    EXPECT_EQ(Marker(), "ran\n");
}

TEST_F(QcpuRunFunctionTest, ACancelledRunNeverAnswersAndMayBeSentAgain) {
    // One script at a time: the cancelled one waits behind a blocker and is
    // cancelled before it starts.
    const int32_t savedLimit = g_coreSettings.max_running_scripts;
    g_coreSettings.max_running_scripts = 1;
    const std::string release = scratch_.path() + "/release";
    Send(Request(1, R"(,"args":[],"text":)" +
                        JsonText("while [ ! -e '" + release + "' ]; do sleep 0.05; done; echo blocker")));
    const std::string slow = Request(2, R"(,"args":[],"text":)" + JsonText("sleep 1; " + NotingScript("echo late")));
    Send(slow);
    Send(slow);
    EXPECT_EQ(RunningCount(), 2u);
    Send(R"({"id":{"job":"run-1","c":1},"cmd":"cancel","cancel":[{"job":"run-1","n":2}]})");
    EXPECT_EQ(ReplyCount(), 1u);
    EXPECT_EQ(RunningCount(), 1u);
    // Sent again after the cancel: a new run, answered once it has ended.
    Send(slow);
    EXPECT_EQ(RunningCount(), 2u);
    ASSERT_TRUE(testsupport::WriteFile(release, ""));
    EXPECT_EQ(ReplyTo(1), Answer(1, "value", R"("blocker")"));
    EXPECT_EQ(ReplyTo(2), Answer(2, "value", R"("late")"));
    // The cancelled script was stopped before it wrote anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Marker(), "ran\n");
    {
        CoreLockGuard lock;
        EXPECT_EQ(server_.replies.size(), 3u);
        EXPECT_NE(server_.replies[0].find(R"("c":1)"), std::string::npos) << server_.replies[0];
    }
    g_coreSettings.max_running_scripts = savedLimit;

    // A cancel while the script runs aborts it just the same.
    Send(Request(3, R"(,"args":[],"text":)" + JsonText("sleep 1; " + NotingScript("echo late"))));
    Send(R"({"id":{"job":"run-1","c":2},"cmd":"cancel","cancel":[{"job":"run-1","n":3}]})");
    EXPECT_EQ(RunningCount(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ReplyCount(), 4u);
    EXPECT_EQ(Marker(), "ran\n");
}

TEST(QcpuRunFunctionNames, OnlyPlainShellNamesOutsideTheStartUpOnes) {
    for (const char* name : {"X", "_3", "a1_B", "HOME", "LD", "ld_preload", "ENVIRONMENT"})
        EXPECT_TRUE(QuorbelCpu::RunFunction::IsAllowedArgumentName(name)) << name;
    for (const char* name : {"", "1X", "A-B", "A B", "LD_PRELOAD", "LD_LIBRARY_PATH", "BASH_ENV", "ENV", "IFS", "A=B",
                             "\xC3\xA9t\xC3\xA9"})
        EXPECT_FALSE(QuorbelCpu::RunFunction::IsAllowedArgumentName(name)) << name;
}

}  // namespace qcpu_run_function_test
