#pragma once
// Tunnel check tests over loopback: the core as a listener sees it
// (settings, stopping), a fixture base that puts it and the pumped core
// thread in place for a test, and the key tokens both ends of a TLS-PSK
// connection share.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "QuietCoreLink.h"
#include "TestMsgThreads.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "net/NetCoreLink.h"
#include "net/NetGlobals.h"
#include "net/ServiceConnection.h"
#include "net/TcpSocketPipe.h"
#include "net/TunnelCheckConnection.h"
#include "util/time/CachedClock.h"

namespace tunnelchecktest {

// The clock second the tokens are valid at.
constexpr int64_t kCheckNow = 2'000'000'000;

// The core as the listener sees it: its settings, and whether it stops.
class CheckCoreLink final : public QuietCoreLink {
public:
    std::shared_ptr<TransferSettings> GetRootSettings() override { return settings; }
    bool IsShuttingDown() override { return shuttingDown.load(); }
    std::shared_ptr<TransferSettings> settings;
    std::atomic<bool> shuttingDown{false};
};

// Puts the core in place for a test: the pumped core thread as the default
// message thread, the core link with fresh settings, the quota thread that
// refills the transfer links, and the given TCP managers; LeaveCore puts the
// process's own back.
template <class Base = ::testing::Test>
class CheckCoreFixture : public Base {
protected:
    void EnterCore(std::vector<TCPSocketManager*> managers) {
        CachedSteadyClock.store(kCheckNow);
        savedConfig_ = DataPipeMessageThreadConfig::GetDefault();
        DataPipeMessageThreadConfig::SetDefault(&core);
        savedLink_ = Net::GetCoreLink();
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        link.settings = settings;
        Net::SetCoreLink(&link);
        Net::GetGlobals().StartThread();
        savedManagers_ = Net::GetTcpManagers();
        Net::SetTcpManagers(std::move(managers));
    }
    // Releases the pending checks and pumps until pipesGone() holds and no
    // pipe uses the core thread any more.
    bool DrainCore(const std::function<bool()>& pipesGone) {
        TunnelCheckConnection::ReleaseAllPending();
        return core.PumpUntil([&] { return pipesGone() && core.users.load() == 0; });
    }
    void LeaveCore() {
        Net::GetGlobals().StopThread();
        Net::SetTcpManagers(savedManagers_);
        Net::SetCoreLink(savedLink_);
        DataPipeMessageThreadConfig::SetDefault(savedConfig_);
    }

    PumpedCoreThread core;
    CheckCoreLink link;
    std::shared_ptr<TransferSettings> settings;

private:
    DataPipeMessageThreadConfig* savedConfig_ = nullptr;
    NetCoreLink* savedLink_ = nullptr;
    std::vector<TCPSocketManager*> savedManagers_;
};

inline void SetToken(KeyToken& token, int64_t id) {
    std::memset(token.key, static_cast<int>(0x50 + id), sizeof(token.key));
    token.id = id;
    token.start = kCheckNow - 10;
    token.end = kCheckNow + 1000;
}

// One end of a stream: writes its greeting once connected and keeps what
// arrives. Network thread, except Received.
class GreetingStreamEnd final : public DataPipe {
public:
    GreetingStreamEnd(ConnectionPool* pool, std::string greeting) : DataPipe(pool), greeting_(std::move(greeting)) {}

    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        const State before = DataPipe::DataPipeOnState(from, state, error);
        if (state == kConnected && before < kConnected && !greeting_.empty()) Say(greeting_);
        return before;
    }
    void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* data, SocketPipe::WriteContinue*) override {
        std::lock_guard<std::mutex> hold(lock_);
        received_.append(data->begin(), data->end());
        *data = data->subspan(data->size());
    }
    // A false answer only says that the queue below waits: the bytes are taken.
    void Say(const std::string& text) {
        Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    std::string Received() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }

private:
    const std::string greeting_;
    std::mutex lock_;
    std::string received_;
};

// A loopback listener whose accepted connections go to the handshake for
// one agent's own identity: two agents of one share in one process.
class OwnIdListener final : public TcpListenSocketPipe {
public:
    OwnIdListener(ConnectionPool* pool, const PeerID& own, std::shared_ptr<TransferSettings> settings)
        : TcpListenSocketPipe(pool, SockAddr::FromIPv4(0x7F000001, 0), false, false),
          own_(own),
          settings_(std::move(settings)) {}
    void OnIncomingConnection(std::unique_ptr<TcpSocketPipe, DataPipeDeleter> pipe) override {
        TunnelCheckConnection::ProcessIncoming(std::unique_ptr<DataPipe, DataPipeDeleter>(pipe.release()), settings_,
                                               false, own_);
    }

    // A listener on the pool, started on its network thread.
    static std::shared_ptr<OwnIdListener> Start(ConnectionPool* pool, const PeerID& own,
                                                std::shared_ptr<TransferSettings> settings) {
        auto* listener = new OwnIdListener(pool, own, std::move(settings));
        std::shared_ptr<DataPipe> held = DataPipe::MakeShared(listener);
        listener->PostStackInitialized();
        return std::shared_ptr<OwnIdListener>(held, listener);
    }

private:
    const PeerID own_;
    const std::shared_ptr<TransferSettings> settings_;
};

}  // namespace tunnelchecktest
