/*
 * Follows a conflict between two sources of peers from the policy to an error on the folder.
 * PeersPolicy notices when allowed peers and a network policy are both set and tells its handler,
 * which raises SE_PEERS_POLICY_INVALID_USE on the attached FolderState and takes it down once
 * either source is dropped. The handler needs SetFolderState before a report can reach the folder;
 * otherwise it only logs a line.
 */
#include "core/status/PeersPolicyErrorsHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ErrorTestSupport.h"
#include "core/state/FolderConfig.h"
#include "core/status/FolderState.h"
#include "core/status/TransferError.h"
#include "core/WarningFakes.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/LineCapture.h"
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
        handler = std::make_unique<PeersPolicyErrorsHandler>();
        // The state is attached before the policy exists, so no report can come in while the
        // handler has nowhere to send it.
        handler->SetFolderState(state);
        policy = std::make_unique<PeersPolicy>(handler.get());
    }

    static BencodedDict NetworkPolicy(const PeerID& peer) {
        BencodedDict dict;
        const std::string text = peer.ToString();
        // The peer sits two lists deep: "priority" holds a list of lists, here one inner list with
        // one id.
        dict.InsertList("priority").AppendList().AppendString(text.data(), text.size());
        return dict;
    }

    // The order of these members matters. They are destroyed from the last up, so the policy goes
    // before the handler it points to, and the state before the transfer whose address it was
    // given.
    warning_fakes::Transfer transfer;
    std::shared_ptr<FolderState> state;
    std::unique_ptr<PeersPolicyErrorsHandler> handler;
    std::unique_ptr<PeersPolicy> policy;
};

TEST_F(PeersPolicyErrorsHandlerTest, BothSourcesRaiseTheFolderErrorUntilOneGoes) {
    PeerID a;
    // The two ids differ in one byte, 1 against 2, so the sources name different peers.
    a.bytes[0] = 0x20;
    a.bytes[19] = 1;
    PeerID b = a;
    b.bytes[19] = 2;

    policy->SetAllowedPeers({a.ToString()});
    // One source alone is no conflict.
    EXPECT_FALSE(state->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    const BencodedDict network = NetworkPolicy(b);
    policy->UpdateNetworkPolicy(&network);
    ASSERT_TRUE(state->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    const auto shown = state->FindShownError(kErrorScopeJobs, SE_PEERS_POLICY_INVALID_USE);
    ASSERT_NE(shown, nullptr);
    // Saved with the folder.
    EXPECT_TRUE(shown->IsPersistent());
    EXPECT_EQ(static_cast<const TransferError&>(*shown).description,
              "Conflicting Profile parameters are configured for the Agent at the same time: \"Allowed peers\" and "
              "\"Network policy\". Use only one of them.");

    // Null means no network policy, just as an empty list further down means no allowed peers.
    // Either one ends the conflict.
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
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    // This drops the fixture's reference. The handler does not keep the state alive, so later
    // reports find it gone.
    state.reset();
    policy->SetAllowedPeers({std::string(40, 'A')});
    const BencodedDict network = NetworkPolicy(PeerID{});
    policy->UpdateNetworkPolicy(&network);
    policy->UpdateNetworkPolicy(nullptr);
    // Three calls after the first give two lines: one for raising the conflict and one for
    // clearing it. Setting the allowed peers alone reports nothing.
    EXPECT_EQ(log.Matching("PeersPolicyErrorsHandler: ").size(), 2u);
    // The 1 says that a state was attached once and has since gone; a handler that never had one
    // logs 0, as in the next test.
    EXPECT_TRUE(log.Has("PeersPolicyErrorsHandler: Failed to report error. folderState initialized = 1"));
    EXPECT_TRUE(TakeAsserts().empty());
}

TEST_F(PeersPolicyErrorsHandlerTest, AConflictBeforeTheFolderStateIsAttachedIsLoggedAndShownAtTheNextReport) {
    LineCapture& log = LineCapture::ForTest(0xFFFFFFFFu);
    PeersPolicyErrorsHandler early;
    PeersPolicy earlyPolicy(&early);
    const BencodedDict network = NetworkPolicy(PeerID{});
    earlyPolicy.SetAllowedPeers({std::string(40, 'A')});
    earlyPolicy.UpdateNetworkPolicy(&network);
    // Take also empties the capture, which is why the check at the end can expect no handler lines
    // at all.
    EXPECT_EQ(log.Take(),
              std::vector<std::string>{"PeersPolicyErrorsHandler: Failed to report error. folderState initialized = 0"});

    // Attaching shows nothing: the conflict waits for its next report.
    early.SetFolderState(state);
    EXPECT_FALSE(state->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    // Dropping the policy and setting it again produces the fresh report, which now reaches the
    // attached state.
    earlyPolicy.UpdateNetworkPolicy(nullptr);
    earlyPolicy.UpdateNetworkPolicy(&network);
    EXPECT_TRUE(state->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    EXPECT_TRUE(log.Matching("PeersPolicyErrorsHandler: ").empty());
}

TEST_F(PeersPolicyErrorsHandlerTest, AttachingClearsAConflictLeftFromAnEarlierRun) {
    PeersPolicyErrorsHandler later;
    auto restored = std::make_shared<FolderState>(&transfer);
    // The error is saved with the folder, so a restored state can bring one along. It has the
    // scope and code the handler uses; the second error differs in both and must survive, which
    // shows that attaching clears only the handler's own.
    restored->AddError(std::make_shared<TransferError>(kErrorScopeJobs, SE_PEERS_POLICY_INVALID_USE, "old"));
    restored->AddError(std::make_shared<TransferError>(kErrorScopeDatabase, SE_OPERATION_ABORTED, "other"));
    ASSERT_TRUE(restored->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    later.SetFolderState(restored);
    EXPECT_FALSE(restored->HasErrorCode(SE_PEERS_POLICY_INVALID_USE));
    EXPECT_TRUE(restored->HasErrorCode(SE_OPERATION_ABORTED));
}

}  // namespace peers_policy_errors_handler_test
