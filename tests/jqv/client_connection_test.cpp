// The management client's console connection through a real network pool
// and the test console on loopback: which attempt becomes the connection,
// and what a connection through a recovery target reports.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agent/CoreNetPipes.h"
#include "core/status/CoreState.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "jqv/ManagedClientContext.h"
#include "jqv/ManagementClient.h"
#include "net/Network.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpOutgoingMessage.h"
#include "net/RelayServer.h"
#include "net/RelaySocks.h"
#include "net/ServiceConnection.h"
#include "util/threads/CoTask.h"
#include "support/TestConsole.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(20);

// A loopback port bound but not listening: connections to it are refused.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            socklen_t length = sizeof address;
            if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                port_ = ntohs(address.sin_port);
        }
    }
    ~ClosedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class ClientConnection : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        InstallCoreNetPipes();
        Net::StartServicePool();
        SyncManager::Create();
        auto settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        context_ = std::make_shared<RunContext>();
        context_->settings = settings;
    }
    void TearDown() override {
        if (client_) client_->Shutdown();
        client_.reset();
        CycleUntil([] { return Net::GetServicePool().pipeCount() == 0; }, std::chrono::seconds(20));
        SyncManager::Destroy();
        Net::DestroyServicePool();
        RemoveCoreNetPipes();
        MessageThreadFixture::TearDown();
    }

    // A client that knows these console addresses ("" leaves one unset).
    ManagedClient& Make(const std::string& server, const std::string& direct, const std::string& proxy,
                        const std::vector<uint8_t>& pin = {}) {
        ManagedClientContext saved;
        if (!pin.empty()) saved.serverFingerprint = std::make_shared<ByteVector>(std::string(pin.begin(), pin.end()));
        if (!server.empty()) saved.addresses.serverAddress = ConfigAddress(server);
        if (!direct.empty()) saved.addresses.directAddress = ConfigAddress(direct);
        if (!proxy.empty()) saved.addresses.proxyAddress = ConfigAddress(proxy);
        BencodedDict entry;
        saved.Save(entry.InsertDict("context"));
        client_ = std::make_shared<ManagedClient>(context_, [] { return TestSteadySeconds(); });
        client_->Init(&entry, nullptr);
        return *client_;
    }

    static bool HasError(SYNC_ERROR code) {
        CoreLockGuard lock;
        return SyncManager::syncManager->GetCoreState().GetError(code) != nullptr;
    }

    std::shared_ptr<RunContext> context_;
    std::shared_ptr<ManagedClient> client_;
};

TEST_F(ClientConnection, RecoveryTargetConnectsWithBadAddressAndCountingGoesOn) {
    testsupport::TestConsole console;
    ASSERT_TRUE(console.Port() != 0);
    ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    // The regular targets lead nowhere: the direct one to the closed port,
    // the proxy one through relays that do not exist. Only the proxy
    // address tried over TCP, a recovery target, reaches the console.
    ManagedClient& client = Make(closed.Address(), closed.Address(), console.Address());
    client.GetSocket().attempts = 4;
    ASSERT_TRUE(client.StartConnecting());
    ASSERT_TRUE(CycleUntil([&] { return client.GetSocket().IsConnected(); }, kConnectLimit));

    const auto& current = client.GetSocket().CurrentEntry();
    EXPECT_EQ(current->address.GetText(), console.Address());
    EXPECT_EQ(current->transport, TCP);
    EXPECT_TRUE(current->recovery);
    EXPECT_TRUE(HasError(SE_MANAGEMENT_SERVER_BAD_ADDRESS));
    EXPECT_EQ(client.GetSocket().attempts, 5u);
    EXPECT_EQ(client.GetState(), ManagedClient::PENDING_APPROVAL);
    EXPECT_TRUE(console.WaitConnections(1, std::chrono::milliseconds(5000)));

    // The next batch counts on from there instead of starting over.
    ASSERT_TRUE(client.StartConnecting());
    EXPECT_EQ(client.GetSocket().attempts, 6u);
}

