#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "settings/SettingIds.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "logging/LogSettings.h"
#include "net/util/InterfaceBindings.h"
#include "util/codec/Base64.h"
#include "util/codec/Sha1Digest.h"

#include <openssl/evp.h>

namespace {

class GlobalSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        SetBindInterfaceChecker(&IsAcceptableBindInterface);
    }
    void TearDown() override {
        SetBindInterfaceChecker(nullptr);
        InitGlobalSettingsTable();
        LogSettings::SetLogSize(LogSettings::kDefaultLogSizeMB);
        LogSettings::SetMaxCompressedLogs(LogSettings::kDefaultMaxCompressedLogs);
        LogSettings::SetLogTtl(LogSettings::kDefaultLogTtlDays);
    }
};

TEST_F(GlobalSettingsTest, IdsAreTableAndIndex) {
    EXPECT_EQ(FindSettingId("install_time"), 0u);
    EXPECT_EQ(FindSettingId("quorbel_cpu_max_cache_size"), 149u);
    EXPECT_EQ(FindSettingId("webui.enable"), 0x10000u);
    EXPECT_EQ(FindSettingId("webui.port"), 0x10007u);
    EXPECT_EQ(FindSettingId("webui.update_message"), 0x10009u);
    EXPECT_EQ(FindSettingId("no.such.setting"), kInvalidSettingId);
    EXPECT_EQ(FindSettingId(""), kInvalidSettingId);
    EXPECT_EQ(FindSettingId(nullptr), kInvalidSettingId);
    // Names are compared whole, not as prefixes.
    EXPECT_EQ(FindSettingId("webui"), kInvalidSettingId);
    EXPECT_EQ(FindSettingId("upnp.external_tcp_port"), FindSettingId("upnp") + 2);

    EXPECT_EQ(g_settingsTables[0].entries[kCoreSettingCount].name, nullptr);
    EXPECT_EQ(g_settingsTables[1].entries[kWebUiSettingCount].name, nullptr);
    EXPECT_EQ(GetSettingEntry(MakeSettingId(0, kCoreSettingCount)), nullptr);
    EXPECT_EQ(GetSettingEntry(MakeSettingId(1, kWebUiSettingCount)), nullptr);
    EXPECT_EQ(GetSettingEntry(MakeSettingId(2, 0)), nullptr);
}

TEST_F(GlobalSettingsTest, EveryNameIsUniqueAndFindsItsOwnId) {
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        for (uint32_t index = 0; g_settingsTables[table].entries[index].name; ++index) {
            const char* name = g_settingsTables[table].entries[index].name;
            EXPECT_EQ(FindSettingId(name), MakeSettingId(table, index)) << name;
        }
    }
}

TEST_F(GlobalSettingsTest, ValuesLocateTheirFields) {
    g_coreSettings.bind_port = 4321;
    g_coreSettings.net_disable_ipv6 = 1;
    g_webUiSettings.webui_port = 9999;
    EXPECT_EQ(FormatSettingValue(Id("bind_port")), "4321");
    EXPECT_EQ(FormatSettingValue(Id("net.disable_ipv6")), "true");
    EXPECT_EQ(FormatSettingValue(Id("webui.port")), "9999");
    EXPECT_EQ(GetSettingValuePtr(Id("quorbel_cpu_max_cache_size")), &g_coreSettings.quorbel_cpu_max_cache_size);
    EXPECT_EQ(GetSettingValuePtr(Id("webui.update_message")), &g_webUiSettings.webui_update_message);
    EXPECT_EQ(GetSettingValuePtr(Id("mainWndLocation")), &g_coreSettings.mainWndLocation);
}

struct TypeCase {
    const char* name;
    SettingType type;
    const char* defaultText;
    uint32_t attributes;
};

