// The target set of one batch of console connection attempts, and the
// certificate host names read from the setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/state/FolderConfig.h"
#include "jqv/ConsoleTargets.h"
#include "jqv/ServerAddresses.h"

namespace {

// "TRANSPORT address[ (recovery)]" per target, in set order.
std::vector<std::string> TargetTexts(const std::vector<ConsoleTarget>& targets) {
    std::vector<std::string> texts;
    for (const ConsoleTarget& target : targets)
        texts.push_back(std::string(TransportName(target.transport)) + " " + target.address.GetText() +
                        (target.recovery ? " (recovery)" : ""));
    return texts;
}

ServerAddresses TargetAddresses(const char* server, const char* direct, const char* proxy) {
    ServerAddresses addresses;
    addresses.serverAddress = ConfigAddress(std::string(server));
    addresses.directAddress = ConfigAddress(std::string(direct));
    addresses.proxyAddress = ConfigAddress(std::string(proxy));
    return addresses;
}

TEST(ConsoleTargetsTest, OrdinaryBatches) {
    const std::vector<ConfigAddress> none;
    const struct {
        const char* name;
        ServerAddresses addresses;
        std::vector<std::string> expected;
    } cases[] = {
        {"only the server: TCP and PROXY to it",
         TargetAddresses("console.example:8444", "", ""),
         {"PROXY console.example:8444", "TCP console.example:8444"}},
        {"direct and proxy learned: each transport to its own",
         TargetAddresses("console.example:8444", "10.1.1.1:8444", "proxy.example:8444"),
         {"PROXY proxy.example:8444", "TCP 10.1.1.1:8444"}},
        {"only direct learned: no proxy target",
         TargetAddresses("console.example:8444", "10.1.1.1:8444", ""),
         {"TCP 10.1.1.1:8444"}},
        {"only proxy learned: no direct target",
         TargetAddresses("console.example:8444", "", "proxy.example:8444"),
         {"PROXY proxy.example:8444"}},
        {"nothing set: nothing to try", TargetAddresses("", "", ""), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t attempts = 0; attempts < kRecoveryAfterAttempts; ++attempts)
            EXPECT_EQ(TargetTexts(BuildConsoleTargets(c.addresses, attempts, ConfigAddress(), none)), c.expected);
    }
}

TEST(ConsoleTargetsTest, RecoveryTargetsFromTheFifthBatchWithoutDuplicates) {
    FolderConfig service;
    service.Assign({{"tracker.example:3000"}}, {{"relay.example:3000", "console.example:8444"}},
                   {{"push.example:3000"}});
    const std::vector<ConfigAddress> serviceAddresses = ServiceConfigAddresses(&service);
    ASSERT_EQ(serviceAddresses.size(), 4u);

    const ServerAddresses addresses = TargetAddresses("console.example:8444", "10.1.1.1:8444", "proxy.example:8444");
    const ConfigAddress commandLine(std::string("10.1.1.1:8444"));
    EXPECT_EQ(BuildConsoleTargets(addresses, kRecoveryAfterAttempts - 1, commandLine, serviceAddresses).size(), 2u);
    const std::vector<std::string> expected = {
        "PROXY 10.1.1.1:8444 (recovery)",
        "PROXY console.example:8444 (recovery)",
        "PROXY proxy.example:8444",
        "PROXY push.example:3000 (recovery)",
        "PROXY relay.example:3000 (recovery)",
        "PROXY tracker.example:3000 (recovery)",
        "TCP 10.1.1.1:8444",
        "TCP console.example:8444 (recovery)",
        "TCP proxy.example:8444 (recovery)",
    };
    for (uint32_t attempts : {kRecoveryAfterAttempts, kRecoveryAfterAttempts + 10}) {
        SCOPED_TRACE(attempts);
        EXPECT_EQ(TargetTexts(BuildConsoleTargets(addresses, attempts, commandLine, serviceAddresses)), expected);
    }

    // With only the server known every recovery route repeats an ordinary one.
    EXPECT_EQ(TargetTexts(BuildConsoleTargets(TargetAddresses("console.example:8444", "", ""), kRecoveryAfterAttempts,
                                              ConfigAddress(), ServiceConfigAddresses(nullptr))),
              (std::vector<std::string>{"PROXY console.example:8444", "TCP console.example:8444"}));
}

TEST(ConsoleTargetsTest, FirstInsertedTargetStays) {
    ConsoleTargetSet set;
    EXPECT_TRUE(set.Insert(ConfigAddress(std::string("b.example:1")), TCP, true));
    EXPECT_TRUE(set.Insert(ConfigAddress(std::string("a.example:1")), TCP, false));
    EXPECT_FALSE(set.Insert(ConfigAddress(std::string("b.example:1")), TCP, false));
    EXPECT_TRUE(set.Insert(ConfigAddress(std::string("b.example:1")), PROXY, false));
    EXPECT_FALSE(set.Insert(ConfigAddress(), PROXY, false));
    EXPECT_EQ(TargetTexts(set.Targets()),
              (std::vector<std::string>{"PROXY b.example:1", "TCP a.example:1", "TCP b.example:1 (recovery)"}));
}

TEST(TrustedHostNamesTest, SplitOnceAndReused) {
    TrustedHostNames names;
    EXPECT_EQ(names.Get(""), nullptr);
    const auto two = names.Get("console.example; backup.example");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(*two, (std::vector<std::string>{"console.example", "backup.example"}));
    EXPECT_EQ(names.Get("console.example; backup.example"), two);
    const auto three = names.Get("a,b c");
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->size(), 3u);
    EXPECT_EQ(names.Get(" ; , "), nullptr);
    EXPECT_EQ(names.Get(""), nullptr);
}

}  // namespace