TEST_F(ClientConnection, RegularTargetClearsBadAddressAndResetsCounting) {
    testsupport::TestConsole console;
    ASSERT_TRUE(console.Port() != 0);
    ManagedClient& client = Make(console.Address(), "", "");
    OnCore([] {
        SyncManager::syncManager->GetCoreState().AddError(BaseError::kError, SE_MANAGEMENT_SERVER_BAD_ADDRESS,
                                                          std::string(), 0, 0);
    });
    ASSERT_TRUE(HasError(SE_MANAGEMENT_SERVER_BAD_ADDRESS));
    client.GetSocket().attempts = 7;
    ASSERT_TRUE(client.StartConnecting());
    ASSERT_TRUE(CycleUntil([&] { return client.GetSocket().IsConnected(); }, kConnectLimit));
    EXPECT_FALSE(client.GetSocket().CurrentEntry()->recovery);
    EXPECT_EQ(client.GetSocket().attempts, 0u);
    EXPECT_FALSE(HasError(SE_MANAGEMENT_SERVER_BAD_ADDRESS));
}

TEST_F(ClientConnection, OfTwoAttemptsThatConnectOnlyTheFirstIsCurrent) {
    testsupport::TestConsole first;
    testsupport::TestConsole second;
    ASSERT_TRUE(first.Port() != 0 && second.Port() != 0);
    // From the fifth batch the direct console over TCP and the proxy
    // address over TCP (a recovery target) are both tried at once.
    ManagedClient& client = Make(first.Address(), first.Address(), second.Address());
    client.GetSocket().attempts = 4;
    ASSERT_TRUE(client.StartConnecting());
    ASSERT_TRUE(CycleUntil([&] { return client.GetSocket().IsConnected(); }, kConnectLimit));
    EXPECT_EQ(client.GetSocket().PendingCount(), 0u);

    const bool firstWon = client.GetSocket().CurrentEntry()->address.GetText() == first.Address();
    testsupport::TestConsole& winner = firstWon ? first : second;
    testsupport::TestConsole& loser = firstWon ? second : first;
    EXPECT_TRUE(winner.WaitConnections(1, std::chrono::milliseconds(5000)));
    // The other attempt is closed: its console keeps no connection and never
    // hears from the agent.
    EXPECT_TRUE(CycleUntil([&] { return !loser.Connected(); }, kConnectLimit));
    EXPECT_TRUE(loser.Received().empty());
    EXPECT_TRUE(winner.Connected());
    EXPECT_EQ(client.GetState(), ManagedClient::PENDING_APPROVAL);
}

// The console's "ping_interval": absent or not positive, the default stays;
// three intervals become the connection's inactivity time-out.
TEST_F(ClientConnection, PingIntervalFromThePolicyTimesTheConnectionOut) {
    testsupport::TestConsole console;
    ASSERT_TRUE(console.Port() != 0);
    ManagedClient& client = Make(console.Address(), "", "");
    ASSERT_TRUE(client.StartConnecting());
    ASSERT_TRUE(CycleUntil([&] { return client.GetSocket().IsConnected(); }, kConnectLimit));
    const auto apply = [&](const std::string& json) {
        const BencEntity settings = BencJson::FromJson(json);
        CoreLockGuard lock;
        client.ProcessConnectivitySettings(static_cast<const BencodedDict&>(settings), 1, nullptr);
    };
    for (const char* settings : {R"({"ping_interval":60})", "{}", R"({"ping_interval":0})", R"({"ping_interval":-1})"}) {
        apply(settings);
        EXPECT_EQ(client.GetPingInterval(), std::string(settings) == R"({"ping_interval":60})" ? 60u : 300u)
            << settings;
    }
    EXPECT_TRUE(client.GetSocket().IsConnected());

    // One second: the silent connection ends after three.
    apply(R"({"ping_interval":1})");
    EXPECT_TRUE(CycleUntil([&] { return !client.GetSocket().IsConnected(); }, kConnectLimit));
}

