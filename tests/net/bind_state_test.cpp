#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/LineCapture.h"
#include "lang/SyncLocalization.h"
#include "net/BindState.h"
#include "net/util/InterfaceBindings.h"
#include "support/ParsedAddress.h"
#include "support/ScratchNetNamespace.h"

namespace {

using testsupport::ParsedAddress;

void BindStateSetGlobal(const char* name, const char* text) {
    ASSERT_TRUE(SetSettingFromText(FindSettingId(name), text)) << name << "=" << text;
}

class BindStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        SetBindInterfaceChecker(&IsAcceptableBindInterface);
        for (const char* name : {"net.allow_lan_connections", "net.disable_ipv4", "net.disable_ipv6",
                                 "use_only_bind_interface", "bind_interface"})
            BindStateSetGlobal(name, FormatSettingDefault(FindSettingId(name)).c_str());
    }
    void TearDown() override {
        Net::GetBindState().Store(Net::BindStateValues{});
        SetBindInterfaceChecker(nullptr);
        InitGlobalSettingsTable();
    }

    LineCapture log;
};

TEST_F(BindStateTest, FamilyFlagsComeFromTheRecordAndCodesAbove30AreOff) {
    // At start only IPv4 and IPv6 are on.
    for (uint8_t family = 0; family < Net::kFamilyFlagCount; ++family)
        EXPECT_EQ(IsFamilyDisabled(family), family != 2 && family != 30) << int(family);
    EXPECT_FALSE(IsNetworkDisabled());

    Net::BindStateValues values;
    values.disabledFamilies[30] = 1;
    Net::GetBindState().Store(values);
    EXPECT_FALSE(IsFamilyDisabled(2));
    EXPECT_TRUE(IsFamilyDisabled(30));
    EXPECT_FALSE(IsNetworkDisabled());

    values.disabledFamilies[2] = 1;
    Net::GetBindState().Store(values);
    EXPECT_TRUE(IsNetworkDisabled());

    // Whatever the record holds.
    values = Net::BindStateValues{};
    std::memset(values.disabledFamilies, 0, sizeof(values.disabledFamilies));
    Net::GetBindState().Store(values);
    for (const int family : {31, 32, 255}) EXPECT_TRUE(IsFamilyDisabled(static_cast<uint8_t>(family))) << family;
}

TEST_F(BindStateTest, RecordIsReadWholeWhileAnotherThreadRewritesIt) {
    Net::BindStateValues a;
    a.bindAddress = ParsedAddress("10.0.0.1");
    a.outgoingAddress = ParsedAddress("10.0.0.1:4000");
    a.outgoingMaxPort = 4000;
    Net::BindStateValues b;
    b.bindAddress = ParsedAddress("fd00::5");
    b.outgoingAddress = ParsedAddress("[fd00::5]:5000");
    b.outgoingMaxPort = 5000;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) Net::GetBindState().Store(i % 2 ? a : b);
    });
    for (int i = 0; i < 2000; ++i) {
        uint32_t maxPort = 0;
        const SockAddr outgoing = Net::GetBindState().GetOutgoingAddress(&maxPort);
        ASSERT_EQ(outgoing.port, maxPort);
        const Net::BindStateValues seen = Net::GetBindState().Read();
        ASSERT_EQ(seen.bindAddress.family, seen.outgoingAddress.family);
    }
    writer.join();
}

TEST_F(BindStateTest, AddressRulesFollowTheSwitches) {
    struct Case {
        const char* allowLan;
        const char* disableIPv4;
        const char* disableIPv6;
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"true", "false", "false", "192.168.1.7", true},
        {"false", "false", "false", "192.168.1.7", false},
        {"false", "false", "false", "10.1.2.3", false},
        {"false", "false", "false", "8.8.8.8", true},
        {"false", "false", "false", "::1", false},
        {"true", "true", "false", "8.8.8.8", false},
        {"true", "true", "false", "2001:db8::1", true},
        {"true", "false", "true", "2001:db8::1", false},
        {"true", "false", "true", "::1", false},
        {"true", "false", "true", "192.168.1.7", true},
        {"false", "false", "true", "192.168.1.7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " lan " << c.allowLan << " -4 " << c.disableIPv4 << " -6 "
                                        << c.disableIPv6);
        BindStateSetGlobal("net.allow_lan_connections", c.allowLan);
        BindStateSetGlobal("net.disable_ipv4", c.disableIPv4);
        BindStateSetGlobal("net.disable_ipv6", c.disableIPv6);
        EXPECT_EQ(Net::IsAddressAllowed(ParsedAddress(c.address)), c.allowed);
    }
}

