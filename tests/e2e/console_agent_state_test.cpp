// The agent as a process answers its console's questions about itself and
// takes its orders: the detailed information with and without a folder (in
// the agent's own time zone), the settings listing, the files queue of an
// idle folder, the locked-files recheck, the device name, and a restart that
// re-executes the agent in place, after which it says hello again as the
// same peer under its new name. (A second restart while the first waits to
// quit is refused; the unit tests show it, here the quit's moment varies.)

#include <signal.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include "e2e/ConsoleAgent.h"
#include "e2e/ConsolePolicyAgent.h"
#include "support/AgentProcess.h"
#include "support/ScopedTimeZone.h"
#include "support/TestConsole.h"
#include "support/TestFiles.h"

namespace e2e {
namespace {

using testsupport::JsonValue;

bool IsUpperHex(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
    return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class ConsoleAgentStateTest : public ConsolePolicyAgentTest {
protected:
    // One action; its reply, or nothing in time.
    std::optional<JsonValue> Ask(const std::string& action, const std::string& fields = "") {
        const std::string token = "s" + std::to_string(++tokens_);
        const size_t from = FrameCount();
        console_->Send(R"({"m":"action","action":")" + action + R"(","token":")" + token + "\"" +
                       (fields.empty() ? "" : "," + fields) + "}");
        return WaitReply("action", token, from);
    }
    // The document a data action sends as JSON text in "info".
    std::optional<JsonValue> AskDocument(const std::string& action, const std::string& fields = "") {
        const std::optional<JsonValue> reply = Ask(action, fields);
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->Find("error"), nullptr) << reply->String("error");
        return testsupport::ParseJson(reply->String("info"));
    }
    size_t Starts() const { return Count(agent_->Log(), "] IPv6 is "); }

    int tokens_ = 0;
};

TEST_F(ConsoleAgentStateTest, DetailedInformationSettingsAndQueueOfARealAgent) {
    // The agent inherits the zone: its "date" counts whole hours of +5:30.
    testsupport::ScopedTimeZone zone("IST-5:30");
    // Every setting at its default: no folder has "sett".
    agent_->tokensOptional = false;
    ASSERT_NO_FATAL_FAILURE(StartConnected());

    std::optional<JsonValue> info = AskDocument("get_detailed_info");
    ASSERT_TRUE(info.has_value()) << Context();
    ASSERT_NE(info->Find("transfers"), nullptr);
    EXPECT_EQ(info->Find("transfers")->kind, JsonValue::Kind::kArray);
    EXPECT_TRUE(info->Find("transfers")->items.empty());
    ASSERT_NE(info->Find("trackers"), nullptr);
    EXPECT_EQ(info->Find("trackers")->kind, JsonValue::Kind::kArray);
    ASSERT_NE(info->Find("settings"), nullptr);
    const JsonValue* base = info->Find("base");
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(IsUpperHex(base->String("peerid"), 40)) << base->String("peerid");
    EXPECT_EQ(base->String("name"), "console-agent");
    EXPECT_TRUE(EndsWith(base->String("date"), " GMT+5")) << base->String("date");

    // A folder at its defaults.
    const std::string secret = NewSecret();
    const std::string dir = Dir("one");
    std::filesystem::create_directories(dir);
    testsupport::WriteFile(dir + "/a.txt", "alpha");
    console_->Send(FoldersPolicy(7, {SyncJob(1, secret, dir, "one")}));
    ASSERT_TRUE(WaitApplied(7));
    ASSERT_EQ(StatusOf(7) & 1, 0) << Context();
    const std::string id = JobId(secret);
    std::optional<JsonValue> one;
    // The folder's controller is up once its "fs" appears.
    ASSERT_TRUE(PollUntil(
        [&] {
            one = AskDocument("get_detailed_info");
            return one && one->Find("transfers") && one->Find("transfers")->items.size() == 1 &&
                   one->Find("transfers")->items[0].Find("fs") != nullptr;
        },
        std::chrono::seconds(20)))
        << Context();
    const JsonValue& folder = one->Find("transfers")->items[0];
    EXPECT_EQ(folder.String("id"), id);
    EXPECT_EQ(folder.String("type"), "folder");
    EXPECT_EQ(folder.String("name"), "one");
    EXPECT_EQ(folder.Find("sett"), nullptr) << (folder.Find("sett") ? folder.Find("sett")->members.front().first : "");
    EXPECT_EQ(one->Find("settings")->Find("net.tls.require_mc_tokens"), nullptr);
    EXPECT_EQ(folder.Find("transfer_type"), nullptr);
    const JsonValue* fs = folder.Find("fs");
    EXPECT_EQ(fs->String("path"), dir);
    EXPECT_EQ(fs->Integer("fs_errors_number"), fs->Integer("locked_files"));

    // The settings of this agent, described.
    std::optional<JsonValue> settings = AskDocument("getSettings", R"("values":true)");
    ASSERT_TRUE(settings && settings->Find("settings")) << Context();
    const JsonValue* cache = settings->Find("settings")->Find("quorbel_cpu_max_cache_size");
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->String("type"), "number");
    EXPECT_EQ(cache->Integer("default"), 52428800);
    EXPECT_EQ(cache->Integer("value"), 52428800);