TEST_F(GlobalSettingsTest, TypesDefaultsAndAttributes) {
    const TypeCase cases[] = {
        {"install_time", kSettingInt64, "0", 0},
        {"share_link_server", kSettingText, nullptr, 0},
        {"share_file_ttl", kSettingInt32, "3", kSettingAdvanced},
        {"mainWndLocation", kSettingBlob, "", 0},
        {"downloads_folder_path", kSettingText, "", kSettingManaged | kSettingRestart},
        {"enable_history_reporter", kSettingBool, "true", kSettingAdvanced | kSettingRestart},
        {"md_device_expiration_time", kSettingInt32, "2592000", kSettingManaged},
        {"language", kSettingInt32, "-1", 0},
        {"computer_id", kSettingExactText, "", 0},
        {"peer_id", kSettingBytes, "", 0},
        {"tracker_mode", kSettingText, "lb", kSettingManaged},
        {"logger_mask", kSettingInt32, "-1", 0},
        {"upnp_cached_host", kSettingString, "", kSettingManaged},
        {"upnp.external_ip", kSettingString, "", 0},
        {"net.disable_ipv6", kSettingBool, "true", kSettingManaged},
        {"net.utp2_congestion", kSettingText, "wan", kSettingManaged},
        {"net.utp2_max_rate", kSettingInt64, "125829120", kSettingManaged},
        {"selfcert", kSettingBytes, "", 0},
        {"quorbel_cpu_max_cache_size", kSettingInt64, "52428800", kSettingManaged | kSettingRestart},
        {"webui.enable", kSettingByte, "0", 0},
        {"webui.token_auth", kSettingBool, "true", 0},
        {"webui.username", kSettingExactText, "admin", 0},
        {"webui.hashword", kSettingBytes, "", 0},
        {"webui.port", kSettingInt32, "8888", 0},
        {"webui.only_localhost", kSettingByte, "1", 0},
        {"webui.update_message", kSettingExactText, "", 0},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = Id(c.name);
        EXPECT_EQ(GetSettingType(id), int32_t(c.type));
        if (c.defaultText) {
            EXPECT_EQ(FormatSettingDefault(id), c.defaultText);
        }
        EXPECT_EQ(GetSettingEntry(id)->flags & ~kSettingTypeMask, c.attributes);
    }
    EXPECT_FALSE(FormatSettingDefault(Id("share_link_server")).empty());
    EXPECT_EQ(GetSettingEntry(Id("mainWndLocation"))->extra, 16u);
    EXPECT_EQ(GetSettingEntry(Id("net.disable_ipv4"))->extra, kSettingZeroReadsAsDefault);
    EXPECT_EQ(GetSettingEntry(Id("net.disable_ipv6"))->extra, kSettingZeroReadsAsDefault);
    EXPECT_EQ(GetSettingEntry(Id("net.disable_incoming_ipv6"))->extra, 0u);
}

TEST_F(GlobalSettingsTest, ValuesStartZeroOrNull) {
    EXPECT_EQ(g_coreSettings.language, 0);
    EXPECT_EQ(g_coreSettings.share_link_server, nullptr);
    EXPECT_EQ(g_coreSettings.peer_id.data, nullptr);
    EXPECT_EQ(FormatSettingValue(Id("share_link_server")), "");
    EXPECT_EQ(FormatSettingValue(Id("computer_id")), "");
    EXPECT_EQ(FormatSettingValue(Id("logger_mask")), "0");
}

TEST_F(GlobalSettingsTest, InitFreesAndClearsEverything) {
    ASSERT_TRUE(SetSettingFromText(Id("vendor"), "acme"));
    ASSERT_TRUE(SetSettingFromText(Id("max_dl_rate"), "50"));
    g_coreSettings.upnp_external_ip = "192.0.2.1";
    g_coreSettings.mainWndLocation[3] = 7;
    SetSettingReadOnlyByName("bind_port", true);
    InitGlobalSettingsTable();
    EXPECT_EQ(g_coreSettings.vendor, nullptr);
    EXPECT_EQ(g_coreSettings.max_dl_rate, 0);
    EXPECT_TRUE(g_coreSettings.upnp_external_ip.empty());
    EXPECT_EQ(g_coreSettings.mainWndLocation[3], 0);
    EXPECT_FALSE(IsSettingReadOnlyByName("bind_port"));
}

TEST_F(GlobalSettingsTest, ReadOnlyAndRestartByName) {
    EXPECT_FALSE(IsSettingReadOnlyByName("bind_port"));
    SetSettingReadOnlyByName("bind_port", true);
    EXPECT_TRUE(IsSettingReadOnlyByName("bind_port"));
    EXPECT_EQ(GetSettingEntry(Id("bind_port"))->read_only, 1);
    SetSettingReadOnlyByName("bind_port", false);
    EXPECT_FALSE(IsSettingReadOnlyByName("bind_port"));

    EXPECT_TRUE(SettingNeedsRestartByName("downloads_folder_path"));
    EXPECT_TRUE(SettingNeedsRestartByName("worker_threads_count"));
    EXPECT_FALSE(SettingNeedsRestartByName("vendor"));
    EXPECT_FALSE(SettingNeedsRestartByName("webui.port"));
    // A programming error, answered quietly.
    EXPECT_FALSE(SettingNeedsRestartByName("no.such.setting"));
    EXPECT_FALSE(IsSettingReadOnlyByName("no.such.setting"));
}

