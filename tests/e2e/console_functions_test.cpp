// Remote-function requests of the console with the agent as a process: the
// job of a "workflowJob" entry answers them, keeps its successful replies in
// qcpuCache.db, and answers them from there after a restart; a cache file it
// cannot use leaves it answering from memory.

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

// A remote-function job of run id runId.
std::string WorkflowJob(int64_t jid, const std::string& secret, const std::string& runId) {
    return "{\"id\":" + JsonString(JobId(secret)) + ",\"jid\":" + std::to_string(jid) +
           ",\"type\":\"workflowJob\",\"secret\":" + JsonString(secret) + ",\"name\":\"wf\",\"workflowRunId\":" +
           JsonString(runId) + "}";
}

class ConsoleFunctionsTest : public ConsolePolicyAgentTest {
protected:
    void SetUp() override {
        ConsolePolicyAgentTest::SetUp();
        ::mkdir(agent_->Storage().c_str(), 0700);
        // The remote-function lines are debug lines.
        ASSERT_TRUE(testsupport::WriteFile(agent_->Storage() + "/debug.txt", "{\"log_mask\": \"FFFFFFFF\"}"));
    }
    std::string CachePath() const { return agent_->Storage() + "/qcpuCache.db"; }

    // Sends one request and returns the agent's answer to it.
    std::string Ask(const std::string& request) {
        const size_t from = FrameCount();
        console_->Send(request);
        const std::optional<testsupport::TestConsole::Frame> reply =
            console_->WaitFor("quorbelCpu", kConsoleStep, from);
        return reply ? reply->payload : std::string("<no answer>");
    }
    // Every row of the cache table as "key|jobRunId", and its schema names.
    std::string CacheRows(const std::string& sql) const {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(CachePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return "<no database>";
        }
        std::string out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                    if (i) out += '|';
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                    out += text ? text : "";
                }
                out += ';';
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }
    static bool Has(const std::string& payload, const std::string& part) {
        return payload.find(part) != std::string::npos;
    }
};

