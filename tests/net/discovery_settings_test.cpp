/*
 * Checks what DiscoverySettings answers about transports, addresses, peers and LAN search. Its
 * answers combine global settings, a folder's transfer settings layered over a root, an optional
 * PeersPolicy and a mask of debug features. The transport mask is cached until RecomputeTransports
 * is called, while the other inputs changed in these tests take effect on the next question. The
 * fixture resets the global table around each test, because it is shared by the whole process.
 */
#include "net/DiscoverySettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
#include "net/LANDiscovery.h"
#include "net/PeersPolicy.h"
#include "support/ParsedAddress.h"

namespace discovery_settings_test {

using testsupport::ParsedAddress;
using Mask = DiscoverySettings::TransportMask;

// The 1 is widened to Mask before the shift, so the shift is done in the mask's own type and not
// in int.
constexpr Mask Bit(TRANSPORT t) { return Mask{1} << t; }
constexpr Mask kUtpFamily = Bit(uTP2) | Bit(uTP3) | Bit(PROXY_UTP3);

// The log with a debug features mask of the test's choosing.
class FeaturesLog : public LineCapture {
public:
    // Returning true tells the caller that a mask is present, even when it is 0.
    bool FeaturesMask(uint32_t* mask) const override {
        *mask = features;
        return true;
    }
    uint32_t features = 0;
};

// Values are given as text and go through the parser. A failed assertion leaves this helper but
// not the calling test, which then continues with the old value.
void SetGlobal(const char* name, const char* text) {
    ASSERT_TRUE(SetSettingFromText(FindSettingId(name), text)) << name << "=" << text;
}

class DiscoverySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        // Puts back the settings that the tests in this file depend on, so a value changed by an
        // earlier test cannot carry over.
        for (const char* name : {"net.allow_lan_connections", "net.disable_ipv4", "net.disable_ipv6",
                                 "net.enable_utp2", "transfer_peers_limit"})
            SetGlobal(name, FormatSettingDefault(FindSettingId(name)).c_str());
        // The folder was created before this call, yet it sees what is registered here because it
        // looks up to the root for values it does not hold.
        RegisterTransferSettings(*root);
    }
    void TearDown() override { InitGlobalSettingsTable(); }

    // The 3 is the number that GetMaxCheckCount returns. Without a policy no peer is restricted.
    DiscoverySettings Make(std::shared_ptr<PeersPolicy> policy = nullptr) {
        return DiscoverySettings(folder, std::move(policy), 3);
    }

    // Declared first, so it exists before the settings objects and is destroyed after them. The
    // tests never pass it to anything; creating it is enough to steer the features and to catch
    // the log lines.
    FeaturesLog log;
    std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
    // The initialiser dereferences root, so root has to be declared above it.
    std::shared_ptr<TransferSettings> folder = TransferSettings::CreateChild(*root);
};

struct ProtocolsCase {
    const char* protocols;  // null: the default
    // In the cases below, 0x1 takes away PROXY, 0x2 uTP and 0x4 TCP; 0x20 and 0x100 change nothing
    // in the result.
    uint32_t features;
    Mask mask;
    // A count of lines and not of bits: "tcp;;bogus" logs two names, the empty one and "bogus",
    // but both end up in the single UNKNOWN bit.
    int unsupported;  // "Unsupported tunnel protocol" lines
};

class DiscoverySettingsProtocolsTest : public DiscoverySettingsTest,
                                       public ::testing::WithParamInterface<ProtocolsCase> {};

// Names are split at semicolons, trimmed and compared without regard to case. A null case keeps
// the registered default, which is not the same as an empty text: empty allows every bit except
// the three of kUtpFamily.
TEST_P(DiscoverySettingsProtocolsTest, MaskFromNamesAndFeatures) {
    const ProtocolsCase& c = GetParam();
    if (c.protocols != nullptr) {
        ASSERT_TRUE(folder->Set<std::string>(tsid::tunnel_protocols, c.protocols));
    }
    log.features = c.features;
    DiscoverySettings settings = Make();
    EXPECT_EQ(settings.RecomputeTransports(), c.mask);
    EXPECT_EQ(int(log.Matching("Unsupported tunnel protocol: ").size()), c.unsupported);
}