TEST_F(GlobalSettingsTest, CollectSettingIdsByMask) {
    std::vector<uint32_t> both;
    CollectSettingIds(both, kSettingManaged | kSettingAdvanced);
    ASSERT_FALSE(both.empty());
    for (size_t i = 0; i < both.size(); ++i) {
        EXPECT_LT(both[i], 0x10000u) << "no web UI record is managed or advanced";
        if (i) {
            EXPECT_LT(both[i - 1], both[i]) << "table order";
        }
        EXPECT_NE(GetSettingEntry(both[i])->flags & (kSettingManaged | kSettingAdvanced), 0u);
    }
    std::vector<uint32_t> advanced, managed;
    CollectSettingIds(advanced, kSettingAdvanced);
    CollectSettingIds(managed, kSettingManaged);
    EXPECT_EQ(advanced.size() + managed.size(), both.size()) << "no record is both";
    EXPECT_EQ(advanced.front(), Id("share_file_ttl"));
    EXPECT_EQ(managed.front(), Id("files_default_path"));
    EXPECT_EQ(managed.back(), Id("quorbel_cpu_max_cache_size"));

    // Only bits 0x1F0 of the mask count: type bits select nothing.
    std::vector<uint32_t> typeBits;
    CollectSettingIds(typeBits, kSettingTypeMask);
    EXPECT_TRUE(typeBits.empty());

    // A non-empty list is reported, and the ids are appended anyway.
    std::vector<uint32_t> restart{12345};
    CollectSettingIds(restart, kSettingRestart);
    ASSERT_GT(restart.size(), 1u);
    EXPECT_EQ(restart[0], 12345u);
    EXPECT_EQ(restart[1], Id("downloads_folder_path"));
}

TEST_F(GlobalSettingsTest, BoolSettingAnswersOnlyForBools) {
    g_coreSettings.upnp = 1;
    EXPECT_EQ(GetBoolSetting(Id("upnp")), 1);
    g_coreSettings.upnp = 0;
    EXPECT_EQ(GetBoolSetting(Id("upnp")), 0);
    EXPECT_EQ(GetBoolSetting(Id("bind_port")), -1);
    EXPECT_EQ(GetBoolSetting(Id("webui.enable")), -1) << "a byte is not a bool";
    EXPECT_EQ(GetBoolSetting(kInvalidSettingId), -1);
    EXPECT_EQ(GetSettingType(kInvalidSettingId), -1);
}

TEST_F(GlobalSettingsTest, NormalizeBoolText) {
    const uint32_t id = Id("upnp");
    const std::pair<const char*, const char*> cases[] = {
        {"1", "true"}, {"true", "true"}, {"TRUE", "false"}, {"yes", "false"}, {"2", "false"}, {"", "false"}};
    for (const auto& [text, want] : cases) EXPECT_EQ(NormalizeSettingText(id, text), want) << text;
    EXPECT_EQ(NormalizeSettingText(Id("bind_port"), "0x10"), "0x10") << "other types keep the text";
    EXPECT_EQ(NormalizeSettingText(Id("vendor"), "TRUE"), "TRUE");
}

TEST_F(GlobalSettingsTest, SetBoolFromText) {
    const uint32_t id = Id("upnp");
    const std::pair<const char*, int> cases[] = {{"TRUE", 1}, {"True", 1}, {"true", 1}, {"2", 1},  {"-1", 1},
                                                 {" 7x", 1},  {"abc", 0},  {"0", 0},    {"", 0}, {"false", 0}};
    for (const auto& [text, want] : cases) {
        g_coreSettings.upnp = uint8_t(1 - want);
        EXPECT_TRUE(SetSettingFromText(id, text)) << text;
        EXPECT_EQ(g_coreSettings.upnp, want) << text;
    }
}

