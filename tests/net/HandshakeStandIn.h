#pragma once
// The top of a connection where a finished handshake would sit: notes that
// the connection below is up and keeps what arrives as the bytes that
// followed the handshake, for a tunnel to take over.

#include <atomic>
#include <mutex>
#include <span>
#include <vector>

#include "net/DataPipe.h"
#include "util/memory/ByteVector.h"

class NetTestHandshakeStandIn final : public DataPipe {
public:
    using DataPipe::DataPipe;
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        std::lock_guard<std::mutex> hold(lock_);
        extra_.emplace_back(data->data(), data->size());
        *data = data->subspan(data->size());
    }
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (state == kConnected) connected.store(true);
        return DataPipe::DataPipeOnState(from, state, error);
    }
    // The kept blocks, oldest first, moved out.
    std::vector<ByteVector> TakeExtra() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::move(extra_);
    }
    std::atomic<bool> connected{false};

private:
    std::mutex lock_;
    std::vector<ByteVector> extra_;
};
