#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/state/FolderConfig.h"
#include "settings/TransferSettings.h"
#include "core/state/Upgrade.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/util/BinarySerializer.h"
#include "util/path/PathVector.h"
#include "settings/TransferSettingsRegistry.h"
#include "support/RawDbTest.h"
#include "support/ScopedEnv.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace {

using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// ---- Dictionary builders ----

using FieldValue = std::variant<int64_t, std::string>;
using Fields = std::vector<std::pair<const char*, FieldValue>>;

BencodedDict MakeDict(const Fields& fields) {
    BencodedDict d;
    for (const auto& [key, value] : fields) {
        if (const auto* n = std::get_if<int64_t>(&value))
            d.InsertInt64(key, *n);
        else {
            const std::string& s = std::get<std::string>(value);
            d.InsertString(key, s.data(), int64_t(s.size()));
        }
    }
    return d;
}

std::string Dump(const BencEntity& e) {
    ByteVector bytes;
    Bencoding::Serialize(bytes, e);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ---- Versions and names ----

TEST(UpgradeVersion, CompareTable) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // -1 a < b, 0 equal, 1 a > b
    };
    const Case cases[] = {
        {"4.1.1.2449", "4.1.1.2449", 0},
        {"", "0.0.0.0", 0},
        {"2.5", "2.5.0.0", 0},
        {"2.4.9.9999", "2.5.0.0", -1},
        {"2.12.0.0", "2.9.0.0", 1},  // numeric, not text order
        {"2.6.0.1", "2.6.1.0", -1},
        {"3.0.0.0", "2.99.99.99", 1},
        {"4.1.1.2448", "4.1.1.2449", -1},
        {"4.1.1.2450", "4.1.1.2449", 1},
        {"4.1.2", "4.1.1.2449", 1},
        {"5.0.0.0", "4.1.1.2449", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const Version a(c.a), b(c.b);
        EXPECT_EQ(a < b, c.order < 0);
        EXPECT_EQ(a == b, c.order == 0);
        EXPECT_EQ(a > b, c.order > 0);
    }
    EXPECT_EQ(Upgrade::CurrentVersion().ToString(), "4.1.1.2449");
    EXPECT_EQ(Upgrade::CurrentVersion(), Version(4, 1, 1, 2449));
    EXPECT_EQ(GetAppVersion().ToString(), Upgrade::kCurrentVersionText);
}

// ---- Job dictionaries ----