TEST_F(GlobalSettingsTest, SetNumbersFromTextKeepLowBits) {
    EXPECT_TRUE(SetSettingFromText(Id("install_time"), "4294967296"));
    EXPECT_EQ(g_coreSettings.install_time, 4294967296LL);
    EXPECT_TRUE(SetSettingFromText(Id("offers_shown"), "4294967296"));
    EXPECT_EQ(g_coreSettings.offers_shown, 0);
    EXPECT_TRUE(SetSettingFromText(Id("offers_shown"), "4294967295"));
    EXPECT_EQ(g_coreSettings.offers_shown, -1);
    EXPECT_TRUE(SetSettingFromText(Id("offers_shown"), "  -12abc"));
    EXPECT_EQ(g_coreSettings.offers_shown, -12);
    EXPECT_TRUE(SetSettingFromText(Id("offers_shown"), "junk"));
    EXPECT_EQ(g_coreSettings.offers_shown, 0);
    EXPECT_TRUE(SetSettingFromText(Id("install_time"), "-9000000000"));
    EXPECT_EQ(FormatSettingValue(Id("install_time")), "-9000000000");
    // Validators see the whole text; the store reads it as decimal.
    EXPECT_TRUE(SetSettingFromText(Id("bind_port"), "0x500"));
    EXPECT_EQ(g_coreSettings.bind_port, 0);
    EXPECT_TRUE(SetSettingFromText(Id("webui.enable"), "1"));
    EXPECT_EQ(g_webUiSettings.webui_enable, 1);
    EXPECT_EQ(FormatSettingValue(Id("webui.enable")), "1");
}

// The log writer keeps copies of these: a change made while the agent runs
// (configuration file, API, console) must bound the log at once, not after a
// restart.
TEST_F(GlobalSettingsTest, LogLimitsSetFromTextReachTheLogWriterAtOnce) {
    const struct {
        const char* name;
        const char* text;
        uint64_t (*read)();
        uint64_t expected;
    } cases[] = {
        {"log_size", "20", [] { return LogSettings::GetLogSize(); }, 20},
        {"log_size", "0", [] { return LogSettings::GetLogSize(); }, 0},
        {"log_size", "-1", [] { return LogSettings::GetLogSize(); }, LogSettings::kDefaultLogSizeMB},
        {"max_compressed_logs", "3", [] { return uint64_t(LogSettings::GetMaxCompressedLogs()); }, 3},
        {"max_compressed_logs", "-3", [] { return uint64_t(LogSettings::GetMaxCompressedLogs()); },
         LogSettings::kDefaultMaxCompressedLogs},
        {"log_ttl", "7", [] { return uint64_t(LogSettings::GetLogTtl()); }, 7},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SetSettingFromText(Id(c.name), c.text)) << c.name;
        EXPECT_EQ(c.read(), c.expected) << c.name << " " << c.text;
    }
}

TEST_F(GlobalSettingsTest, SetTextsFromText) {
    EXPECT_TRUE(SetSettingFromText(Id("vendor"), "acme"));
    EXPECT_STREQ(g_coreSettings.vendor, "acme");
    EXPECT_TRUE(SetSettingFromText(Id("vendor"), ""));
    EXPECT_STREQ(g_coreSettings.vendor, "");
    EXPECT_TRUE(SetSettingFromText(Id("computer_id"), "abc"));
    EXPECT_EQ(FormatSettingValue(Id("computer_id")), "abc");
    EXPECT_FALSE(SetSettingFromText(Id("vendor"), nullptr));
    EXPECT_STREQ(g_coreSettings.vendor, "");
}

// What the local API checks before it sets anything: whether a text would
// be stored as meant (SetSettingFromText itself reads junk as 0).
TEST_F(GlobalSettingsTest, AcceptableTextsAreWholeValuesOfTheRecordsRange) {
    const struct {
        const char* name;
        const char* text;
        bool acceptable;
    } cases[] = {
        {"offers_shown", "12", true},         {"offers_shown", "0x10", true},
        {"offers_shown", "-12", true},        {"offers_shown", "12abc", false},
        {"offers_shown", "junk", false},      {"offers_shown", "", false},
        {"offers_shown", "2147483648", false}, {"offers_shown", "-2147483649", false},
        {"install_time", "-9000000000", true}, {"install_time", "9x", false},
        {"show_copy_key", "true", true},      {"show_copy_key", "FALSE", true},
        {"show_copy_key", "2", true},         {"show_copy_key", "yes", false},
        {"bind_port", "0", true},             {"bind_port", "80", false},  // the validator's range
        {"bind_port", "65535", true},         {"bind_port", "65536", false},
        {"max_dl_rate", "-1", false},         {"max_dl_rate", "5000000000", false},
        {"vendor", "", true},                 {"vendor", "any text", true},
        {"peer_id", "xyz", false},            {"upnp_cached_host", "host", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        EXPECT_EQ(IsSettingTextAcceptable(Id(c.name), c.text), c.acceptable);
    }
    EXPECT_FALSE(IsSettingTextAcceptable(Id("vendor"), nullptr));
}

TEST_F(GlobalSettingsTest, BlobBytesAndStringAreNotSetFromText) {
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(3));
    std::memcpy(buffer, "abc", 3);
    g_coreSettings.peer_id = SettingBytes{buffer, 3};
    g_coreSettings.upnp_cached_host = "host";
    g_coreSettings.mainWndLocation[0] = 9;
    EXPECT_FALSE(SetSettingFromText(Id("peer_id"), "xyz"));
    EXPECT_FALSE(SetSettingFromText(Id("upnp_cached_host"), "other"));
    EXPECT_FALSE(SetSettingFromText(Id("mainWndLocation"), "0123456789abcdef"));
    EXPECT_EQ(g_coreSettings.peer_id.data, buffer);
    EXPECT_EQ(g_coreSettings.peer_id.length, 3u);
    EXPECT_EQ(g_coreSettings.upnp_cached_host, "host");
    EXPECT_EQ(g_coreSettings.mainWndLocation[0], 9);
    EXPECT_EQ(FormatSettingValue(Id("peer_id")), "");
    EXPECT_EQ(FormatSettingValue(Id("upnp_cached_host")), "");
    EXPECT_EQ(FormatSettingValue(Id("mainWndLocation")), "");
}

