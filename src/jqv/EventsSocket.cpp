#include "jqv/EventsSocket.h"

#include <span>
#include <utility>

#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"

EventsSocket::EventsSocket(ConnectionPool* pool, std::string target, const PeerID& peer)
    : DataPipe(pool), target_(std::move(target)), peer_(peer) {}

ByteVector EventsSocket::MakeFrame(const std::string& target, const PeerID& peer) {
    BencodedDict body;
    body.InsertStringChecked("m", "fwdToEvents");
    body.InsertStringChecked("peer", reinterpret_cast<const char*>(peer.bytes.data()),
                             static_cast<int64_t>(peer.bytes.size()));
    body.InsertStringChecked("token", target);
    ByteVector encoded;
    Bencoding::Serialize(encoded, body);
    ByteVector frame;
    frame.resize(4);
    ByteOrder::StoreBE32(frame.data(), static_cast<uint32_t>(encoded.size()));
    frame.insert(frame.end(), encoded.begin(), encoded.end());
    return frame;
}

DataPipe::State EventsSocket::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    if (state == kConnected && this->state() == kInitial && !sent_ && next() != nullptr) {
        sent_ = true;
        const ByteVector frame = MakeFrame(target_, peer_);
        Write(std::span<const uint8_t>(frame.data(), frame.size()));
    }
    return DataPipe::DataPipeOnState(from, state, error);
}