TEST_F(BindStateTest, ProtocolDisabledBySwitchNetworkOrBoundInterface) {
    BindStateSetGlobal("bind_interface", "en0");
    struct Case {
        const char* disableIPv4;
        const char* disableIPv6;
        const char* onlyBound;
        bool network;
        const char* bindAddress;
        uint8_t family;
        bool disabled;
        bool logged;
    };
    const Case cases[] = {
        {"false", "false", "false", true, "::", 2, false, false},
        {"true", "false", "false", true, "::", 2, true, false},
        {"false", "true", "false", true, "::", 30, true, false},
        {"false", "false", "false", false, "::", 2, true, false},
        {"false", "false", "true", true, "10.1.2.3", 2, false, false},
        {"false", "false", "true", true, "10.1.2.3", 30, true, true},
        {"false", "false", "true", true, "fd00::7", 30, false, false},
        {"false", "false", "true", true, "fd00::7", 2, true, true},
        // The wildcard of a family is no address of it.
        {"false", "false", "true", true, "0.0.0.0", 2, true, true},
        {"false", "false", "true", true, "::", 30, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bindAddress << " family " << int(c.family) << " only " << c.onlyBound);
        BindStateSetGlobal("net.disable_ipv4", c.disableIPv4);
        BindStateSetGlobal("net.disable_ipv6", c.disableIPv6);
        BindStateSetGlobal("use_only_bind_interface", c.onlyBound);
        Net::BindStateValues refreshed;
        refreshed.bindAddress = ParsedAddress(c.bindAddress);
        log.Clear();
        EXPECT_EQ(Net::IsProtocolDisabled(refreshed, c.family, c.network), c.disabled);
        const std::string line =
            "Network protocol is disabled by bind_interface=en0, interface=" + refreshed.bindAddress.ToText();
        EXPECT_EQ(log.Has(line), c.logged) << testing::PrintToString(log.Lines());
    }
}

// The refresh's steps for an interface with only an IPv4 address, in a
// namespace of the test's own.
TEST_F(BindStateTest, OnlyBoundInterfaceWithoutIPv6DisablesIPv6) {
    ScratchNetNamespace ns;
    std::string why;
    if (!ns.Create(&why)) GTEST_SKIP() << "no network namespace: " << why;
    ASSERT_TRUE(ns.Ip("addr add 10.77.0.1/24 dev en0"));
    BindStateSetGlobal("net.disable_ipv6", "false");
    BindStateSetGlobal("use_only_bind_interface", "true");
    BindStateSetGlobal("bind_interface", "en0");

    bool v4Disabled = true;
    bool v6Disabled = false;
    SockAddr bound;
    ASSERT_TRUE(ns.RunInside([&] {
        const InterfaceBindings bindings("en0", "");
        Net::BindStateValues refreshed;
        refreshed.bindAddress = bindings.GetBindAddress(SockAddr::kFamilyIPv4);
        refreshed.interfaces = bindings.GetInterfaces();
        bound = refreshed.bindAddress;
        v4Disabled = Net::IsProtocolDisabled(refreshed, SockAddr::kFamilyIPv4, true);
        v6Disabled = Net::IsProtocolDisabled(refreshed, SockAddr::kFamilyIPv6, true);
    }));
    EXPECT_EQ(bound, ParsedAddress("10.77.0.1"));
    EXPECT_FALSE(v4Disabled);
    EXPECT_TRUE(v6Disabled);
    EXPECT_TRUE(log.Has("Network protocol is disabled by bind_interface=en0, interface=10.77.0.1"))
        << testing::PrintToString(log.Lines());
}

TEST_F(BindStateTest, SocketErrorFallsBackToNotASocket) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(Net::GetSocketError(fds[0]), ENOTSOCK);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(Net::GetSocketError(-1), ENOTSOCK);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Net::GetSocketError(fd), 0);
    ::close(fd);
}

TEST_F(BindStateTest, ErrorTextUsesTheLanguageTableForItsOwnNumbers) {
    InitLanguageTable();
    struct Case {
        int error;
        int textId;
    };
    const Case cases[] = {{EPERM, 208}, {EFBIG, 199}, {ECONNABORTED, 197}, {ETIMEDOUT, 216},
                          {Net::kCustomErrorNumber, 220}};
    for (const Case& c : cases) {
        ASSERT_FALSE(GetLanguageText(c.textId).empty());
        EXPECT_EQ(Net::ErrorText(c.error), GetLanguageText(c.textId)) << c.error;
    }
    EXPECT_STREQ(Net::ErrorText(ENOENT), std::strerror(ENOENT));

    // One buffer per thread: another thread's call leaves this one's text.
    const char* mine = Net::ErrorText(ENOENT);
    std::thread([] { Net::ErrorText(EACCES); }).join();
    EXPECT_STREQ(mine, std::strerror(ENOENT));
    EXPECT_EQ(Net::ErrorText(EACCES), mine);
}

}  // namespace
