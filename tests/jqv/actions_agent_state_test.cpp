// The console's actions that read and steer the agent, on a real core:
// "getSettings" (types, defaults, values, a global and a per-folder setting
// of one name), "get_detailed_info" (an agent without folders and one with a
// folder; the local clock's offset in "date"), "set_device_name",
// "recheckLockedFiles" and "getFilesQueue" (refusals, a folder without
// torrents, the progress of an upload).

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "ActionsFixture.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "errors/ErrorInfo.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "crypto/SyncSecret.h"
#include "core/transfer/BaseTransfer.h"
#include "jqv/ActiveFiles.h"
#include "jqv/DetailedInfo.h"
#include "jqv/SettingsListing.h"
#include "support/ScopedTimeZone.h"
#include "util/SyncPlatformApi.h"
#include "util/process/ProcessState.h"
#include "util/bencode/BencRender.h"

namespace actions_agent_state_test {

using actionstest::ActionsFixture;
using testsupport::JsonValue;

JsonValue Parse(const std::string& text) {
    std::optional<JsonValue> value = testsupport::ParseJson(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(JsonValue());
}

class ActionsAgentStateTest : public ActionsFixture {
protected:
    // One request; its final reply.
    JsonValue Ask(const std::string& action, const std::string& fields = "") {
        const size_t index = Sent().size();
        Act(R"({"m":"action","action":")" + action + R"(","token":"t)" + std::to_string(++tokens_) + "\"" +
            (fields.empty() ? "" : "," + fields) + "}");
        return WaitReply(index);
    }
    // The document a data action sends as JSON text in "info".
    JsonValue AskDocument(const std::string& action, const std::string& fields = "") {
        const JsonValue reply = Ask(action, fields);
        EXPECT_EQ(reply.Find("error"), nullptr) << reply.String("error");
        return Parse(reply.String("info"));
    }

    // A folder of the core under the console's id, its controller ready.
    BaseTransfer* AddFolder(const std::string& id, const std::string& name) {
        const std::string dir = folders_.path() + "/" + name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/a.txt") << "alpha";
        BaseTransfer* transfer = Locked([&]() -> BaseTransfer* {
            std::string error;
            EXPECT_EQ(core_->AddFolder(dir, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
            for (BaseTransfer* folder : core_->GetFolders())
                if (folder->GetPath() == dir) return folder;
            return nullptr;
        });
        EXPECT_NE(transfer, nullptr);
        if (transfer == nullptr) return nullptr;
        Locked([&] { return jobRuns_[id] = transfer; });
        EXPECT_TRUE(WaitWhileCoreTicks([&] {
            CoreLockGuard lock;
            const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
            return fc && fc->IsInitialized() && fc->IsReady() && fc->IsIdle();
        }));
        return transfer;
    }
    testsupport::TempDir folders_{"agent_state_folders_"};
    int tokens_ = 0;
};

// ---------------------------------------------------------------- getSettings

TEST_F(ActionsAgentStateTest, SettingsWithoutValuesCarryNoValues) {
    const JsonValue document = AskDocument("getSettings");
    const JsonValue* settings = document.Find("settings");
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(settings->IsObject());
    for (const auto& [name, entry] : settings->members) {
        EXPECT_EQ(entry.Find("value"), nullptr) << name;
        EXPECT_EQ(entry.Find("readOnly"), nullptr) << name;
        EXPECT_NE(entry.Find("type"), nullptr) << name;
        EXPECT_NE(entry.Find("restart"), nullptr) << name;
    }
    // Every registered per-folder setting is listed, to the registry's last id.
    const auto registry = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*registry);
    for (uint64_t id = registry->NextValueId(0); id < TransferSettings::kNumSettings; id = registry->NextValueId(id + 1))
        EXPECT_NE(settings->Find(registry->GetEffective(id)->name), nullptr) << id;
}

TEST_F(ActionsAgentStateTest, SettingsTypesDefaultsAndValues) {
    Locked([&] { return core_->GetCoreSettings()->Set<bool>(tsid::lazy_indexing, false); });
    const JsonValue document = AskDocument("getSettings", R"("values":true)");
    const JsonValue* settings = document.Find("settings");
    ASSERT_NE(settings, nullptr);

    const JsonValue* cache = settings->Find("quorbel_cpu_max_cache_size");
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->String("type"), "number");
    EXPECT_EQ(cache->Integer("default"), 52428800);
    EXPECT_NE(cache->Find("value"), nullptr);
    EXPECT_NE(cache->Find("readOnly"), nullptr);
    ASSERT_NE(cache->Find("restart"), nullptr);
    ASSERT_NE(cache->Find("restart")->Find("core"), nullptr);
    EXPECT_TRUE(cache->Find("restart")->Find("core")->boolean);

    const JsonValue* lazy = settings->Find("lazy_indexing");
    ASSERT_NE(lazy, nullptr);
    EXPECT_EQ(lazy->String("type"), "boolean");
    ASSERT_NE(lazy->Find("default"), nullptr);
    EXPECT_TRUE(lazy->Find("default")->boolean);
    ASSERT_NE(lazy->Find("value"), nullptr);
    EXPECT_FALSE(lazy->Find("value")->boolean);

    // A double's default is the "%f" text of the number.
    const JsonValue* lowat = settings->Find("peer_pending_lowat");
    ASSERT_NE(lowat, nullptr);
    EXPECT_EQ(lowat->String("type"), "double");
    EXPECT_EQ(lowat->String("default"), "0.800000");

    EXPECT_EQ(settings->Find("db_journal_mode")->String("type"), "string");
    EXPECT_EQ(settings->Find("db_journal_mode")->String("default"), "WAL");

    // A global kind without a console form.
    const JsonValue* host = settings->Find("upnp_cached_host");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->String("type"), "unknown");
    EXPECT_EQ(host->Find("default"), nullptr);
    EXPECT_EQ(host->Find("value"), nullptr);
}

