/*
 * Checks which requests CreateServiceConnection turns into a stack of pipes and which pool that
 * stack lands on, over loopback TCP and the in-process transport. The fixture runs two socket
 * managers, one that listens and one that usually connects. A reader bound on top of the returned
 * pipe starts the stack from the pool's own thread, and dropping the reader takes the stack down
 * again. Manager lists and the in-process switch are global state behind Net, so they are reset
 * once a test is done with them. Pools have to drain while their loops still run, which fixes the
 * order of the teardown.
 */
#include "net/ServiceConnection.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "TcpTestPipes.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/EncryptHandler.h"
#include "net/EncryptHandlerPipe.h"
#include "net/TCPSocketManager.h"
#include "support/TestFolderKey.h"

namespace {

const SockAddr kServiceLoopback4 = SockAddr::FromIPv4(0x7F000001, 0);

// pthread_self names the calling thread, so the question has to be asked from inside the pool's
// loop. The 32 bytes are ample, as Linux limits a thread name to 16 with its terminator.
std::string ServiceThreadName(ConnectionPool& pool) {
    return TcpTestRunOn(pool, [] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        return std::string(name);
    });
}

// A reader on top of a made connection, initialised on its network thread.
std::shared_ptr<TcpTestReader> ServiceReaderOn(EncryptHandlerPipe* top) {
    auto* reader = new TcpTestReader(top->owner());
    // The reader is bound before anything is queued, so the stack is complete when
    // StackInitialized runs on the network thread.
    reader->BindWithNext(top);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(reader);
    // The queued call holds a weak pointer and so does not prolong the reader's life. If the
    // caller has dropped the reader by then, the call does nothing.
    top->owner()->QueueNT([reader, alive = std::weak_ptr<DataPipe>(held)] {
        if (!alive.expired()) reader->StackInitialized();
    });
    return std::static_pointer_cast<TcpTestReader>(held);
}

void ServiceWaitEmpty(ConnectionPool& pool) {
    // 6000 steps of 10 ms: the wait gives up after about a minute even if pipes remain.
    for (int i = 0; i < 6000 && pool.pipeCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

class ServiceConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        server.StartThreads();
        client.StartThreads();
        listener = TcpTestListen(server, kServiceLoopback4);
        target = kServiceLoopback4;
        // The listener was asked for port 0, so the target needs the port it was really given.
        target.port = listener->GetBoundAddress().port;
    }
    void TearDown() override {
        // The global list holds plain pointers to the two managers, which die with the fixture, so
        // it is emptied first.
        Net::SetTcpManagers({});
        // Accepted pipes go before the listener, then both pools are given time to empty. Stop
        // comes last because the loops still have to take the pipes down.
        listener->DropAccepted();
        listener.reset();
        ServiceWaitEmpty(client);
        ServiceWaitEmpty(server);
        client.Stop();
        server.Stop();
    }
    // The common starting point: a direct TCP request to the listener with no handler given. Tests
    // then set the pool, the handler, the plain flag or another route on it.
    ServiceConnectRequest TcpRequest() {
        return ServiceConnectRequest(settings, Quota::Links{}, ConfigAddress(target), TCP, nullptr);
    }
    std::unique_ptr<EncryptHandler> Handler() {
        return CreateOutgoingEncryptHandler(settings, testsupport::TestFolderKey(3, testsupport::CountingPeer(1)),
                                            testsupport::CountingPeer(60), TCP, false, EncryptHandler::kClient);
    }

    std::shared_ptr<TransferSettings> settings;
    // Declared before the listener, so both managers are destroyed after it. The numbers are the
    // managers' own and show in their thread names; they are not the index a request uses to
    // choose a manager.
    TCPSocketManager server{11};
    TCPSocketManager client{12};
    std::shared_ptr<TcpTestListener> listener;
    SockAddr target;
};

