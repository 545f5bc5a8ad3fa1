#include "core/SyncPeer.h"

#include "core/RequestIssuer.h"

std::shared_ptr<RequestIssuer> SyncPeer::GetRequestIssuer() {
    if (!requestIssuer_) requestIssuer_ = std::make_shared<RequestIssuer>(this);
    return requestIssuer_;
}

SyncPeer::~SyncPeer() {
    // Buffers still in the network may keep the issuer beyond this peer.
    if (requestIssuer_) requestIssuer_->ForgetOwner();
}