// Feature 5 is off without a features controller: uTP2, uTP3 and PROXY_UTP3
// never pass.
const ProtocolsCase kProtocolsCases[] = {
    {nullptr, 0, Bit(PROXY) | Bit(TCP) | Bit(uTP) | Bit(INPROC), 0},
    {"tcp", 0, Bit(TCP), 0},
    {" TCP ;\tuTp ", 0, Bit(TCP) | Bit(uTP), 0},
    {"", 0, ~kUtpFamily, 0},
    {"utp2;utp3;proxy_utp3", 0, 0, 0},
    // Empty and unknown names are logged and give UNKNOWN's bit.
    {"tcp;;bogus", 0, Bit(TCP) | Bit(UNKNOWN), 2},
    {nullptr, 0x1, Bit(TCP) | Bit(uTP) | Bit(INPROC), 0},
    {nullptr, 0x2, Bit(PROXY) | Bit(TCP) | Bit(INPROC), 0},
    {nullptr, 0x4, Bit(PROXY) | Bit(uTP) | Bit(INPROC), 0},
    {"", 0x1 | 0x2 | 0x4 | 0x20 | 0x100, ~(kUtpFamily | Bit(PROXY) | Bit(TCP) | Bit(uTP)), 0},
};
INSTANTIATE_TEST_SUITE_P(Protocols, DiscoverySettingsProtocolsTest, ::testing::ValuesIn(kProtocolsCases));

TEST_F(DiscoverySettingsTest, MaskIsCachedUntilRecomputed) {
    DiscoverySettings settings = Make();
    const SockAddr remote = ParsedAddress("8.8.8.8:3000");
    EXPECT_TRUE(settings.IsTransportAllowed(uTP, remote));
    ASSERT_TRUE(folder->Set<std::string>(tsid::tunnel_protocols, "tcp"));
    // Still allowed although the setting now says tcp, because the answer comes from the cached
    // mask.
    EXPECT_TRUE(settings.IsTransportAllowed(uTP, remote));
    settings.RecomputeTransports();
    EXPECT_FALSE(settings.IsTransportAllowed(uTP, remote));
    EXPECT_TRUE(settings.IsTransportAllowed(TCP, remote));
}

TEST_F(DiscoverySettingsTest, AddressFilterComesFirst) {
    // The empty list opens the mask as far as it goes, so a refusal in the loop can only come from
    // the address.
    ASSERT_TRUE(folder->Set<std::string>(tsid::tunnel_protocols, ""));
    DiscoverySettings settings = Make();
    struct Case {
        const char* allowLan;
        const char* disableIPv6;
        const char* address;
        bool allowed;  // for every transport the mask allows
    };
    const Case cases[] = {
        {"true", "true", "[2001:db8::1]:3000", false},
        {"true", "false", "[2001:db8::1]:3000", true},
        {"true", "true", "192.168.1.5:3000", true},
        {"false", "true", "192.168.1.5:3000", false},
        {"false", "true", "8.8.8.8:3000", true},
    };
    // The settings object was built before these global values change, so the cases also show that
    // the address filter reads them at each call, unlike the cached mask.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        SetGlobal("net.allow_lan_connections", c.allowLan);
        SetGlobal("net.disable_ipv6", c.disableIPv6);
        for (const TRANSPORT t : {PROXY, TCP, uTP, INPROC})
            EXPECT_EQ(settings.IsTransportAllowed(t, ParsedAddress(c.address)), c.allowed) << TransportName(t);
        // The mask still has its say after the address has passed: uTP3 is refused even for
        // 8.8.8.8.
        EXPECT_FALSE(settings.IsTransportAllowed(uTP3, ParsedAddress(c.address)));
    }
}

// Compares three situations: no policy, a policy without a list of allowed peers, and one with a
// list. The first two behave alike, with nobody refused and no priority peers. With a list, peers
// that are not on it are refused and those on it become the priority peers.
TEST_F(DiscoverySettingsTest, PolicyAndLimits) {
    PeerID a;
    a.bytes[0] = 0x20;
    a.bytes[19] = 1;
    PeerID b = a;
    b.bytes[19] = 2;

    DiscoverySettings open = Make();
    EXPECT_EQ(open.GetMaxCheckCount(), 3u);
    EXPECT_FALSE(open.IsPeerDisallowed(a));
    EXPECT_EQ(open.GetPriorityPeers(), std::nullopt);
    EXPECT_EQ(open.GetPeersLimit(), 50);
    SetGlobal("transfer_peers_limit", "7");
    EXPECT_EQ(open.GetPeersLimit(), 7);

    auto policy = std::make_shared<PeersPolicy>(nullptr);
    DiscoverySettings limited = Make(policy);
    EXPECT_FALSE(limited.IsPeerDisallowed(b));
    EXPECT_EQ(limited.GetPriorityPeers(), std::nullopt);
    // The policy is shared, so the object built before this call sees the list at once.
    policy->SetAllowedPeers({a.ToString()});
    EXPECT_FALSE(limited.IsPeerDisallowed(a));
    EXPECT_TRUE(limited.IsPeerDisallowed(b));
    EXPECT_EQ(limited.GetPriorityPeers(), std::vector<PeerID>{a});
}