TEST_F(ConsoleFunctionsTest, RepliesAreAnsweredFromTheCacheAfterARestart) {
    const std::string secret = NewSecret();
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    // A request before its job waits for it.
    console_->Send(R"({"m":"quorbelCpu","id":{"job":"run-7","n":1},"cmd":"cancel","cancel":[]})");
    ASSERT_TRUE(WaitLog("Request queued and will be executed on policy arrival"));
    console_->Send(FoldersPolicy(2, {WorkflowJob(1, secret, "run-7")}));
    ASSERT_TRUE(WaitApplied(2));
    ASSERT_TRUE(console_->WaitFor("quorbelCpu", kConsoleStep).has_value()) << Context();
    const std::string first = console_->WaitFor("quorbelCpu", kConsoleStep)->payload;
    EXPECT_TRUE(Has(first, R"("reqId":{"job":"run-7","n":1})")) << first;
    EXPECT_TRUE(Has(first, R"("value":"ok")")) << first;

    const std::string refused = Ask(R"({"m":"quorbelCpu","id":{"n":2,"job":"run-7"},"cmd":"RunFunction"})");
    EXPECT_TRUE(Has(refused, R"("error":"unknown command `RunFunction`")")) << refused;
    EXPECT_TRUE(Has(refused, R"("reqId":{"job":"run-7","n":2})")) << refused;
    ASSERT_TRUE(StopAgent());

    EXPECT_EQ(CacheRows("SELECT type, name FROM sqlite_master WHERE name IN ('cache', 'cache_idx') ORDER BY name"),
              "table|cache;index|cache_idx;");
    EXPECT_EQ(CacheRows("SELECT key, jobRunId FROM cache"), R"({"job":"run-7","n":1}|run-7;)");

    // The agent known again: its policy makes it connected.
    const size_t from = FrameCount();
    console_->OnMessage("id", {testsupport::TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitHello(from).has_value()) << Context();
    console_->Send(FoldersPolicy(3, {WorkflowJob(1, secret, "run-7")}));
    ASSERT_TRUE(WaitApplied(3));
    // The same id in another key order; "cancel" would fail if it ran.
    const std::string again = Ask(R"({"m":"quorbelCpu","id":{"n":1,"job":"run-7"},"cmd":"cancel","cancel":7})");
    EXPECT_TRUE(Has(again, R"("value":"ok")")) << again;
    EXPECT_TRUE(WaitLog("Request completed from cache"));
    ASSERT_TRUE(StopAgent());
}

TEST_F(ConsoleFunctionsTest, AnUnusableCacheFileLeavesTheCacheInMemory) {
    // Not a database: the agent answers all the same, from memory.
    ASSERT_TRUE(testsupport::WriteFile(CachePath(), std::string(4096, 'x')));
    const std::string secret = NewSecret();
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    console_->Send(FoldersPolicy(2, {WorkflowJob(1, secret, "run-8")}));
    ASSERT_TRUE(WaitApplied(2));
    const std::string first = Ask(R"({"m":"quorbelCpu","id":{"job":"run-8"},"cmd":"cancel","cancel":[]})");
    EXPECT_TRUE(Has(first, R"("value":"ok")")) << first;
    EXPECT_TRUE(WaitLog("Failed setting up cache, using in-memory fall back: Failed to initialize QCPU cache DB"));
    const std::string again = Ask(R"({"m":"quorbelCpu","id":{"job":"run-8"},"cmd":"cancel","cancel":7})");
    EXPECT_TRUE(Has(again, R"("value":"ok")")) << again;
    EXPECT_TRUE(WaitLog("Request completed from cache"));
    ASSERT_TRUE(StopAgent());
    EXPECT_EQ(testsupport::ReadFile(CachePath()), std::string(4096, 'x'));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A "runfunction" request n of run id runId with the members (each with a
// leading comma).
std::string RunFunction(const std::string& runId, int n, const std::string& members) {
    return R"({"m":"quorbelCpu","id":{"job":)" + JsonString(runId) + R"(,"n":)" + std::to_string(n) +
           R"(},"cmd":"runfunction","lang":"sh","name":"fn")" + members + "}";
}

TEST_F(ConsoleFunctionsTest, ScriptsRunAsChildrenOfTheAgent) {
    const std::string secret = NewSecret();
    const std::string marker = Dir("marker");
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    console_->Send(FoldersPolicy(2, {WorkflowJob(1, secret, "run-9")}));
    ASSERT_TRUE(WaitApplied(2));

    const std::string value = Ask(RunFunction(
        "run-9", 1, R"(,"shell":"/bin/sh","args":[{"name":"X","value":42}],"text":"printf '{\"a\":%s}' \"$X\"")"));
    EXPECT_TRUE(Has(value, R"("value":{"a":42})")) << value;
    const std::string failed =
        Ask(RunFunction("run-9", 2, R"(,"shell":"/bin/sh","args":[],"text":"echo x; exit 3")"));
    EXPECT_TRUE(Has(failed, R"("error":"Failed to execute script, err=3\nx\n")")) << failed;
    const std::string noShell = Ask(RunFunction("run-9", 3, R"(,"args":[],"text":"echo x")"));
    EXPECT_TRUE(Has(noShell, R"("error":"This agent does not support scripts in sh, shell=")")) << noShell;
    const std::string badName =
        Ask(RunFunction("run-9", 4, R"(,"shell":"/bin/sh","args":[{"name":"LD_PRELOAD","value":"x"}],"text":"echo x")"));
    EXPECT_TRUE(Has(badName, R"("error":"runfunction is incorrectly formatted")")) << badName;

    // Answered once; sent again, also after a restart, from the cache.
    const std::string noting = RunFunction(
        "run-9", 5, R"(,"shell":"/bin/sh","args":[],"text":"echo ran >> ')" + marker + R"('; echo hello world")");
    EXPECT_TRUE(Has(Ask(noting), R"("value":"hello world")"));
    EXPECT_TRUE(Has(Ask(noting), R"("value":"hello world")"));
    ASSERT_TRUE(StopAgent());
    const size_t from = FrameCount();
    console_->OnMessage("id", {testsupport::TestConsole::AuthStatus("approved")}, 1);
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitHello(from).has_value()) << Context();
    console_->Send(FoldersPolicy(3, {WorkflowJob(1, secret, "run-9")}));
    ASSERT_TRUE(WaitApplied(3));
    const std::string again = Ask(noting);
    EXPECT_TRUE(Has(again, R"("value":"hello world")")) << again;
    EXPECT_TRUE(WaitLog("Request completed from cache"));
    EXPECT_EQ(testsupport::ReadFile(marker), "ran\n");
    ASSERT_TRUE(StopAgent());
}

}  // namespace
}  // namespace e2e