TEST_F(ServiceConnectionTest, PlainTrafficOnlyWhenTheCallerAsksForIt) {
    const struct {
        const char* name;
        bool handler;
        bool plain;
        bool made;
        const char* state;
    } rows[] = {
        {"no handler, plain not asked: refused", false, false, false, nullptr},
        {"no handler, plain asked: pass-through", false, true, true, "Bypass"},
        {"handler: encrypted", true, false, true, "Invalid"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ServiceConnectRequest request = TcpRequest();
        request.pool = &client;
        request.plain = r.plain;
        // Remembers the handler's address, because a successful call moves the handler out of the
        // request.
        EncryptHandler* given = nullptr;
        if (r.handler) {
            request.handler = Handler();
            ASSERT_NE(request.handler, nullptr);
            given = request.handler.get();
        }
        EncryptHandlerPipe* top = CreateServiceConnection(request);
        ASSERT_EQ(top != nullptr, r.made);
        if (!r.made) continue;
        // Ownership has passed to the pipe. In the plain row both pointers were null from the
        // start, so the two checks hold there as well.
        EXPECT_EQ(request.handler, nullptr);
        EXPECT_EQ(top->handler(), given);
        EXPECT_STREQ(top->stateName(), r.state);
        EXPECT_EQ(top->owner(), &client);
        EXPECT_EQ(top->next()->GetTransport(), TCP);
        std::shared_ptr<TcpTestReader> reader = ServiceReaderOn(top);
        // The plain connection is up at once; the encrypted one has met no
        // agent and only has to go away cleanly.
        if (r.plain) {
            EXPECT_TRUE(reader->WaitForState(DataPipe::kConnected));
        }
        // Letting go of the reader closes the stack; the wait then gives the next row an empty
        // client pool.
        reader.reset();
        ServiceWaitEmpty(client);
    }
}

TEST_F(ServiceConnectionTest, TheTcpRouteIsPlacedByPoolOrManagerIndex) {
    const struct {
        const char* name;
        bool requestPool;
        // The position in the list given to SetTcpManagers, not the number a manager was built
        // with. Index 1 finds the server although its own number is 11, and with two managers
        // index 2 is already out of range.
        uint16_t index;
        ConnectionPool* expected;  // null: refused
    } rows[] = {
        {"request's pool wins over an index that names none", true, 5, &client},
        {"manager by index", false, 1, &server},
        {"index that names no manager", false, 2, nullptr},
    };
    Net::SetTcpManagers({&client, &server});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ServiceConnectRequest request = TcpRequest();
        request.plain = true;
        request.details.tcpManagerIndex = r.index;
        if (r.requestPool) request.pool = &client;
        EncryptHandlerPipe* top = CreateServiceConnection(request);
        ASSERT_EQ(top != nullptr, r.expected != nullptr);
        if (top == nullptr) continue;
        EXPECT_EQ(top->owner(), r.expected);
        // The top pipe and the socket pipe below it must belong to the same pool, since one loop
        // drives the whole stack.
        EXPECT_EQ(top->next()->owner(), r.expected);
        std::shared_ptr<TcpTestReader> reader = ServiceReaderOn(top);
        EXPECT_TRUE(reader->WaitForState(DataPipe::kConnected));
    }
}

TEST_F(ServiceConnectionTest, RoutesWithoutASocketPipeFailTheAttempt) {
    Net::SetTcpManagers({&client});
    // The pause stays in force for the whole table, but it is the named reason only for the TCP
    // row. The other rows name routes that yield no socket pipe here.
    client.Pause();
    const struct {
        const char* name;
        TRANSPORT kind;
    } rows[] = {
        {"paused TCP manager", TCP}, {"relay over TCP", PROXY}, {"uTP", uTP},   {"uTP2", uTP2},
        {"uTP3", uTP3},              {"relay over UDP", PROXY_UTP3},            {"unknown", UNKNOWN},
    };
    for (const auto& r : rows) {
        ServiceConnectRequest request = TcpRequest();
        request.routeKind = r.kind;
        request.serviceEndpoint = ConfigAddress(target);
        // Plain is asked for, so a null result cannot be the refusal of a request that has no
        // handler.
        request.plain = true;
        EXPECT_EQ(CreateServiceConnection(request), nullptr) << r.name;
    }
    client.Resume();
    EXPECT_TRUE(client.accepting());
}