// Any mode other than 0 searches the LAN, unless feature bit 0x1 turns the search off. The last
// case shows that the neighbouring bit 0x2 has no such effect.
TEST_F(DiscoverySettingsTest, SearchLanFollowsTheModeAndFeatureBitOne) {
    struct Case {
        int mode;
        uint32_t features;
        bool search;
    };
    const Case cases[] = {{3, 0, true}, {1, 0, true}, {2, 0, true}, {0, 0, false}, {3, 0x1, false}, {3, 0x2, true}};
    DiscoverySettings settings = Make();
    for (const Case& c : cases) {
        ASSERT_TRUE(folder->Set<int>(tsid::folder_defaults_lan_discovery_mode, c.mode));
        // Set on the existing object without rebuilding it, so the features are read anew at each
        // question.
        log.features = c.features;
        EXPECT_EQ(settings.IsSearchLan(), c.search) << c.mode << " " << c.features;
    }
}

// "id:old->new" of the LAN mode's changes.
class DiscoverySettingsChanges : public TransferSettings::CallbackListener {
public:
    void OnSettingChanged(uint64_t id, const TransferSettings::BaseVal* now,
                          const TransferSettings::BaseVal* old) override {
        // The check of the id also makes the cast in Value valid, since this setting holds an int.
        // Notices without an old value are skipped.
        if (id != tsid::folder_defaults_lan_discovery_mode || old == nullptr) return;
        seen.push_back(Value(old) + "->" + Value(now));
    }
    static std::string Value(const TransferSettings::BaseVal* v) {
        return v ? std::to_string(static_cast<const TransferSettings::TypedVal<int>*>(v)->GetValue()) : "none";
    }
    std::vector<std::string> seen;
};

// Switching the search off stores 0 in the folder's own layer and switching it on stores 3, while
// the root keeps its value.
TEST_F(DiscoverySettingsTest, SetSearchLanWritesTheOwnLayerUnlessReadOnly) {
    DiscoverySettingsChanges changes;
    folder->AddListener(&changes);
    DiscoverySettings settings = Make();

    settings.SetSearchLan(false);
    EXPECT_TRUE(folder->HasValue(tsid::folder_defaults_lan_discovery_mode));
    EXPECT_EQ(folder->Get<int>(tsid::folder_defaults_lan_discovery_mode), 0);
    EXPECT_EQ(root->Get<int>(tsid::folder_defaults_lan_discovery_mode), 3);
    EXPECT_FALSE(settings.IsSearchLan());
    settings.SetSearchLan(true);
    EXPECT_EQ(folder->Get<int>(tsid::folder_defaults_lan_discovery_mode), 3);
    // The first old value is 3 although the folder held none of its own yet: a change is reported
    // against the inherited value.
    EXPECT_EQ(changes.seen, (std::vector<std::string>{"3->0", "0->3"}));
    // LAN discovery was asked for the mode (its sockets open only when started).
    LANDiscovery& lan = LANDiscovery::Instance();
    EXPECT_FALSE(lan.Describe().initialised);
    EXPECT_EQ(lan.GetMode(), LANDiscovery::MODE_MULTICAST | LANDiscovery::MODE_BROADCAST);
    // The instance is global, so it is released here to keep the requested mode from reaching
    // later tests.
    LANDiscovery::ReleaseInstance();

    // Read-only where it is held: logged, left alone.
    auto locked = TransferSettings::CreateChild(*root);
    // The third argument makes the value read-only in this layer. A separate child is used so that
    // the folder observed above is not affected.
    ASSERT_TRUE(locked->Set<int>(tsid::folder_defaults_lan_discovery_mode, 3, true));
    DiscoverySettings lockedSettings(locked, nullptr, 3);
    // Empties the captured lines first, so the message found below must come from the refused
    // change.
    log.Clear();
    lockedSettings.SetSearchLan(false);
    EXPECT_TRUE(log.Has("Settings: \"folder_defaults.lan_discovery_mode\" is RO, has not been changed"));
    EXPECT_EQ(locked->Get<int>(tsid::folder_defaults_lan_discovery_mode), 3);
    EXPECT_TRUE(lockedSettings.IsSearchLan());
    // The listener is a local object while the folder lives on in the fixture, so it has to be
    // taken off before this function ends.
    folder->RemoveListener(&changes);
}

}  // namespace discovery_settings_test
