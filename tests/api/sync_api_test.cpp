// The APIv1 dispatcher: method lookup, the process-id token, the request and
// reply log lines, coroutine handlers that suspend, the error texts and the
// agent-information methods.

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "api/SyncApi.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/process/Version.h"

namespace {

struct SyncApiRun {
    SyncApi::Error code = -1;
    std::string reply;
    bool finished = false;
};

SyncApiRun RunSyncApi(const std::string& method, const BencodedDict& params) {
    SyncApiRun run;
    CoTask::EagerTask task = SyncApi::Dispatch(method, params, run.reply, run.code, CoUtil::Scheduler::GetDefault());
    run.finished = task.Finished();
    return run;
}

BencodedDict SyncApiParams(std::initializer_list<std::pair<const char*, const char*>> values) {
    BencodedDict params;
    for (const auto& [key, value] : values) params.InsertCString(key, value);
    return params;
}

class SyncApiLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDebugOptions();
        savedMask_ = GetDebugOptions()->GetLogMask();
        GetDebugOptions()->logMask.store(LOG_API);
        TakeNewLogTexts();
    }
    void TearDown() override { GetDebugOptions()->logMask.store(savedMask_); }
    static std::vector<std::string> ApiLines() {
        std::vector<std::string> lines;
        for (std::string& line : TakeNewLogTexts()) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.rfind("APIv1: ", 0) == 0) lines.push_back(line);
        }
        return lines;
    }
    uint32_t savedMask_ = 0;
};

TEST(SyncApiDispatch, MethodNamesAreLookedUpExactly) {
    struct Case {
        const char* method;
        SyncApi::Error code;
    };
    const Case cases[] = {
        {"get_version", SyncApi::kOk},       {"get_os", SyncApi::kOk},
        {"GET_VERSION", SyncApi::kNoSuchMethod}, {"get_version ", SyncApi::kNoSuchMethod},
        {" get_version", SyncApi::kNoSuchMethod}, {"", SyncApi::kNoSuchMethod},
        {"get_versio", SyncApi::kNoSuchMethod},  {"no_such_method", SyncApi::kNoSuchMethod},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const SyncApiRun run = RunSyncApi(c.method, SyncApiParams({{"method", c.method}}));
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.code, c.code);
        // An unknown method leaves the caller's reply as it was.
        if (c.code != SyncApi::kOk) {
            EXPECT_EQ(run.reply, "");
        }
    }
}

TEST(SyncApiDispatch, TablesHoldOnlyMethodsWithHandlers) {
    std::vector<std::string> coNames;
    for (const auto& [name, handler] : SyncApi::CoMethodTable()) {
        coNames.push_back(name);
        EXPECT_TRUE(static_cast<bool>(handler)) << name;
    }
    EXPECT_EQ(coNames, (std::vector<std::string>{"set_prefs"}));
    std::vector<std::string> names;
    for (const auto& [name, handler] : SyncApi::MethodTable()) {
        names.push_back(name);
        EXPECT_TRUE(static_cast<bool>(handler)) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "add_folder",
                         "add_folder_path",
                         "add_transfer",
                         "add_transfer_path",
                         "break_fs_access",
                         "cancel_downloading",
                         "clean_folder",
                         "get_active_torrents",
                         "get_base_transfer_info",
                         "get_connectivity_report",
                         "get_download_priority_events",
                         "get_file_pieces",
                         "get_files",
                         "get_folder_hosts",
                         "get_folder_peers",
                         "get_folder_prefs",
                         "get_folders",
                         "get_max_event_id",
                         "get_net_speed",
                         "get_num_active_torrents",
                         "get_os",
                         "get_peer_id_b32_to_hash_key_64_map",
                         "get_peerid",
                         "get_postponed_jobs",
                         "get_prefs",
                         "get_secrets",
                         "get_server_shared_locks",
                         "get_speed",
                         "get_speed_limits",
                         "get_transfer_activities",
                         "get_transfer_scans",
                         "get_transfers",
                         "get_version",
                         "ignore_warning",
                         "is_syncing",
                         "remove_folder",
                         "remove_path",
                         "remove_transfer",
                         "set_allowed_merge_peers",
                         "set_cloud_credentials",
                         "set_debug_options",
                         "set_file_prefs",
                         "set_folder_hosts",
                         "set_folder_path",
                         "set_folder_prefs",
                         "set_peers_policy",
                         "set_postponed_job_path",
                         "set_server_addr",
                         "set_speed_limits",
                         "set_transfer_command",
                         "set_transfer_completed",
                         "set_transfer_secret",
                         "set_transfer_ttl",
                         "shutdown",
                         "simulate_unhandled_exception",
                         "stop_file_download",
                         "test_net_speed",
                     }));
}