struct CheckCase {
    const char* text;
    int want;
};

struct ValidatorCase {
    const char* label;
    SettingValidator validator;
    std::vector<CheckCase> cases;
};

TEST_F(GlobalSettingsTest, ValidatorsAnswerTheirCodes) {
    const ValidatorCase table[] = {
        {"share-link lifetime",
         ValidateShareFileTtl,
         {{"0", 2}, {"1", 0}, {"7", 0}, {"1000", 0}, {"1001", 2}, {"-3", 2}, {"abc", 1}, {"", 1}, {"7 ", 1}}},
        {"update rate", ValidateUpdateRate, {{"99", 2}, {"100", 0}, {"19999", 0}, {"20000", 2}, {"1e3", 1}}},
        {"non-negative",
         ValidateNonNegative,
         {{"0", 0}, {"5000000000", 0}, {"-1", 2}, {"0x10", 0}, {"010", 0}, {"08", 1}, {"x", 1}}},
        {"0..255", ValidateByteRange, {{"0", 0}, {"255", 0}, {"256", 2}, {"-1", 2}, {"0xff", 0}}},
        {"port",
         ValidatePort,
         {{"0", 0}, {"1", 2}, {"1024", 2}, {"1025", 0}, {"65535", 0}, {"65536", 2}, {"-5", 2}, {"http", 1}}},
        {"32-bit",
         ValidateInt32,
         {{"2147483647", 0},
          {"2147483648", 2},
          {"-2147483648", 0},
          {"-2147483649", 2},
          {"99999999999999999999", 1},
          {"12.5", 1}}},
        {"positive", ValidatePositive, {{"0", 2}, {"1", 0}, {"2000", 0}, {"-1", 2}, {"one", 1}}},
        {"0 or 1", ValidateZeroOrOne, {{"0", 0}, {"1", 0}, {"2", 2}, {"-1", 2}, {"true", 1}}},
        {"tracker mode", ValidateTrackerMode, {{"lb", 0}, {"ha", 0}, {"LB", 4}, {"", 4}, {"lbx", 4}}},
        {"congestion",
         ValidateCongestion,
         {{"wan", 0}, {"const", 0}, {"cubic", 0}, {"linear", 0}, {"WAN", 4}, {"bbr", 4}, {"", 4}}},
        {"bind expression",
         ValidateBindInterface,
         // An unknown name parses (it matches nothing); only syntax is refused.
         {{"", 0}, {"127.0.0.1", 0}, {"::1", 0}, {"lo", 0}, {"no-such-if9", 0}, {"192.168.1.10, 10.0.0.5", 0},
          {"lo &", 4}, {"(lo", 4}, {"lo lo", 4}, {"10.0.0.0/33", 4}}},
        {"user name", ValidateUserName, {{"admin", 0}, {" ", 0}, {"", 2}}},
        {"address list",
         ValidateAddressList,
         {{"", 0},
          {"127.0.0.1", 0},
          {"10.0.0.0/8", 0},
          {"10.0.0.0/31", 0},
          {"10.0.0.0/255.0.0.0", 0},
          {"127.0.0.1, ::1/24", 0},
          {"fe80::/10,192.168.1.1", 0},
          {"10.0.0.0/0", 2},
          {"10.0.0.0/32", 2},
          {"10.0.0.0/128", 2},
          {"10.0.0.0/", 1},
          {"10.0.0.0/x", 1},
          {"host.example", 1},
          {"1.2.3.4,,5.6.7.8", 1},
          {"1.2.3.4,", 1}}},
    };
    for (const ValidatorCase& v : table) {
        for (const CheckCase& c : v.cases) EXPECT_EQ(v.validator(c.text), c.want) << v.label << ": \"" << c.text << '"';
    }
    EXPECT_EQ(ValidatePort(nullptr), 1);
    EXPECT_EQ(ValidateUserName(nullptr), 2);
}

