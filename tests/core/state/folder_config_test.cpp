#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/state/FolderConfig.h"
#include "core/state/config/SyncConfig.h"
#include "core/state/SettingsFile.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "util/bencode/bencoding.h"

namespace {

using Groups = std::vector<std::vector<std::string>>;

std::shared_ptr<FolderConfig> MakeConfig(int32_t source, const Groups& trackers, const Groups& relays = {},
                                         const Groups& proxies = {}) {
    auto c = std::make_shared<FolderConfig>(source);
    c->Assign(trackers, relays, proxies);
    return c;
}

std::vector<std::string> Texts(const FolderConfigServer& server) {
    std::vector<std::string> out;
    for (const auto& a : server.addresses) out.push_back(a.GetText());
    return out;
}

class FolderConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        g_coreSettings.config_refresh_interval = 3600;
    }
    void TearDown() override { InitGlobalSettingsTable(); }

    FolderConfigCache cache;
};

TEST_F(FolderConfigTest, AddressTextForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        const char* printed;
    };
    const Case cases[] = {
        {"tracker.example:3000", true, "tracker.example", 3000, "tracker.example:3000"},
        {"tracker.example:03000", true, "tracker.example", 3000, "tracker.example:3000"},
        {"10.0.0.1:65535", true, "10.0.0.1", 65535, "10.0.0.1:65535"},
        {"[::1]:80", true, "::1", 80, "[::1]:80"},
        {"::1", true, "::1", 0, "[::1]:0"},
        {"relay.example", true, "relay.example", 0, "relay.example:0"},
        {"host:65536", false, "", 0, ""},
        {"host:12a", false, "", 0, ""},
        {":80", false, "", 0, ""},
        {"[::1", false, "", 0, ""},
        {"[::1]x", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FolderConfig config;
        config.Assign({{c.text}}, {}, {});
        ASSERT_EQ(config.trackers.size(), c.ok ? 1u : 0u);
        if (!c.ok) continue;
        const ConfigAddress& a = config.trackers[0].addresses.at(0);
        EXPECT_EQ(a.GetHost(), c.host);
        EXPECT_EQ(a.GetPort(), c.port);
        EXPECT_EQ(a.GetText(), c.printed);
    }
}

// The saved form keeps its bytes: what was stored reads back and is written
// again unchanged.
TEST_F(FolderConfigTest, SavedAddressesKeepTheirBytes) {
    FolderConfig config;
    config.Assign({{"tracker.example:3000", "relay.example", "10.0.0.1", "[2001:db8::1]:4000"}}, {}, {});
    BencodedDict saved;
    config.WriteTo(saved);
    const ByteVector bytes = saved.SerializeToByteVector();
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text,
              "d19:mobile_push_proxiesle7:refreshi0e6:relaysle8:trackersld5:addrsl20:tracker.example:3000"
              "15:relay.example:010:10.0.0.1:018:[2001:db8::1]:4000eeee");

    FolderConfig reread;
    reread.ReadFrom(BencodedDict(bytes));
    BencodedDict again;
    reread.WriteTo(again);
    EXPECT_EQ(again.SerializeToByteVector(), bytes);
}

TEST_F(FolderConfigTest, CompactAddresses) {
    const uint8_t v6[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x00, 0};
    const uint8_t mapped[18] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 2, 0x0B, 0xB8};
    const uint8_t zero[16] = {};
    const uint8_t v4[] = {192, 168, 1, 2, 0x0B, 0xB8};
    struct Case {
        const uint8_t* bytes;
        size_t length;
        const char* text;  // null: unreadable
    };
    const Case cases[] = {
        {v4, 6, "192.168.1.2:3000"},
        {v4, 4, "192.168.1.2:0"},
        {v6, 18, "[::1]:256"},
        {v6, 16, "[::1]:0"},
        {mapped, 18, "[::ffff:192.168.1.2]:3000"},
        {zero, 16, "[::]:0"},
        {v6, 0, nullptr},
        {v6, 3, nullptr},
        {v6, 5, nullptr},
        {v6, 7, nullptr},
        {v6, 17, nullptr},
        {v6, 19, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        BencodedDict saved;
        saved.InsertList("trackers").AppendDict().InsertByteRange("addr6", c.bytes, c.length);
        FolderConfig config;
        config.ReadFrom(saved);
        if (c.text == nullptr) {
            EXPECT_TRUE(config.trackers.empty());
            continue;
        }
        ASSERT_EQ(config.trackers.size(), 1u);
        EXPECT_EQ(Texts(config.trackers[0]), std::vector<std::string>{c.text});
    }
}