TEST(SyncApiDispatch, ProcessIdTokenMustMatchBeforeAnyHandlerRuns) {
    int calls = 0;
    const SyncApi::MethodMap methods = {{"count", [&calls](const BencodedDict*, std::string& reply) {
                                             ++calls;
                                             reply = "{}";
                                             return SyncApi::kOk;
                                         }}};
    const std::string pid = std::to_string(::getpid());
    struct Case {
        std::string token;
        bool present;
        SyncApi::Error code;
    };
    const Case cases[] = {
        {"", false, SyncApi::kOk},
        {pid, true, SyncApi::kOk},
        {pid + "x", true, SyncApi::kOk},  // read as a number up to the first non-digit
        {"x", true, SyncApi::kPidTokenMismatch},
        {"", true, SyncApi::kPidTokenMismatch},
        {std::to_string(::getpid() + 1), true, SyncApi::kPidTokenMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        calls = 0;
        BencodedDict params;
        if (c.present) params.InsertCString("pid_as_token", c.token.c_str());
        SyncApi::Error code = -1;
        std::string reply;
        CoTask::EagerTask task = SyncApi::DispatchWith({}, methods, "count", params, reply, code,
                                                       CoUtil::Scheduler::GetDefault());
        EXPECT_TRUE(task.Finished());
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(calls, c.code == SyncApi::kOk ? 1 : 0);
    }
    EXPECT_EQ(SyncApi::GetErrorText(SyncApi::kPidTokenMismatch, "get_os"), "Unknown error");
}

TEST_F(SyncApiLogTest, RequestLineMasksSecretsWhileTheHandlerGetsThem) {
    std::string seen;
    const SyncApi::MethodMap methods = {{"echo", [&seen](const BencodedDict* params, std::string& reply) {
                                            seen = params->GetStringCopy("secret");
                                            reply = "{\"secret\":\"" + seen + "\",\"size\":3}";
                                            return SyncApi::kOk;
                                        }}};
    const BencodedDict params = SyncApiParams({{"method", "echo"}, {"secret", "AXYZSECRETVALUE"}, {"token", "t0k3n"}});
    SyncApi::Error code = -1;
    std::string reply;
    CoTask::EagerTask task =
        SyncApi::DispatchWith({}, methods, "echo", params, reply, code, CoUtil::Scheduler::GetDefault());
    ASSERT_TRUE(task.Finished());
    EXPECT_EQ(code, SyncApi::kOk);
    EXPECT_EQ(seen, "AXYZSECRETVALUE");
    EXPECT_EQ(reply, "{\"secret\":\"AXYZSECRETVALUE\",\"size\":3}");
    const std::vector<std::string> lines = ApiLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("APIv1: [echo] <- {", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"method\":\"echo\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("***"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("APIv1: [echo] -> {", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("\"size\":3"), std::string::npos) << lines[1];
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("SECRETVALUE"), std::string::npos) << line;
        EXPECT_EQ(line.find("t0k3n"), std::string::npos) << line;
    }
}

TEST_F(SyncApiLogTest, EveryOutcomeButAWrongProcessTokenLogsBothLines) {
    struct Case {
        const char* method;
        const char* pidToken;  // null: none
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"nothing_here", nullptr, {"APIv1: [nothing_here] <- {\"a\":\"b\"}", "APIv1: [nothing_here] -> "}},
        {"get_os", nullptr, {"APIv1: [get_os] <- {\"a\":\"b\"}", "APIv1: [get_os] -> {\"os\":\"linux\"}"}},
        {"get_os",
         "1x",
         {"APIv1: [get_os] <- {\"a\":\"b\",\"pid_as_token\":\"***\"}",
          "APIv1: got unexpected pid token 1, expected " + std::to_string(::getpid())}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        BencodedDict params = SyncApiParams({{"a", "b"}});
        if (c.pidToken) params.InsertCString("pid_as_token", c.pidToken);
        RunSyncApi(c.method, params);
        EXPECT_EQ(ApiLines(), c.lines);
    }
}

TEST_F(SyncApiLogTest, ReplyThatIsNotJsonIsLoggedAsItIs) {
    const SyncApi::MethodMap methods = {{"bare", [](const BencodedDict*, std::string& reply) {
                                             reply = "12 not json";
                                             return SyncApi::kOk;
                                         }}};
    SyncApi::Error code = -1;
    std::string reply;
    CoTask::EagerTask task =
        SyncApi::DispatchWith({}, methods, "bare", BencodedDict(), reply, code, CoUtil::Scheduler::GetDefault());
    EXPECT_EQ(reply, "12 not json");
    EXPECT_EQ(ApiLines(), (std::vector<std::string>{"APIv1: [bare] <- {}", "APIv1: [bare] -> 12 not json"}));
}

// Gives the core loop back once, as a handler's rate-limit step does.
CoTask::EagerTask SyncApiYieldOnce(CoUtil::Scheduler& scheduler, bool& resumed) {
    co_await scheduler.Yield();
    resumed = true;
}

CoTask::EagerTask SyncApiSuspendingHandler(const BencodedDict* params, std::string& reply, SyncApi::Error& code,
                                           CoUtil::Scheduler& scheduler, bool& resumed) {
    const std::string value = params->GetStringCopy("v");
    CoTask::EagerTask wait = SyncApiYieldOnce(scheduler, resumed);
    co_await std::move(wait);
    reply = "{\"v\":\"" + value + "\"}";
    code = SyncApi::kOk;
}

