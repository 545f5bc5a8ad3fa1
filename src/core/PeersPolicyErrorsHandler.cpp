#include "core/PeersPolicyErrorsHandler.h"

#include <utility>

#include "core/ErrorHandler.h"
#include "core/TransferError.h"

namespace {

// The folder keeps working under the network policy meanwhile.
constexpr ErrorScope kPeersPolicyErrorScope = kErrorScopeNonBlocking;

constexpr const char* kPeersPolicyConflictText =
    "Conflicting Profile parameters are configured for the Agent at the same time: \"Allowed peers\" and "
    "\"Network policy\". Use only one of them.";

}  // namespace

PeersPolicyErrorsHandler::PeersPolicyErrorsHandler(std::weak_ptr<ErrorHandler> errors) : errors_(std::move(errors)) {}

PeersPolicyErrorsHandler::~PeersPolicyErrorsHandler() = default;

void PeersPolicyErrorsHandler::OnContextsConflict() {
    if (const std::shared_ptr<ErrorHandler> errors = errors_.lock())
        errors->AddError(std::make_shared<TransferError>(kPeersPolicyErrorScope, SE_PEERS_POLICY_INVALID_USE,
                                                         kPeersPolicyConflictText));
}

void PeersPolicyErrorsHandler::OnContextsResolved() {
    if (const std::shared_ptr<ErrorHandler> errors = errors_.lock())
        errors->ResetError(kPeersPolicyErrorScope, SE_PEERS_POLICY_INVALID_USE);
}