// Every record with a validator: which one, and that SetSettingFromText
// refuses a bad text without changing the value.
struct RecordCheck {
    const char* name;
    SettingValidator validator;
    const char* good;
    const char* bad;
};

TEST_F(GlobalSettingsTest, EveryValidatedRecordRefusesBadTexts) {
    const RecordCheck records[] = {
        {"share_file_ttl", ValidateShareFileTtl, "7", "0"},
        {"gui.update_rate", ValidateUpdateRate, "500", "50"},
        {"tracker_mode", ValidateTrackerMode, "ha", "rr"},
        {"peer_expiration_days", ValidateNonNegative, "4", "-4"},
        {"logger_mask", ValidateByteRange, "255", "256"},
        {"net.outgoing_port", ValidatePort, "40000", "80"},
        {"net.outgoing_max_port", ValidatePort, "41000", "70000"},
        {"net.utp2_congestion", ValidateCongestion, "cubic", "reno"},
        {"net.utp2_max_rate", ValidateInt32, "2147483647", "2147483648"},
        {"net.utp2_initial_rate", ValidateInt32, "1", "x"},
        {"net.utp2_rtt_correction", ValidateInt32, "-1", "9999999999"},
        {"net.utp2_min_rate", ValidateInt32, "1", "1.5"},
        {"net.utp2_max_loss", ValidateInt32, "2", "-2147483649"},
        {"max_dl_rate", ValidateNonNegative, "100", "-100"},
        {"max_ul_rate", ValidateNonNegative, "100", "-100"},
        {"bind_interface", ValidateBindInterface, "127.0.0.1", "lo &"},
        {"bind_port", ValidatePort, "1025", "1024"},
        {"actual_bind_port", ValidatePort, "65535", "65536"},
        {"external_port", ValidatePort, "0", "1"},
        {"transfer_peers_limit", ValidateNonNegative, "0", "-1"},
        {"max_active_uploads", ValidatePositive, "1", "0"},
        {"webui.enable", ValidateZeroOrOne, "1", "2"},
        {"webui.username", ValidateUserName, "root", ""},
        {"webui.restrict", ValidateAddressList, "127.0.0.1/24", "nowhere"},
        {"webui.port", ValidatePort, "8080", "1000"},
        {"webui.only_localhost", ValidateZeroOrOne, "0", "yes"},
    };
    size_t validated = 0;
    for (uint32_t table = 0; table < kSettingsTableCount; ++table)
        for (const SettingsTableEntry* e = g_settingsTables[table].entries; e->name; ++e) validated += e->validator != nullptr;
    EXPECT_EQ(validated, std::size(records)) << "every validated record is listed here";

    for (const RecordCheck& r : records) {
        SCOPED_TRACE(r.name);
        const uint32_t id = Id(r.name);
        EXPECT_EQ(GetSettingEntry(id)->validator, r.validator);
        ASSERT_TRUE(SetSettingFromText(id, r.good));
        const std::string before = FormatSettingValue(id);
        EXPECT_EQ(before, NormalizeSettingText(id, r.good));
        EXPECT_FALSE(SetSettingFromText(id, r.bad));
        EXPECT_EQ(FormatSettingValue(id), before);
    }
}

// A default is a text the record accepts, except logger_mask, whose default
// -1 (everything) only a file or the code itself can give.
TEST_F(GlobalSettingsTest, DefaultsPassTheirValidators) {
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        for (uint32_t index = 0; g_settingsTables[table].entries[index].name; ++index) {
            const SettingsTableEntry& e = g_settingsTables[table].entries[index];
            if (!e.validator) continue;
            const std::string def = FormatSettingDefault(MakeSettingId(table, index));
            if (std::strcmp(e.name, "logger_mask") == 0)
                EXPECT_EQ(e.validator(def.c_str()), kSettingOutOfRange);
            else
                EXPECT_EQ(e.validator(def.c_str()), kSettingValid) << e.name << " default " << def;
        }
    }
}