TEST(SettingsListingTest, MultilineTextAndSharedNames) {
    BencodedDict entry;
    const TransferSettings::TypedVal<std::string> text(7, "notes", 0x400, "a\nb");
    WriteFolderSettingEntry(entry, 7, text, nullptr);
    EXPECT_EQ(BencToJson(entry), R"({"default":"a\nb","restart":{"core":false,"transfer":false},"type":"multiline-string"})");

    // A global record of a per-folder setting's name: the per-folder keys stay.
    const SettingsTableEntry record{"notes", 0, kSettingInt32 | kSettingRestart, 0, SettingDefault(int64_t{5}), nullptr, 0};
    const int32_t value = 9;
    WriteGlobalSettingEntry(entry, record, &value, true);
    const JsonValue json = Parse(BencToJson(entry));
    EXPECT_EQ(json.String("type"), "multiline-string");
    EXPECT_EQ(json.String("default"), "a\nb");
    EXPECT_FALSE(json.Find("restart")->Find("core")->boolean);
    EXPECT_EQ(json.Integer("value"), 9);
    EXPECT_FALSE(json.Find("readOnly")->boolean);
}

// ---------------------------------------------------------------- get_detailed_info

bool IsUpperHex(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F')) return false;
    return true;
}

TEST_F(ActionsAgentStateTest, DetailedInfoWithoutFolders) {
    const JsonValue reply = Ask("get_detailed_info");
    EXPECT_EQ(reply.Find("error"), nullptr);
    EXPECT_EQ(reply.Find("complete"), nullptr);
    const JsonValue info = Parse(reply.String("info"));
    ASSERT_NE(info.Find("transfers"), nullptr);
    EXPECT_EQ(info.Find("transfers")->kind, JsonValue::Kind::kArray);
    EXPECT_TRUE(info.Find("transfers")->items.empty());
    ASSERT_NE(info.Find("trackers"), nullptr);
    ASSERT_NE(info.Find("settings"), nullptr);
    const JsonValue* base = info.Find("base");
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(IsUpperHex(base->String("peerid"), 40)) << base->String("peerid");
    EXPECT_EQ(base->String("name"), Locked([&] { return core_->GetDeviceName(); }));
    ASSERT_NE(base->Find("cpu"), nullptr);
    EXPECT_LE(base->Find("cpu")->String("model").size(), 127u);
    ASSERT_NE(base->Find("limits"), nullptr);
    EXPECT_EQ(base->Find("limits")->Integer("up"), 0);

    // Kilobytes per second become bytes, past what 32 bits hold.
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.max_ul_rate = 3000000;
        g_coreSettings.max_dl_rate = 5;
    }
    const JsonValue limited = AskDocument("get_detailed_info");
    {
        SettingsLockGuard lock(GetSettingsLock());
        g_coreSettings.max_ul_rate = 0;
        g_coreSettings.max_dl_rate = 0;
    }
    ASSERT_NE(limited.Find("base"), nullptr);
    ASSERT_NE(limited.Find("base")->Find("limits"), nullptr);
    EXPECT_EQ(limited.Find("base")->Find("limits")->Integer("up"), 3072000000);
    EXPECT_EQ(limited.Find("base")->Find("limits")->Integer("down"), 5120);
    EXPECT_NE(base->Find("errors"), nullptr);
    EXPECT_EQ(base->Integer("torrents_count"), 0);
}

