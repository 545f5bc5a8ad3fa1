/*
 * Drives the settings code on the process-wide tables: a test sets values by name, applies a
 * policy dictionary or calls the network reapply functions, then checks values, log lines and what
 * the installed hooks recorded. The tables, hooks, bind state and posted tasks outlive a test, so
 * the fixture puts the values to their defaults before each one and takes its hooks and queued
 * tasks out after it. Reading the log also empties it, so a test that looks at one step clears the
 * log just before that step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/agent/ApplySettings.h"
#include "core/agent/InterfaceBindingsSettings.h"
#include "core/discovery/NetworkState.h"
#include "settings/SettingIds.h"
#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "net/BindState.h"
#include "net/NetGlobals.h"
#include "net/util/InterfaceBindings.h"
#include "util/net/SockAddr.h"
#include "util/bencode/bencoding.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using Change = std::tuple<std::string, std::string, std::string>;

// A failed ASSERT returns from this helper only, so the test itself goes on; the streamed name
// tells which setting refused its text.
void Set(const char* name, const char* text) { ASSERT_TRUE(SetSettingFromText(Id(name), text)) << name; }

std::string Value(const char* name) { return FormatSettingValue(Id(name)); }

// Whether another thread could take the settings lock right now.
bool SettingsLockIsFree() {
    bool free = false;
    // The settings lock is recursive, so try_lock on the calling thread would succeed even while
    // that thread holds it. Only a second thread can tell whether it is held.
    std::thread probe([&] {
        if (GetSettingsLock().try_lock()) {
            free = true;
            GetSettingsLock().unlock();
        }
    });
    // The result is a plain bool written by the probe, so it may be read only after the join.
    probe.join();
    return free;
}

class ApplySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        // Every value starts at its default, as after a fresh settings file.
        for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
            // A table has no stored length here: the entry with a null name ends it.
            for (uint32_t index = 0; g_settingsTables[table].entries[index].name; ++index) {
                const uint32_t id = MakeSettingId(table, index);
                SetSettingFromText(id, FormatSettingDefault(id).c_str());
            }
        }
        CreateDebugOptions();
        // The network reload is posted as a masked line of the network state.
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        // Drops the lines logged so far, so that a test does not find them among its own.
        TakeNewLogTexts();
        InstallInterfaceBindingsHooks();

        ApplySettingsHooks hooks;
        hooks.settingValueChanged = [this](const std::string& name, const std::string& oldValue,
                                           const std::string& newValue) {
            changes.emplace_back(name, oldValue, newValue);
        };
        // Port mapping is told right after the bind state is stored, in the same hold of the lock.
        hooks.setPortMapping = [this](bool enabled, bool tcpOnly, uint32_t word) {
            // Once false it stays false: a single call made without the lock fails the test,
            // whatever later calls do. It starts true, so it proves something only where the hook
            // is known to have run, as the size of stored shows.
            lockHeldInNetworkCalls = lockHeldInNetworkCalls && !SettingsLockIsFree();
            portMapping.emplace_back(enabled, tcpOnly, word);
            // The bind state is copied at this moment, so stored grows by one for each reapply and
            // keeps what was in force at that call.
            stored.push_back(Net::GetBindState().Read());
        };
        hooks.readPreciseRateLimit = [this] { return folderPrecise; };
        // Plays the session's current listen address, against which ApplySettingsChange decides
        // whether the network has to be reloaded.
        hooks.getSessionListenAddress = [this](SockAddr* address) {
            *address = sessionAddress;
            return true;
        };
        hooks.postAgentMessage = [this](uint32_t code) {
            // Overwritten at each message, unlike the flag for the network calls, so it speaks for
            // the latest message only.
            lockFreeAtAgentMessage = SettingsLockIsFree();
            agentMessages.push_back(code);
        };
        SetApplySettingsHooks(std::move(hooks));
    }
    void TearDown() override {
        // Posted network changes must not reach another test's message loop.
        SyncMessageThread::Get().DiscardQueuedTasks();
        SetBindInterfaceChecker(nullptr);
        InterfaceBindings::SetBindingTextSource(nullptr);
        // The installed hooks capture this fixture, so they must be replaced before it is
        // destroyed; a later settings call would otherwise reach a dead object.
        SetApplySettingsHooks(ApplySettingsHooks{});
        Net::GetBindState().Store(Net::BindStateValues{});
        Net::GetGlobals().SetPrecise(false);
        InitGlobalSettingsTable();
    }

    // Network reloads posted since the last call.
    static int PostedNetworkChanges() {
        int posted = 0;
        // Taking the lines removes the unrelated ones too, so a test that needs both must read the
        // log itself. A call whose result is ignored serves to reset the count. Searching
        // backwards from position 0 matches the text at the start of a line only.
        for (const std::string& line : TakeNewLogTexts())
            if (line.rfind("Posting message to change network to ", 0) == 0) ++posted;
        return posted;
    }

    bool Apply(const BencodedDict& dict, bool force = false) {
        return ApplySettingsDict(dict, &changed, force, &restartRequired);
    }

    std::vector<Change> changes;
    std::vector<Net::BindStateValues> stored;
    std::vector<std::tuple<bool, bool, uint32_t>> portMapping;
    std::vector<uint32_t> agentMessages;
    SockAddr sessionAddress = SockAddr::MakeAny(true);
    bool folderPrecise = false;
    bool lockHeldInNetworkCalls = true;
    bool lockFreeAtAgentMessage = false;
    // Both out flags start true, so a false after the first Apply was written by that call and not
    // left from construction.
    bool changed = true;
    bool restartRequired = true;
};

// ---- ApplySettingsDict ----

TEST_F(ApplySettingsTest, OmittedManagedValueIsResetToItsDefault) {
    Set("share_file_ttl", "7");
    BencodedDict policy;
    EXPECT_TRUE(Apply(policy));
    EXPECT_EQ(Value("share_file_ttl"), "3");
    // The policy is empty, so every managed setting is omitted, yet one change is heard: a value
    // already at its default is not reported.
    EXPECT_THAT(changes, ElementsAre(Change{"share_file_ttl", "7", "3"}));
    EXPECT_FALSE(changed);  // a reset is not a change the caller saves for
    EXPECT_FALSE(restartRequired);
    EXPECT_THAT(TakeNewLogTexts(), Contains("Settings: resetting \"share_file_ttl\" to default value \"3\""));
}

TEST_F(ApplySettingsTest, ReadOnlyValuesAreNeitherChangedNorReset) {
    Set("bind_port", "5000");
    SetSettingReadOnlyByName("bind_port", true);
    Set("share_file_ttl", "7");
    SetSettingReadOnlyByName("share_file_ttl", true);

    BencodedDict policy;
    policy.InsertInt("bind_port", 6000);
    // The refused 6000 still gives a true result: a read-only setting is skipped, which does not
    // count as a failure.
    EXPECT_TRUE(Apply(policy));
    EXPECT_EQ(Value("bind_port"), "5000");
    EXPECT_EQ(Value("share_file_ttl"), "7");
    EXPECT_THAT(changes, IsEmpty());
    EXPECT_FALSE(changed);
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("Settings: \"bind_port\" is RO, has not been changed from \"5000\" to \"6000\""));

    // Forced, the named one is applied; the omitted one is still left alone.
    EXPECT_TRUE(Apply(policy, true));
    EXPECT_EQ(Value("bind_port"), "6000");
    EXPECT_EQ(Value("share_file_ttl"), "7");
    EXPECT_TRUE(changed);
}

TEST_F(ApplySettingsTest, ValuesAreNormalisedByType) {
    struct Case {
        const char* initial;
        BencEntity value;
        const char* expected;
    };
    auto integer = [](int32_t v) {
        BencEntity e;
        e.SetInt(v);
        return e;
    };
    auto text = [](const char* t) {
        BencEntity e;
        e.SetString(t, -1);
        return e;
    };
    auto boolean = [](bool b) {
        BencEntity e;
        e.SetBool(b);
        return e;
    };
    // One boolean setting takes integers, booleans and texts. The text match minds case: "true"
    // and "1" switch it on, while "TRUE" turns a setting that was true to false.
    const Case cases[] = {
        {"false", integer(1), "true"},   {"false", text("true"), "true"}, {"true", text("TRUE"), "false"},
        {"false", boolean(true), "true"}, {"true", integer(0), "false"},  {"false", text("1"), "true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initial + std::string(" -> ") + c.expected);
        Set("net.upnp_tcp_only", c.initial);
        BencodedDict policy;
        policy.Insert("net.upnp_tcp_only", c.value);
        EXPECT_TRUE(Apply(policy));
        EXPECT_EQ(Value("net.upnp_tcp_only"), c.expected);
        // The two texts differ in each row above, so a change is expected every time; a row with
        // equal texts would expect none.
        EXPECT_EQ(changed, std::string(c.initial) != c.expected);
    }
    BencodedDict numbers;
    numbers.InsertInt("share_file_ttl", 12);
    EXPECT_TRUE(Apply(numbers));
    EXPECT_EQ(Value("share_file_ttl"), "12");
}

TEST_F(ApplySettingsTest, FailuresAreReportedWhileOtherKeysStillApply) {
    // Three entries are bad in different ways: an unknown name, a text that is no number and a
    // list for a boolean. The result is false for the whole policy, but the good port is applied
    // and reported.
    BencodedDict policy;
    policy.InsertInt("no.such.setting", 1);
    policy.InsertCString("share_file_ttl", "not a number");
    policy.InsertList("net.upnp_tcp_only");
    policy.InsertInt("bind_port", 7000);
    EXPECT_FALSE(Apply(policy));
    EXPECT_EQ(Value("bind_port"), "7000");
    // 3 is also the default, so this shows that the bad text did not get in, not whether the value
    // was kept or reset.
    EXPECT_EQ(Value("share_file_ttl"), "3");
    EXPECT_TRUE(changed);
    EXPECT_THAT(changes, ElementsAre(Change{"bind_port", "0", "7000"}));
    const auto lines = TakeNewLogTexts();
    EXPECT_THAT(lines, Contains("Settings: invalid option key name: \"no.such.setting\""));
    EXPECT_THAT(lines, Contains("Settings: can't apply \"share_file_ttl\"=\"not a number\""));
    EXPECT_THAT(lines, Contains("Settings: changed \"bind_port\" from \"0\" to \"7000\""));
}

TEST_F(ApplySettingsTest, RestartFlagIsReportedForAppliedAndResetValues) {
    BencodedDict plain;
    plain.InsertInt("share_file_ttl", 9);
    EXPECT_TRUE(Apply(plain));
    EXPECT_FALSE(restartRequired);

    // The rest of the test means nothing unless this setting is marked as needing a restart, so
    // that is checked first.
    ASSERT_TRUE(SettingNeedsRestartByName("downloads_folder_path"));
    BencodedDict restart;
    restart.InsertCString("downloads_folder_path", "/srv/in");
    EXPECT_TRUE(Apply(restart));
    EXPECT_TRUE(restartRequired);

    // Omitting it again resets it, which needs the restart as well.
    EXPECT_TRUE(Apply(BencodedDict()));
    EXPECT_EQ(Value("downloads_folder_path"), "");
    EXPECT_TRUE(restartRequired);
    // The two flags are independent: a reset can need a restart while it reports no change to
    // save, so a caller has to look at both.
    EXPECT_FALSE(changed);
}

TEST_F(ApplySettingsTest, SecretValuesNeverReachTheLogOrTheListeners) {
    const std::string secret = "hunter2-s3cret";
    // The secrets are gathered from the tables and not listed by hand, so a text setting marked
    // secret later is covered without touching this test.
    std::vector<uint32_t> secrets;
    for (uint32_t table = 0; table < kSettingsTableCount; ++table) {
        for (uint32_t index = 0; g_settingsTables[table].entries[index].name; ++index) {
            const uint32_t id = MakeSettingId(table, index);
            const int32_t type = GetSettingType(id);
            if (IsSecretSetting(id) && (type == kSettingText || type == kSettingExactText)) secrets.push_back(id);
        }
    }
    // Guards against an empty list, with which the loop below would pass without checking
    // anything.
    ASSERT_THAT(secrets, Contains(Id("webui.password")));

    for (const uint32_t id : secrets) {
        const char* name = GetSettingEntry(id)->name;
        SCOPED_TRACE(name);
        // Read-only goes first for a reason. Each policy names one secret, so the one applied for
        // the previous name is now omitted and, if managed, reset. That reset falls in the refused
        // round, and the writable round then hears exactly one change.
        for (const bool readOnly : {true, false}) {
            TakeNewLogTexts();
            changes.clear();
            SetSettingReadOnlyByName(name, readOnly);
            BencodedDict policy;
            policy.InsertCString(name, secret.c_str());
            EXPECT_TRUE(Apply(policy));
            const auto lines = TakeNewLogTexts();
            EXPECT_THAT(lines, Not(Contains(HasSubstr(secret))));
            for (const Change& change : changes) {
                EXPECT_NE(std::get<1>(change), secret);
                EXPECT_NE(std::get<2>(change), secret);
            }
            if (readOnly) {
                EXPECT_THAT(lines, Contains(std::string("Settings: \"") + name +
                                            "\" is RO, has not been changed from \"***\" to \"***\""));
            } else {
                EXPECT_THAT(lines, Contains(std::string("Settings: changed \"") + name + "\" from \"***\" to \"***\""));
                // A listener learns that the secret changed and which one it was, but gets the
                // mask for both the old and the new value.
                EXPECT_THAT(changes, ElementsAre(Change{name, "***", "***"}));
                // The value itself did reach the setting.
                if (id == Id("webui.password")) {
                    EXPECT_TRUE(CheckWebUIPassword(secret.c_str()));
                }
            }
            SetSettingReadOnlyByName(name, false);
        }
    }
}

TEST_F(ApplySettingsTest, ChangedIsOptional) {
    Set("share_file_ttl", "7");
    BencodedDict policy;
    policy.InsertInt("bind_port", 1234);
    // Neither out flag is asked for: changed is null and the restart pointer is left out. The port
    // is still applied and the omitted value still goes from 7 back to 3.
    EXPECT_TRUE(ApplySettingsDict(policy, nullptr, false));
    EXPECT_EQ(Value("bind_port"), "1234");
    EXPECT_EQ(Value("share_file_ttl"), "3");
}

// ---- ReapplyNetworkSettings / ApplySettingsChange ----

TEST_F(ApplySettingsTest, OutgoingPortRangeNeedsAnOrderedPair) {
    struct Case {
        const char* low;
        const char* high;
        uint16_t expectedHigh;
    };
    // A high port below the low one is dropped to 0, as in 40000-30000, while the low port is
    // kept. Equal ports are a valid range of one.
    const Case cases[] = {{"40000", "30000", 0}, {"40000", "41000", 41000}, {"40000", "40000", 40000}, {"0", "0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.low) + "-" + c.high);
        // Emptied for each row, so that the size check below counts this row's reapply alone.
        stored.clear();
        Set("net.outgoing_port", c.low);
        Set("net.outgoing_max_port", c.high);
        ReapplyNetworkSettings();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].outgoingAddress.port, static_cast<uint16_t>(std::stoi(c.low)));
        EXPECT_EQ(stored[0].outgoingMaxPort, c.expectedHigh);
    }
}

TEST_F(ApplySettingsTest, BindingCarriesInterfaceFamiliesMappingAndRateFlag) {
    Set("bind_interface", "127.0.0.1");
    Set("net.disable_ipv4", "false");
    Set("net.disable_ipv6", "true");
    Set("upnp", "false");
    Set("net.upnp_tcp_only", "true");
    folderPrecise = true;
    ReapplyNetworkSettings();

    ASSERT_EQ(stored.size(), 1u);
    const Net::BindStateValues& binding = stored[0];
    EXPECT_EQ(binding.bindAddress, SockAddr::FromIPv4(0x7F000001, 0));
    EXPECT_EQ(binding.outgoingAddress, SockAddr::FromIPv4(0x7F000001, 0));
    // The setting was given as an address; what is stored is the name of the interface that
    // carries it.
    EXPECT_EQ(binding.interfaces.count("lo"), 1u);
    // Without a network the network state switches IPv4 off as well.
    const bool networkPresent = NetworkState::Instance()->GetConnectionType() != NetworkState::NO_NETWORK;
    for (size_t family = 0; family < Net::kFamilyFlagCount; ++family) {
        const uint8_t expected = family == SockAddr::kFamilyIPv4 && networkPresent ? 0 : 1;
        EXPECT_EQ(binding.disabledFamilies[family], expected) << family;
    }
    EXPECT_THAT(portMapping, ElementsAre(std::make_tuple(false, true, kPortMappingStateWord)));
    // The rate flag has no setting here: it travels from folderPrecise through the hook to the
    // network globals.
    EXPECT_TRUE(Net::GetGlobals().IsPrecise());
    EXPECT_TRUE(lockHeldInNetworkCalls);
}

TEST_F(ApplySettingsTest, OnlyBoundIPv4AddressSwitchesIPv6OffInTheBindState) {
    if (NetworkState::Instance()->GetConnectionType() == NetworkState::NO_NETWORK)
        GTEST_SKIP() << "without a network every family is off before the bound interface counts";
    Set("bind_interface", "127.0.0.1");
    // IPv6 is left enabled by its own setting, so only the bound IPv4 address can be what switches
    // it off.
    Set("net.disable_ipv6", "false");
    Set("use_only_bind_interface", "true");
    TakeNewLogTexts();
    ReapplyNetworkSettings();
    EXPECT_FALSE(IsFamilyDisabled(SockAddr::kFamilyIPv4));
    EXPECT_TRUE(IsFamilyDisabled(SockAddr::kFamilyIPv6));
    EXPECT_THAT(TakeNewLogTexts(),
                Contains("Network protocol is disabled by bind_interface=127.0.0.1, interface=127.0.0.1"));

    Set("use_only_bind_interface", "false");
    // The families are worked out anew at each reapply: IPv6 comes back once the restriction is
    // lifted and does not stay off from the first call.
    ReapplyNetworkSettings();
    EXPECT_FALSE(IsFamilyDisabled(SockAddr::kFamilyIPv6));
}

TEST_F(ApplySettingsTest, NetworkChangeOnlyWhenTheListenAddressMoves) {
    struct Case {
        const char* bindPort;
        bool force;
        bool notify;
        int networkChanges;
        size_t agentMessages;
    };
    // The session listens on [::]:5000, where no binding puts it.
    const Case cases[] = {
        {"5000", false, false, 0, 0}, {"5000", false, true, 0, 1}, {"5000", true, false, 1, 0},
        {"5001", false, false, 1, 0}, {"5001", true, true, 1, 1},
    };
    sessionAddress = SockAddr::MakeAny(true);
    sessionAddress.port = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bindPort << " force " << c.force << " notify " << c.notify);
        agentMessages.clear();
        Set("bind_port", c.bindPort);
        // Throws away lines left by earlier steps, so the next count belongs to
        // ApplySettingsChange.
        PostedNetworkChanges();
        ApplySettingsChange(c.force, c.notify);
        EXPECT_EQ(PostedNetworkChanges(), c.networkChanges);
        EXPECT_EQ(agentMessages.size(), c.agentMessages);
        if (!agentMessages.empty()) {
            EXPECT_EQ(agentMessages[0], kAgentMessageSettingsChanged);
            // The network hooks run under the settings lock, but the agent message has to be sent
            // after it is released.
            EXPECT_TRUE(lockFreeAtAgentMessage);
        }
    }
    EXPECT_TRUE(lockHeldInNetworkCalls);
}

TEST_F(ApplySettingsTest, PolicyThenApplyReloadsNetworkOnlyForNetworkSettings) {
    // The port stays 0, like the default bind_port, so the address matches until an interface is
    // bound.
    sessionAddress = SockAddr::MakeAny(true);

    BencodedDict plain;
    plain.InsertInt("share_file_ttl", 11);
    ASSERT_TRUE(Apply(plain));
    PostedNetworkChanges();
    ApplySettingsChange(false, true);
    EXPECT_EQ(PostedNetworkChanges(), 0);
    EXPECT_THAT(agentMessages, ElementsAre(kAgentMessageSettingsChanged));

    BencodedDict network;
    // Repeated with the same value, since leaving it out would reset it to 3. The interface is
    // then the only difference from the first policy.
    network.InsertInt("share_file_ttl", 11);
    network.InsertCString("bind_interface", "127.0.0.1");
    ASSERT_TRUE(Apply(network));
    PostedNetworkChanges();
    ApplySettingsChange(false, true);
    EXPECT_EQ(PostedNetworkChanges(), 1);
}

TEST_F(ApplySettingsTest, ReapplyTakesTheSettingsLockRecursively) {
    // The lock is held across both calls. The second takes it again on this thread, which would
    // hang if the lock were not recursive; two stored states show that both calls ran through.
    SettingsLockGuard outer(GetSettingsLock());
    ReapplyNetworkSettingsLocked();
    ReapplyNetworkSettings();
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_TRUE(lockHeldInNetworkCalls);
}

}  // namespace
