#pragma once
// Version 3 of the direct transfer: every transfer between this folder and
// one agent goes over a single long-lived stream, the agent's shared
// socket, which the agent's peer owns and listens to. The object never
// listens itself: it writes to the socket, and the peer hands it the
// socket's state changes and the payload whose "f" names its file. The
// payload is the version 2 one with "f" always present.
//
// A seeding object writes its payload once to each requesting connection
// and lets go at once ("seeding complete"); a receiving object is detached
// by "all data received" when its payload arrives.
//
// Threads: the core thread, except the version 2 worker steps.

#include <memory>

#include "torrent/DirectTorrent.h"

class DirectTorrent_v3 final : public DirectTorrent_v2 {
public:
    explicit DirectTorrent_v3(std::shared_ptr<TransferSettings> settings);
    // Forgets the requests still waiting on the shared sockets.
    ~DirectTorrent_v3() override;

    int32_t GetType() const override { return kDirectTorrentV3; }
    // Takes the peer's shared socket and queues this file's request on it;
    // the login leaves at once when the socket is already connected.
    bool ConnectPeer(const std::shared_ptr<TorrentPeer>& peer) override;
    void KillPeers(const char* reason) override;
    // The version 1 write; once written, the connections are let go.
    bool SendOutgoingData(bool errorOnly) override;
    // As version 2, without becoming the socket's listener.
    bool OnIncomingConnection(const std::shared_ptr<TorrentPeer>& peer, std::shared_ptr<DataPipe> socket,
                              uint64_t errorCode, bool wantsEntry) override;
    // "f" first, then the version 2 keys.
    void BuildPayload(BencodedDict& dict) override;
    // The peer's delivery of a payload it already decoded: parsed reads
    // into payload's bytes.
    void OnPayloadFromPeer(BencodedDict&& parsed, Memory::ArenaSpan&& payload);

private:
    // Each connection's peer skips a response that arrives later.
    void ForgetRequests();
};
