// The console's addresses: normalising, taking the configured one, and what
// the policy's settings teach.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/ServerAddresses.h"
#include "util/bencode/bencoding.h"

namespace {

TEST(ServerAddressNormalising, CanonicalTexts) {
    const struct {
        const char* given;
        const char* expected;
    } cases[] = {
        {"example.org", "example.org:8444"},
        {"example.org:0", "example.org:8444"},
        {"example.org:9000", "example.org:9000"},
        {"10.0.0.5", "10.0.0.5:8444"},
        {"10.0.0.5:0", "10.0.0.5:8444"},
        {"10.0.0.5:443", "10.0.0.5:443"},
        {"[::1]:9000", "[::1]:9000"},
        {"[::1]", "[::1]:8444"},
        {"::1", "[::1]:8444"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(NormalizeServerAddress(c.given), c.expected);
    }
}

TEST(ServerAddressNormalising, ConfiguredHostBeforeCommandLine) {
    EXPECT_EQ(ResolveServerAddress("console.example", "other.example"), "console.example:8444");
    EXPECT_EQ(ResolveServerAddress("", "other.example:1"), "other.example:1");
    EXPECT_EQ(ResolveServerAddress("", ""), "");
}

ServerAddresses SavedAddresses(bool withProxy, bool verified) {
    ServerAddresses saved;
    saved.serverAddress = ConfigAddress("console.example:8444");
    saved.directAddress = ConfigAddress("10.1.1.1:8444");
    if (withProxy) saved.proxyAddress = ConfigAddress("proxy.example:8444");
    saved.directVerified = verified;
    return saved;
}

// Whether the configured text replaces the record and whether the console's
// identity is to be forgotten.
TEST(ServerAddressesConfig, AnotherHostResetsIdentityButForAnUnverifiedProxy) {
    const struct {
        const char* name;
        const char* host;
        bool withProxy;
        bool verified;
        bool replaced;
        bool resetsIdentity;
    } cases[] = {
        {"same host", "console.example", true, false, false, false},
        {"same host with its port", "console.example:8444", false, true, false, false},
        {"empty host keeps the saved address", "", false, true, false, false},
        {"another host", "new.example", false, false, true, true},
        {"another host, direct verified, proxy saved", "new.example", true, true, true, true},
        {"another host, proxy saved, direct never verified", "new.example", true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerAddresses addresses = SavedAddresses(c.withProxy, c.verified);
        EXPECT_EQ(addresses.UpdateFromConfig(c.host, ""), c.resetsIdentity);
        if (!c.replaced) {
            EXPECT_EQ(addresses.GetServerText(), "console.example:8444");
            EXPECT_EQ(addresses.directAddress.GetText(), "10.1.1.1:8444");
            EXPECT_EQ(addresses.directVerified, c.verified);
            continue;
        }
        EXPECT_EQ(addresses.GetServerText(), "new.example:8444");
        EXPECT_FALSE(ServerAddresses::IsSet(addresses.directAddress));
        EXPECT_FALSE(ServerAddresses::IsSet(addresses.proxyAddress));
        EXPECT_FALSE(addresses.directVerified);
    }
}

TEST(ServerAddressesConfig, CommandLineServerWhenNothingConfigured) {
    ServerAddresses addresses;
    EXPECT_TRUE(addresses.UpdateFromConfig("", "10.0.0.5"));
    EXPECT_EQ(addresses.GetServerText(), "10.0.0.5:8444");
    EXPECT_FALSE(addresses.UpdateFromConfig("", ""));
    EXPECT_EQ(addresses.GetServerText(), "10.0.0.5:8444");
}

TEST(ServerAddressesSettings, DirectFillsOnlyWhenEmptyProxyReplacesWhenDifferent) {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    ServerAddresses addresses;
    EXPECT_FALSE(addresses.ApplySettings(*root));

    root->Set<std::string>(tsid::mc_address, "10.2.2.2");
    EXPECT_TRUE(addresses.ApplySettings(*root));
    EXPECT_EQ(addresses.directAddress.GetText(), "10.2.2.2:8444");
    EXPECT_EQ(addresses.GetServerText(), "10.2.2.2:8444");

    // Filled addresses stay.
    root->Set<std::string>(tsid::mc_address, "10.3.3.3:1");
    EXPECT_FALSE(addresses.ApplySettings(*root));
    EXPECT_EQ(addresses.directAddress.GetText(), "10.2.2.2:8444");

    root->Set<std::string>(tsid::mc_proxy, "proxy.example:3128");
    EXPECT_TRUE(addresses.ApplySettings(*root));
    EXPECT_EQ(addresses.proxyAddress.GetText(), "proxy.example:3128");
    EXPECT_FALSE(addresses.ApplySettings(*root));
    root->Set<std::string>(tsid::mc_proxy, "proxy2.example:3128");
    EXPECT_TRUE(addresses.ApplySettings(*root));
    EXPECT_EQ(addresses.proxyAddress.GetText(), "proxy2.example:3128");
}

TEST(ServerAddressesSaved, RoundTrip) {
    ServerAddresses addresses = SavedAddresses(true, true);
    BencodedDict saved;
    addresses.Save(saved);
    EXPECT_EQ(saved.GetString("management_server_address"), "console.example:8444");
    EXPECT_EQ(saved.GetString("management_server_address_proxy"), "proxy.example:8444");
    EXPECT_EQ(saved.GetString("management_server_address_direct"), "10.1.1.1:8444");
    EXPECT_EQ(saved.GetInt64("mc_address_direct_verified", -1), 1);
    ServerAddresses loaded;
    loaded.Load(saved);
    EXPECT_EQ(loaded.GetServerText(), "console.example:8444");
    EXPECT_EQ(loaded.proxyAddress.GetText(), "proxy.example:8444");
    EXPECT_EQ(loaded.directAddress.GetText(), "10.1.1.1:8444");
    EXPECT_TRUE(loaded.directVerified);
}

}  // namespace
