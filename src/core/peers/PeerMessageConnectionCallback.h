#pragma once
// What a message connection tells the object that opened or accepted it.

class BencodedDict;
class PeerMessageConnection;

class PeerMessageConnectionCallback {
public:
    // A decoded dictionary arrived. An empty one is what a failed or closed
    // connection delivers: the end of the conversation.
    virtual bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) = 0;
    // An outgoing connection became connected and no on-connected function
    // was given.
    virtual void OnPeerConnected(PeerMessageConnection* connection) = 0;

protected:
    ~PeerMessageConnectionCallback() = default;
};
