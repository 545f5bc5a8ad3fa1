#include "torrent/DirectTorrentV3Socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/errors/SyncErrors.h"
#include "torrent/DirectTorrent.h"
#include "torrent/PeerConnData.h"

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
    Feed(data, next);
}

void DirectTorrent_v3Socket::OnFilled(void* object, SocketPipe::WriteContinue* continuation) {
    auto* self = static_cast<DirectTorrent_v3Socket*>(object);
    // The lower pipe copied the requested bytes into the target.
    self->target_ += self->remaining_;
    self->remaining_ = 0;
    *continuation = SocketPipe::WriteContinue();
    while (self->remaining_ == 0) {
        if (!self->Advance()) return;
    }
    *continuation = SocketPipe::WriteContinue{self->target_, self->remaining_, &OnFilled, self};
}

void DirectTorrent_v3Socket::Feed(std::span<uint8_t>* data, SocketPipe::WriteContinue* next) {
    for (;;) {
        while (remaining_ == 0) {
            if (!Advance()) {
                *data = std::span<uint8_t>();
                return;
            }
        }
        if (data->empty()) break;
        const uint64_t n = std::min<uint64_t>(remaining_, data->size());
        std::memcpy(target_, data->data(), n);
        target_ += n;
        remaining_ -= n;
        *data = data->subspan(n);
        if (remaining_ != 0) break;
    }
    *next = SocketPipe::WriteContinue{target_, remaining_, &OnFilled, this};
}

bool DirectTorrent_v3Socket::Advance() {
    if (failed_) return false;
    switch (stage_) {
        case kHeader:
            if (header_[0] == kLoginByte) {
                // The tag's other bytes are not compared: the accepting
                // side's stream detector checked them.
                stage_ = kLoginHeader;
                target_ = loginHeader_;
                remaining_ = kLoginHeaderRest;
                return true;
            }
            return StartBody(PeerConnData::LoadBE32(header_), false);
        case kLoginHeader:
            return StartBody(PeerConnData::LoadBE32(loginHeader_ + kLoginHeaderRest - 4), true);
        case kBody: {
            DirectTorrent_v3Packet packet;
            if (bodyIsLogin_) {
                packet.login = std::move(body_);
            } else {
                packet.payload = std::move(body_);
            }
            body_ = Memory::ArenaSpan();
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
    if (length == 0) {
        body_ = Memory::ArenaSpan();
        target_ = nullptr;
        remaining_ = 0;
        return true;
    }
    body_ = AllocPacket(length);
    if (body_.empty()) {
        Fail("out of memory");
        return false;
    }
    target_ = body_.data;
    remaining_ = length;
    return true;
}

void DirectTorrent_v3Socket::ExpectHeader() {
    stage_ = kHeader;
    target_ = header_;
    remaining_ = sizeof(header_);
}

void DirectTorrent_v3Socket::Fail(const char* message) {
    failed_ = true;
    body_.Reset();
    target_ = nullptr;
    remaining_ = 0;
    RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "DirectTorrent_v3Socket", message));
}
