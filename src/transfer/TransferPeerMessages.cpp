#include "transfer/BaseTransfer.h"

bool BaseTransfer::OnPeerMessage(PeerMessageConnection*, const BencodedDict&) { return true; }
void BaseTransfer::OnPeerConnected(PeerMessageConnection*) {}
void BaseTransfer::SendIdMessage(PeerMessageConnection*) {}
void BaseTransfer::UpdatePeersEverySecond() {}