TEST_F(ServiceConnectionTest, TheInProcessRouteConnectsToItsTarget) {
    ServiceConnectRequest request(settings, Quota::Links{}, ConfigAddress(), INPROC, nullptr);
    request.plain = true;
    // Switched off first, so the test starts from a known state whatever ran before. Once on, the
    // getter must hand out the same pool on repeated calls.
    Net::SetInProcTransportEnabled(false);
    EXPECT_EQ(Net::GetInProcPool(), nullptr);
    Net::SetInProcTransportEnabled(true);
    InProcPool* pool = Net::GetInProcPool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(Net::GetInProcPool(), pool);

    // This local hides the fixture's target, which is a TCP address and plays no part here.
    InProcTarget target;
    for (size_t i = 0; i < target.destination.bytes.size(); ++i) target.destination.bytes[i] = static_cast<uint8_t>(90 + i);
    InProcPool::Identity source{};
    source.bytes.fill(7);
    pool->Listen(target.destination, false);
    // Listening gives the source identity an address, which the request later uses as its direct
    // address.
    const SockAddr from = pool->Listen(source, false);
    std::shared_ptr<TcpTestReader> acceptingReader;
    // Runs for the accepting end and puts a reader on it, just as ServiceReaderOn does for the
    // connecting end. It writes to acceptingReader by reference, so that variable must outlive the
    // connection attempt.
    target.accept = [&](InProcPipe* accepting, const InProcPool::Identity& who) {
        EXPECT_EQ(who, source);
        auto* reader = new TcpTestReader(pool);
        reader->BindWithNext(accepting);
        acceptingReader = std::static_pointer_cast<TcpTestReader>(DataPipe::MakeShared(reader));
        pool->QueueNT([reader, alive = std::weak_ptr<DataPipe>(acceptingReader)] {
            if (!alive.expired()) reader->StackInitialized();
        });
    };

    // The wildcard (an unresolved address) and a missing target fail.
    request.inProcTarget = &target;
    EXPECT_EQ(CreateServiceConnection(request), nullptr);
    request.directAddress = ConfigAddress(from);
    request.inProcTarget = nullptr;
    EXPECT_EQ(CreateServiceConnection(request), nullptr);

    request.inProcTarget = &target;
    EncryptHandlerPipe* top = CreateServiceConnection(request);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->owner(), pool);
    EXPECT_EQ(top->next()->GetTransport(), INPROC);
    std::shared_ptr<TcpTestReader> reader = ServiceReaderOn(top);
    // There is no wait before this check: accept has to have run by now.
    ASSERT_NE(acceptingReader, nullptr);
    EXPECT_TRUE(reader->WaitForState(DataPipe::kConnected));
    EXPECT_TRUE(acceptingReader->WaitForState(DataPipe::kConnected));
    reader.reset();
    acceptingReader.reset();
    // Both ends are dropped and the pool is drained before it is destroyed. The switch goes off
    // before the final look, because the getter hands out a pool while it is on.
    ServiceWaitEmpty(*pool);
    Net::DestroyInProcPool();
    Net::SetInProcTransportEnabled(false);
    EXPECT_EQ(Net::GetInProcPool(), nullptr);
}

TEST_F(ServiceConnectionTest, PoolsForTransports) {
    ConnectionPool udp4("UDP4", 0, true, 0, 30);
    ConnectionPool udp6("UDP6", 0, true, 0, 30);
    Net::SetUdpManagers(&udp4, &udp6);
    const SockAddr v6 = ConfigAddress("[2001:db8::1]:5").GetSockAddr();
    const struct {
        const char* name;
        bool managers;
        SockAddr address;
        TRANSPORT kind;
        // TCP routes get the first manager in the list whatever the address family, as the IPv6
        // relay row shows. UDP routes are split by family. No pool is started here, since only the
        // pointers are compared.
        ConnectionPool* expected;
    } rows[] = {
        {"TCP without managers", false, kServiceLoopback4, TCP, nullptr},
        {"TCP", true, kServiceLoopback4, TCP, &client},
        {"relay over TCP", true, v6, PROXY, &client},
        {"uTP over IPv4", true, kServiceLoopback4, uTP3, &udp4},
        {"uTP over IPv6", true, v6, uTP, &udp6},
        {"relay over UDP", true, v6, PROXY_UTP3, &udp6},
    };
    for (const auto& r : rows) {
        Net::SetTcpManagers(r.managers ? std::vector<TCPSocketManager*>{&client, &server}
                                       : std::vector<TCPSocketManager*>{});
        EXPECT_EQ(Net::GetPoolForTransport(r.address, r.kind), r.expected) << r.name;
    }
    // The UDP pools are locals of this test, so the global pointers to them must be cleared before
    // it returns.
    Net::SetUdpManagers(nullptr, nullptr);
}

TEST(ServiceConnectionManagerTest, TheServiceLoopRunsOnScm) {
    ServiceConnectionManager& pool = Net::GetServicePool();
    EXPECT_EQ(&pool, &Net::GetServicePool());
    EXPECT_EQ(pool.name(), "ServiceConnectionManager");
    EXPECT_EQ(pool.index(), 0);
    // The service pool's loop already runs without a StartThreads call here, unlike the TCP
    // manager below, which has to be started and stopped.
    EXPECT_TRUE(pool.inLoop());
    EXPECT_EQ(ServiceThreadName(pool), "scm");
    // A TCP manager runs its own loop through the same start.
    TCPSocketManager tcp{7};
    tcp.StartThreads();
    EXPECT_EQ(ServiceThreadName(tcp), "tcp7");
    tcp.Stop();
}
