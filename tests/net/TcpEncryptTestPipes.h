#pragma once
// Encrypted connections on loopback TCP for the pipe tests: a listener that
// puts an encryption pipe (its handler chosen from the first bytes) and a
// top pipe of the test's kind on each accepted connection and keeps the
// latest, the opening side's chain of the same shape, and a fixture with a
// pool for each side.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/EncryptHandler.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/EncryptHandlerPipe.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"

// Top is a DataPipe made from the pool alone.
template <class Top>
class TcpEncryptTestListener final : public TcpListenSocketPipe {
public:
    TcpEncryptTestListener(ConnectionPool* pool, const SockAddr& address, std::shared_ptr<TransferSettings> settings)
        : TcpListenSocketPipe(pool, address, true, false), settings_(std::move(settings)) {}

    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override {
        auto* enc = new EncryptHandlerPipe(owner(), settings_, nullptr);
        enc->SetNextPipe(pipe.release());
        auto* top = new Top(owner());
        top->BindWithNext(enc);
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(top);
        top->StackInitialized();
        std::lock_guard<std::mutex> hold(lock_);
        accepted_ = std::shared_ptr<Top>(held, top);
        changed_.notify_all();
    }
    // The latest accepted connection's top, waiting for one (at most a minute).
    std::shared_ptr<Top> Accepted() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(60), [&] { return accepted_ != nullptr; });
        return accepted_;
    }
    // Releases the accepted chain (it closes and is deleted on the network thread).
    void Drop() {
        std::lock_guard<std::mutex> hold(lock_);
        accepted_.reset();
    }

private:
    std::shared_ptr<TransferSettings> settings_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<Top> accepted_;
};

// A listener on loopback (any port), initialised on the pool's network thread.
template <class Top>
std::shared_ptr<TcpEncryptTestListener<Top>> TcpEncryptTestListen(ConnectionPool& pool,
                                                                  std::shared_ptr<TransferSettings> settings) {
    auto* listener = new TcpEncryptTestListener<Top>(&pool, SockAddr::FromIPv4(0x7F000001, 0), std::move(settings));
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(listener);
    listener->PostStackInitialized();
    return std::shared_ptr<TcpEncryptTestListener<Top>>(held, listener);
}

// A top over the handler's encryption pipe over an outgoing pipe to the
// address, initialised on the network thread.
template <class Top>
std::shared_ptr<Top> TcpEncryptTestConnect(ConnectionPool& pool, const SockAddr& to,
                                           std::shared_ptr<TransferSettings> settings,
                                           std::unique_ptr<EncryptHandler> handler) {
    auto* pipe = new TcpSocketPipe(&pool, ConfigAddress(to), Quota::Links{}, true);
    auto* enc = new EncryptHandlerPipe(&pool, std::move(settings), std::move(handler));
    enc->BindWithNext(pipe);
    auto* top = new Top(&pool);
    top->BindWithNext(enc);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(top);
    pool.QueueNT([top, alive = std::weak_ptr<DataPipe>(held)] {
        if (!alive.expired()) top->StackInitialized();
    });
    return std::shared_ptr<Top>(held, top);
}

// A server pool and a client pool, each with its network thread, and fresh
// settings; Open makes one connection between them.
template <class Top>
class TcpEncryptTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        server.StartThreads();
        client.StartThreads();
    }
    void TearDown() override {
        Drop();
        for (int i = 0; i < 6000 && (server.pipeCount() != 0 || client.pipeCount() != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        server.Stop();
        client.Stop();
    }
    // A listener on the server's pool and the client's connection to it over
    // the handler; out is the client's top (in is the test's to fill).
    void Open(std::unique_ptr<EncryptHandler> handler) {
        listener = TcpEncryptTestListen<Top>(server, settings);
        const SockAddr to = SockAddr::FromIPv4(0x7F000001, listener->GetBoundAddress().port);
        out = TcpEncryptTestConnect<Top>(client, to, settings, std::move(handler));
    }
    // Releases the connection (the chains close on their network threads).
    void Drop() {
        if (listener) listener->Drop();
        listener.reset();
        out.reset();
        in.reset();
    }

    std::shared_ptr<TransferSettings> settings;
    TCPSocketManager server{1};
    TCPSocketManager client{2};
    std::shared_ptr<TcpEncryptTestListener<Top>> listener;
    std::shared_ptr<Top> out;
    std::shared_ptr<Top> in;
};