TEST(UpgradeJob, JobDictTable) {
    struct Case {
        const char* name;
        Fields before;
        Fields after;
        bool reportsError = false;
    };
    const Case cases[] = {
        {"state 5 of version 12 moves up by three",
         {{"job_type", 0}, {"job_state", 5}, {"job_state_version", 12}, {"script_execution_window_start", 0},
          {"script_execution_window_duration", 0}},
         {{"job_type", 0}, {"job_state", 8}, {"job_state_version", 18}, {"script_execution_window_start", 0},
          {"script_execution_window_duration", 0}}},
        {"state 3 of version 12 stays",
         {{"job_type", 0}, {"job_state", 3}, {"job_state_version", 12}, {"script_execution_window_start", 0},
          {"script_execution_window_duration", 0}},
         {{"job_type", 0}, {"job_state", 3}, {"job_state_version", 18}, {"script_execution_window_start", 0},
          {"script_execution_window_duration", 0}}},
        {"current version keeps any state",
         {{"job_type", 1}, {"job_state", 9}, {"job_state_version", 18}, {"script_execution_window_start", 5},
          {"script_execution_window_duration", 6}},
         {{"job_type", 1}, {"job_state", 9}, {"job_state_version", 18}, {"script_execution_window_start", 5},
          {"script_execution_window_duration", 6}}},
        {"no script window: window added, treated as version 11",
         {{"job_type", 3}, {"job_state", 4}, {"job_state_version", 18}},
         {{"job_type", 3}, {"job_state", 7}, {"job_state_version", 18}, {"script_execution_window_start", -1},
          {"script_execution_window_duration", -1}}},
        {"oldest layout, completed",
         {{"completed", 1}},
         {{"job_type", 2}, {"job_state", 17}, {"stopped", 1}, {"job_state_version", 18},
          {"script_execution_window_start", -1}, {"script_execution_window_duration", -1}}},
        {"oldest layout, not completed",
         {{"completed", 0}},
         {{"job_type", 2}, {"job_state", 1}, {"job_state_version", 18}, {"script_execution_window_start", -1},
          {"script_execution_window_duration", -1}}},
        {"oldest layout, commit applied",
         {{"commit_applied", 1}, {"commited", 1}},
         {{"job_type", 0}, {"job_state", 13}, {"job_state_version", 18}, {"script_execution_window_start", -1},
          {"script_execution_window_duration", -1}}},
        {"oldest layout, committed",
         {{"commit_applied", 0}, {"commited", 1}},
         {{"job_type", 0}, {"job_state", 3}, {"job_state_version", 18}, {"script_execution_window_start", -1},
          {"script_execution_window_duration", -1}}},
        {"oldest layout, nothing",
         {},
         {{"job_type", 0}, {"job_state", 1}, {"job_state_version", 18}, {"script_execution_window_start", -1},
          {"script_execution_window_duration", -1}}},
        {"unknown version leaves the state",
         {{"job_type", 0}, {"job_state", 6}, {"job_state_version", 16}, {"script_execution_window_start", 0},
          {"script_execution_window_duration", 0}},
         {{"job_type", 0}, {"job_state", 6}, {"job_state_version", 18}, {"script_execution_window_start", 0},
          {"script_execution_window_duration", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict job = MakeDict(c.before);
        Upgrade::UpgradeJobDict(job);
        EXPECT_EQ(Dump(job), Dump(MakeDict(c.after)));
    }
}

TEST(UpgradeJob, TextCommandBecomesPlatformDictionary) {
    BencodedDict job = MakeDict({{"job_type", 0}, {"command", std::string("echo hi")}});
    Upgrade::UpgradeJobDict(job);
    const BencEntity* command = job.Get("command");
    ASSERT_NE(command, nullptr);
    ASSERT_EQ(command->GetType(), BENC_DICT);
    const auto& byPlatform = static_cast<const BencodedDict&>(*command);
    ASSERT_EQ(byPlatform.GetDictMap().size(), 1u);
    const BencEntity* platform = byPlatform.Get("linux");
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(Dump(*platform), Dump(MakeDict({{"ext", std::string("sh")},
                                              {"script", std::string("echo hi")},
                                              {"shell", std::string("/bin/sh")}})));
    // A dictionary command is already current.
    const std::string once = Dump(job);
    Upgrade::UpgradeJobDict(job);
    EXPECT_EQ(Dump(job), once);
}

TEST(UpgradeJob, StatusTable) {
    const std::pair<const char*, bool> cases[] = {
        {"invalid state", true},        {"waiting commit", true},   {"downloading", true},
        {"indexing", true},             {"executing command", true}, {"seeding", true},
        {"archiving command logs", true}, {"successfully finished", true}, {"empty status file", true},
        {"Seeding", false},             {"script failed: 3", false}, {"", false},
    };
    for (const auto& [text, dropped] : cases) {
        BencodedDict job = MakeDict({{"status_str", std::string(text)}});
        Upgrade::UpgradeJobStatus(job);
        EXPECT_EQ(job.Get("status_str") == nullptr, dropped) << text;
    }
}

// ---- Folder dictionaries ----

class UpgradeSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        layer = TransferSettings::CreateChild(*root);
    }
    void TearDown() override {
        ResetSettingsFileForTesting();
        InitGlobalSettingsTable();
    }

    std::shared_ptr<TransferSettings> root;
    std::shared_ptr<TransferSettings> layer;
};

TEST_F(UpgradeSettingsTest, FolderDictTable) {
    struct Case {
        const char* name;
        Fields before;
        Fields after;  // top-level keys after, "key" checked separately
        std::string keySecret;
        std::string keyPub;
    };
    const Case cases[] = {
        {"secret and public key move",
         {{"secret", std::string("S1")}, {"pub_key", std::string("P1")}, {"sett", 1}, {"ui_name", std::string("u")}},
         {{"sett", 1}, {"ui_name", std::string("u")}},
         "S1",
         "P1"},
        {"empty secret stays",
         {{"secret", std::string("")}, {"pub_key", std::string("P1")}, {"sett", 1}, {"ui_name", std::string("u")}},
         {{"secret", std::string("")}, {"pub_key", std::string("P1")}, {"sett", 1}, {"ui_name", std::string("u")}},
         "",
         ""},
        {"secret without public key",
         {{"secret", std::string("S2")}, {"sett", 1}, {"path", std::string("/a/b/Photos")}},
         {{"sett", 1}, {"path", std::string("/a/b/Photos")}, {"ui_name", std::string("Photos")}},
         "S2",
         ""},
        {"name from a path without slash",
         {{"sett", 1}, {"path", std::string("Docs")}},
         {{"sett", 1}, {"path", std::string("Docs")}, {"ui_name", std::string("Docs")}},
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict dict = MakeDict(c.before);
        Upgrade::UpgradeFolderDict(dict, *layer);
        BencodedDict rest = dict;
        rest.Erase("key");
        EXPECT_EQ(Dump(rest), Dump(MakeDict(c.after)));
        const BencEntity* key = dict.Get("key");
        if (c.keySecret.empty()) {
            EXPECT_EQ(key, nullptr);
            continue;
        }
        ASSERT_NE(key, nullptr);
        const auto& k = static_cast<const BencodedDict&>(*key);
        EXPECT_EQ(k.GetStringCopy("secret"), c.keySecret);
        EXPECT_EQ(k.GetStringCopy("pub_key"), c.keyPub);
    }
}

TEST_F(UpgradeSettingsTest, ExistingKeySecretIsKept) {
    BencodedDict dict = MakeDict({{"secret", std::string("NEW")}, {"sett", 1}, {"ui_name", std::string("u")}});
    dict.InsertDict("key").InsertString("secret", "OLD");
    Upgrade::UpgradeFolderDict(dict, *layer);
    EXPECT_EQ(static_cast<const BencodedDict*>(dict.Get("key"))->GetStringCopy("secret"), "OLD");
    EXPECT_EQ(dict.Get("secret"), nullptr);
}

TEST_F(UpgradeSettingsTest, KnownHostsBecomeOneText) {
    BencodedDict dict = MakeDict({{"sett", 1}, {"ui_name", std::string("u")}});
    BencodedList& hosts = dict.InsertList("known_hosts");
    BencodedDict& h1 = hosts.AppendDict();
    h1.InsertString("host", "peer.example");
    h1.InsertInt("port", 3000);
    hosts.AppendInt(1);  // not a dictionary: skipped
    hosts.AppendDict().InsertString("host", "noport.example");
    Upgrade::UpgradeFolderDict(dict, *layer);
    EXPECT_EQ(layer->Get<std::string>(tsid::folder_defaults_known_hosts), "peer.example:3000,noport.example:0,");
    EXPECT_NE(dict.Get("known_hosts"), nullptr);  // old keys stay
}

TEST_F(UpgradeSettingsTest, OldLayoutKeysBecomeSettings) {
    BencodedDict dict = MakeDict({{"overwrite", 1},
                                  {"delete_unknown_files", 1},
                                  {"streams_enabled", 0},
                                  {"conflict_name_resolution", 0},
                                  {"skip_locked_files", 1},
                                  {"windows_fs_acl", 2},
                                  {"posix_fs_acl", 3},
                                  {"use_tracker", 0},
                                  {"use_relay", 0},
                                  {"use_lan_broadcast", 0},
                                  {"path", std::string("/x/y")}});
    Upgrade::UpgradeFolderDict(dict, *layer);
    EXPECT_EQ(layer->Get<int>(tsid::overwrite_changes), 1);
    EXPECT_TRUE(layer->Get<bool>(tsid::folder_defaults_delete_unknown_files));
    EXPECT_FALSE(layer->Get<bool>(tsid::sync_extended_attributes));
    EXPECT_FALSE(layer->Get<bool>(tsid::fix_conflicting_paths));
    EXPECT_TRUE(layer->Get<bool>(tsid::transfer_job_skip_locked_files));
    EXPECT_EQ(layer->Get<int>(tsid::windows_fs_acl_mode), 2);
    EXPECT_EQ(layer->Get<int>(tsid::posix_fs_acl_mode), 3);
    EXPECT_FALSE(layer->Get<bool>(tsid::folder_defaults_use_tracker));
    EXPECT_FALSE(layer->Get<bool>(tsid::folder_defaults_use_relay));
    EXPECT_EQ(layer->Get<int>(tsid::folder_defaults_lan_discovery_mode), 0);
    EXPECT_EQ(dict.GetStringCopy("ui_name"), "y");
    EXPECT_EQ(dict.GetInt("overwrite"), 1);  // old keys stay
}

TEST_F(UpgradeSettingsTest, CurrentLayoutKeepsItsSettings) {
    BencodedDict dict = MakeDict({{"sett", 1}, {"overwrite", 1}, {"use_tracker", 0}, {"ui_name", std::string("u")}});
    Upgrade::UpgradeFolderDict(dict, *layer);
    EXPECT_FALSE(layer->HasValue(tsid::overwrite_changes));
    EXPECT_FALSE(layer->HasValue(tsid::folder_defaults_use_tracker));
    EXPECT_FALSE(layer->HasValue(tsid::folder_defaults_lan_discovery_mode));
    // LAN broadcast applies in both layouts.
    BencodedDict lan = MakeDict({{"sett", 1}, {"folder_defaults.use_lan_broadcast", 0}, {"ui_name", std::string("u")}});
    Upgrade::UpgradeFolderDict(lan, *layer);
    EXPECT_EQ(layer->Get<int>(tsid::folder_defaults_lan_discovery_mode), 0);
}

TEST_F(UpgradeSettingsTest, ReadOnlySettingsAreNotOverwritten) {
    ASSERT_TRUE(root->Set<int>(tsid::overwrite_changes, 0, true));
    ASSERT_TRUE(root->Set<std::string>(tsid::folder_defaults_known_hosts, std::string("fixed:1,"), true));
    BencodedDict dict = MakeDict({{"overwrite", 1}, {"use_relay", 0}, {"ui_name", std::string("u")}});
    dict.InsertList("known_hosts").AppendDict().InsertString("host", "other");
    Upgrade::UpgradeFolderDict(dict, *layer);
    EXPECT_EQ(layer->Get<int>(tsid::overwrite_changes), 0);
    EXPECT_EQ(layer->Get<std::string>(tsid::folder_defaults_known_hosts), "fixed:1,");
    EXPECT_FALSE(layer->Get<bool>(tsid::folder_defaults_use_relay));  // the others still apply
}

TEST_F(UpgradeSettingsTest, MoveSettingsToSyncDat) {
    struct Case {
        const char* name;
        Fields settingsDat;
        Fields remaining;
        int rescan;
        bool trash;
    };
    const Case cases[] = {
        {"both move", {{"folder_rescan_interval", 600}, {"use_synctrash_folder", 0}, {"other", 1}}, {{"other", 1}}, 600,
         false},
        {"wrong type stays",
         {{"folder_rescan_interval", std::string("600")}},
         {{"folder_rescan_interval", std::string("600")}},
         86400,
         true},
        {"trash switched on stays", {{"use_synctrash_folder", 1}}, {{"use_synctrash_folder", 1}}, 86400, true},
        {"nothing", {}, {}, 86400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = TransferSettings::CreateChild(*root);
        {
            SettingsLockGuard guard(GetSettingsLock());
            GetSettingsDict() = MakeDict(c.settingsDat);
        }
        Upgrade::MoveSettingsToSyncDat(*fresh);
        EXPECT_EQ(Dump(GetSettingsDict()), Dump(MakeDict(c.remaining)));
        EXPECT_EQ(fresh->Get<int>(tsid::folder_rescan_interval), c.rescan);
        EXPECT_EQ(fresh->Get<bool>(tsid::use_synctrash_folder), c.trash);
    }
}

// ---- Core-state version steps ----

TEST_F(UpgradeSettingsTest, SyncDatStepsByStoredVersion) {
    g_coreSettings.config_refresh_interval = 3600;
    struct Case {
        const char* stored;
        bool linkReset, utp2, history, direct, domain1Dropped, domain2Dropped;
    };
    const Case cases[] = {
        {"2.3.0.0", true, true, true, true, true, true},
        {"2.5.0.0", true, true, false, true, true, true},
        {"2.5.2.0", false, true, false, true, true, true},
        {"2.6.0.5", false, false, false, true, false, true},
        {"2.7.0.0", false, false, false, true, false, false},
        {"2.11.9.9", false, false, false, true, false, false},
        {"2.12.0.0", false, false, false, false, false, false},
        {"4.0.0.0", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        InitGlobalSettingsTable();
        SetSettingFromText(FindSettingId("share_link_server"), "https://custom.example");
        g_coreSettings.net_enable_utp2 = 0;
        g_coreSettings.history_time_limit = 0;
        FolderConfigCache& cache = FolderConfigCache::Instance();
        cache.Clear();
        auto d1 = cache.Get(kFormerConfigDomain1);
        auto d2 = cache.Get(kFormerConfigDomain2);
        BencodedDict state;
        BencodedDict& context = state.InsertDict("JQV").InsertDict("context");
        context.InsertString("management_server_address", "mc.example:8444");

        Upgrade::UpgradeSyncDat(c.stored, Upgrade::kCurrentVersionText, state);

        EXPECT_EQ(FormatSettingValue(FindSettingId("share_link_server")) != "https://custom.example", c.linkReset);
        if (c.linkReset) {
            EXPECT_EQ(FormatSettingValue(FindSettingId("share_link_server")),
                      FormatSettingDefault(FindSettingId("share_link_server")));
        }
        EXPECT_EQ(g_coreSettings.net_enable_utp2 == 1, c.utp2);
        EXPECT_EQ(g_coreSettings.history_time_limit, c.history ? 30 : 0);
        const auto* ctx = static_cast<const BencodedDict*>(
            static_cast<const BencodedDict*>(state.Get("JQV"))->Get("context"));
        EXPECT_EQ(ctx->GetStringCopy("management_server_address_direct"), c.direct ? "mc.example:8444" : "");
        EXPECT_EQ(ctx->GetInt("mc_address_direct_verified", 0), c.direct ? 1 : 0);
        EXPECT_EQ(!cache.HasDomainEntry(kFormerConfigDomain1), c.domain1Dropped);
        EXPECT_EQ(!cache.HasDomainEntry(kFormerConfigDomain2), c.domain2Dropped);
        cache.Clear();
    }
}

TEST_F(UpgradeSettingsTest, SyncDatKeepsExistingDirectAddressAndHistoryLimit) {
    g_coreSettings.history_time_limit = 7;
    BencodedDict state;
    BencodedDict& context = state.InsertDict("JQV").InsertDict("context");
    context.InsertString("management_server_address", "mc.example:1");
    context.InsertString("management_server_address_direct", "direct.example:2");
    context.InsertInt("mc_address_direct_verified", 0);
    bool marked = false;
    Upgrade::UpgradeSyncDat("2.0.0.0", Upgrade::kCurrentVersionText, state, [&] { marked = true; });
    EXPECT_TRUE(marked);
    EXPECT_EQ(context.GetStringCopy("management_server_address_direct"), "direct.example:2");
    EXPECT_EQ(context.GetInt("mc_address_direct_verified", -1), 0);
    EXPECT_EQ(g_coreSettings.history_time_limit, 7);
    FolderConfigCache::Instance().Clear();
}

// ---- Archived logs ----

TEST(UpgradeArchivedLogs, HandsMapWithLaterDuplicateWinning) {
    std::map<std::string, std::string> got;
    int calls = 0;
    Upgrade::SetArchivedLogsHandler([&](std::map<std::string, std::string>&& logs) {
        got = std::move(logs);
        ++calls;
    });
    BencodedDict jqv;
    BencodedList& list = jqv.InsertList("archived_logs");
    list.AppendDict() = MakeDict({{"id", std::string("a")}, {"path", std::string("/l/a1")}});
    list.AppendDict() = MakeDict({{"id", std::string("b")}, {"path", std::string("/l/b")}});
    list.AppendDict() = MakeDict({{"id", std::string("a")}, {"path", std::string("/l/a2")}});
    Upgrade::UpgradeArchivedLogs(jqv);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "/l/a2"}, {"b", "/l/b"}}));
    Upgrade::UpgradeArchivedLogs(BencodedDict());  // nothing to hand over
    EXPECT_EQ(calls, 1);
    Upgrade::SetArchivedLogsHandler(nullptr);
}