TEST_F(FolderConfigTest, AssignDropsEmptyGroupsAndResolves) {
    FolderConfig c;
    EXPECT_EQ(c.refresh, 3600);
    EXPECT_FALSE(c.resolved);
    c.Assign({{"t1:1", "t1b:2"}, {}, {"bad:port"}}, {{"r:3"}}, {});
    ASSERT_EQ(c.trackers.size(), 1u);
    EXPECT_EQ(Texts(c.trackers[0]), (std::vector<std::string>{"t1:1", "t1b:2"}));
    ASSERT_EQ(c.relays.size(), 1u);
    EXPECT_TRUE(c.mobile_push_proxies.empty());
    EXPECT_EQ(c.refresh, 0);
    EXPECT_TRUE(c.resolved);
}

TEST_F(FolderConfigTest, EqualityComparesListsInOrder) {
    auto a = MakeConfig(1, {{"a:1"}, {"b:2"}});
    EXPECT_TRUE(*a == *MakeConfig(2, {{"a:1"}, {"b:2"}}));  // the source is not compared
    EXPECT_FALSE(*a == *MakeConfig(1, {{"b:2"}, {"a:1"}}));
    EXPECT_FALSE(*a == *MakeConfig(1, {{"a:1"}}));
    EXPECT_FALSE(*a == *MakeConfig(1, {{"a:1"}, {"b:2"}}, {{"r:1"}}));
    EXPECT_FALSE(*a == *MakeConfig(1, {{"a:1", "a2:1"}, {"b:2"}}));
}

TEST_F(FolderConfigTest, GetReturnsDefaultForEveryDomainWithoutEntries) {
    auto def = MakeConfig(FolderConfig::kSourceConsole, {{"t:1"}});
    ASSERT_TRUE(cache.SetDefault(def));
    EXPECT_EQ(cache.Get("one.example"), def);
    EXPECT_EQ(cache.GetForFolder(""), def);
    EXPECT_FALSE(cache.HasDomainEntry("one.example"));
    EXPECT_FALSE(cache.HasDomainEntry(kDefaultConfigDomain));
}

TEST_F(FolderConfigTest, GetSharesLiveConfigAndRenewsExpired) {
    auto first = cache.Get("d.example");
    EXPECT_EQ(first->source, FolderConfig::kSourceDomain);
    EXPECT_FALSE(first->resolved);
    EXPECT_EQ(first->refresh, 3600);
    EXPECT_EQ(cache.Get("d.example"), first);
    EXPECT_NE(cache.Get("e.example"), first);
    std::weak_ptr<FolderConfig> weak = first;
    first.reset();
    EXPECT_TRUE(weak.expired());
    auto again = cache.Get("d.example");
    EXPECT_FALSE(again->resolved);
    // An empty folder domain means the default domain.
    EXPECT_EQ(cache.GetForFolder(""), cache.Get(kDefaultConfigDomain));
}

TEST_F(FolderConfigTest, DefaultPrecedence) {
    enum Offer { kNone = -1 };
    struct Case {
        int current;  // source of the installed default, kNone for none
        int offered;  // source of the offered one, kNone for empty
        bool installed;
    };
    const Case cases[] = {
        {kNone, 1, true},  {kNone, 2, true},  {kNone, kNone, false},  // nothing to remove
        {1, 1, true},      {1, 2, true},      {1, kNone, true},       // console default may be removed
        {2, 1, false},     {2, 2, true},      {2, kNone, false},      // file default stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "current " << c.current << " offered " << c.offered);
        FolderConfigCache local;
        std::shared_ptr<FolderConfig> current;
        if (c.current != kNone) {
            current = MakeConfig(c.current, {{"cur:1"}});
            ASSERT_TRUE(local.SetDefault(current));
        }
        auto offered = c.offered == kNone ? nullptr : MakeConfig(c.offered, {{"new:1"}});
        EXPECT_EQ(local.SetDefault(offered), c.installed);
        EXPECT_EQ(local.GetDefault(), c.installed ? offered : current);
    }
    // The installed object itself is refused.
    auto same = MakeConfig(1, {{"x:1"}});
    ASSERT_TRUE(cache.SetDefault(same));
    EXPECT_FALSE(cache.SetDefault(same));
}