TEST_F(ActionsAgentStateTest, DetailedInfoOfAFolder) {
    BaseTransfer* plain = AddFolder("plain", "plain");
    BaseTransfer* changed = AddFolder("changed", "changed");
    ASSERT_TRUE(plain && changed);
    Locked([&] { return changed->GetSettings()->Set<bool>(tsid::lazy_indexing, false); });
    // A service folder, as a remote function makes one: never listed.
    std::filesystem::create_directories(folders_.path() + "/service");
    AddTransferParams service;
    service.path = folders_.path() + "/service";
    service.secret = GenerateSyncSecret();
    service.name = "service";
    service.accessType = AddTransferParams::kReadWrite;
    service.folderType = AddTransferParams::kCpuSyncFolder;
    service.force = true;
    ErrorInfo error;
    ASSERT_NE(Locked([&] { return core_->AddTransfer(service, error, nullptr, nullptr); }), nullptr) << error.ToString();
    ASSERT_EQ(Locked([&] { return core_->GetTransfers().size(); }), 3u);
    const std::string plainId = Locked([&] { return plain->GetKeyIdText(); });
    const JsonValue info = AskDocument("get_detailed_info");
    const JsonValue* transfers = info.Find("transfers");
    ASSERT_NE(transfers, nullptr);
    ASSERT_EQ(transfers->items.size(), 2u);
    for (const JsonValue& transfer : transfers->items) {
        EXPECT_EQ(transfer.String("type"), "folder");
        EXPECT_EQ(transfer.Find("transfer_type"), nullptr);
        EXPECT_EQ(transfer.Find("state"), nullptr);
        const JsonValue* fs = transfer.Find("fs");
        ASSERT_NE(fs, nullptr);
        EXPECT_EQ(fs->Integer("fs_errors_number"), fs->Integer("locked_files"));
        ASSERT_NE(fs->Find("job_queues_size"), nullptr);
        EXPECT_NE(fs->Find("job_queues_size")->Integer("realtime"), std::nullopt);
        EXPECT_GT(fs->Integer("tree_allocated_size").value_or(0), 0);
        ASSERT_NE(transfer.Find("statistics"), nullptr);
        EXPECT_NE(transfer.Find("statistics")->Find("transferred"), nullptr);
        ASSERT_NE(transfer.Find("size"), nullptr);
        EXPECT_NE(transfer.Find("size")->Integer("total_files_count"), std::nullopt);
        EXPECT_NE(transfer.Find("peers"), nullptr);
        EXPECT_NE(transfer.Find("errors"), nullptr);
        if (transfer.String("id") == plainId) {
            EXPECT_EQ(transfer.Find("sett"), nullptr);
        } else {
            ASSERT_NE(transfer.Find("sett"), nullptr);
            ASSERT_NE(transfer.Find("sett")->Find("lazy_indexing"), nullptr);
            EXPECT_FALSE(transfer.Find("sett")->Find("lazy_indexing")->boolean);
        }
    }
}

