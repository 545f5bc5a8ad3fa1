// The management client's verdict handling, state rules and first-contact
// frame limits, on a client without a connection (the network layer is not
// running here, so nothing is sent and no connection is started).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/RunContext.h"
#include "events/SyncCoreListener.h"
#include "core/base/CoreServices.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/ManagementClient.h"
#include "util/bencode/JsonSerializer.h"
#include "util/memory/ByteVector.h"

namespace {

using State = ManagedClient::State;

struct StateRecorder final : SyncCoreListener {
    std::vector<std::pair<int32_t, std::string>> changes;
    void OnManagementClientStateChanged(int32_t state, const std::string& message) override {
        changes.emplace_back(state, message);
    }
};

class ClientAuth : public ::testing::Test {
protected:
    void SetUp() override {
        defaults_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*defaults_);
        context_ = std::make_shared<RunContext>();
        context_->settings = TransferSettings::CreateChild(*defaults_);
        ASSERT_TRUE(GetCoreListenerList().Add(CoreListener{&recorder_, "recorder"}));
    }
    void TearDown() override {
        client_.reset();
        GetCoreListenerList().Remove(&recorder_);
    }

    // bootstrap / pin: the configuration's bootstrap token and pinned fingerprint.
    ManagedClient& Make(const std::string& bootstrap = {}, bool pinned = false) {
        auto config = std::make_shared<SyncConfig::JQV>();
        config->host = "127.0.0.1:1";
        if (!bootstrap.empty()) config->bootstrap_token = Secrets::String(std::string_view(bootstrap));
        if (pinned) config->cert_authority_fingerprint = std::make_shared<ByteVector>(std::string(32, char(0xAB)));
        client_ = std::make_shared<ManagedClient>(context_, [this] { return now_; });
        client_->Init(nullptr, config);
        return *client_;
    }

    static BencodedDict Message(const std::string& json) { return BencodedDictFromJsonText(json); }

    static BencodedDict BencodedDictFromJsonText(const std::string& json) {
        BencJson::Parser parser;
        EXPECT_TRUE(parser.Feed(json.data(), static_cast<int64_t>(json.size())) && parser.Finish()) << json;
        const BencodedDict* dict = parser.Root().GetDict(0);
        return dict != nullptr ? *dict : BencodedDict();
    }

