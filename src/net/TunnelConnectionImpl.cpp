#include "net/TunnelConnectionImpl.h"

#include <cstring>
#include <utility>

#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "net/TunnelledSocket.h"
#include "util/print/LogPrint.h"
#include "util/time/Clocks.h"

namespace {

constexpr uint32_t kTunnelImplTrace = 0x10000001;

}  // namespace

template <class Traits>
TunnelConnectionImpl<Traits>::TunnelConnectionImpl(const TunnelConnection::Params& params) : Mux(params) {
    RandomBytesMt(&counter_, sizeof(counter_));
}

template <class Traits>
TunnelConnectionImpl<Traits>::~TunnelConnectionImpl() {
    this->Retire();
}

template <class Traits>
typename TunnelConnectionImpl<Traits>::IdGenerator TunnelConnectionImpl<Traits>::GetIdGenerator(const PeerID& local,
                                                                                              const PeerID& remote) {
    bool upper = remote < local;
    if (local == remote) upper = !this->IsOutgoing();
    return IdGenerator(&counter_, upper ? 0x80000000u : 0u);
}

template <class Traits>
void TunnelConnectionImpl<Traits>::LogUnknownPacket(uint8_t command, uint32_t id) const {
    LogPrintMasked(kTunnelImplTrace, "TC[%p]: got packet %d for unknown connection id=%d", this, int(command), int(id));
}

template <class Traits>
void TunnelConnectionImpl<Traits>::SendPing() {
    if (!this->headerReceived()) return;
    SendCommand(TUNNEL_PING, 0, nullptr, 0);
}

template <class Traits>
bool TunnelConnectionImpl<Traits>::SendCommand(uint8_t command, uint32_t id, const uint8_t* payload,
                                               size_t length) {
    if (this->next() == nullptr || this->state() > DataPipe::kEstablished) return false;
    const uint32_t total = static_cast<uint32_t>(Traits::kHeaderSize + length);
    if (length == 0 && this->headerReceived()) {
        uint8_t header[Traits::kHeaderSize];
        Traits::Write(header, total, command, id);
        // A false answer below means "taken, but full for now": the packet is on its way.
        this->Write(std::span<const uint8_t>(header, sizeof(header)));
        return true;
    } else {
        if (!IsTunnelOpenCommand(command) && command != TUNNEL_CLOSE && command != TUNNEL_ACCEPTED)
            AssertFailed(QS_ASSERT_SOURCE("net/TunnelConnectionImpl"), 87, kAssertCode);
        // Written straight below, in order with the streams' data; room in
        // front for the pipes below; the last-write second stays.
        Memory::ArenaSpan packet = this->owner()->AllocOutgoing(kTunnelControlHeadroom + total);
        if (packet.empty()) {
            this->RaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY, "TunnelConnection", "Out of memory"));
            return false;
        }
        packet.data += kTunnelControlHeadroom;
        packet.length = total;
        Traits::Write(packet.data, total, command, id);
        if (length != 0) std::memcpy(packet.data + Traits::kHeaderSize, payload, length);
        this->next()->WriteBuffer(std::move(packet));
        return true;
    }
}

template <class Traits>
TunnelledSocket* TunnelConnectionImpl<Traits>::ConnectVirtualSocket(DataPipe* upper, uint8_t kind,
                                                                    const ByteVector& shareId,
                                                                    TunnelSocketTimeout timeout) {
    IdGenerator generator = GetIdGenerator(this->GetLocalPeerId(), this->GetRemotePeerId());
    const uint32_t id = this->AllocateConnectionID(generator);
    auto* socket = new typename Traits::Socket(this->owner(), this->GetPeerVersion(), this->GetRemotePeerId(), id,
                                               false, shareId, timeout, this->GetRemoteAddr(), this->transport());
    const uint8_t sent = this->GetPeerVersion() >= kTunnelStreamKindPeer ? kind : uint8_t{TUNNEL_OPEN};
    ConnectionPool* pool = this->owner();
    std::shared_ptr<bool> ran = std::make_shared<bool>(false);
    this->PostToNetwork([this, upper, id, sent, share = shareId, socket, ran] {
        *ran = true;
        socket->AttachToTunnel(this);
        if (upper != nullptr) upper->SetNextPipe(socket);
        if (this->state() > DataPipe::kEstablished || this->next() == nullptr) {
            socket->DetachTunnel();
            this->ReleaseId(id);
            DataPipeError error = this->error();
            error.SetIfEmpty(DataPipeError(SE_CONNECTION_EOF));
            socket->DataPipeOnState(nullptr, DataPipe::kError, error);
            return;
        }
        this->InsertSocket(id, socket);
        SendCommand(sent, id, share.data(), share.size());
    });
    // The tunnel went before the post ran: the stream fails on its own.
    pool->QueueNT([upper, socket, ran] {
        if (*ran) return;
        if (upper != nullptr) upper->SetNextPipe(socket);
        socket->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_CONNECTION_EOF));
    });
    return socket;
}