TEST_F(GlobalSettingsTest, BindInterfaceCheckerCanBeReplaced) {
    SetBindInterfaceChecker([](const char* expression) { return std::strcmp(expression, "wired") == 0; });
    EXPECT_EQ(ValidateBindInterface("wired"), 0);
    EXPECT_EQ(ValidateBindInterface("127.0.0.1"), 4);
    EXPECT_EQ(ValidateBindInterface(""), 0);
    // Without the parser no non-empty text is known to be safe.
    SetBindInterfaceChecker(nullptr);
    EXPECT_EQ(ValidateBindInterface("127.0.0.1"), 4);
    EXPECT_EQ(ValidateBindInterface(""), 0);
}

std::string SaltedDigest(const std::string& salt, const std::string& password) {
    uint8_t digest[kSha1DigestSize];
    EXPECT_TRUE(Sha1Digest(salt.data(), salt.size(), digest, password.data(), password.size()));
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// PBKDF2-HMAC-SHA256 with the stored round count, made here with OpenSSL's
// own one-shot call so the check does not lean on the code under test.
std::string SlowDigest(const std::string& salt, const std::string& password) {
    const ByteVector saltBytes = Base64Decode(salt);
    uint8_t digest[kWebUiDigestSize];
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), saltBytes.data(),
                                static_cast<int>(saltBytes.size()), static_cast<int>(kWebUiDigestRounds), EVP_sha256(),
                                sizeof digest, digest),
              1);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string StoredHashword() {
    const SettingBytes& bytes = g_webUiSettings.webui_hashword;
    return bytes.data ? std::string(reinterpret_cast<char*>(bytes.data), bytes.length) : std::string();
}

void StoreHashword(const std::string& salt, const std::string& digest) {
    std::free(g_webUiSettings.webui_salt);
    g_webUiSettings.webui_salt = strdup(salt.c_str());
    std::free(g_webUiSettings.webui_hashword.data);
    auto* copy = static_cast<uint8_t*>(std::malloc(digest.size()));
    std::memcpy(copy, digest.data(), digest.size());
    g_webUiSettings.webui_hashword = SettingBytes{copy, static_cast<uint32_t>(digest.size())};
}

TEST_F(GlobalSettingsTest, PasswordIsStoredOnlyAsSaltedDigest) {
    const uint32_t id = Id("webui.password");
    ASSERT_TRUE(SetSettingFromText(id, "correct horse"));
    EXPECT_EQ(FormatSettingValue(id), "");
    const std::string salt = FormatSettingValue(Id("webui.salt"));
    EXPECT_EQ(salt.size(), 44u) << "32 bytes in Base64";
    EXPECT_EQ(Base64Decode(salt).size(), 32u);
    EXPECT_GE(kWebUiDigestRounds, 100000u);
    ASSERT_EQ(g_webUiSettings.webui_hashword.length, kWebUiDigestSize);
    EXPECT_EQ(StoredHashword(), SlowDigest(salt, "correct horse"));

    ASSERT_TRUE(SetSettingFromText(id, "correct horse"));
    EXPECT_NE(FormatSettingValue(Id("webui.salt")), salt) << "a fresh salt each time";
}