TEST(SyncApiDispatch, SuspendedCoroutineHandlerFinishesOnLaterResumption) {
    bool resumed = false;
    const SyncApi::CoMethodMap coMethods = {
        {"slow", [&resumed](const BencodedDict* params, std::string& reply, SyncApi::Error& code,
                            CoUtil::Scheduler& scheduler) {
             return SyncApiSuspendingHandler(params, reply, code, scheduler, resumed);
         }}};
    int plainCalls = 0;
    const SyncApi::MethodMap methods = {{"slow", [&plainCalls](const BencodedDict*, std::string&) {
                                             ++plainCalls;
                                             return SyncApi::kOk;
                                         }}};
    const BencodedDict params = SyncApiParams({{"v", "7"}});
    SyncApi::Error code = -1;
    std::string reply;
    CoUtil::Scheduler everyStep{0, 0};
    CoTask::EagerTask task = SyncApi::DispatchWith(coMethods, methods, "slow", params, reply, code, everyStep);
    ASSERT_FALSE(task.Finished());
    EXPECT_EQ(reply, "");

    // Another call meanwhile is served normally.
    const SyncApiRun other = RunSyncApi("get_os", BencodedDict());
    EXPECT_EQ(other.code, SyncApi::kOk);

    EXPECT_FALSE(task.ResumeInnermost());
    EXPECT_TRUE(task.Finished());
    EXPECT_TRUE(resumed);
    EXPECT_EQ(code, SyncApi::kOk);
    EXPECT_EQ(reply, "{\"v\":\"7\"}");
    // The coroutine table wins over the plain one.
    EXPECT_EQ(plainCalls, 0);
}

TEST(SyncApiDispatch, DroppingAnUnfinishedDispatchDropsItsHandler) {
    bool resumed = false;
    const SyncApi::CoMethodMap coMethods = {
        {"slow", [&resumed](const BencodedDict* params, std::string& reply, SyncApi::Error& code,
                            CoUtil::Scheduler& scheduler) {
             return SyncApiSuspendingHandler(params, reply, code, scheduler, resumed);
         }}};
    SyncApi::Error code = -1;
    std::string reply;
    {
        CoUtil::Scheduler everyStep{0, 0};
        CoTask::EagerTask task = SyncApi::DispatchWith(coMethods, {}, "slow", BencodedDict(), reply, code, everyStep);
        ASSERT_FALSE(task.Finished());
    }
    EXPECT_FALSE(resumed);
    EXPECT_EQ(reply, "");
}

TEST(SyncApiErrors, TextsByCode) {
    struct Case {
        int code;
        const char* method;
        const char* text;
    };
    const Case cases[] = {
        {1, "get_files", "Invalid API method name or format."},
        {2, "get_files", "Specify all the required parameters for get_files."},
        {2, "", "Specify all the required parameters"},
        {3, "get_files", "Invalid parameter"},
        {5, "remove_folder", "Unknown error"},
        {6, "get_os", "Unknown error"},
        {0, "get_os", "Unknown error"},
        {7, "", "Unknown error"},
        {-1, "x", "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SyncApi::GetErrorText(c.code, c.method), c.text) << c.code << " " << c.method;
    }
}

TEST(SyncApiAgentInfo, RepliesOfTheInformationMethods) {
    const SyncApiRun os = RunSyncApi("get_os", SyncApiParams({{"pid_as_token", std::to_string(::getpid()).c_str()}}));
    EXPECT_EQ(os.code, SyncApi::kOk);
    EXPECT_EQ(os.reply, "{\"os\":\"linux\"}");

    const SyncApiRun version = RunSyncApi("get_version", BencodedDict());
    EXPECT_EQ(version.code, SyncApi::kOk);
    EXPECT_EQ(version.reply, std::string("{\"branding\":\"JQV\",\"commit\":\"") + GetSourceRevision() +
                                 "\",\"version\":\"" + GetAppVersion().ToString() + "\"}");
    EXPECT_TRUE(std::regex_match(version.reply, std::regex(R"(\{"branding":"JQV","commit":"[0-9a-f]{40}",)"
                                                           R"("version":"\d+\.\d+\.\d+\.\d+"\})")))
        << version.reply;

    // Without a running core the totals are zero.
    const SyncApiRun speed = RunSyncApi("get_speed", SyncApiParams({{"x", "1"}}));
    EXPECT_EQ(speed.code, SyncApi::kOk);
    EXPECT_EQ(speed.reply, "{\"download\":0,\"upload\":0}");
    const SyncApiRun net = RunSyncApi("get_net_speed", BencodedDict());
    EXPECT_EQ(net.code, SyncApi::kOk);
    EXPECT_EQ(net.reply, "{\"download\":0,\"downloadBytes\":0,\"upload\":0,\"uploadBytes\":0}");
}

}  // namespace