// ---- Web UI certificate ----

struct Pkcs12Bytes {
    std::string der;
    std::string certPem;
};

// A self-signed certificate and key packed as PKCS#12; nid 0 keeps the
// library's defaults, otherwise the given PBE for key and certificates.
Pkcs12Bytes MakePkcs12(const char* password, int nid) {
    Pkcs12Bytes out;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("webui"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    PKCS12* p12 = PKCS12_create(password, "webui", key, cert, nullptr, nid, nid, 0, 0, 0);
    if (p12 != nullptr) {
        unsigned char* der = nullptr;
        const int len = i2d_PKCS12(p12, &der);
        if (len > 0) out.der.assign(reinterpret_cast<char*>(der), size_t(len));
        OPENSSL_free(der);
        PKCS12_free(p12);
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    out.certPem.assign(text, size_t(n));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

void SetSelfcert(const std::string& bytes) {
    std::free(g_coreSettings.selfcert.data);
    g_coreSettings.selfcert.data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(g_coreSettings.selfcert.data, bytes.data(), bytes.size());
    g_coreSettings.selfcert.length = bytes.size();
}

std::string Selfcert() {
    return std::string(reinterpret_cast<const char*>(g_coreSettings.selfcert.data),
                       size_t(g_coreSettings.selfcert.length));
}

class WebuiCertificateTest : public ::testing::Test {
protected:
    void SetUp() override { InitGlobalSettingsTable(); }
    void TearDown() override {
        InitGlobalSettingsTable();
        Upgrade::SetLegacyCertificatePassword(kDefaultPassword);
    }
    const std::string kDefaultPassword = Upgrade::GetLegacyCertificatePassword();
};

TEST_F(WebuiCertificateTest, DefaultPasswordIsTheFixedSubject) {
    EXPECT_EQ(kDefaultPassword.size(), 71u);
    EXPECT_EQ(kDefaultPassword, "C=NZ,ST=WK,L=Port Ahuriri,O=Quellmark,OU=Kestrel Vales,CN=Kestrel Vales");
}

TEST_F(WebuiCertificateTest, ConvertsToCertificateThenKey) {
    // Current defaults, the old triple-DES form, and the 40-bit RC2 form
    // that only the legacy provider reads.
    const std::pair<const char*, int> forms[] = {
        {"default", 0},
        {"3DES", NID_pbe_WithSHA1And3_Key_TripleDES_CBC},
        {"RC2-40", NID_pbe_WithSHA1And40BitRC2_CBC},
    };
    for (const auto& [name, nid] : forms) {
        SCOPED_TRACE(name);
        OSSL_PROVIDER* legacy = nullptr;
        OSSL_PROVIDER* deflt = nullptr;
        if (nid == NID_pbe_WithSHA1And40BitRC2_CBC) {
            // Only to build the sample; the code under test loads its own.
            deflt = OSSL_PROVIDER_load(nullptr, "default");
            legacy = OSSL_PROVIDER_load(nullptr, "legacy");
            if (legacy == nullptr) GTEST_SKIP() << "no legacy provider module";
        }
        const Pkcs12Bytes sample = MakePkcs12(kDefaultPassword.c_str(), nid);
        if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
        if (deflt != nullptr) OSSL_PROVIDER_unload(deflt);
        ASSERT_FALSE(sample.der.empty());
        SetSelfcert(sample.der);
        UpgradeWebuiCertificate();
        const std::string pem = Selfcert();
        ASSERT_EQ(pem.compare(0, sample.certPem.size(), sample.certPem), 0) << pem;
        const std::string rest = pem.substr(sample.certPem.size());
        EXPECT_EQ(rest.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << rest;
    }
}

TEST_F(WebuiCertificateTest, FailuresLeaveTheValue) {
    const Pkcs12Bytes sample = MakePkcs12("another password", 0);
    ASSERT_FALSE(sample.der.empty());
    SetSelfcert(sample.der);
    UpgradeWebuiCertificate();
    EXPECT_EQ(Selfcert(), sample.der);
    SetSelfcert("not a container");
    UpgradeWebuiCertificate();
    EXPECT_EQ(Selfcert(), "not a container");
    // The password is a setting: with it the same container converts.
    Upgrade::SetLegacyCertificatePassword("another password");
    SetSelfcert(sample.der);
    UpgradeWebuiCertificate();
    EXPECT_EQ(Selfcert().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    // Nothing stored: nothing happens.
    InitGlobalSettingsTable();
    UpgradeWebuiCertificate();
    EXPECT_EQ(g_coreSettings.selfcert.data, nullptr);
}

// ---- Settings backup ----

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        InitGlobalSettingsTable();
        ResetSettingsFileForTesting();
        ASSERT_TRUE(SetStoragePath(dir_.path()));
        for (const char* name : {"f1.db", "f1.db-wal", "f1.db-shm", "settings.dat", "sync.dat", "history.dat",
                                 "settings.dat.old", ".hidden.db"})
            ASSERT_TRUE(WriteFile(dir_ / name, std::string("content of ") + name));
    }
    void TearDown() override {
        ResetSettingsFileForTesting();
        SetStoragePath("");
    }

    std::vector<std::string> Backups() const {
        std::vector<std::string> out;
        for (const std::string& name : ListDir(dir_.path()))
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ".backup") == 0) out.push_back(name);
        return out;
    }

    TempDir dir_{"upgrade_backup_"};
};

TEST_F(BackupTest, CopiesStateFilesOwnerOnly) {
    const std::string path = dir_ / "manual.backup";
    ASSERT_TRUE(Upgrade::CreateSettingsBackup(path));
    EXPECT_EQ(ListDir(path), (std::set<std::string>{"f1.db", "f1.db-wal", "f1.db-shm", "settings.dat", "sync.dat",
                                                    ".hidden.db"}));
    EXPECT_EQ(ReadFile(path + "/sync.dat"), "content of sync.dat");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((path + "/settings.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing folder is never reused.
    EXPECT_FALSE(Upgrade::CreateSettingsBackup(path));
}

TEST_F(BackupTest, FailedCopyLeavesNothing) {
    ASSERT_EQ(::mkdir((dir_ / "folder.db").c_str(), 0700), 0);  // selected, but cannot be copied
    const std::string path = dir_ / "manual.backup";
    EXPECT_FALSE(Upgrade::CreateSettingsBackup(path));
    EXPECT_TRUE(testsupport::ListDir(path).empty());
    EXPECT_FALSE(ListDir(dir_.path()).count("manual.backup"));
}

TEST_F(BackupTest, SameOrNoVersionMakesNoBackup) {
    ASSERT_EQ(::mkdir((dir_ / "sync-v1.0.0.0-1.backup").c_str(), 0700), 0);
    Upgrade::BackupSettings(Upgrade::CurrentVersion());
    Upgrade::BackupSettings(Version());
    EXPECT_EQ(Backups(), std::vector<std::string>{"sync-v1.0.0.0-1.backup"});
}

TEST_F(BackupTest, UpgradesLeaveExactlyTheNewestBackup) {
    ASSERT_EQ(::mkdir((dir_ / "sync-v1.0.0.0-1.backup").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(dir_ / "sync-v1.0.0.0-1.backup/sync.dat", "old"));
    Upgrade::BackupSettings(Version(2, 0, 0, 0));
    auto after = Backups();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].rfind("sync-v2.0.0.0-", 0), 0u);
    EXPECT_EQ(ReadFile(dir_ / after[0] + "/sync.dat"), "content of sync.dat");

    Upgrade::BackupSettings(Version(3, 1, 0, 7));
    after = Backups();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].rfind("sync-v3.1.0.7-", 0), 0u);
}