    // Nothing moves in an idle folder (once its controller has loaded).
    std::optional<JsonValue> queue;
    ASSERT_TRUE(PollUntil(
        [&] {
            const std::optional<JsonValue> reply = Ask("getFilesQueue", R"("id":")" + id + R"(","direction":3)");
            if (!reply || reply->Find("error") != nullptr) return false;
            queue = testsupport::ParseJson(reply->String("info"));
            return queue.has_value();
        },
        std::chrono::seconds(20)))
        << Context();
    EXPECT_EQ(queue->Integer("downActiveFilesCount"), 0);
    EXPECT_EQ(queue->Integer("upActiveFilesCount"), 0);
    EXPECT_EQ(queue->Find("downActiveFiles"), nullptr);
    std::optional<JsonValue> refused = Ask("getFilesQueue", R"("id":[],"direction":3)");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->String("error"), "No transfers specified");

    std::optional<JsonValue> recheck = Ask("recheckLockedFiles", R"("id":")" + id + "\"");
    ASSERT_TRUE(recheck.has_value()) << Context();
    EXPECT_EQ(recheck->String("info"), "Recheck has been scheduled");
    recheck = Ask("recheckLockedFiles", R"("id":"0000")");
    ASSERT_TRUE(recheck.has_value());
    EXPECT_EQ(recheck->String("error"), "Can't find a transfer with provided job id");

    // The configuration file names this agent.
    std::optional<JsonValue> rename = Ask("set_device_name", R"("name":"Other")");
    ASSERT_TRUE(rename.has_value());
    EXPECT_EQ(rename->String("error"), "Device name is specified in agent config");
}

TEST_F(ConsoleAgentStateTest, DeviceNameAndRestartInPlace) {
    agent_->configuredDeviceName = false;
    ASSERT_NO_FATAL_FAILURE(StartConnected());
    const std::optional<JsonValue> first = WaitHello();
    ASSERT_TRUE(first.has_value()) << Context();

    for (const char* fields : {"", R"("name":"")", R"("name":3)"}) {
        const std::optional<JsonValue> reply = Ask("set_device_name", fields);
        ASSERT_TRUE(reply.has_value()) << Context();
        EXPECT_EQ(reply->String("error"), "Device name cannot be empty") << fields;
    }
    size_t from = FrameCount();
    const std::optional<JsonValue> renamed = Ask("set_device_name", R"("name":"Renamed desk")");
    ASSERT_TRUE(renamed.has_value()) << Context();
    EXPECT_EQ(renamed->Find("info"), nullptr);
    EXPECT_EQ(renamed->Find("error"), nullptr);
    EXPECT_EQ(renamed->Find("complete"), nullptr);
    // The console hears the new name in a hello of its own.
    const std::optional<JsonValue> told = WaitHello(from);
    ASSERT_TRUE(told.has_value()) << Context();
    EXPECT_EQ(told->String("name"), "Renamed desk");

    const pid_t pid = agent_->Process()->pid();
    const size_t starts = Starts();
    from = FrameCount();
    const std::optional<JsonValue> ok = Ask("restart");
    ASSERT_TRUE(ok.has_value()) << Context();
    EXPECT_EQ(ok->String("info"), "Ok");
    EXPECT_EQ(ok->Find("error"), nullptr);

    // The same process runs the executable again: a new start in sync.log.
    ASSERT_TRUE(PollUntil([&] { return Starts() > starts; }, std::chrono::seconds(30))) << Context();
    ASSERT_TRUE(testsupport::WaitAgentStarted(*agent_->Process(), agent_->Storage(), std::chrono::seconds(30)))
        << Context();
    EXPECT_EQ(agent_->Process()->pid(), pid);
    const std::optional<JsonValue> hello = WaitHello(from);
    ASSERT_TRUE(hello.has_value()) << Context();
    EXPECT_EQ(hello->String("peer"), first->String("peer"));
    EXPECT_EQ(hello->String("name"), "Renamed desk");
}

}  // namespace
}  // namespace e2e