// A file the folder's warning lists as opened by another program counts as
// locked, and as the folder's file-system errors.
TEST_F(ActionsAgentStateTest, DetailedInfoCountsTheFolderLockedFiles) {
    BaseTransfer* folder = AddFolder("locked", "locked");
    ASSERT_NE(folder, nullptr);
    // An idle controller may not have listed the folder yet.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        return fc && fc->FindEntry(PathVectorT<std::string>("a.txt", '/')) != nullptr &&
               folder->GetFolderState() != nullptr;
    }));
    // A new status asks for the folder's recheck of locked files, due at once
    // while it never ran; here it finds the file free and drops the warning.
    // One run first puts the next a recheck interval away.
    EXPECT_EQ(Ask("recheckLockedFiles", R"("id":"locked")").String("info"), "Recheck has been scheduled");
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        const FilesControllerTasks* tasks = fc ? fc->GetTasks() : nullptr;
        return tasks != nullptr && tasks->recheckLockedFiles && !tasks->recheckLockedFiles->IsPending() &&
               !tasks->recheckLockedFiles->IsActive();
    }));
    ASSERT_TRUE(Locked([&] {
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        SyncFileEntry* entry = fc->FindEntry(PathVectorT<std::string>("a.txt", '/'));
        if (entry == nullptr || folder->GetFolderState() == nullptr) return false;
        // Status 1: the file could not be opened, another program holds it.
        fc->Errors().Add(entry, 1, 0);
        folder->GetFolderState()->UpdateFileEntryWarnings(entry);
        return true;
    }));
    // The folder's warnings reach the answer with the core's next tick.
    JsonValue info;
    const auto locked = [&] {
        info = AskDocument("get_detailed_info");
        const JsonValue* listed = info.Find("transfers");
        const JsonValue* counts = listed != nullptr && listed->items.size() == 1 ? listed->items[0].Find("fs") : nullptr;
        return counts != nullptr && counts->Integer("locked_files") == 1;
    };
    // A few core seconds bring that tick, far short of the next recheck.
    int ticks = 0;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        if (locked()) return true;
        if (ticks < 5) {
            ++ticks;
            g_testSteadySeconds.fetch_add(1);
            SyncMessageThread::Get().Wake();
        }
        return false;
    }));
    const JsonValue* transfers = info.Find("transfers");
    ASSERT_NE(transfers, nullptr);
    ASSERT_EQ(transfers->items.size(), 1u);
    const JsonValue* fs = transfers->items[0].Find("fs");
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->Integer("locked_files"), 1);
    EXPECT_EQ(fs->Integer("fs_errors_number"), 1);
    EXPECT_EQ(fs->Integer("remote_files_to_process"), 0);
}

TEST(DetailedInfoDateTest, WholeHoursOfTheLocalOffset) {
    struct Case {
        const char* zone;
        const char* ends;
    };
    // POSIX zones count west of Greenwich as positive.
    const Case cases[] = {
        {"UTC0", "GMT+0"},  {"IST-5:30", "GMT+5"}, {"NST+3:30", "GMT-3"},
        {"XXX+0:30", "GMT+0"}, {"EST+5", "GMT-5"},   {"CEST-2", "GMT+2"},
    };
    // 2024-06-01 12:00:00 UTC.
    const time_t now = 1717243200;
    for (const Case& c : cases) {
        testsupport::ScopedTimeZone zone(c.zone);
        const std::string date = FormatDetailedInfoDate(now);
        EXPECT_TRUE(date.size() > std::string(c.ends).size() &&
                    date.compare(date.size() - std::string(c.ends).size(), std::string::npos, c.ends) == 0)
            << c.zone << ": " << date;
        EXPECT_EQ(date.size(), std::string("2024/06/01 12:00:00 ").size() + std::string(c.ends).size()) << date;
    }
    testsupport::ScopedTimeZone utc("UTC0");
    EXPECT_EQ(FormatDetailedInfoDate(now), "2024/06/01 12:00:00 GMT+0");
}

// ---------------------------------------------------------------- set_device_name, recheckLockedFiles

TEST_F(ActionsAgentStateTest, DeviceName) {
    EXPECT_EQ(Ask("set_device_name").String("error"), "Device name cannot be empty");
    EXPECT_EQ(Ask("set_device_name", R"("name":"")").String("error"), "Device name cannot be empty");
    EXPECT_EQ(Ask("set_device_name", R"("name":7)").String("error"), "Device name cannot be empty");

    const JsonValue done = Ask("set_device_name", R"("name":" Desk  ")");
    EXPECT_EQ(done.Find("info"), nullptr);
    EXPECT_EQ(done.Find("error"), nullptr);
    EXPECT_EQ(done.Find("complete"), nullptr);
    EXPECT_EQ(Locked([&] { return core_->GetDeviceName(); }), " Desk  ");

    // A name from the configuration file stands, whatever the console sends.
    Locked([&] { return core_->GetConfig()->device_name = "from-config"; });
    EXPECT_EQ(Ask("set_device_name", R"("name":"Other")").String("error"), "Device name is specified in agent config");
    EXPECT_EQ(Ask("set_device_name").String("error"), "Device name is specified in agent config");
    EXPECT_EQ(Locked([&] { return core_->GetDeviceName(); }), " Desk  ");
}

