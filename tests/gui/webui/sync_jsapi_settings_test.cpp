// The desktop settings commands on a started core: "setsettings" refuses a
// request with one bad key whole, ignores ports outside their ranges and
// saves what it applied; the advanced settings list global settings and
// folder defaults with their types and defaults, and "setadvancedsettings"
// changes the first named global setting and the folder defaults only when
// every value passed.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/AdvancedSettings.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "gui/JsApiFoldersFixture.h"
#include "gui/webui/SyncJSApi.h"
#include "gui/webui/WebuiListen.h"
#include "jqv/BandwidthScheduler.h"
#include "util/SyncPlatformApi.h"
#include "util/bencode/BencRender.h"

namespace sync_jsapi_settings_test {

using jsapitest::Request;

// Reads the file as raw bytes, so two results can be compared to tell whether the settings were
// saved. A file that cannot be opened gives an empty text, which is why a test checks that its
// first reading is not empty.
std::string SettingsFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The global settings a test changes, put back as they were.
class SavedGlobals {
public:
    // The values are taken as text at this moment, so the object must be made before the test
    // changes anything. Only the pointers to the names are kept; string literals, as the tests
    // pass them, live long enough.
    explicit SavedGlobals(std::vector<const char*> names) {
        for (const char* name : names) saved_.emplace_back(name, FormatSettingValue(FindSettingId(name)));
    }
    // Runs when the test body ends, also when an ASSERT leaves it early, and before the fixture's
    // TearDown. The read-only mark is taken off first and the value is written after it.
    ~SavedGlobals() {
        // The queue belongs to a single shared object, so entries left in it would reach the next
        // test.
        AdvancedSettings::GetInstance().ClearQueue();
        for (const auto& [name, text] : saved_) {
            SetSettingReadOnlyByName(name, false);
            const uint32_t id = FindSettingId(name);
            if (SetSettingFromText(id, text.c_str())) continue;
            // A value the validator refuses, such as the zero of a table
            // that was never loaded.
            const SettingType type = GetSettingEntry(id)->Type();
            // Switches are formatted as "true" and "false" and become 1 and 0; the rest is read as
            // a number. std::stoll throws on other text, and a throw from a destructor ends the
            // process, so only switches and numbers should be named here.
            const int64_t number = text == "true" ? 1 : text == "false" ? 0 : std::stoll(text);
            // Writes straight into the setting's storage in the width of its type, past the
            // validator that has just refused the value.
            StoreSettingNumber(type, static_cast<uint8_t*>(GetSettingValuePtr(id)), number);
        }
    }

private:
    std::vector<std::pair<const char*, std::string>> saved_;
};

// Runs the settings commands on a core whose scheduler and web UI address are known. TearDown goes
// the opposite way to SetUp: the scheduler is installed before the core is made and uninstalled
// after the base class has taken the core down.
class SyncJSApiSettings : public jsapitest::JsApiFoldersFixture {
protected:
    void SetUp() override {
        // Before the core is made: it makes its scheduler then.
        BandwidthScheduling::Install();
        ASSERT_NO_FATAL_FAILURE(JsApiFoldersFixture::SetUp());
        api_ = std::make_shared<SyncJSApi>();
        // The user accepted the terms: the commands run.
        termsShown_ = g_coreSettings.is_firstrun_window_shown;
        g_coreSettings.is_firstrun_window_shown = 1;
        RegisterGlobalSettingsHooks();
        AllowSettingsSave();
        // The listen address the web UI settings change half of.
        listenBefore_ = ReadWebuiListen();
        // A fixed start for the tests that change only the port or only the host of this address.
        WriteWebuiListen("127.0.0.1:8888");
        // Saved once now, so that the file exists and later readings have something to be compared
        // with.
        ASSERT_TRUE(SaveSettingsFile());
        settingsFile_ = storage_.path() + "/settings.dat";
    }
    void TearDown() override {
        g_coreSettings.is_firstrun_window_shown = termsShown_;
        WriteWebuiListen(listenBefore_);
        JsApiFoldersFixture::TearDown();
        BandwidthScheduling::Uninstall();
    }

