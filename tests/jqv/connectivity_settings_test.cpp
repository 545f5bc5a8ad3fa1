// The console's connectivity settings: the rules on their own (the console's
// host in the address texts, the groups, the host names and their results,
// the events route, the keep-alive interval, the join of a late step's
// status), then the policy's connectivity step on a real core with its real
// resolver: what is installed as the default folder configuration, its
// status, and the one report of the policy.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/state/FolderConfig.h"
#include "jqv/ConnectivitySettings.h"
#include "jqv/ManagementClient.h"
#include "jqv/PolicyApplication.h"
#include "jqv/PolicyClientFixture.h"
#include "net/util/DnsResolver.h"
#include "support/TestFiles.h"
#include "util/net/SockAddr.h"

namespace {

using policytest::DictFromJson;
using policytest::Text;

// Each group as its address texts.
using GroupTexts = std::vector<std::vector<std::string>>;

GroupTexts TextsOf(const Connectivity::AddressGroups& groups) {
    GroupTexts out;
    for (const auto& group : groups) {
        std::vector<std::string>& texts = out.emplace_back();
        for (const ConfigAddress& address : group) texts.push_back(address.GetText());
    }
    return out;
}

GroupTexts TextsOf(const FolderConfigServerList& servers) {
    GroupTexts out;
    for (const FolderConfigServer& server : servers) {
        std::vector<std::string>& texts = out.emplace_back();
        for (const ConfigAddress& address : server.addresses) texts.push_back(address.GetText());
    }
    return out;
}

SockAddr Numeric(const std::string& text) {
    bool ok = false;
    const SockAddr address = SockAddr::Parse(text, &ok);
    EXPECT_TRUE(ok) << text;
    return address;
}

// ---- the rules

TEST(ConnectivityRules, ConsoleHostReplacesTheFirstMacroOnly) {
    struct Case {
        const char* console;
        const char* text;
        const char* expanded;
    };
    const Case cases[] = {
        {"10.0.0.5:8444", "{MANAGEMENT_HOST}:3000", "10.0.0.5:3000"},
        {"10.0.0.5:8444", "{MANAGEMENT_HOST}:1,{MANAGEMENT_HOST}:2", "10.0.0.5:1,{MANAGEMENT_HOST}:2"},
        {"console.example", "{MANAGEMENT_HOST}:3000", "console.example:3000"},
        {"10.0.0.5:8444", "relay.example:3000", "relay.example:3000"},
        {"", "{MANAGEMENT_HOST}:3000", ":3000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.console) + " " + c.text);
        EXPECT_EQ(Connectivity::ExpandManagementHost(c.text, c.console), c.expanded);
    }
}

TEST(ConnectivityRules, AddressTextsBecomeGroupsAndHostNamesAreCollectedOnce) {
    const BencodedDict settings = DictFromJson(
        R"({"relays":"1.2.3.4:1,1.2.3.5:1;1.2.3.6:1",)"
        R"("trackers":"localhost:80;{MANAGEMENT_HOST}:3000,b.example:1,localhost:81",)"
        R"("push_proxies":"b.example:2;;,a.example:3"})");
    const Connectivity::ServiceAddressMap services = Connectivity::ReadServiceAddresses(settings, "10.0.0.5:8444");
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(TextsOf(services.at("relays")), (GroupTexts{{"1.2.3.4:1", "1.2.3.5:1"}, {"1.2.3.6:1"}}));
    EXPECT_EQ(TextsOf(services.at("trackers")),
              (GroupTexts{{"localhost:80"}, {"10.0.0.5:3000", "b.example:1", "localhost:81"}}));
    // Empty pieces count: an empty group, and an unset address.
    EXPECT_EQ(TextsOf(services.at("push_proxies")), (GroupTexts{{"b.example:2"}, {""}, {"", "a.example:3"}}));
    EXPECT_EQ(Connectivity::HostNamesToResolve(services),
              (std::vector<std::string>{"a.example", "b.example", "localhost"}));

    // Numeric addresses alone need no lookup; an empty text names no service.
    const BencodedDict numeric = DictFromJson(R"({"relays":"1.2.3.4:1,1.2.3.5:1;1.2.3.6:1","trackers":""})");
    const Connectivity::ServiceAddressMap onlyRelays = Connectivity::ReadServiceAddresses(numeric, "");
    EXPECT_EQ(onlyRelays.size(), 1u);
    EXPECT_TRUE(Connectivity::HostNamesToResolve(onlyRelays).empty());
}

TEST(ConnectivityRules, ResolvedHostsTakeTheirPlaceWithTheirPort) {
    Connectivity::ServiceAddressMap services = Connectivity::ReadServiceAddresses(
        DictFromJson(R"({"trackers":"first.example:80,1.2.3.4:1,gone.example:5;gone.example:6"})"), "");
    const std::map<std::string, DnsAddressSet> results = {
        {"first.example", {Numeric("127.0.0.2:0"), Numeric("[::1]:0")}},
        {"gone.example", {}},
    };
    Connectivity::SubstituteResolved(services, results);
    EXPECT_EQ(TextsOf(services.at("trackers")), (GroupTexts{{"127.0.0.2:80", "[::1]:80", "1.2.3.4:1"}, {}}));
    // The group left empty reaches nothing and is not installed.
    const std::shared_ptr<FolderConfig> config =
        Connectivity::MakeFolderConfig(FolderConfig::kSourceConsole, services);
    EXPECT_EQ(TextsOf(config->trackers), (GroupTexts{{"127.0.0.2:80", "[::1]:80", "1.2.3.4:1"}}));
    EXPECT_TRUE(config->relays.empty());
}

TEST(ConnectivityRules, PingIntervalKeepsItsDefaultUnlessPositive) {
    struct Case {
        const char* settings;
        uint32_t interval;
    };
    const Case cases[] = {
        {"{}", 300},
        {R"({"ping_interval":0})", 300},
        {R"({"ping_interval":-5})", 300},
        {R"({"ping_interval":"60"})", 300},
        {R"({"ping_interval":99999999999})", 300},
        {R"({"ping_interval":60})", 60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Connectivity::ReadPingInterval(DictFromJson(c.settings)), c.interval) << c.settings;
}

TEST(ConnectivityRules, EventsRouteHandsANewServerOnly) {
    struct Case {
        const char* what;
        std::vector<std::string> servers;
        std::string remembered;
        size_t pick;
        bool overConsole;
        std::optional<std::string> handed;
    };
    const Case cases[] = {
        {"no server: the console connection", {}, "a:1", 0, true, std::nullopt},
        {"the picked one of two", {"a:1", "b:2"}, "", 1, false, "b:2"},
        {"another pick of the same list switches", {"a:1", "b:2"}, "b:2", 0, false, "a:1"},
        {"the remembered one is not handed again", {"a:1", "b:2"}, "b:2", 1, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Connectivity::EventsRoute route = Connectivity::ChooseEventsRoute(
            c.servers, c.remembered, [&](size_t count) {
                EXPECT_EQ(count, c.servers.size());
                return c.pick;
            });
        EXPECT_EQ(route.overConsoleConnection, c.overConsole);
        EXPECT_EQ(route.serverUrl, c.handed);
    }
}

TEST(ConnectivityRules, LateStepJoinsTheOtherStepsOnce) {
    PolicyApplication::DeferredReport stepsFirst(3);
    EXPECT_EQ(stepsFirst.StepsDone(kPolicyFailed | kPolicyReportedLater), std::nullopt);
    EXPECT_EQ(stepsFirst.DeferredDone(kPolicyNetworkChanged), kPolicyFailed | kPolicyNetworkChanged);
    EXPECT_EQ(stepsFirst.DeferredDone(kPolicyApplied), std::nullopt) << "reported twice";

    PolicyApplication::DeferredReport lookupFirst(3);
    EXPECT_EQ(lookupFirst.DeferredDone(kPolicyFailed), std::nullopt);
    EXPECT_EQ(lookupFirst.StepsDone(kPolicyApplied | kPolicyReportedLater), kPolicyApplied | kPolicyFailed);
    EXPECT_EQ(lookupFirst.StepsDone(kPolicyApplied), std::nullopt) << "reported twice";
}

// ---- the step on a real core

class ConnectivityStep : public policytest::PolicyClientFixture {
protected:
    void SetUp() override {
        PolicyClientFixture::SetUp();
        Locked([] {
            FolderConfigCache::Instance().Clear();
            return true;
        });
    }
    void TearDown() override {
        if (core_ != nullptr) Locked([] {
                FolderConfigCache::Instance().Clear();
                return true;
            });
        PolicyClientFixture::TearDown();
    }

    // Applied in state: a connected client without a connection starts one
    // at its next report, so the state is set under the same lock.
    void Apply(ManagedClient::State state, int64_t id, const std::string& connectivity, const std::string& more = "") {
        const BencodedDict policy = DictFromJson(R"({"id":)" + std::to_string(id) + R"(,"connectivity_settings":)" +
                                                 connectivity + more + "}");
        Locked([&] {
            client_->SetState(state, std::string());
            return client_->ApplyPolicy(policy);
        });
    }
    std::shared_ptr<FolderConfig> Default() {
        return Locked([] { return FolderConfigCache::Instance().GetDefault(); });
    }
    // The data of the last "Apply policy" event.
    std::string LastApplied() {
        const std::vector<policytest::RecordedEvent> applied = recorder_.Applied();
        return applied.empty() ? std::string() : Text(applied.back().event->data);
    }
    static std::string Data(int64_t id, PolicyStatus status) {
        return R"({"policy_id":)" + std::to_string(id) + R"(,"success":)" +
               ((status & kPolicyFailed) == 0 ? "true" : "false") + R"(,"status":)" + std::to_string(status) + "}";
    }
    bool WaitApplied(size_t count) {
        return testsupport::WaitUntil([&] { return recorder_.Applied().size() >= count; });
    }
};

TEST_F(ConnectivityStep, NumericAddressesAreInstalledAtOnceAndReportedOnce) {
    const std::string lists = R"({"relays":"127.0.0.4:1,127.0.0.5:1;127.0.0.6:1","trackers":"{MANAGEMENT_HOST}:3000"})";
    Apply(ManagedClient::CONNECTED, 1, lists);
    ASSERT_EQ(recorder_.Applied().size(), 1u);
    EXPECT_EQ(LastApplied(), Data(1, kPolicyNetworkChanged));
    const std::shared_ptr<FolderConfig> installed = Default();
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->source, FolderConfig::kSourceConsole);
    EXPECT_EQ(installed, client_->GetContext().serviceConfig);
    EXPECT_EQ(TextsOf(installed->relays), (GroupTexts{{"127.0.0.4:1", "127.0.0.5:1"}, {"127.0.0.6:1"}}));
    // The fixture's console is 127.0.0.1:1.
    EXPECT_EQ(TextsOf(installed->trackers), (GroupTexts{{"127.0.0.1:3000"}}));
    EXPECT_TRUE(installed->mobile_push_proxies.empty());

    // The same lists again change nothing.
    Apply(ManagedClient::CONNECTED, 2, lists);
    ASSERT_EQ(recorder_.Applied().size(), 2u);
    EXPECT_EQ(LastApplied(), Data(2, kPolicyApplied));
    EXPECT_EQ(Default(), installed);

    // Not connected, a change is installed but asks for no network refresh.
    Apply(ManagedClient::NOT_CONNECTED, 3, R"({"relays":"127.0.0.7:1"})");
    ASSERT_EQ(recorder_.Applied().size(), 3u);
    EXPECT_EQ(LastApplied(), Data(3, kPolicyApplied));
    ASSERT_NE(Default(), nullptr);
    EXPECT_EQ(TextsOf(Default()->relays), (GroupTexts{{"127.0.0.7:1"}}));
    EXPECT_TRUE(Default()->trackers.empty());
}

TEST_F(ConnectivityStep, HostNamesAreResolvedAndThePolicyReportedOnceWithEveryStep) {
    // The step itself says that its result comes later.
    EXPECT_EQ(Locked([&] {
                  return client_->ProcessConnectivitySettings(DictFromJson(R"({"push_proxies":"localhost:5000"})"), 6,
                                                              nullptr);
              }),
              kPolicyReportedLater);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Default() != nullptr; }));
    EXPECT_EQ(TextsOf(Default()->mobile_push_proxies)[0][0], "127.0.0.1:5000");
    EXPECT_TRUE(recorder_.Applied().empty()) << "a step without its policy reported it";
    const std::shared_ptr<FolderConfig> first = Default();