const BencodedList* SavedList(const BencodedDict& state) {
    const BencEntity* e = state.Get("folder_configs");
    return e != nullptr && e->GetType() == BENC_LIST ? static_cast<const BencodedList*>(e) : nullptr;
}

std::vector<std::string> SavedHosts(const BencodedDict& state) {
    std::vector<std::string> hosts;
    if (const BencodedList* list = SavedList(state))
        for (size_t i = 0; i < list->GetCount(); ++i) hosts.push_back(list->GetDict(i)->GetStringCopy("host"));
    return hosts;
}

TEST_F(FolderConfigTest, SaveWritesConsoleDefaultButNeverFileDefault) {
    {
        FolderConfigCache local;
        ASSERT_TRUE(local.SetDefault(MakeConfig(FolderConfig::kSourceConsole, {{"t:1"}})));
        BencodedDict state;
        local.Save(state);
        EXPECT_EQ(SavedHosts(state), std::vector<std::string>{"default"});
    }
    {
        FolderConfigCache local;
        ASSERT_TRUE(local.SetDefault(MakeConfig(FolderConfig::kSourceConfigFile, {{"t:1"}})));
        BencodedDict state;
        local.Save(state);
        ASSERT_NE(SavedList(state), nullptr);
        EXPECT_TRUE(SavedHosts(state).empty());
    }
}

TEST_F(FolderConfigTest, SaveOrderPurgesExpiredAndReplacesOldKey) {
    auto live = cache.Get("b.example");
    live->Assign({{"t:1"}}, {}, {});
    cache.Get("a.example");  // expires at once
    cache.KeepAll();         // keeps only b
    auto c = cache.Get("c.example");
    BencodedDict state;
    state.InsertList("folder_configs").AppendInt(7);  // a stale value is replaced
    cache.Save(state);
    EXPECT_EQ(SavedHosts(state), (std::vector<std::string>{"b.example", "c.example", "b.example"}));
    EXPECT_FALSE(cache.HasDomainEntry("a.example"));
    EXPECT_TRUE(cache.HasDomainEntry("b.example"));
}

TEST_F(FolderConfigTest, RoundTripRestoresDomainsAndDefault) {
    auto d1 = cache.Get("one.example");
    d1->Assign({{"t1:1000", "[2001:db8::1]:1001"}, {"t2:2000"}}, {{"r1:3000"}}, {{"p1:4000"}});
    d1->refresh = 120;
    cache.KeepAll();
    ASSERT_TRUE(cache.SetDefault(MakeConfig(FolderConfig::kSourceConsole, {{"dt:1"}}, {{"dr:2"}})));
    BencodedDict state;
    cache.Save(state);

    // Through the byte form, as sync.dat holds it.
    const ByteVector bytes = state.SerializeToByteVector();
    BencodedDict reread(bytes);
    FolderConfigCache restored;
    restored.Load(reread);
    ASSERT_TRUE(restored.GetDefault());
    EXPECT_EQ(restored.GetDefault()->source, FolderConfig::kSourceConsole);
    EXPECT_TRUE(*restored.GetDefault() == *cache.GetDefault());
    EXPECT_TRUE(restored.IsKept("one.example"));
    // With the default removed, the domain's own configuration shows.
    ASSERT_TRUE(restored.SetDefault(nullptr));
    auto back = restored.Get("one.example");
    EXPECT_TRUE(*back == *d1);
    EXPECT_EQ(back->refresh, 120);
    EXPECT_TRUE(back->resolved);
    EXPECT_EQ(back->source, FolderConfig::kSourceDomain);
    // A folder taking it ends the cache's own hold.
    EXPECT_EQ(restored.TakeForFolder("one.example"), back);
    EXPECT_FALSE(restored.IsKept("one.example"));
}