    // Returns the whole reply as JSON text, status included, so one comparison also catches keys
    // that should not be there.
    std::string Run(const char* name, const BencodedDict& request = BencodedDict()) {
        return BencToJson(Call(name, request));
    }
    // Returns a copy because the list found belongs to the local reply. An ASSERT cannot be used
    // in a function that returns a value, so a missing list is recorded as a failure and an empty
    // one returned.
    BencodedList AdvancedList() {
        const BencodedDict reply = Call("advancedsettings");
        const BencodedList* list = jsapitest::ListIn(reply, "value");
        EXPECT_NE(list, nullptr) << BencToJson(reply);
        return list != nullptr ? *list : BencodedList();
    }
    // The entry of the advanced settings list with that name.
    BencodedDict AdvancedEntry(const std::string& name) {
        const BencodedList list = AdvancedList();
        for (size_t i = 0; i < list.GetCount(); ++i)
            if (list.GetDict(i)->GetStringCopy("name") == name) return *list.GetDict(i);
        // The failure is recorded and an empty dictionary returned, so the caller's comparison
        // fails too instead of reading a null pointer.
        ADD_FAILURE() << "no advanced setting " << name;
        return BencodedDict();
    }
    // A reference to the defaults the core itself uses, not a copy; the tests read and change them
    // inside Locked.
    TransferSettings& FolderDefaults() { return *core_->GetCoreSettings(); }