// The console's end of a SOCKS tunnel: it connects to the relay server's
// SOCKS port, makes the BIND handshake, and then carries the tunnel's bytes
// to and from the test console over a second loopback connection.
class ConsoleTunnel {
public:
    explicit ConsoleTunnel(uint16_t socksPort) : socks_(Connect(socksPort)) {}
    ~ConsoleTunnel() { Close(); }
    ConsoleTunnel(const ConsoleTunnel&) = delete;
    ConsoleTunnel& operator=(const ConsoleTunnel&) = delete;

    // Greeting and BIND; true when the method reply and the first reply came.
    bool Handshake() {
        std::vector<uint8_t> out(std::begin(RelayServer::SocksHandshake::kGreeting),
                                 std::end(RelayServer::SocksHandshake::kGreeting));
        out.insert(out.end(), std::begin(RelayServer::SocksHandshake::kBindRequest),
                   std::end(RelayServer::SocksHandshake::kBindRequest));
        if (socks_ < 0 || ::send(socks_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return false;
        return ReadExactly(sizeof RelayServer::SocksHandshake::kMethodReply +
                           sizeof RelayServer::SocksHandshake::kFirstReply);
    }
    // The second BIND reply, sent when the tunnel is handed to the agent's
    // client; then the bytes flow between tunnel and console.
    bool Bridge(uint16_t consolePort) {
        if (!ReadExactly(sizeof RelayServer::SocksHandshake::kFirstReply)) return false;
        console_ = Connect(consolePort);
        if (console_ < 0) return false;
        pump_ = std::thread([this] { Pump(); });
        return true;
    }
    void Close() {
        stop_ = true;
        if (pump_.joinable()) pump_.join();
        for (int* fd : {&socks_, &console_})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

private:
    static int Connect(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(port);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) return fd;
        ADD_FAILURE() << "no connection to 127.0.0.1:" << port;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    bool ReadExactly(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
        uint8_t buffer[64];
        while (n > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{socks_, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            const ssize_t got = ::recv(socks_, buffer, std::min(n, sizeof buffer), 0);
            if (got <= 0) return false;
            n -= static_cast<size_t>(got);
        }
        return n == 0;
    }
    void Pump() {
        uint8_t buffer[65536];
        while (!stop_) {
            pollfd entries[2] = {{socks_, POLLIN, 0}, {console_, POLLIN, 0}};
            if (::poll(entries, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t got = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    // One side ended: end the other too.
                    ::shutdown(socks_, SHUT_RDWR);
                    ::shutdown(console_, SHUT_RDWR);
                    return;
                }
                const int to = i == 0 ? console_ : socks_;
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t n = ::send(to, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                    if (n <= 0) return;
                    sent += n;
                }
            }
        }
    }

    int socks_ = -1;
    int console_ = -1;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

// The agent runs the relay server: the console comes in through a SOCKS
// tunnel on loopback instead of being dialled.
class RelayClientConnection : public ClientConnection {
protected:
    void SetUp() override {
        ClientConnection::SetUp();
        context_->settings->Set<bool>(tsid::proxy_server_enabled, true);
        Net::SetPoolCount(Net::PoolList::Tcp, 1);
        Net::CreateProxyServer(*context_->settings);
        server_ = Net::GetProxyServer();
        ASSERT_NE(server_, nullptr);
        ConnectionPool* pool = server_->GetMainPool();
        auto* listener = new RelayServer::SocksListenConnection(pool, SockAddr::FromIPv4(0x7F000001, 0),
                                                                server_->socks());
        listener_ = DataPipe::MakeShared(listener);
        listener->PostStackInitialized();
        socksPort_ = listener->GetBoundAddress().port;
        ASSERT_NE(socksPort_, 0);
    }
    void TearDown() override {
        if (client_) client_->Shutdown();
        client_.reset();
        tunnels_.clear();
        listener_.reset();
        server_.reset();
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::LazyTask stop = Net::StopListeningCo(scheduler);
        CycleUntil([&] { return !stop.ResumeInnermost(); });
        ClientConnection::TearDown();
        Net::Stop();
    }

    ConsoleTunnel& Tunnel() {
        tunnels_.push_back(std::make_unique<ConsoleTunnel>(socksPort_));
        EXPECT_TRUE(tunnels_.back()->Handshake());
        return *tunnels_.back();
    }
    static size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    std::shared_ptr<RelayServer::Server> server_;
    std::shared_ptr<DataPipe> listener_;
    uint16_t socksPort_ = 0;
    std::vector<std::unique_ptr<ConsoleTunnel>> tunnels_;
};

TEST_F(RelayClientConnection, ConsoleTunnelBecomesTheValidatedConnection) {
    testsupport::TestConsole console;
    ASSERT_TRUE(console.Port() != 0);
    ManagedClient& client = Make(console.Address(), "", "");
    client.ResetConnectionState();
    EXPECT_EQ(client.GetState(), ManagedClient::WAITING_FOR_INCOMING_CONNECTION);
    EXPECT_FALSE(client.StartConnecting());
    std::vector<std::string> lines = TakeNewLogTexts();
    EXPECT_GE(CountLines(lines, "RelayServer: waiting for incoming connection from management console"), 1u);

    ConsoleTunnel& tunnel = Tunnel();
    ASSERT_TRUE(CycleUntil([&] { return client.GetState() == ManagedClient::CONNECTING; }, kConnectLimit));
    EXPECT_EQ(client.GetConnectCount(), 1u);
    ASSERT_TRUE(tunnel.Bridge(console.Port()));
    ASSERT_TRUE(CycleUntil([&] { return client.GetSocket().IsConnected(); }, kConnectLimit));
    EXPECT_EQ(client.GetSocket().CurrentEntry()->transport, PROXY);
    EXPECT_EQ(client.GetState(), ManagedClient::PENDING_APPROVAL);
    EXPECT_TRUE(console.WaitConnections(1, std::chrono::milliseconds(5000)));
    lines = TakeNewLogTexts();
    EXPECT_EQ(CountLines(lines, "via socks tunnel"), 1u);
    EXPECT_EQ(CountLines(lines, "RelayServer: RS validated MC connection"), 1u);
}

TEST_F(RelayClientConnection, PinnedConsoleIsCheckedOverTheTunnel) {
    const struct {
        const char* name;
        bool rightPin;
        bool connects;
    } rows[] = {
        {"the console's own certificate: connected, waiting for its verdict", true, true},
        {"another certificate pinned: refused", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::TestConsole console;
        ASSERT_TRUE(console.Port() != 0);
        std::vector<uint8_t> pin = console.Certificate().Fingerprint();
        if (!row.rightPin) pin[0] ^= 0xFF;
        ManagedClient& client = Make(console.Address(), "", "", pin);
        client.ResetConnectionState();
        ConsoleTunnel& tunnel = Tunnel();
        ASSERT_TRUE(CycleUntil([&] { return client.GetState() == ManagedClient::CONNECTING; }, kConnectLimit));
        ASSERT_TRUE(tunnel.Bridge(console.Port()));
        if (row.connects) {
            ASSERT_TRUE(CycleUntil([&] { return client.GetSocket().IsConnected(); }, kConnectLimit));
            EXPECT_EQ(client.GetState(), ManagedClient::CONNECTING);
        } else {
            ASSERT_TRUE(CycleUntil([&] { return client.GetState() == ManagedClient::NOT_CONNECTED; }, kConnectLimit));
            EXPECT_FALSE(client.GetSocket().IsConnected());
            EXPECT_TRUE(console.Received().empty());
        }
        client.Shutdown();
        client_.reset();
        tunnels_.clear();
    }
}

TEST_F(RelayClientConnection, TunnelOfferedWhileNotWaitingIsTakenAtTheNextTick) {
    testsupport::TestConsole console;
    ASSERT_TRUE(console.Port() != 0);
    ManagedClient& client = Make(console.Address(), "", "");
    client.ResetConnectionState();
    ConsoleTunnel& first = Tunnel();
    ASSERT_TRUE(CycleUntil([&] { return client.GetState() == ManagedClient::CONNECTING; }, kConnectLimit));
    ASSERT_TRUE(first.Bridge(console.Port()));
    ASSERT_TRUE(CycleUntil([&] { return client.GetSocket().IsConnected(); }, kConnectLimit));

    // A second tunnel waits in the relay server while the first carries the
    // console; it is offered once the first ends, while the client is not
    // waiting for one.
    ConsoleTunnel& second = Tunnel();
    first.Close();
    ASSERT_TRUE(CycleUntil([&] { return client.GetState() == ManagedClient::NOT_CONNECTED; }, kConnectLimit));
    TakeNewLogTexts();
    // Kept, not handed back to the core thread again and again: cycles
    // without a tick leave it alone.
    EXPECT_TRUE(CycleUntil([&] { return mt.QueuedTaskCount() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(CountLines(TakeNewLogTexts(), "via socks tunnel"), 0u);

    // Waiting again (what a running network's reconnect does), the next
    // tick takes it.
    client.ResetConnectionState();
    ASSERT_EQ(client.GetState(), ManagedClient::WAITING_FOR_INCOMING_CONNECTION);
    client.OnSecondsTick(0);
    EXPECT_EQ(client.GetState(), ManagedClient::CONNECTING);
    EXPECT_EQ(CountLines(TakeNewLogTexts(), "via socks tunnel"), 1u);
    ASSERT_TRUE(second.Bridge(console.Port()));
    EXPECT_TRUE(CycleUntil([&] { return client.GetSocket().IsConnected(); }, kConnectLimit));
    EXPECT_EQ(client.GetConnectCount(), 2u);
}

// In relay-server mode the events stream goes on a console tunnel of the
// relay server: with none free it waits for the next one, announced by its
// "fwdToEvents" frame on a connection of its own.
TEST_F(RelayClientConnection, EventsConnectionWaitsForTheNextConsoleTunnel) {
    testsupport::TestConsole console;
    ASSERT_TRUE(console.Port() != 0);
    ManagedClient& client = Make(console.Address(), "", "");
    client.ResetConnectionState();
    ConsoleTunnel& first = Tunnel();
    ASSERT_TRUE(CycleUntil([&] { return client.GetState() == ManagedClient::CONNECTING; }, kConnectLimit));
    ASSERT_TRUE(first.Bridge(console.Port()));
    ASSERT_TRUE(CycleUntil([&] { return client.GetSocket().IsConnected(); }, kConnectLimit));
    ASSERT_TRUE(console.WaitConnections(1, std::chrono::milliseconds(5000)));

    std::shared_ptr<HttpClientConnection> events =
        client.OpenEventsConnection(HttpRequest(HTTP_POST, "http://127.0.0.1:9/feedback"),
                                    [](HttpClientConnection&) {}, "target-r");
    ASSERT_NE(events, nullptr);
    const auto forwards = [&] {
        const std::vector<testsupport::TestConsole::Frame> frames = console.Received();
        return std::count_if(frames.begin(), frames.end(), [](const auto& frame) {
            return frame.payload.find("11:fwdToEvents") != std::string::npos;
        });
    };
    CycleUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(forwards(), 0) << "no free tunnel yet";
    EXPECT_EQ(console.Connections(), 1);

    ConsoleTunnel& second = Tunnel();
    ASSERT_TRUE(second.Bridge(console.Port()));
    ASSERT_TRUE(CycleUntil([&] { return forwards() == 1; }, kConnectLimit));
    for (const auto& frame : console.Received())
        if (frame.payload.find("11:fwdToEvents") != std::string::npos) {
            EXPECT_NE(frame.payload.find("5:token8:target-r"), std::string::npos);
        }
    EXPECT_EQ(console.Connections(), 2);
    EXPECT_TRUE(client.GetSocket().IsConnected()) << "the console connection stays";
    std::atomic<bool> closed{false};
    events->RunOnNetworkThread([&] {
        events->ForceClose();
        closed = true;
    });
    ASSERT_TRUE(CycleUntil([&] { return closed.load(); }, kConnectLimit));
    events.reset();
}

}  // namespace