TEST_F(FolderConfigTest, FileDefaultIsNotReplacedByRestoredDefault) {
    auto file = MakeConfig(FolderConfig::kSourceConfigFile, {{"file:1"}});
    ASSERT_TRUE(cache.SetDefault(file));
    FolderConfigCache console;
    ASSERT_TRUE(console.SetDefault(MakeConfig(FolderConfig::kSourceConsole, {{"console:1"}})));
    BencodedDict state;
    console.Save(state);
    cache.Load(state);
    EXPECT_EQ(cache.GetDefault(), file);
}

BencodedDict& AddSaved(BencodedList& list, const char* host, const std::vector<std::string>& trackers) {
    BencodedDict& element = list.AppendDict();
    element.InsertString("host", host);
    BencodedDict& config = element.InsertDict("config");
    BencodedList& t = config.InsertList("trackers");
    for (const std::string& a : trackers) {
        BencodedList& addrs = t.AppendDict().InsertList("addrs");
        addrs.AppendString(a.data(), a.size());
    }
    config.InsertInt("refresh", 60);
    return config;
}

TEST_F(FolderConfigTest, DuplicateHostIsInitialisedOnce) {
    BencodedDict state;
    BencodedList& list = state.InsertList("folder_configs");
    AddSaved(list, "dup.example", {"first:1"});
    AddSaved(list, "dup.example", {"second:2"});
    cache.Load(state);
    auto c = cache.Get("dup.example");
    ASSERT_EQ(c->trackers.size(), 1u);
    EXPECT_EQ(Texts(c->trackers[0]), std::vector<std::string>{"first:1"});
    EXPECT_EQ(c->refresh, 60);
}

TEST_F(FolderConfigTest, LiveResolvedConfigKeepsItsLists) {
    auto live = cache.Get("live.example");
    live->Assign({{"now:1"}}, {}, {});
    auto pending = cache.Get("pending.example");
    BencodedDict state;
    BencodedList& list = state.InsertList("folder_configs");
    AddSaved(list, "live.example", {"cached:1"});
    AddSaved(list, "pending.example", {"cached:2"});
    cache.Load(state);
    EXPECT_EQ(Texts(live->trackers[0]), std::vector<std::string>{"now:1"});
    ASSERT_EQ(pending->trackers.size(), 1u);
    EXPECT_EQ(Texts(pending->trackers[0]), std::vector<std::string>{"cached:2"});
    EXPECT_TRUE(pending->resolved);
}

TEST_F(FolderConfigTest, MalformedCompactAddressEndsTheList) {
    BencodedDict state;
    BencodedList& list = state.InsertList("folder_configs");
    BencodedDict& config = AddSaved(list, "m.example", {});
    BencodedList& trackers = *static_cast<BencodedList*>(config.Get("trackers"));
    const uint8_t good[] = {10, 0, 0, 1, 0, 80};
    trackers.AppendDict().InsertByteRange("addr", good, sizeof good);
    // Second server: a good addr, then a malformed addr6; its good address stays.
    BencodedDict& second = trackers.AppendDict();
    second.InsertByteRange("addr", good, 4);
    second.InsertString("addr6", "xyz");
    // Third server: never read.
    trackers.AppendDict().InsertByteRange("addr", good, sizeof good);
    // A server whose only address is malformed is dropped.
    BencodedList& relays = config.InsertList("relays");
    relays.AppendDict().InsertString("addr", "12345");
    BencodedList& proxies = config.InsertList("mobile_push_proxies");
    proxies.AppendDict().InsertList("addrs").AppendString("p:1", 3);
    proxies.AppendInt(5);  // not a dictionary: the whole list is dropped

    cache.Load(state);
    auto c = cache.Get("m.example");
    ASSERT_EQ(c->trackers.size(), 2u);
    EXPECT_EQ(Texts(c->trackers[0]), std::vector<std::string>{"10.0.0.1:80"});
    EXPECT_EQ(Texts(c->trackers[1]), std::vector<std::string>{"10.0.0.1:0"});
    EXPECT_TRUE(c->relays.empty());
    EXPECT_TRUE(c->mobile_push_proxies.empty());
}