    void Process(ManagedClient& client, const std::string& json) {
        client.ProcessMessage(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    }

    std::shared_ptr<TransferSettings> defaults_;
    std::shared_ptr<RunContext> context_;
    std::shared_ptr<ManagedClient> client_;
    StateRecorder recorder_;
    int64_t now_ = 1000;
};

TEST_F(ClientAuth, InitGivesTokenAndApprovalNeedByPinAndBootstrap) {
    struct Case {
        const char* bootstrap;
        bool pinned;
        bool needsApproval;
    };
    for (const Case& c : {Case{"", false, true}, Case{"", true, false}, Case{"BT-1", false, false}}) {
        ManagedClient& client = Make(c.bootstrap, c.pinned);
        EXPECT_EQ(client.GetState(), State::NOT_CONNECTED);
        EXPECT_EQ(client.NeedsApproval(), c.needsApproval) << c.bootstrap << c.pinned;
        EXPECT_EQ(client.GetContext().clientToken.View().size(), 52u);
    }
}

TEST_F(ClientAuth, SameStateAndMessageIsNoChange) {
    ManagedClient& client = Make();
    recorder_.changes.clear();
    client.SetState(State::PENDING_APPROVAL, "wait");
    client.SetState(State::PENDING_APPROVAL, "wait");
    client.SetState(State::PENDING_APPROVAL, "longer");
    ASSERT_EQ(recorder_.changes.size(), 2u);
    EXPECT_EQ(recorder_.changes[1], std::make_pair(int32_t(5), std::string("longer")));
}

TEST_F(ClientAuth, VerdictTable) {
    struct Case {
        const char* name;
        const char* json;
        bool result;
        State state;
        bool tokenKept;
        bool needsApproval;
    };
    const Case cases[] = {
        {"pending", R"({"m":"status","subsystem":"auth","status":"pending","message":"ask admin"})", true,
         State::PENDING_APPROVAL, true, true},
        {"declined", R"({"m":"status","subsystem":"auth","status":"declined"})", true, State::DECLINED, false, true},
        {"error", R"({"m":"status","subsystem":"auth","status":"error","error":7})", false, State::PENDING_APPROVAL,
         false, true},
        {"other case", R"({"m":"status","subsystem":"auth","status":"Approved"})", true, State::PENDING_APPROVAL,
         true, true},
        {"other subsystem", R"({"m":"status","subsystem":"sync","status":"declined"})", true,
         State::PENDING_APPROVAL, true, true},
        // Waiting, but no connection to read the fingerprint from: stays.
        {"approved without fingerprint", R"({"m":"status","subsystem":"auth","status":"approved"})", true,
         State::PENDING_APPROVAL, true, true},
    };
    for (const Case& c : cases) {
        ManagedClient& client = Make();
        client.SetState(State::PENDING_APPROVAL, std::string());
        const std::string token(client.GetContext().clientToken.View());
        EXPECT_EQ(client.ProcessStatus(Message(c.json)), c.result) << c.name;
        EXPECT_EQ(client.GetState(), c.state) << c.name;
        EXPECT_EQ(client.GetContext().clientToken.View() == token, c.tokenKept) << c.name;
        EXPECT_EQ(client.NeedsApproval(), c.needsApproval) << c.name;
    }
}

TEST_F(ClientAuth, PendingCarriesMessageAndDropsPolicy) {
    ManagedClient& client = Make({}, true);
    Process(client, R"({"m":"policy","id":12})");
    ASSERT_EQ(client.GetState(), State::CONNECTED);
    ASSERT_EQ(client.GetContext().policyId, 12);
    recorder_.changes.clear();
    EXPECT_TRUE(client.ProcessStatus(Message(R"({"m":"status","subsystem":"auth","status":"pending","message":"m1"})")));
    ASSERT_FALSE(recorder_.changes.empty());
    EXPECT_EQ(recorder_.changes.back(), std::make_pair(int32_t(5), std::string("m1")));
    EXPECT_EQ(client.GetContext().policyId, -1);
    EXPECT_TRUE(client.GetContext().policy.GetDictMap().empty());
}

// A refused agent forgets its pin and must be approved again; before the
// fix its approval need stayed off, so it never pinned again.
TEST_F(ClientAuth, AuthErrorForgetsPinAndNeedsApprovalAgain) {
    ManagedClient& client = Make({}, true);
    ASSERT_FALSE(client.NeedsApproval());
    Process(client, R"({"m":"policy","id":3})");
    ASSERT_EQ(client.GetState(), State::CONNECTED);
    Process(client, R"({"m":"status","subsystem":"auth","status":"error","error":7})");
    EXPECT_EQ(client.GetState(), State::NOT_CONNECTED);
    EXPECT_EQ(client.GetAuthErrorCode(), 7);
    EXPECT_TRUE(client.NeedsApproval());
    EXPECT_EQ(client.GetContext().serverFingerprint, nullptr);
    EXPECT_TRUE(client.GetContext().clientToken.View().empty());
    EXPECT_EQ(client.GetContext().addresses.GetServerText(), "127.0.0.1:1");
    // The next connection is a first contact again: a policy is not taken.
    client.SetState(State::CONNECTING, std::string());
    EXPECT_TRUE(client.IsPendingApproval());
    Process(client, R"({"m":"policy","id":4})");
    EXPECT_EQ(client.GetContext().policyId, -1);
}

TEST_F(ClientAuth, ErrorWithoutCodeStoresMinusOne) {
    ManagedClient& client = Make();
    EXPECT_FALSE(client.ProcessStatus(Message(R"({"m":"status","subsystem":"auth","status":"error"})")));
    EXPECT_EQ(client.GetAuthErrorCode(), -1);
}

TEST_F(ClientAuth, TokenAppliedUnlessErrorOrUnknown) {
    struct Case {
        const char* status;
        bool applied;
    };
    for (const Case& c : {Case{"", true}, Case{"approved", true}, Case{"pending", true}, Case{"declined", true},
                          Case{"error", false}, Case{"Approved", false}}) {
        ManagedClient& client = Make({}, true);
        const std::string json = std::string(R"({"m":"status","subsystem":"auth","client_token":"NEWTOKEN","status":")") +
                                 c.status + "\"}";
        client.ProcessStatus(Message(json));
        EXPECT_EQ(client.GetContext().clientToken.View() == "NEWTOKEN", c.applied) << c.status;
    }
}

TEST_F(ClientAuth, DeclinedInRelayServerModeKeepsIdentity) {
    ASSERT_TRUE(context_->settings->Set<bool>(tsid::proxy_server_enabled, true));
    ManagedClient& client = Make({}, true);
    const std::string token(client.GetContext().clientToken.View());
    client.ProcessStatus(Message(R"({"m":"status","subsystem":"auth","status":"declined"})"));
    EXPECT_EQ(client.GetState(), State::NOT_CONNECTED);
    EXPECT_NE(client.GetContext().serverFingerprint, nullptr);
    EXPECT_EQ(client.GetContext().clientToken.View(), token);
}

// Before a console is pinned only "status", "confirm" and "ping" are taken,
// and a bootstrap agent's first policy (which pins the connection it came
// on: without one nothing is applied).
TEST_F(ClientAuth, FirstContactFrameLimits) {
    struct Case {
        const char* name;
        const char* bootstrap;
        bool pinned;
        const char* json;
        bool applied;
    };
    const Case cases[] = {
        {"policy, unpinned", "", false, R"({"m":"policy","id":5})", false},
        {"policy, pinned", "", true, R"({"m":"policy","id":5})", true},
        {"bootstrap policy, no connection to pin", "BT-1", false, R"({"m":"policy","id":5})", false},
        {"status, unpinned", "", false, R"({"m":"status","subsystem":"auth","status":"pending"})", true},
    };
    for (const Case& c : cases) {
        ManagedClient& client = Make(c.bootstrap, c.pinned);
        client.SetState(State::CONNECTING, std::string());
        Process(client, c.json);
        const bool applied = client.GetState() != State::CONNECTING;
        EXPECT_EQ(applied, c.applied) << c.name;
    }
}

TEST_F(ClientAuth, BadFramesChangeNothing) {
    ManagedClient& client = Make({}, true);
    Process(client, R"({"m":"policy","id":9})");
    ASSERT_EQ(client.GetState(), State::CONNECTED);
    recorder_.changes.clear();
    for (const char* frame : {"not json", R"({"m":"policy","id":10,"x":null})", R"([1,2])", R"({"m":""})",
                              R"({"m":"ping"})", R"({"m":"whatever"})", R"({"m":"confirm","id":"77"})"}) {
        Process(client, frame);
        EXPECT_EQ(client.GetState(), State::CONNECTED) << frame;
        EXPECT_EQ(client.GetContext().policyId, 9) << frame;
    }
    EXPECT_TRUE(recorder_.changes.empty());
}

TEST_F(ClientAuth, PendingApprovalPredicate) {
    ManagedClient& client = Make();
    client.SetState(State::CONNECTING, std::string());
    EXPECT_TRUE(client.IsPendingApproval());
    ManagedClient& pinned = Make({}, true);
    pinned.SetState(State::CONNECTING, std::string());
    EXPECT_FALSE(pinned.IsPendingApproval());
    pinned.SetState(State::PENDING_APPROVAL, std::string());
    EXPECT_TRUE(pinned.IsPendingApproval());
}

// Nothing goes out while the network layer is not running, and a message
// with confirmation that was not sent fails at once, registering nothing.
TEST_F(ClientAuth, UnsentConfirmedMessageFailsAtOnce) {
    ManagedClient& client = Make({}, true);
    int failed = 0;
    client.SendWithConfirmation(ByteVector(std::string(R"({"m":"events"})")), nullptr, [&] { ++failed; });
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(client.WaitingConfirmations(), 0u);
    BencodedDict ping;
    ping.InsertCString("m", "ping");
    EXPECT_TRUE(client.SendMessage(std::move(ping), true).empty());
}

TEST_F(ClientAuth, StopAndResume) {
    ManagedClient& client = Make();
    client.Stop();
    EXPECT_EQ(client.GetState(), State::STOPPED);
    EXPECT_FALSE(client.EnsureConnected());
    client.Resume();
    EXPECT_EQ(client.GetState(), State::NOT_CONNECTED);
}

// A console address from the user: no address is refused; another console
// forgets the pin, takes back the rights the old one granted and needs
// approval again.
TEST_F(ClientAuth, AnotherConsoleAddressForgetsWhatTheOldOneGranted) {
    ManagedClient& client = Make({}, true);
    TransferSettings& layer = *context_->settings;
    layer.Set<bool>(tsid::mc_restricted_access, true);
    layer.Set<bool>(tsid::mc_can_manage_name, true);

    EXPECT_FALSE(client.SetServerAddress(""));
    EXPECT_TRUE(layer.HasValue(tsid::mc_restricted_access));

    ASSERT_TRUE(client.SetServerAddress("other.example"));
    EXPECT_FALSE(layer.HasValue(tsid::mc_restricted_access));
    EXPECT_FALSE(layer.HasValue(tsid::mc_can_manage_name));
    EXPECT_FALSE(layer.Get<bool>(tsid::mc_restricted_access));
    EXPECT_EQ(client.GetState(), ManagedClient::NOT_CONNECTED);
    EXPECT_TRUE(client.NeedsApproval());
    EXPECT_EQ(client.GetContext().serverFingerprint, nullptr);
    EXPECT_EQ(client.GetContext().addresses.GetServerText(), "other.example:8444");
}

}  // namespace