    std::string settingsFile_;
    std::string listenBefore_;
    uint8_t termsShown_ = 0;
};

// The request is checked as a whole before anything is applied. The name, ports, port mapping,
// limits and saved file are each compared with their state before, because they are kept in
// different places.
TEST_F(SyncJSApiSettings, OneBadKeyAppliesNoneOfTheOthers) {
    SavedGlobals saved({"bind_port", "upnp", "show_copy_key", "notify_complete"});
    const std::string nameBefore = core_->GetDeviceName();
    const int32_t portBefore = g_coreSettings.bind_port;
    const uint8_t upnpBefore = g_coreSettings.upnp;
    const std::string listenBefore = ReadWebuiListen();
    const int32_t downBefore = BandwidthScheduler::Get()->GetGlobalDownloadLimit(BandwidthScheduler::kUser);
    const std::string fileBefore = SettingsFileText(settingsFile_);
    // Two empty readings would be equal, and the later checks that the file did not change would
    // prove nothing.
    ASSERT_FALSE(fileBefore.empty());
    // The opposite of the current value, so applying the switch by mistake would show.
    const std::string flipped = upnpBefore != 0 ? "0" : "1";

    const struct {
        const char* key;
        const char* text;
        const char* error;
    } refusals[] = {
        {"dlrate", "0", "'dlrate' value is invalid"},
        {"dlrate", "-2", "'dlrate' value is invalid"},
        {"dlrate", "fast", "'dlrate' value is invalid"},
        {"ulrate", "0", "'ulrate' value is invalid"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.text);
        // The bad key comes last in the order the keys are applied.
        BencodedDict request = Request({{"devicename", "renamed"},
                                        {"listeningport", "20000"},
                                        {"dlrate", "5"},
                                        {"ulrate", "5"},
                                        {"portmapping", flipped},
                                        {"webui_port", "40000"}});
        // The good value has to go before the bad one is put in under the same key. For a bad
        // "dlrate" the "ulrate" of 5 stays valid, so each request has exactly one fault.
        request.Erase(r.key);
        request.InsertCString(r.key, r.text);
        EXPECT_EQ(Run("setsettings", request), std::string(R"({"error":")") + r.error + R"(","status":500})");
        EXPECT_EQ(core_->GetDeviceName(), nameBefore);
        EXPECT_EQ(g_coreSettings.bind_port, portBefore);
        EXPECT_EQ(g_coreSettings.upnp, upnpBefore);
        EXPECT_EQ(ReadWebuiListen(), listenBefore);
        EXPECT_EQ(BandwidthScheduler::Get()->GetGlobalDownloadLimit(BandwidthScheduler::kUser), downBefore);
        // Compared byte for byte: a refused request must not save either.
        EXPECT_EQ(SettingsFileText(settingsFile_), fileBefore);
    }

    // The same keys all valid: all applied and saved.
    EXPECT_EQ(Run("setsettings", Request({{"devicename", "renamed"},
                                          {"listeningport", "20000"},
                                          {"dlrate", "-1"},
                                          {"ulrate", "0x20"},
                                          {"portmapping", flipped},
                                          {"show_copy_key", "true"},
                                          {"webui_port", "40000"}})),
              R"({"status":200})");
    EXPECT_EQ(core_->GetDeviceName(), "renamed");
    EXPECT_EQ(g_coreSettings.bind_port, 20000);
    EXPECT_EQ(g_coreSettings.upnp, upnpBefore != 0 ? 0 : 1);
    EXPECT_EQ(g_coreSettings.show_copy_key, 1);
    EXPECT_EQ(GetWebuiListenPort(), 40000);
    // A limit of "-1" means no limit, while "0" and "-2" were refused above.
    EXPECT_EQ(BandwidthScheduler::Get()->GetGlobalDownloadLimit(BandwidthScheduler::kUser), BandwidthScheduler::kNoLimit);
    // Sent as "0x20": hexadecimal text is accepted, and 2 times 16 is 32.
    EXPECT_EQ(BandwidthScheduler::Get()->GetGlobalUploadLimit(BandwidthScheduler::kUser), 32);
    EXPECT_NE(SettingsFileText(settingsFile_), fileBefore);
    // The device name is not among the saved globals, so it is put back by hand.
    core_->SetDeviceName(nameBefore);
}

// A port out of range is not an error: the answer is still status 200 and the old port stays. The
// rows mark the limits: the listening port takes 0 and 1025 to 65535, the web UI port 1 to 65534.
TEST_F(SyncJSApiSettings, PortsOutsideTheirRangesAreIgnored) {
    SavedGlobals saved({"bind_port"});
    const struct {
        const char* key;
        const char* text;
        int expected;  // -1: unchanged
    } cases[] = {
        {"listeningport", "1025", 1025}, {"listeningport", "80", -1},  {"listeningport", "1024", -1},
        {"listeningport", "65536", -1},  {"listeningport", "port", -1}, {"listeningport", "0", 0},
        {"listeningport", "65535", 65535}, {"webui_port", "65535", -1}, {"webui_port", "65534", 65534},
        {"webui_port", "0", -1},         {"webui_port", "-5", -1},     {"webui_port", "1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        const bool webui = std::string(c.key) == "webui_port";
        // Read again for each row, because the rows build on each other: "80" has to leave the
        // 1025 that the row before it set.
        const int before = webui ? GetWebuiListenPort() : g_coreSettings.bind_port;
        EXPECT_EQ(Run("setsettings", Request({{c.key, c.text}})), R"({"status":200})");
        const int after = webui ? GetWebuiListenPort() : g_coreSettings.bind_port;
        EXPECT_EQ(after, c.expected < 0 ? before : c.expected);
    }
    // The saved settings hold the web UI's new port too.
    EXPECT_NE(SettingsFileText(settingsFile_).find("11:127.0.0.1:1"), std::string::npos);
}

TEST_F(SyncJSApiSettings, SwitchesReachTheirOwners) {
    SavedGlobals saved({"notify_complete"});
    // This switch belongs to the platform layer and not to the global settings, so it is
    // remembered here and set back at the end.
    const bool checkBefore = PlatformApi::IsUpdateCheckEnabled();
    EXPECT_EQ(Run("setsettings", Request({{"webui_localhost", "false"},
                                          {"check_update", checkBefore ? "0" : "1"},
                                          {"autostart", "1"},
                                          {"show_notifications", "0"}})),
              R"({"status":200})");
    // Searching backwards from position 0 can match only at the start, so this tests the host half
    // of the address and leaves the port open.
    EXPECT_EQ(ReadWebuiListen().rfind("0.0.0.0:", 0), 0u) << ReadWebuiListen();
    EXPECT_EQ(PlatformApi::IsUpdateCheckEnabled(), !checkBefore);
    EXPECT_TRUE(PlatformApi::IsAutoStartEnabled());
    EXPECT_EQ(g_coreSettings.notify_complete, 0);
    EXPECT_EQ(Run("setsettings", Request({{"webui_localhost", "1"}, {"autostart", "false"}})), R"({"status":200})");
    EXPECT_EQ(ReadWebuiListen().rfind("127.0.0.1:", 0), 0u) << ReadWebuiListen();
    EXPECT_FALSE(PlatformApi::IsAutoStartEnabled());
    PlatformApi::SetUpdateCheckEnabled(checkBefore);
}

// Switches are listed as real booleans and numbers as text, each beside its default. Values are
// first changed away from their defaults where the two could otherwise be mixed up.
TEST_F(SyncJSApiSettings, AdvancedSettingsListTypesValuesAndDefaults) {
    SavedGlobals saved({"enable_history_reporter", "share_file_ttl"});
    // The default is true, so a false value shows that "value" and "default_value" are filled
    // separately.
    SetSettingFromText(FindSettingId("enable_history_reporter"), "0");
    const BencodedDict history = AdvancedEntry("enable_history_reporter");
    EXPECT_EQ(BencToJson(history),
              R"({"default_value":true,"name":"enable_history_reporter","type":"boolean","value":false})");
    const BencodedDict ttl = AdvancedEntry("share_file_ttl");
    EXPECT_EQ(ttl.GetStringCopy("type"), "number");
    EXPECT_EQ(ttl.GetStringCopy("value"), FormatSettingValue(FindSettingId("share_file_ttl")));
    EXPECT_EQ(ttl.GetStringCopy("default_value"), FormatSettingDefault(FindSettingId("share_file_ttl")));

    // Folder defaults: the current value with its type, the registered default.
    Locked([&] { return FolderDefaults().Set<int>(tsid::folder_rescan_interval, 600); });
    // The 600 just set is the value and the registered 86400 the default, both as text even though
    // the type is "number".
    EXPECT_EQ(BencToJson(AdvancedEntry("folder_rescan_interval")),
              R"({"default_value":"86400","name":"folder_rescan_interval","type":"number","value":"600"})");
    EXPECT_EQ(BencToJson(AdvancedEntry("delete_synced_files_to")),
              R"({"default_value":"","name":"delete_synced_files_to","type":"string","value":""})");
    EXPECT_EQ(BencToJson(AdvancedEntry("lazy_indexing")),
              R"({"default_value":true,"name":"lazy_indexing","type":"boolean","value":true})");
    // Only advanced folder settings are listed.
    const BencodedList list = AdvancedList();
    // This one is a real folder default, which the next test sets by name, but it is not an
    // advanced one and so must not appear.
    for (size_t i = 0; i < list.GetCount(); ++i)
        EXPECT_NE(list.GetDict(i)->GetStringCopy("name"), "torrent_check_job_limit");
}

// A request may mix global settings with folder defaults. Every value is checked before the first
// is written, so each refused request below must leave both kinds, the queue and the saved file
// untouched.
TEST_F(SyncJSApiSettings, SetAdvancedSettingsAppliesAllOrNothing) {
    SavedGlobals saved({"share_file_ttl", "peer_expiration_days", "enable_history_reporter"});
    const uint32_t ttl = FindSettingId("share_file_ttl");
    const uint32_t expiration = FindSettingId("peer_expiration_days");
    const std::string ttlBefore = FormatSettingValue(ttl);
    // Chosen to differ from the current value, so that a change cannot go unnoticed: 7, or 8 when
    // it is 7 already.
    const std::string ttlWanted = ttlBefore == "7" ? "8" : "7";
    const std::string expirationBefore = FormatSettingValue(expiration);
    const int32_t historyBefore = GetBoolSetting(FindSettingId("enable_history_reporter"));
    const std::string fileBefore = SettingsFileText(settingsFile_);
    const int rescanBefore = Locked([&] { return FolderDefaults().Get<int>(tsid::folder_rescan_interval); });

    // The first three rows pair one good value with one bad one, with the fault once in the folder
    // default and twice in the global setting. A version that wrote values as it checked them
    // would fail on the pair whose good half came first.
    const std::vector<std::vector<std::pair<const char*, std::string>>> refusals = {
        // A valid global setting beside a folder default that does not convert.
        {{"share_file_ttl", ttlWanted}, {"folder_rescan_interval", "soon"}},
        // A valid folder default beside a switch that is neither true nor false.
        {{"enable_history_reporter", "yes"}, {"folder_rescan_interval", "700"}},
        // A number setting given a text.
        {{"share_file_ttl", "many"}, {"folder_rescan_interval", "700"}},
        // Nothing that names a setting.
        {{"no_such_setting", "1"}},
    };
    for (const auto& params : refusals) {
        SCOPED_TRACE(BencToJson(Request(params)));
        EXPECT_EQ(Run("setadvancedsettings", Request(params)), R"({"error":"Failed to set property","status":500})");
        EXPECT_EQ(FormatSettingValue(ttl), ttlBefore);
        EXPECT_EQ(GetBoolSetting(FindSettingId("enable_history_reporter")), historyBefore);
        EXPECT_EQ(Locked([&] { return FolderDefaults().Get<int>(tsid::folder_rescan_interval); }), rescanBefore);
        // A refused request must not leave a change waiting in the queue to be applied later.
        EXPECT_TRUE(AdvancedSettings::GetInstance().Queue().empty());
        EXPECT_EQ(SettingsFileText(settingsFile_), fileBefore);
    }

    // Two global settings: only the first in list order; the folder default too.
    // A folder default that is not advanced is set as well.
    EXPECT_EQ(Run("setadvancedsettings", Request({{"peer_expiration_days", "9"},
                                                  {"share_file_ttl", ttlWanted},
                                                  {"folder_rescan_interval", "700"},
                                                  {"torrent_check_job_limit", "5"}})),
              R"({"status":200})");
    EXPECT_EQ(Locked([&] { return FolderDefaults().Get<int>(tsid::torrent_check_job_limit); }), 5);
    EXPECT_EQ(FormatSettingValue(ttl), ttlWanted);
    // The request holds both global names, and the alphabet would put this one first; it is
    // unchanged because the list has "share_file_ttl" before it.
    EXPECT_EQ(FormatSettingValue(expiration), expirationBefore);
    EXPECT_EQ(Locked([&] { return FolderDefaults().Get<int>(tsid::folder_rescan_interval); }), 700);
    EXPECT_NE(SettingsFileText(settingsFile_), fileBefore);

    EXPECT_EQ(Run("setadvancedsettings", Request({{"enable_history_reporter", "0"}})), R"({"status":200})");
    // "0" is accepted as a switch, where "yes" was refused above.
    EXPECT_EQ(GetBoolSetting(FindSettingId("enable_history_reporter")), 0);
}

TEST_F(SyncJSApiSettings, SchedulerShowsTheUserRules) {
    // With no rules made by the user the scheduler is off and the list is empty, but present.
    EXPECT_EQ(Run("getscheduler"), R"({"status":200,"value":{"enabled":false,"rules":[]}})");
    // Marked last, since the loop expects refusals only. The three commands are sent without
    // parameters and still answer with the shutdown text.
    api_->SetShuttingDown();
    for (const char* name : {"getscheduler", "setsettings", "setadvancedsettings"})
        EXPECT_EQ(Run(name), R"({"error":"Rezo is shutting down","status":500})") << name;
}

}  // namespace sync_jsapi_settings_test