TEST_F(FolderConfigTest, ConfigurationsOfStoppedFoldersAreStillSaved) {
    auto held = cache.GetForFolder("stop.example");
    held->Assign({{"t:1"}}, {}, {});
    cache.KeepAll();  // as the core does before stopping the folders
    held.reset();
    BencodedDict state;
    cache.Save(state);
    // Live in both maps: written twice, read back once.
    EXPECT_EQ(SavedHosts(state), (std::vector<std::string>{"stop.example", "stop.example"}));
    FolderConfigCache restarted;
    restarted.Load(state);
    auto back = restarted.GetForFolder("stop.example");
    ASSERT_EQ(back->trackers.size(), 1u);
    EXPECT_EQ(Texts(back->trackers[0]), std::vector<std::string>{"t:1"});
}

TEST_F(FolderConfigTest, RemoveForgetsBothMaps) {
    auto c = cache.Get("r.example");
    cache.KeepAll();
    cache.Remove("r.example");
    EXPECT_FALSE(cache.HasDomainEntry("r.example"));
    EXPECT_FALSE(cache.IsKept("r.example"));
    EXPECT_NE(cache.Get("r.example"), c);
}

TEST_F(FolderConfigTest, ConfigurationFileInstallsFileDefault) {
    testsupport::TempDir store("folder_config_store_");
    ResetSettingsFileForTesting();
    ASSERT_TRUE(SetStoragePath(store.path()));
    AllowSettingsSave();
    FolderConfigCache& cache = FolderConfigCache::Instance();
    cache.Clear();
    ASSERT_TRUE(cache.SetDefault(MakeConfig(FolderConfig::kSourceConsole, {{"console:1"}})));
    InstallFolderConfigHooks();
    {
        SyncConfig config;
        config.trackers = {{"t.example:3000", "t2.example:3001"}};
        config.relays = {{"r.example:4000"}};
        config.ApplyToGlobals(false);
    }
    auto def = cache.GetDefault();
    ASSERT_TRUE(def);
    EXPECT_EQ(def->source, FolderConfig::kSourceConfigFile);
    EXPECT_TRUE(def->resolved);
    EXPECT_EQ(def->refresh, 0);
    ASSERT_EQ(def->trackers.size(), 1u);
    EXPECT_EQ(Texts(def->trackers[0]), (std::vector<std::string>{"t.example:3000", "t2.example:3001"}));
    ASSERT_EQ(def->relays.size(), 1u);
    EXPECT_TRUE(def->mobile_push_proxies.empty());
    SyncConfig::SetFolderConfigInstaller(nullptr);
    cache.Clear();
    ResetSettingsFileForTesting();
    SetStoragePath("");
}

}  // namespace

namespace folder_config_choice_test {

// One tracker per share: the same whatever the list order, different shares
// spread over the list, none from an empty list.
TEST(FolderConfigChoiceTest, TheTrackerForAShareDependsOnTheShareAlone) {
    const Groups trackers = {{"10.0.0.1:3000"}, {"10.0.0.2:3000", "[2001:db8::2]:3000"}, {"10.0.0.3:3000"}};
    Groups reversed(trackers.rbegin(), trackers.rend());
    const auto forward = MakeConfig(FolderConfig::kSourceConsole, trackers);
    const auto backward = MakeConfig(FolderConfig::kSourceConsole, reversed);
    std::set<std::vector<std::string>> used;
    for (uint8_t seed = 1; seed <= 24; ++seed) {
        const auto key = testsupport::TestFolderKey(seed, testsupport::CountingPeer(1));
        ASSERT_TRUE(key);
        const FolderConfigServer* a = ChooseEndpointForShare(*forward, *key);
        const FolderConfigServer* b = ChooseEndpointForShare(*backward, *key);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(Texts(*a), Texts(*b)) << int(seed);
        EXPECT_EQ(ChooseEndpointForShare(*forward, *key), a);
        used.insert(Texts(*a));
    }
    EXPECT_GE(used.size(), 2u);
    const auto empty = MakeConfig(FolderConfig::kSourceConsole, {});
    EXPECT_EQ(ChooseEndpointForShare(*empty, *testsupport::TestFolderKey(1, testsupport::CountingPeer(1))), nullptr);
}

}  // namespace folder_config_choice_test
