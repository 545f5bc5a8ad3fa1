#pragma once
// EventsSocket: the pipe of an events connection through the console. It
// sits on a new connection to the console, along the console connection's
// route, and before any byte of the HTTP exchange above it tells the console
// where the stream goes: one "fwdToEvents" frame, a four-byte big-endian
// length and a bencoded {"m": "fwdToEvents", "peer": the agent's 20-byte peer
// id, "token": the caller's target text}. Everything else passes through.
//
// Threads: made on the core thread; DataPipeOnState runs on the network
// thread of its pool, which alone touches sent_.

#include <cstdint>
#include <string>

#include "events/PeerID.h"
#include "net/DataPipe.h"
#include "util/memory/ByteVector.h"

class EventsSocket final : public DataPipe {
public:
    EventsSocket(ConnectionPool* pool, std::string target, const PeerID& peer);

    // The frame for a target and a peer id.
    static ByteVector MakeFrame(const std::string& target, const PeerID& peer);

    // The lower pipe connected while this one is still new: the frame goes
    // down first, at most once.
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;

private:
    std::string target_;
    PeerID peer_;
    bool sent_ = false;
};
