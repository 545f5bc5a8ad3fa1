/*
 * Checks that a peers policy fed from two sources, allowed peers and a network policy, raises a
 * folder error while both are set and clears it when either goes. Updates enter through the
 * policy, pass the handler and end as an error code in the folder state, where the first test
 * reads them. SetUp builds that chain from the back, since each link takes the next one at
 * construction.
 */
#include "core/PeersPolicyErrorsHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/ErrorTestSupport.h"
#include "core/FolderConfig.h"
#include "core/FolderState.h"
#include "core/WarningFakes.h"
#include "core/settings/GlobalSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "util/bencode/bencoding.h"

namespace peers_policy_errors_handler_test {

// The folder's owner as it will wire the policy: the policy reports to the
// handler, the handler to the folder state.
class PeersPolicyErrorsHandlerTest : public ErrorObjectFixture {
protected:
    void SetUp() override {
        ErrorObjectFixture::SetUp();
        InitGlobalSettingsTable();
        auto root = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*root);
        transfer.settings = TransferSettings::CreateChild(*root);
        transfer.config = std::make_shared<FolderConfig>();
        state = std::make_shared<FolderState>(&transfer);
        handler = std::make_unique<PeersPolicyErrorsHandler>(state);
        policy = std::make_unique<PeersPolicy>(handler.get());
    }

    static BencodedDict NetworkPolicy(const PeerID& peer) {
        BencodedDict dict;
        const std::string text = peer.ToString();
        // The value is a list of peer lists, here one group with one peer: d8:priorityll, the
        // peer's text as a bencoded string, then eee.
        dict.InsertList("priority").AppendList().AppendString(text.data(), text.size());
        return dict;
    }

    // Members are destroyed in reverse order, so the policy goes before the handler it points to,
    // and the fixture's state reference before the transfer.
    warning_fakes::Transfer transfer;
    std::shared_ptr<FolderState> state;
    std::unique_ptr<PeersPolicyErrorsHandler> handler;
    std::unique_ptr<PeersPolicy> policy;
};

TEST_F(PeersPolicyErrorsHandlerTest, BothSourcesRaiseTheFolderErrorUntilOneGoes) {
    PeerID a;
    a.bytes[0] = 0x20;
    a.bytes[19] = 1;
    // b differs from a in its last byte, 2 against 1, so the conflict does not depend on both
    // sources naming the same peer.
    PeerID b = a;
    b.bytes[19] = 2;

    policy->SetAllowedPeers({a.ToString()});
    EXPECT_FALSE(state->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    const BencodedDict network = NetworkPolicy(b);
    policy->UpdateNetworkPolicy(&network);
    ASSERT_TRUE(state->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    const auto shown = state->FindShownError(kErrorScopeNonBlocking, SE_PEERS_POLICY_INVALID_USE);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(static_cast<const TransferError&>(*shown).description,
              "Conflicting Profile parameters are configured for the Agent at the same time: \"Allowed peers\" and "
              "\"Network policy\". Use only one of them.");

    policy->UpdateNetworkPolicy(nullptr);
    EXPECT_FALSE(state->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));

    // Set the other way round, resolved by dropping the allowed peers.
    policy->UpdateNetworkPolicy(&network);
    policy->SetAllowedPeers({a.ToString()});
    EXPECT_TRUE(state->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    policy->SetAllowedPeers({});
    EXPECT_FALSE(state->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    EXPECT_TRUE(TakeAsserts().empty());
}

TEST_F(PeersPolicyErrorsHandlerTest, AFolderThatIsGoneIsNotReached) {
    // Dropped before any update, so the calls below go through both the conflict and its end
    // without the fixture's state.
    state.reset();
    policy->SetAllowedPeers({std::string(40, 'A')});
    const BencodedDict network = NetworkPolicy(PeerID{});
    policy->UpdateNetworkPolicy(&network);
    policy->UpdateNetworkPolicy(nullptr);
    EXPECT_TRUE(TakeAsserts().empty());
}

}  // namespace peers_policy_errors_handler_test