    // The tags step after it fails: its status must be part of the one
    // report that follows the lookup. Not connected (a connected client
    // without a connection would start one meanwhile), the lookup's step
    // gives 2.
    Apply(ManagedClient::NOT_CONNECTED, 7, R"({"trackers":"localhost:3000","relays":"localhost:4000;127.0.0.6:1"})",
          R"(,"tags":[{"name":"","value":"1"}])");
    ASSERT_TRUE(WaitApplied(1));
    ASSERT_NE(Default(), first);
    EXPECT_EQ(LastApplied(), Data(7, kPolicyApplied | kPolicyFailed));
    EXPECT_EQ(client_->GetContext().policyId, -1);
    const GroupTexts trackers = TextsOf(Default()->trackers);
    ASSERT_EQ(trackers.size(), 1u);
    ASSERT_FALSE(trackers[0].empty());
    EXPECT_EQ(trackers[0][0], "127.0.0.1:3000");
    for (const std::string& text : trackers[0]) EXPECT_TRUE(text == "127.0.0.1:3000" || text == "[::1]:3000") << text;
    const GroupTexts relays = TextsOf(Default()->relays);
    ASSERT_EQ(relays.size(), 2u);
    EXPECT_EQ(relays[0][0], "127.0.0.1:4000");
    EXPECT_EQ(relays[1], std::vector<std::string>{"127.0.0.6:1"});
    // The client keeps the names; only the installed lists are resolved.
    EXPECT_EQ(TextsOf(client_->GetServiceAddresses().at("trackers")), (GroupTexts{{"localhost:3000"}}));

