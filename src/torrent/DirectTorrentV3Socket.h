#pragma once
// The stream that carries every version 3 direct transfer between this
// folder and one agent, in both directions. A frame that starts with the
// byte 0x13 is a login (the 20-byte tag, BE32 length, dictionary); any other
// frame is a BE32 length and a payload dictionary. An announced length above
// the direct-transfer bound raises an error before anything is allocated.
//
// The socket belongs to the sync peer of the agent, its listener. Until the
// listener attaches, what arrived stays queued and is delivered after.
//
// Threads: framing on the pool's network thread; Attach, the delivered
// state and the listener on the message thread; writes from any thread.

#include <cstdint>
#include <span>

#include "net/FrameFill.h"
#include "net/PipeConnection.h"
#include "torrent/DirectTorrentV3Packet.h"

class DirectTorrent_v3Socket final : public PipeConnection<DirectTorrent_v3Packet> {
public:
    // The tunnel stream kind of the shared socket.
    static constexpr int kTunnelCommand = 11;
    static constexpr uint8_t kLoginByte = 0x13;
    // Tag bytes after the first one, and the BE32 length.
    static constexpr uint64_t kLoginHeaderRest = 20;

    // listener: null for a socket the tunnel layer accepted. config: null
    // for the core message thread.
    DirectTorrent_v3Socket(ConnectionPool* pool, ConnectionListener* listener, bool plain,
                           DataPipeMessageThreadConfig* config = nullptr);
    ~DirectTorrent_v3Socket() override;

    void DataPipeOnDataStart(DataPipe* from, std::span<uint8_t>* data, SocketPipe::WriteContinue* next) override;

    // Message thread: listener becomes the socket's; what waited for it is
    // delivered next.
    void Attach(ConnectionListener* listener);
    // Message thread: the reader reached the connected state as the listener
    // saw it.
    bool IsConnectedMT() const { return deliveredState() == kConnected; }

protected:
    bool ReadyMT() const override { return GetListener() != nullptr; }

private:
    enum Stage : uint8_t { kHeader, kLoginHeader, kBody };

    friend class FrameFill<DirectTorrent_v3Socket>;
    // The current target is full: acts on it and sets the next. False once
    // the stream failed.
    bool Advance();
    bool StartBody(uint32_t length, bool login);
    void ExpectHeader();
    void Fail(const char* message);

    // Network thread.
    Stage stage_ = kHeader;
    bool bodyIsLogin_ = false;
    bool failed_ = false;
    FrameFill<DirectTorrent_v3Socket> fill_{this};
    uint8_t header_[4] = {};
    uint8_t loginHeader_[kLoginHeaderRest] = {};
    Memory::ArenaSpan body_;
};
