/*
 * Checks what happens to a SyncConfig after it has been read: ApplyToGlobals copies it into the
 * global settings, ApplyToCore hands the directory root, policy, whitelist and settings layer to a
 * core, and OnConfigLoaded passes on the device name and brings the core's folders in line with
 * the listed ones. ApplyToCore has to run before OnConfigLoaded, which takes no argument and works
 * on the core it was given earlier. FakeCore and FakeConfigFolder stand on the other side and
 * record the calls. The first argument of both Apply methods tells a first start from a later one,
 * and many tests compare the two.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/ConfigTexts.h"
#include "core/state/config/AdvancedSettings.h"
#include "core/state/config/SyncConfig.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testsupport;

namespace {

class SyncConfigTest : public ::testing::Test {
protected:
    // The global table, the web UI server settings, the debug masks and the advanced queue outlive
    // a single test, so each of them is put back to a known state here.
    void SetUp() override {
        InitGlobalSettingsTable();
        ResetSettingsFileForTesting();
        // A fatal failure in SetUp keeps the test body from running. Without a storage folder, the
        // tests that look for settings.dat there would be pointless.
        ASSERT_TRUE(SetStoragePath(store.path()));
        // Follows the reset of the settings file, here and in the command-line test; both then
        // expect settings.dat to be written.
        AllowSettingsSave();
        SetWebuiListenAddress("");
        GetWebUiServerConfig() = WebUiServerConfig();
        AdvancedSettings::GetInstance().ClearQueue();
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        // Single bits of this mask lift restrictions on the UI and the web UI, so it has to start
        // at zero.
        GetDebugOptions()->featuresMask.store(0);
        TakeNewLogTexts();
    }
    void TearDown() override {
        // The installer is a static of SyncConfig, and the one set by a test captures that test's
        // local variables by reference. Left in place, it would be called later with dangling
        // references.
        SyncConfig::SetFolderConfigInstaller(nullptr);
        AdvancedSettings::GetInstance().ClearQueue();
        ResetSettingsFileForTesting();
        SetStoragePath("");
        InitGlobalSettingsTable();
    }
    // Joins the body and the management server part into one object. The comma is added just for a
    // body that is not empty, so an empty body still gives valid JSON. The result is returned so
    // that callers can stop with ASSERT_TRUE.
    bool Read(SyncConfig& config, const std::string& body) {
        const std::string path = files / "sync.conf";
        EXPECT_TRUE(WriteFile(path, "{" + body + (body.empty() ? "" : ", ") + kMgmt + "}"));
        const bool ok = config.ReadConfigFile(path);
        EXPECT_TRUE(ok) << config.last_error;
        return ok;
    }

    // Saved settings and configuration files live in separate folders, so neither can be mistaken
    // for the other.
    TempDir store{"cfgstore"};
    TempDir files{"cfgfiles"};
};

TEST_F(SyncConfigTest, ConstructionBuildsTheTwoLayers) {
    SyncConfig c;
    ASSERT_TRUE(c.registry_layer && c.config_layer);
    EXPECT_EQ(c.registry_layer->Get<int>(tsid::socks_server_port), 1080);
    EXPECT_EQ(c.config_layer->Get<int>(tsid::socks_server_port), 1080);  // inherited
    // The value can be read through the configuration layer although it is not stored there: 1080
    // comes from the registry layer. IsOverridden is what tells the two cases apart.
    EXPECT_FALSE(c.config_layer->IsOverridden(tsid::socks_server_port));
    EXPECT_EQ(c.listening_port, -1);
    EXPECT_EQ(c.agree_to_EULA, "no");
    EXPECT_TRUE(c.autostart);
    EXPECT_TRUE(c.show_tray);
}

// Four starts share one global table. With no port given, a first start sets 0, or 3328 when the
// proxy server is enabled, and a later start keeps the 1234 it finds. A port from the file wins
// and becomes read-only. That mark stays in the table, so the check for a writable port has to
// come before the last block.
TEST_F(SyncConfigTest, BindPortOnFirstAndLaterStarts) {
    {
        SyncConfig c;
        c.ApplyToGlobals(true);
        EXPECT_EQ(g_coreSettings.bind_port, 0);
        EXPECT_FALSE(IsSettingReadOnlyByName("bind_port"));
    }
    {
        SyncConfig c;
        // The last argument marks the value read-only, as reading it from a file would.
        c.config_layer->Set<bool>(tsid::proxy_server_enabled, true, true);
        c.ApplyToGlobals(true);
        EXPECT_EQ(g_coreSettings.bind_port, 3328);
    }
    {
        g_coreSettings.bind_port = 1234;
        SyncConfig c;
        c.ApplyToGlobals(false);
        EXPECT_EQ(g_coreSettings.bind_port, 1234);
    }
    {
        SyncConfig c;
        ASSERT_TRUE(Read(c, R"("listening_port": 4444)"));
        c.ApplyToGlobals(false);
        EXPECT_EQ(g_coreSettings.bind_port, 4444);
        EXPECT_TRUE(IsSettingReadOnlyByName("bind_port"));
    }
}

TEST_F(SyncConfigTest, LimitsAreClampedAndOnlySetWhenGiven) {
    // Both limits start with values that differ from 0, so a write can be told from no write. The
    // file's -5 is raised to 0, and the download limit, which the file leaves out, keeps its 60.
    g_coreSettings.max_ul_rate = 50;
    g_coreSettings.max_dl_rate = 60;
    SyncConfig c;
    ASSERT_TRUE(Read(c, R"("upload_limit": -5)"));
    c.ApplyToGlobals(false);
    EXPECT_EQ(g_coreSettings.max_ul_rate, 0);
    EXPECT_EQ(g_coreSettings.max_dl_rate, 60);
}

TEST_F(SyncConfigTest, EveryApplicationSwitchesOffUpdatesAndStatistics) {
    for (bool first : {true, false}) {
        // Both switches are turned on again in every round; otherwise the second round would pass
        // on what the first one left.
        g_coreSettings.check_update = 1;
        g_coreSettings.send_statistics = 1;
        SyncConfig c;
        c.ApplyToGlobals(first);
        EXPECT_EQ(g_coreSettings.check_update, 0);
        EXPECT_EQ(g_coreSettings.send_statistics, 0);
    }
}

TEST_F(SyncConfigTest, FileValuesReachTheGlobalTable) {
    SyncConfig c;
    // The two advanced settings go into the queue while the file is read and reach the global
    // table when ApplyToGlobals runs.
    ASSERT_TRUE(Read(c, R"("agree_to_EULA": "yes", "use_upnp": true, "display_new_version": false,
        "profiler_enabled": true, "log_ttl": 12,
        "webui": {"listen": "0.0.0.0:9000", "ssl_certificate": "c.pem", "force_https": true, "autostart": false})"));
    c.ApplyToGlobals(false);
    // One "yes" sets two values: the first-run window counts as shown and the user terms as
    // accepted.
    EXPECT_EQ(g_coreSettings.is_firstrun_window_shown, 1);
    EXPECT_EQ(g_coreSettings.agreed_userterms_version, 1);
    EXPECT_EQ(g_coreSettings.upnp, 1);
    EXPECT_EQ(g_coreSettings.display_new_version, 0);
    // Queued advanced settings are applied read-only.
    EXPECT_EQ(g_coreSettings.profiler_enabled, 1);
    EXPECT_TRUE(IsSettingReadOnlyByName("profiler_enabled"));
    EXPECT_EQ(g_coreSettings.log_ttl, 12);
    EXPECT_TRUE(IsSettingReadOnlyByName("log_ttl"));
    // Giving "listen" is what enables the web UI. Without it, ApplyToGlobals leaves webui_enable
    // at 0.
    EXPECT_EQ(g_webUiSettings.webui_enable, 1);
    EXPECT_EQ(GetWebuiListenAddress(), "0.0.0.0:9000");
    EXPECT_EQ(GetWebUiServerConfig().certificate, "c.pem");
    EXPECT_TRUE(GetWebUiServerConfig().forceHttps);
    EXPECT_FALSE(GetWebUiServerConfig().autostart);
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("Configuration from file \"" + files.path() + "/sync.conf\" has been applied"));
    // The settings file was written.
    struct stat st {};
    EXPECT_EQ(stat((store.path() + "/settings.dat").c_str(), &st), 0);
}

// A folder's "settings" dictionary is kept whole, nested values included;
// the keys after it are read as before.
TEST_F(SyncConfigTest, AFoldersSettingsDictionaryIsKeptWhole) {
    SyncConfig c;
    // "search_lan" stands after the nested dictionaries, so its value proves that the parser came
    // back to the folder's own keys. The "secret" inside "cluster_info" has to stay plain data
    // there.
    ASSERT_TRUE(Read(c, R"("shared_folders": [{"secret": "ABC", "dir": "/x",
        "settings": {"raft_hb_sec": 2, "name": "n", "off": false,
                     "cluster_info": {"secret": "s", "type": "ha", "v": 1, "agents": ["AA", "BB"], "none": null}},
        "search_lan": false}])"));
    ASSERT_EQ(c.shared_folders.size(), 1u);
    const SyncConfig::SharedFolder& folder = c.shared_folders[0];
    EXPECT_FALSE(folder.search_lan);
    EXPECT_EQ(folder.settings.GetInt64("raft_hb_sec"), 2);
    EXPECT_EQ(folder.settings.GetString("name"), "n");
    // The default 7 tells a stored false from a missing key: stored, it reads as 0.
    EXPECT_EQ(folder.settings.GetInt64("off", 7), 0);
    const BencEntity* cluster = folder.settings.Get("cluster_info");
    ASSERT_NE(cluster, nullptr);
    // The type is checked before the static_cast, which does no check of its own. The same is done
    // for the list below.
    ASSERT_EQ(cluster->GetType(), BENC_DICT);
    const auto& info = *static_cast<const BencodedDict*>(cluster);
    EXPECT_EQ(info.GetString("type"), "ha");
    EXPECT_EQ(info.GetInt64("v"), 1);
    const BencEntity* agents = info.Get("agents");
    ASSERT_NE(agents, nullptr);
    ASSERT_EQ(agents->GetType(), BENC_LIST);
    EXPECT_EQ(static_cast<const BencodedList*>(agents)->GetCount(), 2u);
    // A null inside the dictionary leaves no entry and does not fail the file, whereas a null for
    // a known key such as "device_name" is refused.
    EXPECT_EQ(info.Get("none"), nullptr);
}

TEST_F(SyncConfigTest, WebUiListenAddressDefaultsWhenNoneIsKnown) {
    SyncConfig c;
    c.ApplyToGlobals(false);
    EXPECT_EQ(GetWebuiListenAddress(), "127.0.0.1:8888");
    SetWebuiListenAddress("10.0.0.1:1");
    c.ApplyToGlobals(false);
    EXPECT_EQ(GetWebuiListenAddress(), "10.0.0.1:1");
    EXPECT_EQ(g_webUiSettings.webui_enable, 0);  // no "listen" in a file
}

// The web UI never lets an empty password in unless that was explicitly allowed.
TEST_F(SyncConfigTest, EmptyWebUiPasswordNeedsExplicitPermission) {
    // One start of the web UI: extra keys for its section, whether a password digest is already
    // stored, whether it is a first start, and whether the credentials must count as set
    // afterwards.
    struct Case {
        const char* webui;
        bool storedHash;
        bool first;
        bool credentialsSet;
    };
    const Case cases[] = {
        {"", false, true, false},
        {R"("allow_empty_password": false)", false, true, false},
        {R"("allow_empty_password": true)", false, true, true},
        // The first start clears a stored digest, so no password is left.
        {"", true, true, false},
        {"", true, false, true},
    };
    for (const Case& k : cases) {
        // The flag and the digest live in the global table, so each row needs a new one.
        InitGlobalSettingsTable();
        if (k.storedHash) {
            // The content of the digest is arbitrary. What matters to these rows is that one is
            // present.
            g_webUiSettings.webui_hashword.data = static_cast<uint8_t*>(std::malloc(20));
            std::memset(g_webUiSettings.webui_hashword.data, 7, 20);
            g_webUiSettings.webui_hashword.length = 20;
        }
        SyncConfig c;
        // The extra keys go after "listen", and the comma is left out when there are none, because
        // a trailing comma is a syntax error.
        ASSERT_TRUE(Read(c, std::string(R"("webui": {"listen": "127.0.0.1:1")") +
                                (*k.webui ? std::string(", ") + k.webui : std::string()) + "}"));
        c.ApplyToGlobals(k.first);
        EXPECT_EQ(g_coreSettings.is_webui_credentials_set, k.credentialsSet ? 1 : 0) << k.webui << k.first;
        // The expected flag is derived from the row itself: the word "true" occurs in just the row
        // that allows an empty password.
        EXPECT_EQ(GetWebUiServerConfig().allowEmptyPassword, std::strstr(k.webui, "true") != nullptr);
        if (k.first) {
            // Holds for each first start: the digest is cleared if there was one and stays null if
            // there was none.
            EXPECT_EQ(g_webUiSettings.webui_hashword.data, nullptr);
        }
    }
}

TEST_F(SyncConfigTest, CommandLineGlobalSettingsReachTheTableAndNeverTheState) {
    constexpr const char* kCmdPassword = "cmd pass 41";
    for (const bool first : {true, false}) {
        // The first round leaves a password, changed settings and a saved file behind. The reset
        // gives the second round the same starting point, so the two differ in the start type
        // alone.
        InitGlobalSettingsTable();
        ResetSettingsFileForTesting();
        AllowSettingsSave();
        // A digest of an older password that the command line replaces.
        SetWebUIPassword("older");
        SyncConfig c;
        ASSERT_TRUE(Read(c, R"("webui": {"listen": "127.0.0.1:1"})"));
        // Stores a value as text, the form in which every parameter of this test arrives. "false"
        // must therefore be converted before it can end up as 0 in notify_complete.
        auto put = [&](const char* k, const char* v) {
            BencEntity e;
            e.SetString(v, -1);
            c.policy_params.Emplace(k, std::move(e));
        };
        put("webui.password", kCmdPassword);
        put("notify_complete", "false");
        put("webui.port", "99");           // refused by its validator
        put("lan_encrypt_data", "0");      // a folder setting: left for the state
        // The port is compared with its value from before the call, so the test does not depend on
        // what the default is.
        const int32_t portBefore = g_webUiSettings.webui_port;
        TakeNewLogTexts();

        c.ApplyToGlobals(first);

        // Must hold on a first start too. Such a start clears the stored digest, so the command
        // line's password has to end up in the table in spite of that clearing.
        EXPECT_TRUE(CheckWebUIPassword(kCmdPassword)) << first;
        EXPECT_FALSE(CheckWebUIPassword("older")) << first;
        EXPECT_FALSE(CheckWebUIPassword("")) << first;
        // The password is kept as a digest, and the clear-text field stays empty.
        EXPECT_STREQ(g_webUiSettings.webui_password, "");
        EXPECT_EQ(g_coreSettings.is_webui_credentials_set, 1);
        EXPECT_EQ(g_coreSettings.notify_complete, 0);
        EXPECT_EQ(g_webUiSettings.webui_port, portBefore);
        // Global settings are taken out of policy_params once handled, including the refused port.
        // The folder setting stays, because ApplyPolicyParamsToState needs it later.
        for (const char* name : {"webui.password", "notify_complete", "webui.port"})
            EXPECT_EQ(c.policy_params.Get(name), nullptr) << name;
        EXPECT_EQ(c.policy_params.GetString("lan_encrypt_data"), "0");

        const std::vector<std::string> log = TakeNewLogTexts();
        EXPECT_THAT(log, Contains("Command line: using webui.password = \"***\""));
        EXPECT_THAT(log, Contains("Command line: using notify_complete = \"false\""));
        EXPECT_THAT(log, Contains("Command line: ignored invalid value \"99\" for \"webui.port\""));
        EXPECT_THAT(log, Not(Contains(HasSubstr(kCmdPassword))));
        const std::string saved = ReadFile(store / "settings.dat");
        // An empty or unreadable file would contain no password either, so the search below proves
        // something just when there is content.
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.find(kCmdPassword), std::string::npos);
    }
}

TEST_F(SyncConfigTest, DisabledCertificateCheckWarnsAtEveryStart) {
    SyncConfig c;
    ASSERT_TRUE(Read(c, ""));
    c.ApplyToGlobals(false);
    EXPECT_THAT(TakeNewLogTexts(), Not(Contains(HasSubstr("certificate check"))));

    SyncConfig off;
    const std::string path = files / "off.conf";
    // Written by hand because Read appends its own management server part, and this text needs its
    // own with the check disabled.
    ASSERT_TRUE(WriteFile(path, R"({"management_server": {"host": "mc", "disable_cert_check": true}})"));
    ASSERT_TRUE(off.ReadConfigFile(path));
    // Two starts of the same object must both warn; a warning given once per process or per object
    // would fail the second round. Taking the log lines in each round keeps the first warning from
    // counting twice.
    for (int start = 0; start < 2; ++start) {
        off.ApplyToGlobals(false);
        EXPECT_THAT(TakeNewLogTexts(), Contains(HasSubstr("certificate check of the management server \"mc\" is "
                                                          "disabled")));
    }
}

TEST_F(SyncConfigTest, FolderConfigurationIsInstalledWhenListsAreGiven) {
    int calls = 0;
    std::vector<SyncConfig::AddressList> got;
    // Trackers, relays and proxies are handed over in one call. A list that the file leaves out
    // arrives empty, which the check on the proxies relies on.
    SyncConfig::SetFolderConfigInstaller([&](const auto& trackers, const auto&, const auto& proxies) {
        ++calls;
        got = trackers;
        EXPECT_TRUE(proxies.empty());
    });
    SyncConfig none;
    // With no list given, the installer must not be called at all; a call with three empty lists
    // would count as well.
    none.ApplyToGlobals(false);
    EXPECT_EQ(calls, 0);
    SyncConfig c;
    ASSERT_TRUE(Read(c, R"("folder_config": {"trackers": [{"addr": "1.2.3.4:5"}]})"));
    c.ApplyToGlobals(false);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, (std::vector<SyncConfig::AddressList>{{"1.2.3.4:5"}}));
}

// Changes one condition at a time. A management host forbids the UI unless feature bit 0x40 or
// use_gui allows it. The web UI needs "listen", and a list of shared folders turns it off again
// unless bit 0x80 is set.
TEST_F(SyncConfigTest, UiAndWebUiSwitches) {
    SyncConfig c;
    EXPECT_TRUE(c.IsUiAllowed());  // no management host
    c.management->host = "mc";
    EXPECT_FALSE(c.IsUiAllowed());
    GetDebugOptions()->featuresMask.store(0x40);
    EXPECT_TRUE(c.IsUiAllowed());
    GetDebugOptions()->featuresMask.store(0);
    c.use_gui = true;
    EXPECT_TRUE(c.IsUiAllowed());

    EXPECT_FALSE(c.IsWebUiEnabled());
    c.listen_set = true;
    EXPECT_TRUE(c.IsWebUiEnabled());
    c.shared_folders.emplace_back();
    EXPECT_FALSE(c.IsWebUiEnabled());
    GetDebugOptions()->featuresMask.store(0x80);
    EXPECT_TRUE(c.IsWebUiEnabled());
}

// Keeps the last value given to each setter, so a test can see what reached the folder. The
// switches are ints although the setters take bools: -1 means that the setter was not called,
// which neither 0 nor 1 could express.
class FakeConfigFolder : public SyncConfigFolder {
public:
    ErrorInfo SetSettings(const BencodedDict& settings, uint32_t&) override {
        settingsGiven.push_back(settings.GetString("name"));
        return ErrorInfo();
    }
    std::vector<std::string> settingsGiven;
    // The folder's settings are a child of the parent layer, so values and read-only marks above
    // it apply to the folder. The parent is dereferenced, so the core must already have its layer
    // before a folder is made.
    FakeConfigFolder(const Secrets::String& text, std::shared_ptr<TransferSettings> parent)
        : secret(CreateSyncSecret(text)), settings(TransferSettings::CreateChild(*parent)) {}
    std::shared_ptr<SyncSecret> GetSecret() const override { return secret; }
    bool IsServiceFolder() const override { return service; }
    bool IsDeletionPending() const override { return pending; }
    void SetSearchLan(bool on) override { searchLan = on; }
    std::shared_ptr<TransferSettings> GetSettings() const override { return settings; }
    void SetUseTrash(bool on) override { useTrash = on; }
    bool HasFilesController() const override { return controller; }
    void SetTrashEnabled(bool on) override { trashEnabled = on; }
    void SetOverwriteChanges(int32_t v) override { overwrite = v; }
    void SetKnownHosts(bool enabled, const std::vector<std::string>& h) override {
        hostsEnabled = enabled;
        hosts = h;
    }

    std::shared_ptr<SyncSecret> secret;
    std::shared_ptr<TransferSettings> settings;
    bool service = false;
    bool pending = false;
    bool controller = true;
    int searchLan = -1, useTrash = -1, trashEnabled = -1, overwrite = -1, hostsEnabled = -1;
    std::vector<std::string> hosts;
};

// Plays the core: it owns the folders and notes every root, removal and addition in order. Certain
// paths passed to AddFolder cause the failures that the tests need.
class FakeCore : public SyncConfigCore {
public:
    bool SetDirectoryRoot(const std::string& path) override {
        roots.push_back(path);
        // Setting accept to false plays a root that the process may not access. The path is
        // recorded in either case.
        return accept;
    }
    void SetDirectoryRootPolicy(int32_t p) override { policy = p; }
    void SetDirectoryWhitelist(const std::vector<std::string>& d) override { whitelist = d; }
    void SetSettingsLayer(std::shared_ptr<TransferSettings> l) override { layer = std::move(l); }
    void SetDeviceName(const std::string& name) override { device = name; }
    // A counter instead of a flag, so nested locking works and a lock without its unlock is still
    // visible after the call.
    void LockCore() override { ++locked; }
    void UnlockCore() override { --locked; }
    size_t GetFolderCount() const override { return folders.size(); }
    SyncConfigFolder* GetFolder(size_t i) override {
        EXPECT_GT(locked, 0);  // folder walks hold the core lock
        return folders[i].get();
    }
    void RemoveFolder(SyncConfigFolder* f) override {
        for (auto it = folders.begin(); it != folders.end(); ++it) {
            if (it->get() == f) {
                // The share ID is copied first, since erasing destroys the folder that the
                // caller's pointer refers to. The loop ends right after the erase because the
                // iterator is no longer valid.
                removed.push_back(it->get()->secret->GetShareID());
                folders.erase(it);
                return;
            }
        }
    }
    // Records the attempt before deciding, with "!" for a forced one. "/bad" fails with a text,
    // and "/full" fails until it is forced. A folder that already exists under the same share ID
    // gives success without a second one.
    int64_t AddFolder(const std::string& dir, const Secrets::String& s, bool, bool force, std::string* text) override {
        adds.push_back(dir + (force ? "!" : ""));
        if (dir == "/bad") {
            *text = "no access";
            return SE_FS_NO_PERMISSIONS;
        }
        if (dir == "/full" && !force) return SE_FS_FOLDER_NOT_EMPTY;
        auto added = std::make_unique<FakeConfigFolder>(s, layer);
        for (const auto& f : folders)
            if (f->secret->GetShareID() == added->secret->GetShareID()) return 0;
        folders.push_back(std::move(added));
        return 0;
    }
    // Puts a folder into the core without recording it in adds. The reference stays valid while
    // the list grows, because the vector holds pointers and the folder itself does not move.
    FakeConfigFolder& Add(const Secrets::String& s) {
        folders.push_back(std::make_unique<FakeConfigFolder>(s, layer));
        return *folders.back();
    }

    bool accept = true;
    std::vector<std::string> roots;
    int32_t policy = -1;
    // The marker tells an untouched whitelist from one that was set to an empty list.
    std::vector<std::string> whitelist{"unset"};
    std::shared_ptr<TransferSettings> layer;
    std::string device;
    int locked = 0;
    std::vector<std::unique_ptr<FakeConfigFolder>> folders;
    std::vector<ByteVector> removed;
    std::vector<std::string> adds;
};

TEST_F(SyncConfigTest, ApplyToCoreHandsOverRootPolicyListAndLayer) {
    SyncConfig c;
    // Neither "root" nor "sub" exists yet, so the stat below can succeed just when ApplyToCore
    // made both levels.
    const std::string root = files / "root/sub";
    ASSERT_TRUE(Read(c, R"("directory_root": ")" + root + R"(", "directory_root_policy": "belowroot",
        "webui": {"dir_whitelist": ["/w"]}, "client_api_port": 4100)"));
    FakeCore core;
    c.ApplyToCore(false, core);
    ASSERT_EQ(core.roots.size(), 1u);
    EXPECT_EQ(core.roots[0], root);
    struct stat st {};
    EXPECT_EQ(stat(root.c_str(), &st), 0);  // the folder tree was made
    EXPECT_EQ(core.policy, 1);
    EXPECT_EQ(core.whitelist, (std::vector<std::string>{"/w"}));
    ASSERT_TRUE(core.layer);
    EXPECT_EQ(core.layer->Get<int>(tsid::client_api_port), 4100);  // inherited from the configuration layer
    // The configuration layer's read-only value cannot be changed below it.
    EXPECT_FALSE(core.layer->Set<int>(tsid::client_api_port, 1));
}

TEST_F(SyncConfigTest, ApplyToCoreStopsAtAnInaccessibleRoot) {
    SyncConfig c;
    c.directory_root = files / "denied";
    // A policy is given on purpose: it would normally be handed over, so -1 in the fake afterwards
    // proves that the work stopped at the refused root.
    c.directory_root_policy_set = true;
    FakeCore core;
    core.accept = false;
    c.ApplyToCore(false, core);
    EXPECT_EQ(core.policy, -1);
    EXPECT_FALSE(core.layer);
    EXPECT_THAT(TakeNewLogTexts(), Contains("Specified the invalid directory root \"" + files.path() +
                                            "/denied\". The process hasn't permissions to access this folder."));
}

TEST_F(SyncConfigTest, ApplyToCoreOnLaterStartLeavesUnsetValues) {
    SyncConfig c;
    FakeCore core;
    c.ApplyToCore(false, core);
    EXPECT_TRUE(core.roots.empty());
    EXPECT_EQ(core.policy, -1);
    EXPECT_EQ(core.whitelist, (std::vector<std::string>{"unset"}));
    // The settings layer is handed over on every start, even when the file set nothing.
    EXPECT_TRUE(core.layer);

    FakeCore first;
    c.ApplyToCore(true, first);
    // On a first start the values that are not set are handed over too, as policy 0 and an empty
    // list, which replaces the marker.
    EXPECT_EQ(first.policy, 0);
    EXPECT_TRUE(first.whitelist.empty());
}

TEST_F(SyncConfigTest, DeviceNameReachesTheCoreOnlyFromAFile) {
    SyncConfig c;
    FakeCore core;
    c.ApplyToCore(false, core);
    c.device_name = "box";
    // Nothing is passed on yet although a name is set, because config_path is empty and the name
    // therefore did not come from a file.
    c.OnConfigLoaded();
    EXPECT_EQ(core.device, "");
    c.config_path = "/etc/sync.conf";
    // Raised through the core's listener walk.
    SyncCoreListener* listener = &c;
    listener->OnConfigLoaded();
    EXPECT_EQ(core.device, "box");
}

TEST_F(SyncConfigTest, CommandLineSettingsGoIntoTheStateWithSecretsMasked) {
    SyncConfig c;
    auto put = [&](const char* k, const char* v) {
        BencEntity e;
        e.SetString(v, -1);
        c.policy_params.Emplace(k, std::move(e));
    };
    put("management_server_address", "mc:1");
    put("bootstrap_token", "s3cret-token");
    put("lan_encrypt_data", "0");

    BencodedDict state;
    // Builds the part of the state that the call fills in: the context with its nested policy, and
    // "sett" beside it. References to the inner dictionaries are kept so that the results can be
    // read directly.
    BencodedDict& context = state.InsertDict("JQV").InsertDict("context");
    BencodedDict& adv = context.InsertDict("policy").InsertDict("advanced_settings");
    state.InsertDict("sett");
    // Each parameter goes to its own place. The server address goes into the context and stays out
    // of "sett", while the token and the folder setting go into "sett". The folder setting is also
    // written to the policy's advanced settings. The state receives the token in clear text, and
    // just the log shows it as "***".
    c.ApplyPolicyParamsToState(state);

    EXPECT_EQ(context.GetString("management_server_address"), "mc:1");
    const BencodedDict* sett = static_cast<const BencodedDict*>(state.Get("sett"));
    EXPECT_EQ(sett->GetString("lan_encrypt_data"), "0");
    EXPECT_EQ(sett->GetString("bootstrap_token"), "s3cret-token");
    EXPECT_EQ(sett->Get("management_server_address"), nullptr);
    EXPECT_EQ(adv.GetString("lan_encrypt_data"), "0");

    const std::vector<std::string> log = TakeNewLogTexts();
    EXPECT_THAT(log, Contains("Command line: using context management_server_address = \"mc:1\""));
    EXPECT_THAT(log, Contains("Command line: using lan_encrypt_data = \"0\""));
    EXPECT_THAT(log, Contains("Command line: using bootstrap_token = \"***\""));
    EXPECT_THAT(log, Not(Contains(HasSubstr("s3cret"))));
}

class SharedFoldersTest : public SyncConfigTest {
protected:
    // The base class has to reset the global state first. ApplyToCore then gives the fake core its
    // settings layer, without which adding a folder would dereference null, and tells the config
    // which core to work on.
    void SetUp() override {
        SyncConfigTest::SetUp();
        config.ApplyToCore(false, core);
    }
    // Appends an entry that has default options apart from its secret and directory. The next call
    // may move the vector's elements, so finish with the returned reference before calling this
    // again.
    SyncConfig::SharedFolder& List(const Secrets::String& secret, const char* dir) {
        config.shared_folders.emplace_back();
        config.shared_folders.back().secret = secret;
        config.shared_folders.back().dir = dir;
        return config.shared_folders.back();
    }
    SyncConfig config;
    FakeCore core;
    Secrets::String a = GenerateSyncSecret(), b = GenerateSyncSecret(), c = GenerateSyncSecret();
};

// An empty list means that the file says nothing about folders, not that all of them should go. As
// soon as one folder is listed, the unlisted ones are removed.
TEST_F(SharedFoldersTest, EmptyListLeavesFoldersAlone) {
    core.Add(a);
    config.OnConfigLoaded();
    EXPECT_EQ(core.folders.size(), 1u);
    EXPECT_TRUE(core.adds.empty());
}

TEST_F(SharedFoldersTest, UnlistedFoldersGoListedOnesAreAddedAndAdjusted) {
    FakeConfigFolder& kept = core.Add(a);
    core.Add(b);  // unlisted
    FakeConfigFolder& service = core.Add(c);
    // Not listed either, but service folders are exempt from removal, so this one has to survive
    // while the other unlisted folder goes.
    service.service = true;
    auto& entry = List(a, "/a");
    entry.search_lan = false;
    entry.use_relay_server = false;
    entry.use_sync_trash = false;
    entry.overwrite_changes = 1;
    entry.known_hosts = {"h1:4000", "no-port", "h2:5"};
    entry.settings.InsertCString("name", "given");
    List(GenerateSyncSecret(), "/new");

    config.OnConfigLoaded();
    // Every lock taken during the walk has been released again.
    EXPECT_EQ(core.locked, 0);
    ASSERT_EQ(core.removed.size(), 1u);
    EXPECT_EQ(core.removed[0], CreateSyncSecret(b)->GetShareID());
    // The listed folder that already exists is passed to AddFolder as well. The core answers with
    // success and keeps the one it has, so its options are adjusted in place.
    EXPECT_EQ(core.adds, (std::vector<std::string>{"/a", "/new"}));
    ASSERT_EQ(core.folders.size(), 3u);  // a, the service folder, the new one

    // The listed options reach the folder that was already there.
    EXPECT_EQ(kept.searchLan, 0);
    EXPECT_FALSE(kept.settings->Get<bool>(tsid::folder_defaults_use_relay));
    EXPECT_TRUE(kept.settings->Get<bool>(tsid::folder_defaults_use_tracker));
    EXPECT_EQ(kept.useTrash, 0);
    EXPECT_EQ(kept.trashEnabled, 0);
    EXPECT_EQ(kept.overwrite, 1);
    EXPECT_EQ(kept.hostsEnabled, 1);
    // As written: the folder's known-hosts list reads them.
    EXPECT_EQ(kept.hosts, (std::vector<std::string>{"h1:4000", "no-port", "h2:5"}));
    EXPECT_EQ(kept.settingsGiven, (std::vector<std::string>{"given"}));
    EXPECT_EQ(service.searchLan, -1);  // not listed, not touched
    EXPECT_TRUE(service.settingsGiven.empty());
}

TEST_F(SharedFoldersTest, ReadOnlyLinkOfTheSameFolderMatches) {
    core.Add(a);
    // The list has a different secret for the same folder. Matching goes by share ID, which both
    // secrets have in common; comparing the secrets themselves would remove the folder as
    // unlisted.
    List(CreateSyncSecret(a)->GetReadOnlySecret(), "/a");
    config.OnConfigLoaded();
    EXPECT_TRUE(core.removed.empty());
}

TEST_F(SharedFoldersTest, AddRetriesNonEmptyFolderWithForceAndLogsOtherErrors) {
    List(a, "/full");
    List(b, "/bad");
    config.OnConfigLoaded();
    // "/full" is refused as not empty and tried once more with force, which succeeds. "/bad" fails
    // for another reason, so it is logged without a second try, and the failure does not undo the
    // folder added before it.
    EXPECT_EQ(core.adds, (std::vector<std::string>{"/full", "/full!", "/bad"}));
    EXPECT_THAT(TakeNewLogTexts(), Contains("Error while adding folder /bad: no access (SE_FS_NO_PERMISSIONS)"));
    EXPECT_EQ(core.folders.size(), 1u);
}

TEST_F(SharedFoldersTest, ReadOnlyValueAboveTheFolderIsKept) {
    // Set after the core received its layer, and still effective: the folder's settings look
    // values up through the core's layer in this one. Being read-only here, the value blocks the
    // change that the listed folder asks for.
    config.config_layer->Set<bool>(tsid::folder_defaults_use_relay, true, true);
    FakeConfigFolder& f = core.Add(a);
    List(a, "/a").use_relay_server = false;
    config.OnConfigLoaded();
    EXPECT_TRUE(f.settings->Get<bool>(tsid::folder_defaults_use_relay));
    EXPECT_THAT(TakeNewLogTexts(), Contains("Settings: \"folder_defaults.use_relay\" is RO, has not been changed"));
}

// Secrets from the file live only in holders that wipe them.
static_assert(std::is_base_of_v<Secrets::Secret, decltype(SyncConfig::JQV::bootstrap_token)>);
// Checked while compiling, so changing the member to a plain string breaks the build and not just
// a test.
static_assert(std::is_base_of_v<Secrets::Secret, decltype(SyncConfig::SharedFolder::secret)>);

}  // namespace