    // A later policy that completes at once is reported once as well.
    Apply(ManagedClient::CONNECTED, 8, "{}");
    ASSERT_EQ(recorder_.Applied().size(), 2u);
    EXPECT_EQ(LastApplied(), Data(8, kPolicyNetworkChanged));
    EXPECT_EQ(Default(), nullptr);
}

TEST_F(ConnectivityStep, FailedLookupFailsTheStepAndKeepsTheOldConfiguration) {
    Apply(ManagedClient::CONNECTED, 1, R"({"relays":"127.0.0.4:1"})");
    const std::shared_ptr<FolderConfig> before = Default();
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(client_->GetContext().policyId, 1);

    // A name the resolver refuses without sending a query.
    Apply(ManagedClient::CONNECTED, 2, R"({"relays":"bad host.example:80"})");
    ASSERT_TRUE(WaitApplied(2));
    EXPECT_EQ(LastApplied(), Data(2, kPolicyFailed));
    EXPECT_EQ(Default(), before);
    EXPECT_EQ(client_->GetContext().serviceConfig, before);
    EXPECT_EQ(client_->GetContext().policyId, 1);
}

TEST_F(ConnectivityStep, EmptyListsRemoveOnlyTheConsolesConfiguration) {
    // Nothing installed: nothing to remove.
    Apply(ManagedClient::CONNECTED, 1, R"({"trackers":"","relays":""})");
    EXPECT_EQ(LastApplied(), Data(1, kPolicyApplied));

    Apply(ManagedClient::CONNECTED, 2, R"({"relays":"127.0.0.4:1"})");
    ASSERT_NE(Default(), nullptr);
    Apply(ManagedClient::CONNECTED, 3, R"({"trackers":"","relays":"","push_proxies":""})");
    EXPECT_EQ(LastApplied(), Data(3, kPolicyNetworkChanged));
    EXPECT_EQ(Default(), nullptr);
    EXPECT_EQ(client_->GetContext().serviceConfig, nullptr);

    // The configuration file's default is neither replaced nor removed.
    auto fromFile = std::make_shared<FolderConfig>(FolderConfig::kSourceConfigFile);
    fromFile->Assign({{"127.0.0.9:9"}}, {}, {});
    ASSERT_TRUE(Locked([&] { return FolderConfigCache::Instance().SetDefault(fromFile); }));
    Apply(ManagedClient::CONNECTED, 4, R"({"relays":"127.0.0.4:1"})");
    EXPECT_EQ(Default(), fromFile);
    Apply(ManagedClient::CONNECTED, 5, "{}");
    EXPECT_EQ(LastApplied(), Data(5, kPolicyApplied));
    EXPECT_EQ(Default(), fromFile);
}

TEST_F(ConnectivityStep, EventsServerAndPingInterval) {
    Apply(ManagedClient::NOT_CONNECTED, 1, R"({"events_servers":"{MANAGEMENT_HOST}:8443","ping_interval":60})");
    EXPECT_EQ(client_->GetContext().eventsServerUrl, "127.0.0.1:8443");
    EXPECT_EQ(client_->GetPingInterval(), 60u);
    // No server: the console connection; the server handed last stays
    // remembered.
    Apply(ManagedClient::NOT_CONNECTED, 2, R"({"events_servers":""})");
    EXPECT_EQ(client_->GetContext().eventsServerUrl, "127.0.0.1:8443");
    EXPECT_EQ(client_->GetPingInterval(), 300u);
    Apply(ManagedClient::NOT_CONNECTED, 3, R"({"ping_interval":0})");
    EXPECT_EQ(client_->GetPingInterval(), 300u);
}

}  // namespace
