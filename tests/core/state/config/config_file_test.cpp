/*
 * Feeds configuration texts to SyncConfig and checks both outcomes: the exact last_error of a
 * refused file, and the fields, setting layers and queued advanced settings after an accepted one.
 * The fixture writes each text to a temporary folder and reads it back through ReadConfigFile, so
 * opening, parsing and the checks that follow run together. Parser events that JSON text cannot
 * bring about are raised directly on a ConfigParser, which reports through the config it was built
 * on. The settings table, storage path, advanced queue and log lines are shared by the whole
 * process, so they are reset around every test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ConfigTexts.h"
#include "core/state/config/AdvancedSettings.h"
#include "core/state/config/ConfigFile.h"
#include "core/state/config/SyncConfig.h"
#include "settings/TransferSettings.h"
#include "settings/GlobalSettings.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "util/posix/PosixFiles.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace testsupport;

namespace {

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        ResetSettingsFileForTesting();
        // An empty path means that no storage folder has been chosen. A path left by another test
        // would win over "storage_path" in a file, and StoragePathMustExist would then see no
        // error.
        SetStoragePath("");
        AdvancedSettings::GetInstance().ClearQueue();
        CreateDebugOptions();
        // With every bit of the mask set, no log line is filtered out by it, which the tests that
        // look for warnings rely on.
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        // The result is dropped on purpose: taking the lines moves the log on, so a test later
        // sees just what it caused itself.
        TakeNewLogTexts();
    }
    void TearDown() override {
        AdvancedSettings::GetInstance().ClearQueue();
        SetStoragePath("");
        InitGlobalSettingsTable();
    }

    // Writes the text as a file and reads it into config.
    bool Read(SyncConfig& config, const std::string& text, const std::string& name = "sync.conf") {
        // A second file in the same test needs its own name if both are to exist; with the default
        // name the earlier text is overwritten. The check below is an EXPECT because ASSERT macros
        // work only in functions that return void.
        const std::string path = dir / name;
        EXPECT_TRUE(WriteFile(path, text));
        return config.ReadConfigFile(path);
    }

    // Uses a new SyncConfig for each text, so neither a value nor a message from an earlier text
    // can leak into the result. A text that is accepted by mistake is reported together with its
    // content.
    std::string ErrorOf(const std::string& text) {
        SyncConfig config;
        EXPECT_FALSE(Read(config, text)) << text;
        return config.last_error;
    }

    TempDir dir{"cfgfile"};
};

// One refused file: the complete text and the complete message expected in last_error, compared
// for equality and not as a fragment.
struct BadFile {
    const char* text;
    const char* error;
};

// Every message that a refused event or a failed check leaves.
TEST_F(ConfigFileTest, BadFilesFailWithTheirMessage) {
    // Most rows name no management server, yet they report their own error: a refused event ends
    // the reading before the final check for a host is reached. "{}" has nothing to refuse, so it
    // gets as far as that check. The place of a key matters as well: "overwrite_changes": true is
    // refused at the top level, where an integer is wanted, while inside a shared folder it is
    // accepted and read as 1.
    const BadFile cases[] = {
        {"{", "Unexpected end of config file (are you missing '}') ?"},
        {R"({"device_name": "a")", "Unexpected end of config file (are you missing '}') ?"},
        {"{}", "Management server is not configured"},
        {R"({"device_name": {}})", "Invalid type of 'device_name'. Must not be map"},
        {R"({"device_name": []})", "Invalid type of 'device_name'. Must not be array"},
        {R"({"tags": {"lower": "x"}})", "Invalid tag name 'lower' (allowed charachters: A..Z,0..9,_)"},
        {R"({"tags": {"GOOD": 1}})", "Invalid type for tag 'GOOD' (only string value allowed)"},
        {R"({"no_such_key": 1})", "Invalid key 'no_such_key'"},
        {"[1]", "Unexpected begin of array. Must be inside { }"},
        {"null", "Invalid null value"},
        {"true", "Invalid key 'true'"},
        {"false", "Invalid key 'false'"},
        {"42 ", "Invalid key '42'"},
        {"1.5 ", "Invalid value 1.500000"},
        {R"("text")", "Invalid key 'text'"},
        {R"({"device_name": null})", "Invalid value for key 'device_name'"},
        {R"({"use_dht": null})", "Invalid value for key 'use_dht'"},
        {R"({"listening_port": 1.5})", "Invalid value 1.500000 for key 'listening_port'"},
        {R"({"shared_folders": {}})", "Unexpected end of config"},
        {R"({"listen": "0.0.0.0:8888"})", "Invalid key context: 'listen' must be in webui config section"},
        {R"({"secret": "x"})", "Invalid key context: 'secret' must be in folder config section"},
        {R"({"addr": "1.2.3.4:80"})", "Invalid key context: 'addr' must be in folder_config configuration section"},
        {R"({"addrs": "1.2.3.4:80"})", "Invalid key context: 'addrs' must be in relays configuration section"},
        {R"({"host": "mc"})", "Invalid key context: 'host' must be in "},
        {R"({"webui": {"lan_encrypt_data": true}})",
         "Invalid key context: 'lan_encrypt_data' must be in global config section"},
        {R"({"webui": {"profiler_enabled": true}})",
         "Invalid key context: 'profiler_enabled' must be in global config section"},
        {R"({"listening_port": "x"})", "Invalid key type: 'listening_port' must be integer"},
        {R"({"use_gui": 1})", "Invalid key type: 'use_gui' must be boolean"},
        {R"({"device_name": true})", "Invalid key type: 'device_name' must be string"},
        {R"({"webui": 5})", "Invalid key 'webui'"},
        {R"({"lan_encrypt_data": "yes"})", "Invalid key type: 'lan_encrypt_data' must be boolean"},
        {R"({"overwrite_changes": true})", "Invalid key type: 'overwrite_changes' must be integer"},
        {R"({"proxy_server_local_addrs": "1.2.3.4"})", "Invalid key type: 'proxy_server_local_addrs' must be array"},
        {R"({"allowed_peers": ["a"]})", "Invalid type of 'allowed_peers'. Must not be array"},
        {R"({"peer_queue_factor": 2})", "Invalid key type: 'peer_queue_factor' must be "},
        // An advanced int32 setting takes no boolean.
        {R"({"log_ttl": true})", "Invalid key type: 'log_ttl' must be integer"},
        {R"({"profiler_enabled": 1})", "Invalid key type: 'profiler_enabled' must be boolean"},
        {R"({"tracker_mode": 1})", "Invalid key type: 'tracker_mode' must be string"},
        {R"({"directory_root_policy": "sometimes"})", "Invalid value 'sometimes' for key 'directory_root_policy'"},
        {R"({"management_server": {"cert_authority_fingerprint": "abc"}})",
         "Invalid value 'abc' for key 'cert_authority_fingerprint'"},
        // Each element object of trackers carries one address key.
        {R"({"management_server": {"host": "mc"}, "folder_config": {"trackers": [{"addr": "1.2.3.4:1", "addr6": "[::1]:1"}]}})",
         "Unexpected end of config file (are you missing '}') ?"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows every row that differs, each
    // with its text.
    for (const BadFile& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
}

// The storages list: each element object is one console-form entry, its
// values scalars; nothing nests inside an entry.
TEST_F(ConfigFileTest, StoragesAreEntriesOfScalars) {
    // The "webui" row shows that a section name has no special meaning inside an entry: its object
    // is refused like the one under "type". The last row has the opposite case, a valid list in
    // the wrong section.
    const BadFile bad[] = {
        {R"({"storages": {"type": "s3"}})", "Invalid type of 'storages'. Must not be map"},
        {R"({"storages": ["s3"]})", "Invalid key 'storages'"},
        {R"({"storages": [{"type": {"a": 1}}]})", "Invalid type of 'type'. Must not be map"},
        {R"({"storages": [{"webui": {"listen": "x"}}]})", "Invalid type of 'webui'. Must not be map"},
        {R"({"storages": [{"known_hosts": ["a"]}]})", "Invalid type of 'known_hosts'. Must not be array"},
        {R"({"storages": [{"bucket": null}]})", "Invalid value for key 'bucket'"},
        {R"({"webui": {"storages": []}})", "Invalid key context: 'storages' must be in global config section"},
    };
    for (const BadFile& c : bad) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;

    SyncConfig config;
    // The empty object in the middle still counts as an entry, so the azure one has index 2 of 3.
    // "device_name" follows the list to prove that the parser is back at the top level after the
    // closing bracket.
    ASSERT_TRUE(Read(config, R"({"management_server": {"host": "mc"}, "storages": [
        {"type": "s3", "bucket": "photos", "region": "eu-west-1", "authType": "key", "accessID": "AK",
         "accessSecret": "SK", "endpoint": "127.0.0.1:9000", "useSSL": false, "port": 9},
        {},
        {"type": "azure", "account": "acc"}], "device_name": "box"})")) << config.last_error;
    ASSERT_EQ(config.storages.size(), 3u);
    const BencodedDict& s3 = config.storages[0]->Get();
    EXPECT_EQ(s3.GetString("type"), "s3");
    EXPECT_EQ(s3.GetString("accessSecret"), "SK");
    EXPECT_EQ(s3.GetString("endpoint"), "127.0.0.1:9000");
    // The value keeps its JSON type and is not turned into text or a number. The next check passes
    // true as the default, so a missing key would give true and fail.
    EXPECT_EQ(s3.Get("useSSL")->GetType(), BENC_BOOL);
    EXPECT_FALSE(s3.GetBool("useSSL", true));
    EXPECT_EQ(s3.GetInt("port"), 9);
    EXPECT_EQ(config.storages[2]->Get().GetString("account"), "acc");
    EXPECT_EQ(config.device_name, "box");
}

// One object goes through three failures in a row, and each must replace the message of the one
// before.
TEST_F(ConfigFileTest, FileLevelFailures) {
    SyncConfig config;
    const std::string missing = dir / "missing.conf";
    EXPECT_FALSE(config.ReadConfigFile(missing));
    EXPECT_EQ(config.last_error, "Error while opening config file " + missing + ": No such file or directory");
    // ReadConfigFile leaves the path in place even when the file cannot be opened.
    // LoadDefaultConfigFile differs: it clears the path after a failure.
    EXPECT_EQ(config.config_path, missing);

    const std::string empty = dir / "empty.conf";
    ASSERT_TRUE(WriteFile(empty, ""));
    EXPECT_FALSE(config.ReadConfigFile(empty));
    EXPECT_EQ(config.last_error, "Error: config file \"" + empty + "\" is empty");

    // A folder opens but cannot be read as a whole.
    const std::string folder = dir / "folder.conf";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_FALSE(config.ReadConfigFile(folder));
    EXPECT_EQ(config.last_error, "Error while reading config file " + folder + ": Is a directory");

    // A syntax error leaves the JSON reader's own verbose text.
    EXPECT_THAT(ErrorOf(R"({"device_name": "a",})"), HasSubstr("parse error"));
}

TEST_F(ConfigFileTest, StoragePathMustExist) {
    // kMgmt supplies the management server, without which an otherwise good file is refused. That
    // leaves the missing folder as the one reason for this text to fail.
    const std::string text =
        std::string(R"({"storage_path": ")") + dir.path() + "/nowhere\", " + kMgmt + "}";
    EXPECT_EQ(ErrorOf(text), "Storage path specified in config file does not exist. \"" + dir.path() +
                                 "/nowhere\": No such file or directory");
    // The refused path must not become the storage path. If it did, the next read would find a
    // folder already chosen and keep it, and the rest of the test would check nothing.
    EXPECT_STREQ(GetStoragePath(), "");

    SyncConfig config;
    const std::string existing = dir / "store";
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    // The text ends the path with a slash and the stored path has none: ".../store/" becomes
    // ".../store".
    ASSERT_TRUE(Read(config, R"({"storage_path": ")" + existing + "/\", " + kMgmt + "}"));
    EXPECT_EQ(std::string(GetStoragePath()), existing);

    // A storage folder chosen before is kept; the field stays in the object.
    SyncConfig second;
    // The test does not create /elsewhere, and reading still succeeds, because the folder chosen
    // by the previous read stays in use.
    ASSERT_TRUE(Read(second, std::string(R"({"storage_path": "/elsewhere", )") + kMgmt + "}"));
    EXPECT_EQ(second.storage_path, "/elsewhere");
    EXPECT_EQ(std::string(GetStoragePath()), existing);
}

// Events that well-formed JSON never produces in that state.
TEST_F(ConfigFileTest, EventsOutsideAnyObjectAreRefused) {
    // Lambdas without captures convert to plain function pointers, so each row can hold the single
    // event it raises.
    struct Case {
        bool (*event)(SyncConfig::ConfigParser&);
        const char* error;
    };
    // 5000000000 does not fit in 32 bits; cut to that width it would appear as 705032704. The
    // expected message therefore also proves that the event carries the full 64-bit number.
    const Case cases[] = {
        {[](SyncConfig::ConfigParser& p) { return p.OnKey("device_name"); },
         "Unexpected key 'device_name'. Must be inside {  }"},
        {[](SyncConfig::ConfigParser& p) { return p.OnEndArray(); }, "Unexpected end of array"},
        {[](SyncConfig::ConfigParser& p) { return p.OnEndMap(); }, "Unexpected end of map"},
        {[](SyncConfig::ConfigParser& p) { return p.OnInteger(5000000000LL); }, "Invalid key '5000000000'"},
    };
    for (const Case& c : cases) {
        SyncConfig config;
        // A new parser for each row has no object open, which is the state these events must be
        // refused in. The parser writes its message into the config it was given.
        SyncConfig::ConfigParser parser(config);
        EXPECT_FALSE(c.event(parser));
        EXPECT_EQ(config.last_error, c.error);
    }
    // A key frame left open on an array's element is not an object's end.
    SyncConfig config;
    // Builds the nesting { "webui": { "dir_whitelist": [ step by step and then ends an object
    // while the array is still open. The parser has to notice that the innermost open thing is an
    // array and refuse the event instead of closing "webui".
    SyncConfig::ConfigParser parser(config);
    ASSERT_TRUE(parser.OnStartMap());
    ASSERT_TRUE(parser.OnKey("webui"));
    ASSERT_TRUE(parser.OnStartMap());
    ASSERT_TRUE(parser.OnKey("dir_whitelist"));
    ASSERT_TRUE(parser.OnStartArray());
    EXPECT_FALSE(parser.OnEndMap());
    EXPECT_EQ(config.last_error, "Unexpected end of map");
}

TEST_F(ConfigFileTest, FullFileFillsTheObject) {
    // Several entries are there for their edge cases: a comment line, a negative limit, a folder
    // without a secret, the same tag given twice, and address elements of three forms (addr,
    // addr6, addrs).
    const std::string text = R"({
        // comments are allowed
        "device_name": "box",
        "use_gui": true,
        "agree_to_EULA": "yes",
        "check_for_updates": false,
        "display_new_version": true,
        "listening_port": 4444,
        "pid_file": "/run/agent.pid",
        "upload_limit": -5,
        "download_limit": 100,
        "use_upnp": false,
        "directory_root": "/data",
        "directory_root_policy": "belowroot",
        "cmd_pipe_name": "pipe",
        "ftests_interceptor_pipe": "ft",
        "use_dht": true,
        "webui": {
            "listen": "0.0.0.0:9999", "autostart": false, "allow_empty_password": false,
            "ssl_certificate": "c.pem", "ssl_private_key": "k.pem", "force_https": true,
            "context": "/gui", "dir_whitelist": ["/a", "/b"]
        },
        "shared_folders": [
            {"secret": "ABCDEF", "dir": "/f1", "use_relay_server": false, "use_tracker": false,
             "overwrite_changes": true, "search_lan": false, "use_sync_trash": false, "selective_sync": true,
             "known_hosts": ["h1:1000", "h2"]},
            {"dir": "/nosecret"},
            {"secret": "XYZ", "dir": "/f2", "overwrite_changes": 2}
        ],
        "folder_config": {
            "trackers": [{"addr": "10.0.0.1:3000"}, {"addr6": "[::1]:3000"}],
            "relays": [{"addr": "10.0.0.2:3001"}, {"addrs": ["r1:1", "r2:2"]}],
            "mobile_push_proxies": [{"addr": "10.0.0.3:3002"}]
        },
        "management_server": {
            "host": "mc.local:8443", "cert_authority_fingerprint": "0aFF10",
            "disable_cert_check": true, "bootstrap_token": "tok-123"
        },
        "tags": {"SITE_1": "north", "SITE_1": "south", "ROLE": "edge"},
        "lan_encrypt_data": false,
        "client_api_port": 4000,
        "proxy_server_local_addrs": ["1.1.1.1", "2.2.2.2"],
        "profiler_enabled": true,
        "log_ttl": 7,
        "tracker_mode": "lb"
    })";
    SyncConfig c;
    ASSERT_TRUE(Read(c, text)) << c.last_error;

    EXPECT_EQ(c.device_name, "box");
    EXPECT_TRUE(c.use_gui);
    // No key in the text sets this field, so it shows the default of a new SyncConfig.
    EXPECT_TRUE(c.show_tray);
    EXPECT_EQ(c.agree_to_EULA, "yes");
    EXPECT_EQ(c.check_for_updates, 0);
    EXPECT_EQ(c.display_new_version, 1);
    EXPECT_EQ(c.listening_port, 4444);
    EXPECT_EQ(c.pid_file, "/run/agent.pid");
    // Reading keeps the negative number as written. It is raised to 0 later, when ApplyToGlobals
    // copies the limit into the global settings.
    EXPECT_EQ(c.upload_limit, -5);
    EXPECT_EQ(c.download_limit, 100);
    EXPECT_EQ(c.use_upnp, 0);
    EXPECT_EQ(c.directory_root, "/data");
    // The word "belowroot" is stored as the number 1. The separate flag is needed because 0 is a
    // policy too, so the number alone could not tell whether the file gave one.
    EXPECT_EQ(c.directory_root_policy, 1);
    EXPECT_TRUE(c.directory_root_policy_set);
    EXPECT_EQ(c.cmd_pipe_name, "pipe");
    EXPECT_EQ(c.ftests_interceptor_pipe, "ft");

    // Records that "listen" was given at all; IsWebUiEnabled depends on this flag.
    EXPECT_TRUE(c.listen_set);
    EXPECT_EQ(c.listen, "0.0.0.0:9999");
    EXPECT_FALSE(c.autostart);
    EXPECT_EQ(c.allow_empty_password, 0);
    EXPECT_EQ(c.ssl_certificate, "c.pem");
    EXPECT_EQ(c.ssl_private_key, "k.pem");
    EXPECT_TRUE(c.force_https);
    EXPECT_EQ(c.webui_context, "/gui");
    EXPECT_EQ(c.dir_whitelist, (std::vector<std::string>{"/a", "/b"}));

    // The text lists three folders. The one without a secret is dropped with a log line, which is
    // checked at the end, and does not make the file fail.
    ASSERT_EQ(c.shared_folders.size(), 2u);
    const SyncConfig::SharedFolder& f1 = c.shared_folders[0];
    EXPECT_EQ(f1.dir, "/f1");
    EXPECT_EQ(f1.secret.View(), "ABCDEF");
    EXPECT_FALSE(f1.use_relay_server);
    EXPECT_FALSE(f1.use_tracker);
    // The key takes a boolean or an integer: true becomes 1 here, and the second folder's 2 is
    // kept as a number.
    EXPECT_EQ(f1.overwrite_changes, 1);
    EXPECT_FALSE(f1.search_lan);
    EXPECT_FALSE(f1.use_sync_trash);
    EXPECT_TRUE(f1.selective_sync);
    EXPECT_EQ(f1.known_hosts, (std::vector<std::string>{"h1:1000", "h2"}));
    // The accumulator starts again from its defaults for the next element.
    const SyncConfig::SharedFolder& f2 = c.shared_folders[1];
    EXPECT_EQ(f2.dir, "/f2");
    EXPECT_EQ(f2.overwrite_changes, 2);
    EXPECT_TRUE(f2.use_relay_server);
    EXPECT_TRUE(f2.search_lan);
    EXPECT_TRUE(f2.known_hosts.empty());

    using L = std::vector<SyncConfig::AddressList>;
    // Each element object becomes one inner list. "addr" and "addr6" give a list of one address,
    // while "addrs" gives all its addresses in the same inner list, so the second relay is
    // {"r1:1", "r2:2"}.
    EXPECT_EQ(c.trackers, (L{{"10.0.0.1:3000"}, {"[::1]:3000"}}));
    EXPECT_EQ(c.relays, (L{{"10.0.0.2:3001"}, {"r1:1", "r2:2"}}));
    EXPECT_EQ(c.mobile_push_proxies, (L{{"10.0.0.3:3002"}}));

    EXPECT_EQ(c.management->host, "mc.local:8443");
    ASSERT_TRUE(c.management->cert_authority_fingerprint);
    const ByteVector& pin = *c.management->cert_authority_fingerprint;
    // Two hex digits make one byte and either case is accepted: "0aFF10" becomes 0a, ff, 10.
    EXPECT_EQ(std::vector<uint8_t>(pin.data(), pin.data() + pin.size()), (std::vector<uint8_t>{0x0a, 0xff, 0x10}));
    EXPECT_TRUE(c.management->disable_cert_check);
    EXPECT_EQ(c.management->bootstrap_token.View(), "tok-123");
    // SITE_1 appears twice in the text, first as "north" and then as "south". The first value
    // stays, and the repetition is not an error.
    EXPECT_EQ(c.management->tags.at("SITE_1"), "north");
    EXPECT_EQ(c.management->tags.at("ROLE"), "edge");

    // Per-folder settings are read-only in the configuration layer only.
    EXPECT_FALSE(c.config_layer->Get<bool>(tsid::lan_encrypt_data));
    EXPECT_TRUE(c.config_layer->IsOverridden(tsid::lan_encrypt_data));
    EXPECT_EQ(c.config_layer->Get<int>(tsid::client_api_port), 4000);
    // The file's 4000 lives in the configuration layer alone; the registry layer below it still
    // answers with the default 3840.
    EXPECT_EQ(c.registry_layer->Get<int>(tsid::client_api_port), 3840);
    EXPECT_EQ(c.config_layer->Get<TransferSettings::StringList>(tsid::proxy_server_local_addrs),
              (TransferSettings::StringList{"1.1.1.1", "2.2.2.2"}));
    // Values read from a file are marked read-only, lists included, so a later change is refused.
    EXPECT_EQ(c.config_layer->GetEffective(tsid::proxy_server_local_addrs)->ro, 1);

    // Advanced settings wait in the queue as text.
    const auto& q = AdvancedSettings::GetInstance().Queue();
    // The entries keep the order of the file, and each value is turned into text: true gives "1",
    // 7 gives "7". Nothing has reached the global table yet, as that happens in ApplyToGlobals.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0], std::make_pair(FindSettingId("profiler_enabled"), std::string("1")));
    EXPECT_EQ(q[1], std::make_pair(FindSettingId("log_ttl"), std::string("7")));
    EXPECT_EQ(q[2], std::make_pair(FindSettingId("tracker_mode"), std::string("lb")));

    const std::vector<std::string> log = TakeNewLogTexts();
    EXPECT_THAT(log, Contains("Warning: config option 'use_dht' is deprecated"));
    EXPECT_THAT(log, Contains("Shared folder in config must have secret and path!"));
}

TEST_F(ConfigFileTest, ValuesAcceptedBeforeAFailureStay) {
    SyncConfig c;
    // Reading stops at "bogus" and nothing is rolled back. The two keys before it have taken
    // effect, while "listening_port" after it is never seen and stays at its default -1. A caller
    // that goes on after a failure therefore holds a partly filled object.
    EXPECT_FALSE(Read(c, R"({"device_name": "kept", "lan_encrypt_data": false, "bogus": 1, "listening_port": 7})"));
    EXPECT_EQ(c.last_error, "Invalid key 'bogus'");
    EXPECT_EQ(c.device_name, "kept");
    EXPECT_TRUE(c.config_layer->IsOverridden(tsid::lan_encrypt_data));
    EXPECT_EQ(c.listening_port, -1);
}

TEST_F(ConfigFileTest, SecondFileCannotChangeAReadOnlySetting) {
    SyncConfig c;
    ASSERT_TRUE(Read(c, std::string(R"({"client_api_port": 4000, )") + kMgmt + "}", "one.conf")) << c.last_error;
    // Drops what the first read logged, so the read-only message found at the end must come from
    // the second file.
    TakeNewLogTexts();
    ASSERT_TRUE(Read(c, std::string(R"({"client_api_port": 5000, "device_name": "later", )") + kMgmt + "}",
                     "two.conf"))
        << c.last_error;
    // The first file made the value read-only, so 5000 is refused with a log line while the read
    // itself still succeeds.
    EXPECT_EQ(c.config_layer->Get<int>(tsid::client_api_port), 4000);
    EXPECT_EQ(c.device_name, "later");  // reading went on
    EXPECT_THAT(TakeNewLogTexts(), Contains("Settings: \"client_api_port\" is RO, has not been changed"));
}

TEST_F(ConfigFileTest, ManagementHostMayComeFromBefore) {
    SyncConfig c;
    // The check for a management host looks at the object and not at the file, so a host that was
    // set earlier satisfies it. With no such host, a file like this one would be refused.
    c.management->host = "from-command-line";
    EXPECT_TRUE(Read(c, R"({"device_name": "x"})")) << c.last_error;
}

TEST_F(ConfigFileTest, DefaultFileReplacesTheConfigurationLayer) {
    TempDir data("cfgdata");
    const char* old = getenv("XDG_DATA_HOME");
    // The text is copied at once because setenv may invalidate the pointer that getenv returned.
    // From here on the pointer serves just to tell "was set" from "was not set".
    const std::string saved = old ? old : "";
    // Moves the default folder into a temporary one, so the test neither reads nor writes the data
    // of the user who runs it.
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);

    SyncConfig c;
    // No default file: nothing is done.
    EXPECT_TRUE(c.LoadDefaultConfigFile());
    EXPECT_TRUE(c.config_path.empty());
    EXPECT_FALSE(c.config_loaded);

    const std::string folder = DefaultStoragePath(true);
    ASSERT_TRUE(CreateDirectories((folder + "/").c_str()));
    // Leaves a value in the layer and one in the queue before loading. The file does not mention
    // client_api_port, so finding 3840 afterwards proves that the layer was replaced and not
    // merged. The queue likewise must hold the file's "9" and no longer the 3.
    c.config_layer->Set<int>(tsid::client_api_port, 1234, true);
    AdvancedSettings::GetInstance().QueueInt("log_ttl", 3);
    ASSERT_TRUE(WriteFile(folder + "/sync.conf", std::string(R"({"log_ttl": 9, )") + kMgmt + "}"));
    EXPECT_TRUE(c.LoadDefaultConfigFile()) << c.last_error;
    EXPECT_TRUE(c.config_loaded);
    EXPECT_EQ(c.config_path, folder + "/sync.conf");
    EXPECT_EQ(c.config_layer->Get<int>(tsid::client_api_port), 3840);
    ASSERT_EQ(AdvancedSettings::GetInstance().Queue().size(), 1u);
    EXPECT_EQ(AdvancedSettings::GetInstance().Queue()[0].second, "9");

    // A default file that fails clears the path again.
    ASSERT_TRUE(WriteFile(folder + "/sync.conf", "{"));
    SyncConfig bad;
    EXPECT_FALSE(bad.LoadDefaultConfigFile());
    EXPECT_TRUE(bad.config_path.empty());
    EXPECT_EQ(bad.last_error, "Unexpected end of config file (are you missing '}') ?");

    // An unset variable is removed again instead of being set to an empty string, so later tests
    // find the environment as it was.
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

}  // namespace