TEST_F(ActionsAgentStateTest, RecheckLockedFiles) {
    EXPECT_EQ(Ask("recheckLockedFiles", R"("id":"nosuch")").String("error"), "Can't find a transfer with provided job id");
    ASSERT_NE(AddFolder("f1", "recheck"), nullptr);
    const JsonValue done = Ask("recheckLockedFiles", R"("id":"f1")");
    EXPECT_EQ(done.String("info"), "Recheck has been scheduled");
    EXPECT_EQ(done.Find("error"), nullptr);
}

// The restart asks the application to end, and the test binary must not
// end or re-execute: a recorded post, and a managed peer (no relaunch).
std::atomic<int> g_restartPosts{0};
void RecordRestartPost(uint32_t, void*) { ++g_restartPosts; }
bool RestartByManager() { return true; }

TEST_F(ActionsAgentStateTest, RestartOnceThenNotSupported) {
    g_restartPosts = 0;
    PlatformApi::SetAgentMessagePoster(&RecordRestartPost);
    PlatformApi::SetManagementPeerReader(&RestartByManager);
    const JsonValue first = Ask("restart");
    // Refused while the first waits for its reply to leave, and after.
    const JsonValue second = Ask("restart", R"("force":true)");
    EXPECT_TRUE(WaitWhileCoreTicks([] { return g_restartPosts.load() == 1; }));
    const JsonValue third = Ask("restart");
    PlatformApi::CancelRestartRequest();
    PlatformApi::SetAgentMessagePoster(nullptr);
    PlatformApi::SetManagementPeerReader(nullptr);
    SetExitStatus(0, "", false);
    EXPECT_EQ(first.String("info"), "Ok");
    EXPECT_EQ(first.Find("error"), nullptr);
    EXPECT_EQ(second.String("error"), "Not supported");
    EXPECT_EQ(second.Find("error_code"), nullptr);
    EXPECT_EQ(third.String("error"), "Not supported");
    EXPECT_EQ(g_restartPosts.load(), 1);
}

// ---------------------------------------------------------------- getFilesQueue

TEST_F(ActionsAgentStateTest, FilesQueueRefusals) {
    ASSERT_NE(AddFolder("q1", "queue"), nullptr);
    struct Case {
        const char* fields;
        const char* error;
    };
    const Case cases[] = {
        {R"("direction":1)", "No transfers specified"},
        {R"("id":[],"direction":1)", "No transfers specified"},
        {R"("id":5,"direction":1)", "No transfers specified"},
        {R"("id":"q1")", "Invalid direction"},
        {R"("id":"q1","direction":0)", "Invalid direction"},
        {R"("id":"q1","direction":4)", "Invalid direction"},
        {R"("id":["nosuch",7],"direction":3)",
         "Can not find transfers with provided ids or all of them are in invalid state"},
    };
    for (const Case& c : cases) {
        const JsonValue reply = Ask("getFilesQueue", c.fields);
        EXPECT_EQ(reply.String("error"), c.error) << c.fields;
        EXPECT_EQ(reply.Find("error_code"), nullptr) << c.fields;
    }
}

TEST_F(ActionsAgentStateTest, FilesQueueOfAFolderWithoutTorrents) {
    ASSERT_NE(AddFolder("q1", "idle"), nullptr);
    const JsonValue both = AskDocument("getFilesQueue", R"("id":["q1","q1","nosuch"],"direction":3,"maxFiles":0)");
    EXPECT_EQ(both.Integer("downActiveFilesCount"), 0);
    EXPECT_EQ(both.Integer("upActiveFilesCount"), 0);
    EXPECT_EQ(both.Find("downActiveFiles"), nullptr);
    EXPECT_EQ(both.Find("upActiveFiles"), nullptr);
    const JsonValue down = AskDocument("getFilesQueue", R"("id":"q1","direction":1)");
    EXPECT_EQ(down.Integer("downActiveFilesCount"), 0);
    EXPECT_EQ(down.Find("upActiveFilesCount"), nullptr);
}

TEST(ActiveFilesTest, UploadProgress) {
    struct Case {
        uint64_t missing;
        uint64_t pieces;
        int64_t progress;
    };
    // No peer lacks a piece: the upload is complete.
    const Case cases[] = {{0, 10, 100}, {10, 10, 0}, {3, 10, 70}, {1, 3, 67}, {2, 3, 34}, {0, 0, 100}, {12, 10, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(UploadProgress(c.missing, c.pieces), c.progress) << c.missing << "/" << c.pieces;
}

}  // namespace actions_agent_state_test
