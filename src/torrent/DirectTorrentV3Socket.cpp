/*
 * Cuts the shared stream into login and payload frames on the network thread. The fill object
 * collects bytes into the current target, and when that is full Advance acts on it and sets the
 * next: four header bytes, perhaps the rest of a login header, then a body, then a header again. A
 * finished frame is queued as a packet, and a refused length or failed allocation ends the reading
 * for good.
 */
#include "torrent/DirectTorrentV3Socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "torrent/DirectTorrent.h"
#include "torrent/PeerConnData.h"
#include "util/codec/ByteOrder.h"

DirectTorrent_v3Socket::DirectTorrent_v3Socket(ConnectionPool* pool, ConnectionListener* listener, bool plain,
                                               DataPipeMessageThreadConfig* config)
    : PipeConnection<DirectTorrent_v3Packet>(pool, listener, plain, config) {
    ExpectHeader();
}

DirectTorrent_v3Socket::~DirectTorrent_v3Socket() = default;

void DirectTorrent_v3Socket::Attach(ConnectionListener* listener) {
    SetListener(listener);
    // Deletion also runs on the message thread: the token cannot expire
    // between the check and the delivery.
    config()->Post([this, alive = LifeToken()] {
        if (!alive.expired()) DeliverMTCallbacks();
    });
}

void DirectTorrent_v3Socket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data,
                                                 SocketPipe::WriteContinue* next) {
    if (failed_) {
        *data = std::span<uint8_t>();
        return;
    }
    fill_.Feed(data, next);
}

bool DirectTorrent_v3Socket::Advance() {
    if (failed_) return false;
    switch (stage_) {
        case kHeader:
            if (header_[0] == kLoginByte) {
                // The tag's other bytes are not compared: the accepting
                // side's stream detector checked them.
                stage_ = kLoginHeader;
                // Four of the 24 login header bytes are already in header_, so 20 remain: 16 tag
                // bytes, then the length at offset 16.
                fill_.Set(loginHeader_, kLoginHeaderRest);
                return true;
            }
            return StartBody(ByteOrder::LoadBE32(header_), false);
        case kLoginHeader: return StartBody(ByteOrder::LoadBE32(loginHeader_ + kLoginHeaderRest - 4), true);
        case kBody: {
            DirectTorrent_v3Packet packet;
            if (bodyIsLogin_) {
                packet.login = std::move(body_);
            } else {
                packet.payload = std::move(body_);
            }
            body_ = Memory::ArenaSpan();
            // The body was moved out above, so the next frame can start with a fresh target.
            ExpectHeader();
            QueuePacket(std::move(packet));
            return true;
        }
    }
    return false;
}

bool DirectTorrent_v3Socket::StartBody(uint32_t length, bool login) {
    // A peer may announce up to 4 GiB - 1: refused before any allocation.
    if (length > DirectTorrentMaxReceiveLength()) {
        Fail("received packet with invalid size");
        return false;
    }
    stage_ = kBody;
    bodyIsLogin_ = login;
    // An empty body needs no bytes. The next Advance finds kBody and queues a packet whose two
    // spans are both empty.
    if (length == 0) {
        body_ = Memory::ArenaSpan();
        fill_.Clear();
        return true;
    }
    body_ = AllocPacket(length);
    if (body_.empty()) {
        Fail("out of memory");
        return false;
    }
    fill_.Set(body_.data, length);
    return true;
}

void DirectTorrent_v3Socket::ExpectHeader() {
    stage_ = kHeader;
    fill_.Set(header_, sizeof(header_));
}

void DirectTorrent_v3Socket::Fail(const char* message) {
    // From here on Advance refuses to go on and newly arriving bytes are dropped.
    failed_ = true;
    body_.Reset();
    fill_.Clear();
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "DirectTorrent_v3Socket", message));
}
