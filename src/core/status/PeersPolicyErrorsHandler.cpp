/*
 * Turns a peers policy's conflict and resolved reports into adding or resetting one error on a
 * folder state. Both callbacks lock the weak pointer for the length of the call and write a log
 * line instead when there is nothing to lock.
 */
#include "core/status/PeersPolicyErrorsHandler.h"

#include <utility>

#include "core/status/FolderState.h"
#include "core/status/TransferError.h"
#include "util/print/LogPrint.h"

namespace {

// Saved with the folder, so the error is still there at the next start
// until the policy is attached and looked at again.
constexpr ErrorScope kPeersPolicyErrorScope = kErrorScopeJobs;

constexpr const char* kPeersPolicyConflictText =
    "Conflicting Profile parameters are configured for the Agent at the same time: \"Allowed peers\" and "
    "\"Network policy\". Use only one of them.";

}  // namespace

PeersPolicyErrorsHandler::PeersPolicyErrorsHandler() = default;

PeersPolicyErrorsHandler::~PeersPolicyErrorsHandler() = default;

void PeersPolicyErrorsHandler::SetFolderState(std::weak_ptr<FolderState> state) {
    folderState_ = std::move(state);
    // Stays true after the folder state is destroyed, so the log line tells never attached (0)
    // from attached and since gone (1).
    folderStateAttached_ = true;
    // Must follow the assignment, because the reset goes through folderState_.
    OnContextsResolved();
}

void PeersPolicyErrorsHandler::OnContextsConflict() {
    if (const std::shared_ptr<FolderState> state = folderState_.lock())
        state->AddError(std::make_shared<TransferError>(kPeersPolicyErrorScope, SE_PEERS_POLICY_INVALID_USE,
                                                        kPeersPolicyConflictText));
    else
        LogUnreported();
}

void PeersPolicyErrorsHandler::OnContextsResolved() {
    if (const std::shared_ptr<FolderState> state = folderState_.lock())
        state->ResetError(kPeersPolicyErrorScope, SE_PEERS_POLICY_INVALID_USE);
    else
        LogUnreported();
}

void PeersPolicyErrorsHandler::LogUnreported() const {
    LogPrint(LOG_GENERAL, "PeersPolicyErrorsHandler: Failed to report error. folderState initialized = %d",
             folderStateAttached_ ? 1 : 0);
}