template <class Traits>
void TunnelConnectionImpl<Traits>::OnHeaderReady(SocketPipe::WriteContinue* next) {
    const uint8_t* raw = this->header_;
    if (raw[Traits::kVersionOffset] != Traits::kVersion) {
        this->ProtocolError(SE_NET_STREAM_ERROR, "TunnelConnection", "Unsupported packet version");
        this->QueueHeaderRead(next);
        return;
    }
    const TunnelHeader header = Traits::Read(raw);
    // A length below the header size would make the payload size wrap.
    if (header.length < Traits::kHeaderSize) {
        this->ProtocolError(SE_NET_STREAM_ERROR, "TunnelConnection", "Packet size is zero");
        this->QueueHeaderRead(next);
        return;
    }
    this->MarkHeaderReceived();
    const uint64_t payload = header.length - Traits::kHeaderSize;
    const uint8_t command = header.command;
    if (IsTunnelOpenCommand(command)) {
        if (payload == 0) {
            OpenIncoming(header.id, command, nullptr, 0);
            this->QueueHeaderRead(next);
        } else if (payload <= kTunnelMaxShareId) {
            savedOpen_ = header;
            next->destination = shareId_;
            next->_nextWrite = payload;
            next->callback = &TunnelConnectionImpl::OnConnectShareIDReadyCb;
            next->object = this;
        } else {
            this->ProtocolError(SE_NET_STREAM_ERROR, "TunnelConnection", "share id too big");
            this->SkipPayload(payload, next);
        }
        return;
    }
    switch (command) {
    case TUNNEL_ACCEPTED: {
        if (TunnelledSocket* socket = this->FindSocket(header.id, command); socket != nullptr)
            socket->DataPipeOnState(this, DataPipe::kConnected, DataPipeError());
        this->SkipPayload(payload, next);
        return;
    }
    case TUNNEL_DATA:
        this->BeginData(header.id, payload, next);
        return;
    case TUNNEL_CLOSE: {
        if (TunnelledSocket* socket = this->FindSocket(header.id, command); socket != nullptr) {
            this->RemoveSocket(socket, header.id);
            socket->DataPipeOnState(this, DataPipe::kError, DataPipeError(SE_CONNECTION_EOF));
        }
        this->SkipPayload(payload, next);
        return;
    }
    case TUNNEL_PING:
        LogPrintMasked(kTunnelImplTrace, "TC[%p]: received ping", this);
        this->SkipPayload(payload, next);
        return;
    default:
        this->UnknownCommand(command, header.id);
        this->QueueHeaderRead(next);
        return;
    }
}

template <class Traits>
void TunnelConnectionImpl<Traits>::OnConnectShareIDReadyCb(void* object, SocketPipe::WriteContinue* next) {
    auto* self = static_cast<TunnelConnectionImpl*>(object);
    const TunnelHeader header = self->savedOpen_;
    self->OpenIncoming(header.id, header.command, self->shareId_, header.length - Traits::kHeaderSize);
    self->QueueHeaderRead(next);
}

template <class Traits>
void TunnelConnectionImpl<Traits>::OpenIncoming(uint32_t id, uint8_t kind, const uint8_t* shareId, size_t length) {
    if (!this->ClaimId(id)) {
        LogPrintMasked(kTunnelImplTrace, "TC[%p]: Ignored connect command with existing id=%d", this, int(id));
        return;
    }
    const ByteVector share(shareId, length);
    auto* socket = new typename Traits::Socket(this->owner(), this->GetPeerVersion(), this->GetRemotePeerId(), id,
                                               true, share, kTunnelSocketDefaultTimeout, this->GetRemoteAddr(),
                                               this->transport());
    this->InsertSocket(id, socket);
    if (!SendCommand(TUNNEL_ACCEPTED, id, nullptr, 0)) {
        // The tunnel cannot carry it: the stream goes before anyone saw it.
        this->RemoveSocket(socket, id);
        socket->Close();
        return;
    }
    socket->AttachToTunnel(this);
    socket->DataPipeOnState(this, DataPipe::kConnected, DataPipeError());
    if (this->OfferSocket(socket, kind)) return;
    // Refused: the peer hears the close right behind the accept.
    if (this->RemoveSocket(socket, id)) SendCommand(TUNNEL_CLOSE, id, nullptr, 0);
    if (socket->state() < DataPipe::kClosing) socket->Close();
}

template class TunnelConnectionImpl<TunnelConnectionVersion1Traits>;
template class TunnelConnectionImpl<TunnelConnectionVersion2Traits>;

std::shared_ptr<TunnelConnection> CreateTunnelConnection(const TunnelConnection::Params& params) {
    if (params.pool == nullptr || !params.pool->accepting()) return nullptr;
    TunnelConnection* tunnel;
    if (params.peerVersion >= kTunnelVersion2Peer) {
        tunnel = new TunnelConnectionV2(params);
    } else {
        tunnel = new TunnelConnectionV1(params);
    }
    return std::static_pointer_cast<TunnelConnection>(DataPipe::MakeShared(tunnel));
}
