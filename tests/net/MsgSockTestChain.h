#pragma once
// A message socket driven by hand: the test thread plays the pool's network
// thread (RunOnce) and the message thread (RunAll), and a terminal pipe
// below the socket takes the bytes the test feeds and keeps what is written.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestMsgThreads.h"
#include "net/ConnectionPool.h"
#include "net/SocketPipe.h"
#include "net/SyncPacket.h"
#include "util/threads/ThreadTimer.h"

// The bottom of the chain: bytes in from the test, writes kept.
class MsgSockTestFeeder final : public TerminalDataPipe {
public:
    explicit MsgSockTestFeeder(ConnectionPool* pool) : TerminalDataPipe(pool, SockAddr(), TCP, true) {}
    void Feed(std::vector<uint8_t> bytes) { DeliverUp(std::span<uint8_t>(bytes.data(), bytes.size())); }
    void Feed(const std::string& bytes) { Feed(std::vector<uint8_t>(bytes.begin(), bytes.end())); }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        writes.emplace_back(buffer.data, buffer.data + buffer.length);
        buffer.Reset();
        return true;
    }
    bool CanWrite() override { return true; }

    std::vector<std::vector<uint8_t>> writes;
};

// Lines "connected", "packet <bytes as text>", "closed <code> <message>".
class MsgSockTestListener final : public SyncMessageSocket::Listener {
public:
    void OnSocketConnected(SyncMessageSocket*) override { events.push_back("connected"); }
    void OnSocketPacket(SyncMessageSocket*, ByteVectorArenaAdapter&& payload) override {
        events.push_back("packet " + std::string(payload.begin(), payload.end()));
        sizes.push_back(payload.size());
    }
    void OnSocketClosed(SyncMessageSocket*, const DataPipeError& error) override {
        events.push_back("closed " + std::to_string(error.code()) + " " + error.message());
        closedLocation = error.location();
    }
    std::vector<std::string> events;
    std::vector<size_t> sizes;
    std::string closedLocation;
};

// socket over feeder, connected, with its time-out armed.
struct MsgSockTestChain {
    MsgSockTestChain(ConnectionPool& pool, HandRunMsgThread& thread, MsgSockTestListener* listener,
                     int64_t timeout = 30)
        : feeder(new MsgSockTestFeeder(&pool)), socket(new SyncMessageSocket(&pool, listener, timeout, &thread)) {
        socket->BindWithNext(feeder);
        socket->StackInitialized();
        feeder->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    }
    // The owner's release, then the turns that end both pipes.
    void Release(ConnectionPool& pool, HandRunMsgThread& thread) {
        const int32_t users = thread.users.load();
        socket->DeletePipePtr();
        // Gone once its message thread has deleted it.
        for (int i = 0; i < 10 && thread.users.load() == users; ++i) {
            pool.RunOnce();
            thread.RunAll();
        }
    }
    MsgSockTestFeeder* feeder;
    SyncMessageSocket* socket;
};