TEST_F(GlobalSettingsTest, PasswordCheckAcceptsExactlyThePassword) {
    struct Case {
        const char* password;
        std::vector<const char*> accepted;
        std::vector<const char*> refused;
    };
    const Case cases[] = {
        {"pw", {"pw"}, {"", "PW", "pw ", "p", "pwpw", "bad"}},
        // A password may hold ':' (Basic credentials split at the first one).
        {"a:b", {"a:b"}, {"a", "b", "a:", ":b", "a:b:"}},
        {"gr\xc3\xbc\xc3\x9f" "e", {"gr\xc3\xbc\xc3\x9f" "e"}, {"grusse", "gr\xc3\xbc"}},
        // No password: no digest, and only the empty candidate matches it.
        {"", {""}, {"pw", " "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        ASSERT_TRUE(SetSettingFromText(Id("webui.password"), c.password));
        EXPECT_EQ(g_webUiSettings.webui_hashword.length, *c.password ? kWebUiDigestSize : 0u);
        for (const char* candidate : c.accepted) EXPECT_TRUE(CheckWebUIPassword(candidate)) << candidate;
        for (const char* candidate : c.refused) EXPECT_FALSE(CheckWebUIPassword(candidate)) << candidate;
    }
}

TEST_F(GlobalSettingsTest, AcceptedPasswordGoesWithItsDigest) {
    const uint32_t id = Id("webui.password");
    ASSERT_TRUE(SetSettingFromText(id, "first"));
    EXPECT_TRUE(CheckWebUIPassword("first"));
    EXPECT_TRUE(CheckWebUIPassword("first")) << "again, after it was accepted once";
    EXPECT_FALSE(CheckWebUIPassword("firs"));
    EXPECT_FALSE(CheckWebUIPassword("second"));

    ASSERT_TRUE(SetSettingFromText(id, "second"));
    EXPECT_FALSE(CheckWebUIPassword("first"));
    EXPECT_TRUE(CheckWebUIPassword("second"));

    // The same password again gets a new salt and is still accepted.
    ASSERT_TRUE(SetSettingFromText(id, "second"));
    EXPECT_TRUE(CheckWebUIPassword("second"));
    // A digest it never matched, under the same salt, does not take it.
    StoreHashword(FormatSettingValue(Id("webui.salt")), std::string(kWebUiDigestSize, '\0'));
    EXPECT_FALSE(CheckWebUIPassword("second"));
}

TEST_F(GlobalSettingsTest, OldSha1DigestIsAcceptedOnceAndReplaced) {
    StoreHashword("old-salt", SaltedDigest("old-salt", "pw"));

    // A wrong password leaves the old digest as it is.
    EXPECT_FALSE(CheckWebUIPassword("bad"));
    EXPECT_EQ(StoredHashword(), SaltedDigest("old-salt", "pw"));
    EXPECT_EQ(FormatSettingValue(Id("webui.salt")), "old-salt");

    EXPECT_TRUE(CheckWebUIPassword("pw"));
    const std::string salt = FormatSettingValue(Id("webui.salt"));
    EXPECT_EQ(Base64Decode(salt).size(), 32u);
    ASSERT_EQ(g_webUiSettings.webui_hashword.length, kWebUiDigestSize);
    EXPECT_EQ(StoredHashword(), SlowDigest(salt, "pw"));

    // From now on the new digest decides; the old form no longer exists.
    EXPECT_TRUE(CheckWebUIPassword("pw"));
    EXPECT_FALSE(CheckWebUIPassword("bad"));
    EXPECT_EQ(FormatSettingValue(Id("webui.salt")), salt);
}

TEST_F(GlobalSettingsTest, DigestOfUnknownFormAcceptsNothing) {
    for (const size_t length : {size_t{1}, size_t{19}, size_t{21}, size_t{31}, size_t{33}}) {
        SCOPED_TRACE(length);
        StoreHashword("salt", std::string(length, '\0'));
        EXPECT_FALSE(CheckWebUIPassword(""));
        EXPECT_FALSE(CheckWebUIPassword("pw"));
    }
}

TEST_F(GlobalSettingsTest, EmptyPasswordLeavesNoDigest) {
    const uint32_t id = Id("webui.password");
    ASSERT_TRUE(SetSettingFromText(id, "secret"));
    ASSERT_NE(g_webUiSettings.webui_hashword.data, nullptr);
    ASSERT_TRUE(SetSettingFromText(id, ""));
    EXPECT_EQ(g_webUiSettings.webui_hashword.data, nullptr);
    EXPECT_EQ(g_webUiSettings.webui_hashword.length, 0u);
    EXPECT_EQ(FormatSettingValue(Id("webui.salt")), "");
    EXPECT_STREQ(g_webUiSettings.webui_password, "");
}

TEST_F(GlobalSettingsTest, SecretsAreMaskedForLogs) {
    for (const char* name : {"webui.password", "webui.hashword", "webui.salt", "selfcert"}) {
        EXPECT_TRUE(IsSecretSetting(Id(name))) << name;
        EXPECT_EQ(MaskSettingTextForLog(Id(name), "hunter2"), "***") << name;
    }
    for (const char* name : {"webui.token_auth", "webui.username", "bind_port", "vendor", "peer_expiration_days"}) {
        EXPECT_FALSE(IsSecretSetting(Id(name))) << name;
        EXPECT_EQ(MaskSettingTextForLog(Id(name), "value"), "value") << name;
    }
    g_webUiSettings.webui_salt = strdup("saltsalt");
    EXPECT_EQ(FormatSettingValueForLog(Id("webui.salt")), "***");
    EXPECT_EQ(FormatSettingValue(Id("webui.salt")), "saltsalt");
    EXPECT_FALSE(IsSecretSetting(kInvalidSettingId));
}

TEST_F(GlobalSettingsTest, BadIdsAnswerFailureValues) {
    const uint32_t bad = MakeSettingId(0, 4000);
    EXPECT_EQ(GetSettingEntry(bad), nullptr);
    EXPECT_EQ(GetSettingValuePtr(bad), nullptr);
    EXPECT_EQ(FormatSettingValue(bad), "");
    EXPECT_EQ(FormatSettingDefault(bad), "");
    EXPECT_FALSE(SetSettingFromText(bad, "1"));
}

}  // namespace