TEST_F(BackupTest, FailedBackupKeepsOlderBackups) {
    ASSERT_EQ(::mkdir((dir_ / "sync-v1.0.0.0-1.backup").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ / "folder.db").c_str(), 0700), 0);
    Upgrade::BackupSettings(Version(2, 0, 0, 0));
    EXPECT_EQ(Backups(), std::vector<std::string>{"sync-v1.0.0.0-1.backup"});
}

// ---- Storage migration ----

TEST(UpgradeStorage, MigrateRenamesFolderWithoutInstance) {
    TempDir dir("upgrade_migrate_");
    ASSERT_EQ(::mkdir((dir / "old").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(dir / "old/sync.dat", "state"));
    Upgrade::MigrateOldStorage(dir / "old", dir / "new");
    EXPECT_EQ(ReadFile(dir / "new/sync.dat"), "state");
    EXPECT_FALSE(ListDir(dir.path()).count("old"));
}

TEST(UpgradeStorage, OldStorageIsBesideTheDefault) {
    EXPECT_EQ(Upgrade::OldStoragePath(), DefaultStoragePath(false) + "/Quensharde Rezo Jqv");
}

TEST(UpgradeStorage, MigrateIfNeededMovesFormerFolderOnlyWhenNoCurrentOne) {
    TempDir home("upgrade_home_");
    // The default storage folder lies in a scratch folder.
    testsupport::ScopedEnv scoped("XDG_DATA_HOME", home.path().c_str());
    ASSERT_EQ(DefaultStoragePath(true), home / "Orvanti Quorbel Agent");
    Upgrade::MigrateOldStorageIfNeeded();  // neither exists: nothing happens
    EXPECT_TRUE(ListDir(home.path()).empty());

    ASSERT_EQ(::mkdir((home / "Quensharde Rezo Jqv").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(home / "Quensharde Rezo Jqv/settings.dat", "old"));
    Upgrade::MigrateOldStorageIfNeeded();
    EXPECT_EQ(ListDir(home.path()), std::set<std::string>{"Orvanti Quorbel Agent"});
    EXPECT_EQ(ReadFile(home / "Orvanti Quorbel Agent/settings.dat"), "old");

    // With a current folder the former one stays where it is.
    ASSERT_EQ(::mkdir((home / "Quensharde Rezo Jqv").c_str(), 0700), 0);
    Upgrade::MigrateOldStorageIfNeeded();
    EXPECT_EQ(ListDir(home.path()), (std::set<std::string>{"Orvanti Quorbel Agent", "Quensharde Rezo Jqv"}));
    EXPECT_EQ(ReadFile(home / "Orvanti Quorbel Agent/settings.dat"), "old");
}

TEST(UpgradeStorage, KillOldInstanceTakesFreeLock) {
    TempDir dir("upgrade_kill_");
    EXPECT_TRUE(Upgrade::KillOldInstance(dir.path(), 1));
}

TEST(UpgradeStorage, KillOldInstanceNeverSignalsAStranger) {
    TempDir dir("upgrade_kill_");
    const std::string lock = dir / "sync.pid";
    // A process that is not an agent holds the lock, and its pid is in the file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A group of its own, so the sleep under flock goes with it.
        ::setpgid(0, 0);
        ::execl("/usr/bin/flock", "flock", lock.c_str(), "/bin/sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        // The lock is held once a non-blocking flock on the file fails.
        const int fd = ::open(lock.c_str(), O_RDONLY);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }));
    ASSERT_TRUE(WriteFile(lock, std::to_string(child) + "\n"));
    EXPECT_FALSE(Upgrade::KillOldInstance(dir.path(), 1));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still running
    ::kill(-child, SIGTERM);
    ::waitpid(child, &status, 0);
}

