// The base commands on a core object that was created but not started:
// parameters read as texts, the history walk, pause from the page, local
// storage, the schedule, the listen address in "settings", the loading
// state, "sleep", and the web UI credentials.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "gui/webui/BaseJSApi.h"
#include "gui/webui/JsApiFeedback.h"
#include "gui/webui/WebuiConnection.h"
#include "gui/webui/WebuiListen.h"
#include "jqv/BandwidthScheduler.h"
#include "history/SyncLogController.h"
#include "support/TestFiles.h"
#include "util/bencode/BencRender.h"
#include "util/SyncPlatformApi.h"
#include "util/time/CachedClock.h"

namespace {

// Puts each parameter in as text, so "12abc" reaches the command's own parsing unconverted. An
// empty vector gives a request without parameters, which differs from a parameter with empty text:
// "setpause" refuses the first and accepts the second.
BencodedDict CommandRequest(const std::vector<std::pair<const char*, const char*>>& texts) {
    BencodedDict request;
    for (const auto& [key, value] : texts) request.InsertCString(key, value);
    return request;
}

TEST(JsApiHistoryTest, NumbersReadAsThePageSendsThem) {
    const struct {
        // Text after the number is ignored in "12abc" but refused in "0abc" and "-1x", while a
        // plain "-5" is accepted and "0x10" is read as hexadecimal, 16. A stricter or a looser
        // parser would break at least one of these rows.
        const char* start;
        bool accepted;
        int64_t value;
    } cases[] = {{"12abc", true, 12}, {"abc", false, 0}, {"-1x", false, 0}, {"-5", true, -5},
                 {"0x10", true, 16}, {"", false, 0}, {"0abc", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        BaseJSApi::HistoryQuery query;
        std::string error;
        EXPECT_EQ(BaseJSApi::ReadHistoryQuery(CommandRequest({{"start", c.start}}), &query, &error), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(query.start, c.value);
        } else {
            EXPECT_EQ(error, "'start' value is invalid");
        }
    }
    // The error names the key that failed, so each key is sent alone.
    for (const char* key : {"startid", "length"}) {
        BaseJSApi::HistoryQuery query;
        std::string error;
        EXPECT_FALSE(BaseJSApi::ReadHistoryQuery(CommandRequest({{key, "x"}}), &query, &error));
        EXPECT_EQ(error, "'" + std::string(key) + "' value is invalid");
    }
    // "2" and "-1" are proper numbers and still refused, so the order is checked for its range as
    // well as for being a number.
    for (const char* order : {"2", "-1", "x"}) {
        BaseJSApi::HistoryQuery query;
        std::string error;
        EXPECT_FALSE(BaseJSApi::ReadHistoryQuery(CommandRequest({{"order", order}}), &query, &error)) << order;
        EXPECT_EQ(error, "'order' value is invalid");
    }
}

TEST(JsApiHistoryTest, LengthTakesTheNewestOrTheOldest) {
    testsupport::TempDir dir("jsapi-history-");
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    SyncLogController history(settings, nullptr, dir.path());
    // The id counter is shared by the process. Setting it to 1 gives the ten events below the ids
    // 1 to 10, whatever ran earlier.
    SyncEvent::SetNextId(1);
    for (int i = 0; i < 10; ++i) {
        // Events take their time from the cached clock, so event i has time 1000 + i and id i + 1.
        // Id 8, for example, carries the time 1007.
        CachedWallClock.store(1000 + i);
        history.OnSyncNetworkSocketBufferTooSmall("receive", "advice " + std::to_string(i));
    }
    // Returns the ids in the order of the walk, so the checks cover both the choice of events and
    // their order. The query's fields are, in turn, the earliest time, the lowest id, the length
    // and whether the oldest comes first.
    auto ids = [&](const BaseJSApi::HistoryQuery& query) {
        const BencodedList list = BaseJSApi::WalkHistory(history, query);
        std::vector<int64_t> out;
        for (size_t i = 0; i < list.GetCount(); ++i) out.push_back(list.GetDict(i)->GetInt64("id"));
        return out;
    };
    // The length cuts the walk from the end where it starts: newest first gives 10, 9, 8 and
    // oldest first gives 1, 2, 3, not the newest three turned round.
    EXPECT_EQ(ids({0, 0, 3, false}), (std::vector<int64_t>{10, 9, 8}));
    EXPECT_EQ(ids({0, 0, 3, true}), (std::vector<int64_t>{1, 2, 3}));
    // Older than start or below startid: skipped, the walk goes on.
    EXPECT_EQ(ids({1007, 0, 0, true}), (std::vector<int64_t>{8, 9, 10}));
    // The lowest id is itself included, and a length of 0 sets no limit.
    EXPECT_EQ(ids({0, 9, 0, false}), (std::vector<int64_t>{10, 9}));
    // A negative length sets no limit either, so all ten events come back.
    EXPECT_EQ(ids({0, 0, -5, true}).size(), 10u);
}

class JsApiCommandTest : public MessageThreadFixture {
protected:
    // The previous path is saved before it is replaced, and the temporary storage is in force
    // before the core is created. The scheduler, too, is installed before the core.
    void SetUp() override {
        MessageThreadFixture::SetUp();
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        BandwidthScheduling::Install();
        SyncManager::Create();
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        // The core and the test share one settings object, so a permission set through settings_
        // in a test is the one the commands read.
        SyncManager::syncManager->GetRunContext()->settings = settings_;
        // The tests use the scheduler's pointer unchecked, so a missing one has to stop the test
        // here.
        ASSERT_NE(BandwidthScheduler::Get(), nullptr);
    }
    // The core goes first and the scheduler it was created after goes next. The listen address
    // outlives a single test, so it is cleared too, while the temporary storage is still in force.
    void TearDown() override {
        SyncManager::Destroy();
        BandwidthScheduling::Uninstall();
        WriteWebuiListen("");
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }
    // Renders the whole reply, so a comparison also catches an extra or a missing key. Keys come
    // out in alphabetical order, and the expected texts must be written that way. The number
    // returned by Call is dropped here, since the replies compared carry it as "status".
    std::string Run(const char* name, const BencodedDict& request = BencodedDict(),
                    SyncApiActionSource source = SyncApiActionSource::WebUI) {
        BencodedDict reply;
        api_->Call(name, request, reply, source);
        return BencToJson(reply);
    }

    // As a member, the directory lives until TearDown has put the previous path back.
    testsupport::TempDir storage_{"jsapi-cmd-"};
    std::string previousStorage_;
    std::shared_ptr<TransferSettings> settings_;
    // Each test gets a new object, so SetShuttingDown in one test does not reach the next.
    std::shared_ptr<BaseJSApi> api_ = std::make_shared<BaseJSApi>();
};

TEST_F(JsApiCommandTest, SetPauseReadsFlagsAndNeedsThePermission) {
    // A reference to the core's own state, so each check below sees what the last call did rather
    // than a copy.
    SuspendState& paused = SyncManager::syncManager->GetPauseState();
    EXPECT_EQ(Run("setpause", CommandRequest({{"value", "true"}})),
              R"({"error":"pausing is not allowed","status":500})");
    EXPECT_FALSE(paused.Has(SuspendState::kUserPause));
    settings_->Set<bool>(tsid::allow_pause_from_ui, true);
    // "true" counts in any of the letter cases tried and so does a number other than 0; "yes" and
    // an empty text mean off and are no error. The rows alternate between on and off, so each must
    // change the state and a call that did nothing would fail.
    const struct {
        const char* value;
        bool paused;
    } cases[] = {{"TRUE", true}, {"0", false}, {"2", true}, {"yes", false}, {"True", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Run("setpause", CommandRequest({{"value", c.value}})), R"({"status":200})");
        EXPECT_EQ(paused.Has(SuspendState::kUserPause), c.paused);
    }
    EXPECT_EQ(Run("setpause"), R"({"error":"'value' parameter is required","status":500})");
}

TEST_F(JsApiCommandTest, ParameterChecksComeBeforeTheShutdownRefusal) {
    api_->SetShuttingDown();
    // Here an empty value counts as a missing one, unlike in "setpause". The refusal for the
    // shutdown is seen only once the parameter is acceptable, so a check for the shutdown placed
    // first would change the first and the last of these replies.
    EXPECT_EQ(Run("setlocalstorage", CommandRequest({{"value", ""}})),
              R"({"error":"'value' parameter is required","status":500})");
    EXPECT_EQ(Run("setlocalstorage", CommandRequest({{"value", "x"}})),
              R"({"error":"Rezo is shutting down","status":500})");
    EXPECT_EQ(Run("history", CommandRequest({{"start", "abc"}})),
              R"({"error":"'start' value is invalid","status":500})");
}

TEST_F(JsApiCommandTest, SchedulerKeepsItsRulesOnTextThatIsNotAList) {
    // The permission is off until the test sets it, and a well-formed list does not get past that.
    EXPECT_EQ(Run("setscheduler", CommandRequest({{"rules", "[]"}})),
              R"({"error":"Bandwidth management is forbidden","status":500})");
    settings_->Set<bool>(tsid::mc_can_manage_bandwidth_limit, true);
    BandwidthScheduler& scheduler = *BandwidthScheduler::Get();
    // Reads the rules back from the scheduler itself, because the reply says only 200, even for
    // text that was not taken.
    auto userRules = [&] {
        BencodedList rules;
        scheduler.GetRules(rules, BandwidthScheduler::kUser);
        return BencToJson(rules);
    };
    // The keys stand in alphabetical order so that the text sent equals the text rendered back.
    // The cases keep pointers into this string, so it must outlive them.
    const std::string rule = R"([{"day":1,"down_limit":5,"end":6,"start":0,"up_limit":6}])";
    // The rows build on one another and their order matters. The first stores the rule; broken
    // JSON and a dictionary in place of a list then leave it stored and the schedule on. Only the
    // real empty list removes it. Without "enabled", the schedule is on if "rules" was sent and
    // off if it was not, as the last row shows.
    const struct {
        std::vector<std::pair<const char*, const char*>> request;
        bool enabled;
        std::string rules;
    } cases[] = {
        {{{"rules", rule.c_str()}}, true, rule},
        {{{"rules", "not json ["}}, true, rule},
        {{{"rules", "{\"day\":1}"}}, true, rule},
        // Off keeps the hours for the next time it is switched on.
        {{{"rules", rule.c_str()}, {"enabled", "false"}}, false, rule},
        {{{"rules", "[]"}, {"enabled", "1"}}, true, "[]"},
        {{}, false, "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run("setscheduler", CommandRequest(c.request)), R"({"status":200})");
        EXPECT_EQ(scheduler.IsEnabled(BandwidthScheduler::kUser), c.enabled);
        EXPECT_EQ(userRules(), c.rules);
    }
}

TEST_F(JsApiCommandTest, SettingsReportTheListenAddressAndLimits) {
    const struct {
        const char* listen;
        bool local;
        int64_t port;
    } cases[] = {{"0.0.0.0:8888", false, 8888}, {"127.0.0.1:9000", true, 9000}, {"localhost:1", false, 1}};
    // The user's limits in force, the console's giving none.
    BandwidthScheduler::Get()->SetGlobalDownloadLimit(11, BandwidthScheduler::kUser);
    BandwidthScheduler::Get()->SetGlobalUploadLimit(22, BandwidthScheduler::kUser);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        WriteWebuiListen(c.listen);
        BencodedDict reply;
        ASSERT_EQ(api_->Call("settings", BencodedDict(), reply, SyncApiActionSource::WebUI), 200u);
        const BencodedDict* value = static_cast<const BencodedDict*>(reply.Get("value"));
        ASSERT_NE(value, nullptr);
        // The default is the opposite of the expected value, so a key missing from the reply fails
        // the check instead of passing by chance.
        EXPECT_EQ(value->GetBool("webui_localhost", !c.local), c.local);
        EXPECT_EQ(value->GetInt64("webui_port"), c.port);
        // No configuration: neither address comes from one.
        EXPECT_FALSE(value->GetBool("webui_config", true));
        EXPECT_FALSE(value->GetBool("listeningport_config", true));
        EXPECT_EQ(value->GetInt64("dlrate"), 11);
        EXPECT_EQ(value->GetInt64("ulrate"), 22);
    }
    BandwidthScheduler::Get()->SetGlobalDownloadLimit(BandwidthScheduler::kNoLimit, BandwidthScheduler::kUser);
    BandwidthScheduler::Get()->SetGlobalUploadLimit(BandwidthScheduler::kNoLimit, BandwidthScheduler::kUser);
    SetWebuiListenHost("10.0.0.1");
    EXPECT_EQ(ReadWebuiListen(), "10.0.0.1:1");
    SetWebuiListenPort(2);
    EXPECT_EQ(ReadWebuiListen(), "10.0.0.1:2");
}

TEST_F(JsApiCommandTest, StatusesBeforeLoadingShowProgressAndNoSpeed) {
    BencodedDict reply;
    ASSERT_EQ(api_->Call("getstatuses", BencodedDict(), reply, SyncApiActionSource::WebUI), 200u);
    const BencodedDict* value = static_cast<const BencodedDict*>(reply.Get("value"));
    ASSERT_NE(value, nullptr);
    // The core was never started, so it still counts as loading. The speed is then left out of the
    // reply altogether, not sent as zero.
    EXPECT_TRUE(value->GetBool("loading"));
    EXPECT_NE(value->Get("progress"), nullptr);
    EXPECT_EQ(value->Get("speed"), nullptr);
    EXPECT_EQ(Run("ostype"), R"({"status":200,"value":"linux"})");
}

TEST_F(JsApiCommandTest, SleepNeverBlocksAWebUiCall) {
    // The time is large so that a call that really slept would be noticed. The refusal depends on
    // the source: the same command runs for the desktop UI below.
    EXPECT_EQ(Run("sleep", CommandRequest({{"time", "60000"}})),
              R"({"error":"'sleep' is not available from the web UI","status":500})");
    EXPECT_EQ(Run("sleep", CommandRequest({{"time", "1"}}), SyncApiActionSource::DesktopUI), R"({"status":200})");
    // The whole text must be a number here: "1s" is refused, while "start" in "history" takes 12
    // from "12abc".
    EXPECT_EQ(Run("sleep", CommandRequest({{"time", "1s"}}), SyncApiActionSource::DesktopUI),
              R"({"error":"'time' parameter value is invalid","status":500})");
}

// What "shutdown" asks of the feedback manager, counted: a forced shutdown
// here would stop a running core, so the real manager's cancel is tested
// with its reports (feedback_tests).
class CommandTestFeedback : public JsApiFeedbackManager {
public:
    void CancelActiveFeedback() override { ++cancelled; }
    void SendSyncFeedback(const std::string&, const std::string&, const std::string&, bool, bool) override {}
    // Set back to 0 before each case, so a count of 1 means one cancel in that call.
    int cancelled = 0;
};

TEST_F(JsApiCommandTest, OnlyAForcedShutdownCancelsTheReportAndNoneWhileShuttingDown) {
    CommandTestFeedback feedback;
    // The manager is held by pointer and lives on this test's stack, so it has to be unset before
    // the test returns.
    SetJsApiFeedbackManager(&feedback);
    // A missing "force" counts as forced and cancels once, just as "1" does. While shutting down,
    // the forced request is refused before the cancel, but the unforced one is still answered with
    // 200.
    const struct {
        std::vector<std::pair<const char*, const char*>> request;
        bool shuttingDown;
        const char* reply;
        int cancelled;
    } cases[] = {
        {{{"force", "false"}}, false, R"({"status":200})", 0},
        {{}, false, R"({"status":200})", 1},
        {{{"force", "1"}}, false, R"({"status":200})", 1},
        {{{"force", "1"}}, true, R"({"error":"Rezo is shutting down","status":500})", 0},
        {{{"force", "0"}}, true, R"({"status":200})", 0},
    };
    for (const auto& c : cases) {
        // A new object for each case keeps the shutting-down switch of one row away from the next.
        auto api = std::make_shared<BaseJSApi>();
        if (c.shuttingDown) api->SetShuttingDown();
        feedback.cancelled = 0;
        BencodedDict reply;
        api->Call("shutdown", CommandRequest(c.request), reply, SyncApiActionSource::WebUI);
        EXPECT_EQ(BencToJson(reply), c.reply);
        EXPECT_EQ(feedback.cancelled, c.cancelled);
    }
    SetJsApiFeedbackManager(nullptr);
    // The posted shutdown requests go with the test's queue.
    mt.DiscardQueuedTasks();
}

// This and the function below are installed only in the child process of the death test, so other
// tests never run with them.
void DropPost(uint32_t, void*) {}
bool ManagedElsewhere() { return true; }

// "shutdowncancelled" drops the relaunch asked for with the shutdown on the
// desktop road and leaves it on the headless one. The desktop UI object is
// made once per process, at its first use: each road runs in a fresh one.
TEST(JsApiShutdownCancelledTest, TheRelaunchIsDroppedOnlyOnTheDesktopRoad) {
    // In this style the child runs the test program anew instead of going on from a fork, which
    // gives each road its unused desktop UI object.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can answer only through its exit code. These two differ from 2 and 3, which report
    // a failed restart request and a wrong reply, so a broken preparation cannot pass for a
    // result.
    constexpr int kRelaunchDropped = 10;
    constexpr int kRelaunchKept = 11;
    for (const bool desktop : {true, false}) {
        SCOPED_TRACE(desktop ? "desktop" : "headless");
        EXPECT_EXIT(
            {
                static const PlatformApi::DesktopHooks hooks{};
                if (desktop) {
                    // Both are set before the restart is requested, so the request already runs on
                    // the desktop road. The hooks are static because only their address is passed.
                    SetUiSwitch(true);
                    PlatformApi::SetDesktopHooks(&hooks);
                }
                // The shutdown the restart asks for goes nowhere, and no
                // relaunch is registered for the exit.
                PlatformApi::SetAgentMessagePoster(&DropPost);
                PlatformApi::SetManagementPeerReader(&ManagedElsewhere);
                if (PlatformApi::RequestRestart() != 0) std::_Exit(2);
                BencodedDict reply;
                std::make_shared<BaseJSApi>()->Call("shutdowncancelled", BencodedDict(), reply,
                                                    SyncApiActionSource::WebUI);
                if (BencToJson(reply) != R"({"status":200})") std::_Exit(3);
                std::_Exit(PlatformApi::ExitNotRequested() ? kRelaunchDropped : kRelaunchKept);
            },
            ::testing::ExitedWithCode(desktop ? kRelaunchDropped : kRelaunchKept), "");
    }
}

class WebuiCredentialsTest : public ::testing::Test {
protected:
    // The credentials are process-wide, so each test sets its own start, user "admin" with
    // password "old", after the storage has been moved to the temporary directory.
    void SetUp() override {
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        ASSERT_TRUE(SetSettingFromText(FindSettingId("webui.username"), "admin"));
        SetWebUIPassword("old");
    }
    void TearDown() override {
        SetWebUIPassword("");
        SetStoragePath(previousStorage_);
    }
    // Joins the hash and the salt, so hashing the same password again with a new salt would also
    // show as a change. The bytes are copied by length, since a hash may contain zeros, and under
    // the lock.
    static std::string Digest() {
        SettingsLockGuard lock(GetSettingsLock());
        const SettingBytes& bytes = g_webUiSettings.webui_hashword;
        return std::string(reinterpret_cast<const char*>(bytes.data), bytes.length) + g_webUiSettings.webui_salt;
    }
    static std::string User() {
        SettingsLockGuard lock(GetSettingsLock());
        // A null name reads as empty. The string is built before the lock is released, so the
        // caller never holds a pointer into the settings.
        return g_webUiSettings.webui_username ? g_webUiSettings.webui_username : "";
    }
    testsupport::TempDir storage_{"webui-cred-"};
    std::string previousStorage_;
};

TEST_F(WebuiCredentialsTest, RefusalsChangeNothing) {
    const std::string before = Digest();
    // Three rows offer the new name "root", so a name stored before the password was checked would
    // show. An empty old password is a mismatch, not a way to leave the check out.
    const struct {
        const char* user;
        const char* old;
        const char* fresh;
        int64_t code;
    } cases[] = {
        {"", "old", "new", SE_WU_MISSING_USERNAME},
        {"root", "old", "", SE_WU_PASSWORD_EMPTY},
        {"root", "wrong", "new", SE_WU_PASSWORD_MISMATCH},
        {"root", "", "new", SE_WU_PASSWORD_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.old + "/" + c.fresh);
        EXPECT_EQ(SetWebuiCredentials(c.user, c.old, c.fresh), c.code);
        EXPECT_EQ(Digest(), before);
        EXPECT_EQ(User(), "admin");
        EXPECT_TRUE(CheckWebUIPassword("old"));
    }
    // The same name with the right old password is accepted after all the refusals, so those left
    // nothing behind that blocks a change.
    EXPECT_EQ(SetWebuiCredentials("root", "old", "new"), 0);
    EXPECT_EQ(User(), "root");
    EXPECT_TRUE(CheckWebUIPassword("new"));
    EXPECT_FALSE(CheckWebUIPassword("old"));
    // Taken only now, after User() has released the same lock.
    SettingsLockGuard lock(GetSettingsLock());
    EXPECT_STREQ(g_webUiSettings.webui_password, "");
}

}  // namespace
