// The management client's console connection through a real network pool
// and the test console on loopback: which attempt becomes the connection,
// and what a connection through a recovery target reports.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/CoreNetPipes.h"
#include "core/CoreState.h"
#include "core/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/RunContext.h"
#include "core/errors/SyncErrors.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "jqv/ManagedClientContext.h"
#include "jqv/ManagementClient.h"
#include "net/ServiceConnection.h"
#include "support/TestConsole.h"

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
    ManagedClient& Make(const std::string& server, const std::string& direct, const std::string& proxy) {
        ManagedClientContext saved;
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
    {
        CoreLockGuard lock;
        SyncManager::syncManager->GetCoreState().AddError(BaseError::kError, SE_MANAGEMENT_SERVER_BAD_ADDRESS,
                                                          std::string(), 0, 0);
    }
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

}  // namespace