// ---- Folder databases ----

class DbTest : public testsupport::RawDbTest {
protected:
    DbTest() : RawDbTest("upgrade_db_") {}
};

// A record of the older tagged form: a created file named by the last
// path component, or without a name ("bad").
// "extra" gives it a dictionary of extra keys no current field carries.
std::string TaggedUpgradeRecord(const std::string& name, const std::string& extra = std::string()) {
    ByteVector out;
    BinarySerializerWriter w(out);
    w.WriteInt8(2, SyncFileEntry::kCreated);
    w.WriteInt8(4, FT_DIRECTORY);
    if (!extra.empty()) w.WriteChunk(1, extra);
    if (name != "bad") {
        ByteVector nested;
        BinarySerializerWriter n(nested);
        n.WriteChunk(1, name);
        w.WriteChunk(32, nested);
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

class FilesDbTest : public DbTest {
protected:
    FilesDbTest() {
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        ctx_.separator = '/';
        // The rows' owner, id 0, is the folder's own peer.
        ctx_.peerIds = std::make_shared<PeerIDStorage>(nullptr);
        ctx_.peerIds->GetOrAdd(PeerID{});
    }
    void FillFiles(const std::string& createSql) {
        Exec(createSql);
        InsertBlob("INSERT INTO files VALUES(?,?)", {"a/one", TaggedUpgradeRecord("one")});
        InsertBlob("INSERT INTO files VALUES(?,?)", {"b/two", TaggedUpgradeRecord("bad")});
        InsertBlob("INSERT INTO files VALUES(?,?)", {std::string("c/\xff\xfe"), TaggedUpgradeRecord("x")});
        InsertBlob("INSERT INTO files VALUES(?,?)", {"d/four", TaggedUpgradeRecord("four")});
        // Skipped rather than written without its extra keys.
        InsertBlob("INSERT INTO files VALUES(?,?)", {"e/five", TaggedUpgradeRecord("five", "d7:unknowni1ee")});
    }
    // The converted rows as "path=name", each read back in the current form
    // with the checksum of its row's path.
    std::string ConvertedRows() {
        Open(dir_ / "0.files2.db");
        std::string out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT path, data FROM files ORDER BY path", -1, &stmt, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const std::string path(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                                   size_t(sqlite3_column_bytes(stmt, 0)));
            const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 1));
            const size_t length = size_t(sqlite3_column_bytes(stmt, 1));
            SyncFileEntry entry(data, length, PathVectorT<std::string>(path, '/'), nullptr, ctx_,
                                SyncFileEntry::ComputeBinaryChecksum(data, length, path, '/'));
            out += path + "=" + entry.GetNameString() + (entry.IsCreated(false) ? ";" : "(refused);");
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::shared_ptr<TransferSettings> settings_;
    ShareContext ctx_;
};

TEST_F(FilesDbTest, FromFilesTableOfFolderDatabase) {
    Open(dir_ / "0bd.db");
    FillFiles("CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID");
    Exec("CREATE TABLE keep(x)");
    Close();
    uint64_t counter = 7;
    // The folder's own database is open meanwhile and closed at the end.
    SyncDb folderDb(dir_ / "0bd.db", nullptr);
    ASSERT_TRUE(folderDb.OpenMain(*settings_, false));
    ASSERT_TRUE(Upgrade::UpgradeFilesDB(folderDb, ctx_, counter));
    EXPECT_EQ(folderDb.GetMainDb().GetHandle(), nullptr);
    EXPECT_EQ(counter, 10u);  // the row with a bad path never reaches the reader
    const auto names = ListDir(dir_.path());
    EXPECT_TRUE(names.count("0.files2.db"));
    EXPECT_FALSE(names.count("0.upgrade.db"));
    EXPECT_EQ(ConvertedRows(), "a/one=one;d/four=four;");
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "0.files2.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Open(dir_ / "0bd.db");
    EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type='table'"), "keep;");
}

TEST_F(FilesDbTest, FromOldFilesDatabaseAndLeftoverTarget) {
    Open(dir_ / "0bd.db");
    Exec("CREATE TABLE meta(key, value)");
    Open(dir_ / "0.files.db");
    FillFiles("CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID");
    Close();
    ASSERT_TRUE(WriteFile(dir_ / "0.upgrade.db", "left over"));
    ASSERT_TRUE(WriteFile(dir_ / "0.upgrade.db-wal", "left over"));
    uint64_t counter = 0;
    SyncDb folderDb(dir_ / "0bd.db", nullptr);
    ASSERT_TRUE(Upgrade::UpgradeFilesDB(folderDb, ctx_, counter));
    const auto names = ListDir(dir_.path());
    EXPECT_FALSE(names.count("0.files.db"));
    EXPECT_FALSE(names.count("0.upgrade.db"));
    EXPECT_FALSE(names.count("0.upgrade.db-wal"));
    EXPECT_EQ(ConvertedRows(), "a/one=one;d/four=four;");
}

TEST_F(FilesDbTest, NothingToUpgrade) {
    Open(dir_ / "0bd.db");
    Exec("CREATE TABLE meta(key, value)");
    Close();
    uint64_t counter = 0;
    SyncDb folderDb(dir_ / "0bd.db", nullptr);
    EXPECT_TRUE(Upgrade::UpgradeFilesDB(folderDb, ctx_, counter));
    EXPECT_FALSE(ListDir(dir_.path()).count("0.files2.db"));
}

TEST_F(FilesDbTest, FailingInsertKeepsSourceAndMakesNoTarget) {
    Open(dir_ / "0bd.db");
    Close();
    Open(dir_ / "0.files.db");
    // An old table without a key: the same path twice breaks the new primary key.
    Exec("CREATE TABLE files(path BLOB, data BLOB)");
    InsertBlob("INSERT INTO files VALUES(?,?)", {"same", TaggedUpgradeRecord("same")});
    InsertBlob("INSERT INTO files VALUES(?,?)", {"same", TaggedUpgradeRecord("same")});
    Close();
    uint64_t counter = 0;
    SyncDb folderDb(dir_ / "0bd.db", nullptr);
    EXPECT_FALSE(Upgrade::UpgradeFilesDB(folderDb, ctx_, counter));
    const auto names = ListDir(dir_.path());
    EXPECT_FALSE(names.count("0.files2.db"));
    EXPECT_FALSE(names.count("0.upgrade.db"));
    EXPECT_FALSE(names.count("0.upgrade.db-wal"));
    Open(dir_ / "0.files.db");
    EXPECT_EQ(Rows("SELECT count(*) FROM files"), "2;");
}

TEST_F(FilesDbTest, FailedFlushKeepsSource) {
    Open(dir_ / "0bd.db");
    FillFiles("CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID");
    Close();
    // Pending changes of a folder database whose main connection is not
    // open cannot be flushed.
    SyncDb folderDb(dir_ / "0bd.db", nullptr);
    folderDb.SetValue(SyncDb::kMeta, ByteVector(std::string("k")), ByteVector(std::string("v")));
    uint64_t counter = 0;
    EXPECT_FALSE(Upgrade::UpgradeFilesDB(folderDb, ctx_, counter));
    EXPECT_FALSE(ListDir(dir_.path()).count("0.files2.db"));
    Open(dir_ / "0bd.db");
    EXPECT_EQ(Rows("SELECT count(*) FROM files"), "5;");
}

}  // namespace
