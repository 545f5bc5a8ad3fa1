// The console's SOCKS tunnels through a relay server: the handshake bytes
// as a raw socket of the test sees them, the hand-over to the management
// client, tunnels taken for relay clients, pending pipes, caps and Clear.
// A real pool with its network thread and real loopback sockets; the relay
// server (the owner) and the management client are small doubles of the
// interfaces this code declares for them.

#include "net/RelaySocks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetTestStream.h"
#include "TcpTestPipes.h"
#include "TestMsgThreads.h"
#include "errors/SyncErrors.h"
#include "fs/LineCapture.h"
#include "net/TCPSocketManager.h"
#include "support/Deadline.h"

namespace {

using RelayServer::McExpectedLocation;
using RelayServer::PendingSocksConnection;
using RelayServer::SocksConnection;
using RelayServer::SocksConnections;
using SocksBytes = std::vector<uint8_t>;

constexpr uint32_t kSocksHostX = 0x7F000001;  // 127.0.0.1, the console
constexpr uint32_t kSocksHostY = 0x7F000002;  // 127.0.0.2, someone else

const SocksBytes kSocksGreetingBytes = {0x05, 0x01, 0x00};
const SocksBytes kSocksMethodBytes = {0x05, 0x00};
const SocksBytes kSocksBindBytes = {0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
const SocksBytes kSocksFirstReplyBytes = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

SocksBytes SocksJoin(std::initializer_list<SocksBytes> parts) {
    SocksBytes all;
    for (const SocksBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

SocksBytes SocksText(const std::string& text) { return SocksBytes(text.begin(), text.end()); }

// The second BIND reply for an IPv4 address.
SocksBytes SocksIPv4Reply(uint32_t host, uint16_t port) {
    return {0x05,
            0x00,
            0x00,
            0x01,
            static_cast<uint8_t>(host >> 24),
            static_cast<uint8_t>(host >> 16),
            static_cast<uint8_t>(host >> 8),
            static_cast<uint8_t>(host),
            static_cast<uint8_t>(port >> 8),
            static_cast<uint8_t>(port)};
}

// The console's end: a blocking loopback socket from a chosen 127/8 source.
class SocksConsole {
public:
    SocksConsole(uint16_t port, uint32_t source) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(kSocksHostX);
        remote.sin_port = htons(port);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
            ADD_FAILURE() << "no connection to the SOCKS port " << port << ": errno " << errno;
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    // Over IPv6, from ::1 to ::1.
    explicit SocksConsole(uint16_t port) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 remote{};
        remote.sin6_family = AF_INET6;
        remote.sin6_addr = in6addr_loopback;
        remote.sin6_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
            ADD_FAILURE() << "no connection to [::1]:" << port << ": errno " << errno;
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    ~SocksConsole() { Close(); }
    SocksConsole(const SocksConsole&) = delete;
    SocksConsole& operator=(const SocksConsole&) = delete;

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool Send(const SocksBytes& bytes) {
        size_t sent = 0;
        while (fd_ >= 0 && sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return sent == bytes.size();
    }
    // Up to n bytes, fewer when the agent ends the connection or the
    // deadline passes.
    SocksBytes Read(size_t n) {
        SocksBytes got;
        ReadUntil([&] { return got.size() >= n; }, got, n);
        return got;
    }
    // Everything until the agent ends the connection; false when it did
    // not end it within the limit.
    bool ReadToEnd(SocksBytes& got, std::chrono::seconds limit = kDeadline) {
        return ReadUntil([] { return false; }, got, SIZE_MAX, limit);
    }
    // Nothing arrived and the connection is open, right now.
    bool Quiet() {
        pollfd entry{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&entry, 1, 0) == 0;
    }

private:
    // True when the agent ended the connection.
    template <class Done>
    bool ReadUntil(Done done, SocksBytes& got, size_t limitBytes, std::chrono::seconds limit = kDeadline) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fd_ >= 0 && !done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t buffer[65536];
            const size_t want = std::min(sizeof(buffer), limitBytes - got.size());
            const ssize_t n = ::recv(fd_, buffer, want, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0) continue;
            got.insert(got.end(), buffer, buffer + n);
        }
        return false;
    }

    int fd_ = -1;
};

// The relay server as far as the SOCKS side needs it: which addresses are
// on its local subnets, and its delivery of pending work (here only the
// pending SOCKS pipes).
class SocksOwnerDouble : public SocksConnections::Owner {
public:
    bool IsOnLocalSubnet(const SockAddr& address) const override {
        return localHost.load() != 0 && address.GetIPv4() == localHost.load();
    }
    void DeliverPendingMCConnects() override {
        ++deliveries;
        if (std::shared_ptr<SocksConnections> socks = connections.lock()) socks->DeliverPendingSocks();
    }

    std::atomic<uint32_t> localHost{0};
    std::atomic<int> deliveries{0};
    std::weak_ptr<SocksConnections> connections;
};

// A pipe of the test on top of a tunnel: keeps what arrives, records its
// states and the write-ready calls from below.
class SocksTestPipe final : public TcpTestReader {
public:
    explicit SocksTestPipe(ConnectionPool* pool) : TcpTestReader(pool, true) {}
    void DataPipeOnWriteReady(DataPipe*) override { ++writeReady; }
    std::atomic<int> writeReady{0};
};

std::shared_ptr<SocksTestPipe> SocksMakePipe(ConnectionPool& pool) {
    auto* pipe = new SocksTestPipe(&pool);
    std::shared_ptr<DataPipe> held = DataPipe::MakeShared(pipe);
    return std::shared_ptr<SocksTestPipe>(held, pipe);
}

// The management client: each console connection it is given gets a pipe
// of its own on top, placed on the main pool's thread as the client does.
class SocksClientDouble : public RelayServer::ManagedClientLink {
public:
    explicit SocksClientDouble(ConnectionPool& pool) : pool_(pool) {}

    void ConnectVia(std::unique_ptr<SocksConnection, DataPipeDeleter> socks) override {
        std::shared_ptr<SocksTestPipe> pipe = SocksMakePipe(pool_);
        SocksConnection* raw = socks.release();
        pool_.QueueNT([raw, top = pipe.get(), alive = std::weak_ptr<SocksTestPipe>(pipe)] {
            if (alive.expired()) {
                raw->DeletePipePtr();
                return;
            }
            raw->Attach(top);
        });
        std::lock_guard<std::mutex> hold(lock_);
        pipes_.push_back(std::move(pipe));
        ++given_;
    }

    int given() {
        std::lock_guard<std::mutex> hold(lock_);
        return given_;
    }
    std::shared_ptr<SocksTestPipe> pipe(size_t n) {
        std::lock_guard<std::mutex> hold(lock_);
        return n < pipes_.size() ? pipes_[n] : nullptr;
    }
    // What the client does with a console pipe that failed: lets it go.
    void DropFailed() {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto& pipe : pipes_)
            if (pipe && pipe->state() >= DataPipe::kError) pipe.reset();
    }
    void DropAll() {
        std::lock_guard<std::mutex> hold(lock_);
        pipes_.clear();
    }

private:
    ConnectionPool& pool_;
    std::mutex lock_;
    std::vector<std::shared_ptr<SocksTestPipe>> pipes_;
    int given_ = 0;
};

class RelaySocksTest : public ::testing::Test {
protected:
    template <class F>
    auto OnPool(F fn) -> decltype(fn()) {
        return TcpTestRunOn(pool, std::move(fn));
    }
    void SetUp() override {
        savedConfig_ = DataPipeMessageThreadConfig::GetDefault();
        DataPipeMessageThreadConfig::SetDefault(&core);
        pool.StartThreads();
        socks = std::make_shared<SocksConnections>(owner, &pool);
        owner.connections = socks;
        RelayServer::SetManagedClientLink(&client);
        auto* listener = new RelayServer::SocksListenConnection(&pool, SockAddr::FromIPv4(kSocksHostX, 0), socks);
        listenerHeld_ = DataPipe::MakeShared(listener);
        ASSERT_LE(listener->state(), DataPipe::kEstablished);
        listener->PostStackInitialized();
        port = listener->GetBoundAddress().port;
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        if (!cleared_) ClearAll();
        RelayServer::SetManagedClientLink(nullptr);
        client.DropAll();
        held.clear();
        listenerHeld_.reset();
        EXPECT_TRUE(NetTestWaitFor([this] { return pool.pipeCount() == 0; }));
        core.Pump();
        pool.Stop();
        socks.reset();
        DataPipeMessageThreadConfig::SetDefault(savedConfig_);
    }

    // Runs Clear to its end; the owners of pipes above the tunnels let
    // failed pipes go meanwhile, as theirs would. False past the deadline.
    bool ClearAll() {
        cleared_ = true;
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::LazyTask clear = socks->Clear(scheduler);
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (clear.ResumeInnermost()) {
            core.Pump();
            client.DropFailed();
            for (auto& pipe : held)
                if (pipe && pipe->state() >= DataPipe::kError) pipe.reset();
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // A console connection that completed the handshake (it has read the
    // method reply and the first reply).
    std::unique_ptr<SocksConsole> Handshaken(uint32_t source, const SocksBytes& extra = {}) {
        auto console = std::make_unique<SocksConsole>(port, source);
        EXPECT_TRUE(console->Send(SocksJoin({kSocksGreetingBytes, kSocksBindBytes, extra})));
        EXPECT_EQ(console->Read(12), SocksJoin({kSocksMethodBytes, kSocksFirstReplyBytes}));
        return console;
    }
    // The n-th console connection given to the management client, with
    // its pipe on top.
    std::shared_ptr<SocksTestPipe> ClientPipe(size_t n) {
        EXPECT_TRUE(core.PumpUntil([&] { return client.given() > static_cast<int>(n); }));
        std::shared_ptr<SocksTestPipe> pipe = client.pipe(n);
        EXPECT_NE(pipe, nullptr);
        if (pipe) {
            EXPECT_TRUE(NetTestWaitFor([&] { return OnPool([&] { return pipe->next() != nullptr; }); }));
        }
        return pipe;
    }
    bool WaitReady(size_t n) {
        return NetTestWaitFor([&] { return OnPool([&] { return socks->readyCount(); }) == n; });
    }
    // Takes a waiting tunnel for the console at X and puts a pipe of the
    // test on it; null when none fits.
    std::shared_ptr<SocksTestPipe> TakeTunnel(McExpectedLocation location, const SockAddr& reply) {
        std::shared_ptr<SocksTestPipe> pipe = SocksMakePipe(pool);
        const bool taken = OnPool([&] {
            SocksConnection* tunnel = socks->TakeForRelay(SockAddr::FromIPv4(kSocksHostX, 0), location);
            if (tunnel == nullptr) return false;
            socks->SendSocksBindReply(tunnel, reply);
            tunnel->Attach(pipe.get());
            return true;
        });
        if (!taken) return nullptr;
        held.push_back(pipe);
        return pipe;
    }
    void Validate() {
        socks->OnMcConnectionValidated();
        EXPECT_TRUE(NetTestWaitFor([&] { return OnPool([&] { return socks->HasValidatedMc(); }); }));
    }
    SocksBytes SecondReplyToX() const { return SocksIPv4Reply(kSocksHostX, port); }

    PumpedCoreThread core;
    TCPSocketManager pool{1};
    SocksOwnerDouble owner;
    SocksClientDouble client{pool};
    std::shared_ptr<SocksConnections> socks;
    std::vector<std::shared_ptr<SocksTestPipe>> held;
    uint16_t port = 0;

private:
    DataPipeMessageThreadConfig* savedConfig_ = nullptr;
    std::shared_ptr<DataPipe> listenerHeld_;
    bool cleared_ = false;
};

// ---- The handshake, byte for byte

struct SocksHandshakeCase {
    const char* name;
    std::vector<SocksBytes> sends;  // one send() each
    SocksBytes reply;               // what the console receives
    bool closed;                    // then the agent ends the connection
    bool console;                   // the reply ends with the second reply (console connection)
};

const SocksBytes kSocksFullHandshake = SocksJoin({kSocksGreetingBytes, kSocksBindBytes});

std::vector<SocksHandshakeCase> SocksHandshakeCases() {
    std::vector<SocksBytes> byByte;
    for (uint8_t byte : kSocksFullHandshake) byByte.push_back({byte});
    const SocksBytes answered = SocksJoin({kSocksMethodBytes, kSocksFirstReplyBytes});
    return {
        {"TwoMethods", {{0x05, 0x02, 0x00, 0x02}}, {}, true, false},
        {"Version4", {{0x04, 0x01, 0x00}}, {}, true, false},
        {"Greeting", {kSocksGreetingBytes}, kSocksMethodBytes, false, false},
        {"Bind", {kSocksGreetingBytes, kSocksBindBytes}, answered, false, true},
        {"BindInOneWrite", {kSocksFullHandshake}, answered, false, true},
        {"BindByteByByte", byByte, answered, false, true},
        {"Connect", {kSocksGreetingBytes, {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}, kSocksMethodBytes, true, false},
        {"BindToAnAddress",
         {kSocksGreetingBytes, {0x05, 0x02, 0x00, 0x01, 0x7F, 0, 0, 1, 0x00, 0x50}},
         kSocksMethodBytes,
         true,
         false},
        {"BindIPv6", {kSocksGreetingBytes, SocksJoin({{0x05, 0x02, 0x00, 0x04}, SocksBytes(18, 0)})}, kSocksMethodBytes,
         true, false},
    };
}

class RelaySocksHandshakeTest : public RelaySocksTest, public ::testing::WithParamInterface<SocksHandshakeCase> {};

TEST_P(RelaySocksHandshakeTest, RepliesExactlyOrClosesWithoutReply) {
    const SocksHandshakeCase& row = GetParam();
    SocksConsole console(port, kSocksHostX);
    for (const SocksBytes& send : row.sends) ASSERT_TRUE(console.Send(send));
    SocksBytes expected = row.reply;
    if (row.console) expected = SocksJoin({expected, SecondReplyToX()});
    if (row.closed) {
        SocksBytes got;
        EXPECT_TRUE(console.ReadToEnd(got));
        EXPECT_EQ(got, expected);
        // Nothing of it is left behind.
        EXPECT_TRUE(NetTestWaitFor([&] { return socks->liveCount() == 0; }));
        return;
    }
    EXPECT_EQ(console.Read(expected.size()), expected);
    EXPECT_TRUE(console.Quiet());
    EXPECT_EQ(socks->liveCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Bytes, RelaySocksHandshakeTest, ::testing::ValuesIn(SocksHandshakeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every single wrong byte of the thirteen is refused, fed whole or byte by
// byte, and the method reply is asked for only after a correct greeting;
// bytes after the request are left for the tunnel.
TEST(RelaySocksHandshakeParse, RefusesAnyOtherByte) {
    using Step = RelayServer::SocksHandshake::Step;
    const SocksBytes extra = SocksText("rest");
    const SocksBytes full = SocksJoin({kSocksFullHandshake, extra});
    for (bool byByte : {false, true}) {
        for (size_t at = 0; at <= kSocksFullHandshake.size(); ++at) {
            for (uint8_t flip : {0x01, 0x80}) {
                SocksBytes bytes = full;
                const bool wrong = at < kSocksFullHandshake.size();
                if (wrong) bytes[at] ^= flip;
                RelayServer::SocksHandshake parse;
                std::vector<Step> steps;
                size_t left = 0;
                for (size_t from = 0; from < bytes.size() && !parse.done() && !parse.refused();) {
                    const size_t n = byByte ? 1 : bytes.size() - from;
                    std::span<const uint8_t> input(bytes.data() + from, n);
                    do {
                        const Step step = parse.Feed(&input);
                        if (step != Step::kMore) steps.push_back(step);
                    } while (!input.empty() && !parse.done() && !parse.refused());
                    left = input.size();
                    from += n;
                }
                const std::string where = "byte " + std::to_string(at) + (byByte ? " fed alone" : " fed whole");
                if (!wrong) {
                    EXPECT_EQ(steps, (std::vector<Step>{Step::kMethodReply, Step::kDone})) << where;
                    EXPECT_EQ(left, byByte ? 0u : extra.size()) << where;
                    continue;
                }
                // A wrong greeting byte gets no method reply.
                std::vector<Step> expected{Step::kRefused};
                if (at >= kSocksGreetingBytes.size()) expected.insert(expected.begin(), Step::kMethodReply);
                EXPECT_EQ(steps, expected) << where;
                EXPECT_TRUE(parse.refused());
                std::span<const uint8_t> more(full.data(), full.size());
                EXPECT_EQ(parse.Feed(&more), Step::kRefused);
                EXPECT_EQ(more.size(), full.size()) << where;
            }
        }
    }
}

// Silent and half-way clients end at the limit, counted from the accept;
// a connection that finished the handshake stays.
TEST_F(RelaySocksTest, HandshakeEndsAtTheLimit) {
    const auto start = std::chrono::steady_clock::now();
    SocksConsole silent(port, kSocksHostX);
    SocksConsole halfway(port, kSocksHostX);
    ASSERT_TRUE(halfway.Send(kSocksGreetingBytes));
    ASSERT_EQ(halfway.Read(2), kSocksMethodBytes);
    std::unique_ptr<SocksConsole> done = Handshaken(kSocksHostX);
    ASSERT_EQ(done->Read(10), SecondReplyToX());
    std::shared_ptr<SocksTestPipe> pipe = ClientPipe(0);

    const auto limit = std::chrono::seconds(RelayServer::kSocksHandshakeLimitSeconds);
    for (SocksConsole* console : {&silent, &halfway}) {
        SocksBytes got;
        EXPECT_TRUE(console->ReadToEnd(got, limit + kDeadline));
        EXPECT_TRUE(got.empty());
    }
    // The pool counts whole seconds: a little short of the limit at most, never at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit - std::chrono::seconds(2));
    EXPECT_TRUE(NetTestWaitFor([&] { return socks->liveCount() == 1; }));
    EXPECT_TRUE(done->Quiet());
    ASSERT_NE(pipe, nullptr);
    EXPECT_LE(pipe->state(), DataPipe::kEstablished);
}

// ---- The console connection and the validated source

// The first connection from X goes to the management client; after
// validation a second from X is given to a relay client; one from Y met on
// the way is refused.
TEST_F(RelaySocksTest, OnlyTheValidatedSourceCarriesTunnels) {
    LineCapture lines;
    std::unique_ptr<SocksConsole> first = Handshaken(kSocksHostX);
    EXPECT_EQ(first->Read(10), SecondReplyToX());
    ASSERT_NE(ClientPipe(0), nullptr);
    Validate();
    EXPECT_EQ(OnPool([&] { return socks->ValidatedMcSource().GetIPv4(); }), kSocksHostX);

    std::unique_ptr<SocksConsole> fromY = Handshaken(kSocksHostY);
    ASSERT_TRUE(WaitReady(1));
    std::unique_ptr<SocksConsole> second = Handshaken(kSocksHostX);
    ASSERT_TRUE(WaitReady(2));

    std::shared_ptr<SocksTestPipe> relay = TakeTunnel(McExpectedLocation::Any, SockAddr::FromIPv4(0x0A010203, 0x1234));
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(second->Read(10), SocksIPv4Reply(0x0A010203, 0x1234));
    SocksBytes fromYGot;
    EXPECT_TRUE(fromY->ReadToEnd(fromYGot));
    EXPECT_TRUE(fromYGot.empty());
    EXPECT_EQ(OnPool([&] { return socks->readyCount(); }), 0u);
    bool named = false;
    for (const std::string& line : lines.Lines())
        named = named || line.find("Rejecting SOCKS tunnel from 127.0.0.2 because it doesn't originate from validated "
                                   "MC source 127.0.0.1") != std::string::npos;
    EXPECT_TRUE(named);

    // The tunnel carries both ways.
    ASSERT_TRUE(second->Send(SocksText("ping")));
    EXPECT_TRUE(relay->WaitForBytes(4));
    EXPECT_EQ(relay->kept(), "ping");
    OnPool([&] { return relay->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pong"), 4)); });
    EXPECT_EQ(second->Read(4), SocksText("pong"));
}

// Without a management client the offered connection is deleted; with
// one, the console connection that closes is replaced by the next waiting.
TEST_F(RelaySocksTest, ConsoleConnectionIsReplacedWhenItCloses) {
    std::unique_ptr<SocksConsole> first = Handshaken(kSocksHostX);
    EXPECT_EQ(first->Read(10), SecondReplyToX());
    std::shared_ptr<SocksTestPipe> pipe = ClientPipe(0);
    ASSERT_NE(pipe, nullptr);
    Validate();
    std::unique_ptr<SocksConsole> second = Handshaken(kSocksHostX);
    ASSERT_TRUE(WaitReady(1));
    EXPECT_TRUE(second->Quiet());

    first->Close();
    EXPECT_TRUE(pipe->WaitForState(DataPipe::kError));
    // The next one becomes the console connection; the validation went with the old one.
    EXPECT_EQ(second->Read(10), SecondReplyToX());
    EXPECT_NE(ClientPipe(1), nullptr);
    EXPECT_FALSE(OnPool([&] { return socks->HasValidatedMc(); }));

    RelayServer::SetManagedClientLink(nullptr);
    pipe.reset();
    client.DropAll();
    SocksBytes got;
    EXPECT_TRUE(second->ReadToEnd(got));
    std::unique_ptr<SocksConsole> third = Handshaken(kSocksHostX);
    EXPECT_EQ(third->Read(10), SecondReplyToX());
    EXPECT_TRUE(core.PumpUntil([&] { return socks->liveCount() == 0; }));
    got.clear();
    EXPECT_TRUE(third->ReadToEnd(got));
    EXPECT_TRUE(got.empty());
}

// Bytes the console sends before a pipe sits above are held and handed up
// first; too many of them fail the connection.
TEST_F(RelaySocksTest, EarlyBytesReachThePipeAbove) {
    std::unique_ptr<SocksConsole> first = Handshaken(kSocksHostX, SocksText("early,"));
    EXPECT_EQ(first->Read(10), SecondReplyToX());
    std::shared_ptr<SocksTestPipe> pipe = ClientPipe(0);
    ASSERT_NE(pipe, nullptr);
    EXPECT_TRUE(pipe->WaitForBytes(6));
    EXPECT_EQ(pipe->kept(), "early,");
    ASSERT_TRUE(first->Send(SocksText("late")));
    EXPECT_TRUE(pipe->WaitForBytes(10));
    EXPECT_EQ(pipe->kept(), "early,late");

    std::unique_ptr<SocksConsole> waiting = Handshaken(kSocksHostX);
    ASSERT_TRUE(WaitReady(1));
    ASSERT_TRUE(waiting->Send(SocksBytes(RelayServer::kMaxHeldSocksBytes, 0x5A)));
    EXPECT_TRUE(waiting->Quiet());
    EXPECT_EQ(OnPool([&] { return socks->readyCount(); }), 1u);
    waiting->Send({0x5A});
    SocksBytes got;
    EXPECT_TRUE(waiting->ReadToEnd(got));
    EXPECT_TRUE(WaitReady(0));
}

// ---- Where the console end must be

struct SocksLocationCase {
    const char* name;
    bool consoleLocal;
    McExpectedLocation location;
    const char* refusal;  // null: taken
};

class RelaySocksLocationTest : public RelaySocksTest, public ::testing::WithParamInterface<SocksLocationCase> {};

TEST_P(RelaySocksLocationTest, TunnelOnTheExpectedSide) {
    const SocksLocationCase& row = GetParam();
    if (row.consoleLocal) owner.localHost = kSocksHostX;
    LineCapture lines;
    std::unique_ptr<SocksConsole> mc = Handshaken(kSocksHostX);
    EXPECT_EQ(mc->Read(10), SecondReplyToX());
    std::unique_ptr<SocksConsole> waiting = Handshaken(kSocksHostX);
    ASSERT_TRUE(WaitReady(1));

    std::shared_ptr<SocksTestPipe> tunnel = TakeTunnel(row.location, SockAddr::FromIPv4(0x0A000001, 80));
    if (row.refusal == nullptr) {
        ASSERT_NE(tunnel, nullptr);
        EXPECT_EQ(waiting->Read(10), SocksIPv4Reply(0x0A000001, 80));
        EXPECT_EQ(OnPool([&] { return socks->readyCount(); }), 0u);
        return;
    }
    EXPECT_EQ(tunnel, nullptr);
    // Left waiting for a request from the other side.
    EXPECT_EQ(OnPool([&] { return socks->readyCount(); }), 1u);
    EXPECT_TRUE(waiting->Quiet());
    bool named = false;
    for (const std::string& line : lines.Lines()) named = named || line.find(row.refusal) != std::string::npos;
    EXPECT_TRUE(named) << row.refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Sides, RelaySocksLocationTest,
    ::testing::Values(
        SocksLocationCase{"LocalWanted", true, McExpectedLocation::Local, nullptr},
        SocksLocationCase{"RemoteWanted", false, McExpectedLocation::Remote, nullptr},
        SocksLocationCase{"AnyLocal", true, McExpectedLocation::Any, nullptr},
        SocksLocationCase{"AnyRemote", false, McExpectedLocation::Any, nullptr},
        SocksLocationCase{"LocalWantedRemoteHere", false, McExpectedLocation::Local,
                          "client expects mc on local network and it is not"},
        SocksLocationCase{"RemoteWantedLocalHere", true, McExpectedLocation::Remote,
                          "client does not expect mc on local network and it is"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pending pipes

// The management client's events pipe attaches before any tunnel exists:
// its writes wait, reach the console in order once a tunnel is found, and
// later writes follow them.
TEST_F(RelaySocksTest, PendingWritesArriveInOrder) {
    std::shared_ptr<SocksTestPipe> events = SocksMakePipe(pool);
    held.push_back(events);
    socks->AttachToSocksConnection(events, SockAddr::FromIPv4(0x0A090807, 1234));
    ASSERT_TRUE(NetTestWaitFor([&] { return OnPool([&] { return socks->pendingCount(); }) == 1; }));
    EXPECT_EQ(events->state(), DataPipe::kConnected);

    // Pieces of the stream pattern, from the pipe's own thread and through
    // the pool's write queue from this one.
    const uint64_t kPiece = 70000;
    uint64_t at = 0;
    for (int i = 0; i < 3; ++i, at += kPiece) {
        OnPool([&] {
            Memory::ArenaSpan piece = TcpTestPatternBuffer(pool, at, kPiece);
            return events->Write(std::span<const uint8_t>(piece.data, piece.length));
        });
    }
    for (int i = 0; i < 3; ++i, at += kPiece) events->QueueWrite(TcpTestPatternBuffer(pool, at, kPiece));
    ASSERT_TRUE(NetTestWaitFor([&] {
        return OnPool([&] { return static_cast<PendingSocksConnection*>(events->next())->bufferedBytes(); }) == at;
    }));

    // The console connection first, then validation: the pending pipe
    // still waits for a second connection.
    std::unique_ptr<SocksConsole> mc = Handshaken(kSocksHostX);
    EXPECT_EQ(mc->Read(10), SecondReplyToX());
    Validate();
    EXPECT_EQ(OnPool([&] { return socks->pendingCount(); }), 1u);

    std::unique_ptr<SocksConsole> tunnel = Handshaken(kSocksHostX);
    EXPECT_EQ(tunnel->Read(10), SocksIPv4Reply(0x0A090807, 1234));
    SocksBytes stream = tunnel->Read(at);
    ASSERT_EQ(stream.size(), at);
    EXPECT_EQ(TcpTestPatternMismatches(stream.data(), stream.size(), 0), 0u);
    EXPECT_EQ(OnPool([&] { return socks->pendingCount(); }), 0u);

    events->QueueWrite(TcpTestPatternBuffer(pool, at, 1000));
    stream = tunnel->Read(1000);
    ASSERT_EQ(stream.size(), 1000u);
    EXPECT_EQ(TcpTestPatternMismatches(stream.data(), stream.size(), at), 0u);
    ASSERT_TRUE(tunnel->Send(SocksText("ack")));
    EXPECT_TRUE(events->WaitForBytes(3));
    EXPECT_EQ(events->kept(), "ack");
}

// A waiting pipe whose owner lets it go leaves the list at once; a tunnel
// that comes later is not spent on it.
TEST_F(RelaySocksTest, ReleasedPendingPipeLeavesTheList) {
    std::shared_ptr<SocksTestPipe> events = SocksMakePipe(pool);
    socks->AttachToSocksConnection(events, SockAddr::FromIPv4(0x0A000009, 9));
    ASSERT_TRUE(NetTestWaitFor([&] { return OnPool([&] { return socks->pendingCount(); }) == 1; }));
    EXPECT_EQ(socks->liveCount(), 1);
    events.reset();
    EXPECT_TRUE(NetTestWaitFor([&] { return OnPool([&] { return socks->pendingCount(); }) == 0; }));
    EXPECT_EQ(socks->liveCount(), 0);

    std::unique_ptr<SocksConsole> mc = Handshaken(kSocksHostX);
    EXPECT_EQ(mc->Read(10), SecondReplyToX());
    Validate();
    std::unique_ptr<SocksConsole> waiting = Handshaken(kSocksHostX);
    ASSERT_TRUE(WaitReady(1));
    EXPECT_TRUE(waiting->Quiet());
}

// Above the high-water mark the writer is told to wait and told again when
// the bytes have gone on; past the hard limit the pending pipe fails.
TEST_F(RelaySocksTest, PendingBufferHasAHighWaterMark) {
    std::shared_ptr<SocksTestPipe> events = SocksMakePipe(pool);
    held.push_back(events);
    socks->AttachToSocksConnection(events, SockAddr::FromIPv4(0x0A000002, 2));
    ASSERT_TRUE(NetTestWaitFor([&] { return OnPool([&] { return socks->pendingCount(); }) == 1; }));
    const uint64_t kPiece = 65536;
    uint64_t at = 0;
    bool more = true;
    while (more) {
        more = OnPool([&] {
            Memory::ArenaSpan piece = TcpTestPatternBuffer(pool, at, kPiece);
            return events->Write(std::span<const uint8_t>(piece.data, piece.length));
        });
        at += kPiece;
        ASSERT_LE(at, RelayServer::kPendingSocksHighWater + kPiece);
    }
    EXPECT_GE(at, RelayServer::kPendingSocksHighWater);
    EXPECT_FALSE(OnPool([&] { return events->CanWrite(); }));

    std::unique_ptr<SocksConsole> mc = Handshaken(kSocksHostX);
    EXPECT_EQ(mc->Read(10), SecondReplyToX());
    Validate();
    std::unique_ptr<SocksConsole> tunnel = Handshaken(kSocksHostX);
    EXPECT_EQ(tunnel->Read(10), SocksIPv4Reply(0x0A000002, 2));
    SocksBytes stream = tunnel->Read(at);
    ASSERT_EQ(stream.size(), at);
    EXPECT_EQ(TcpTestPatternMismatches(stream.data(), stream.size(), 0), 0u);
    // The write-ready reaches the pipe on the pool's thread after the bytes left.
    EXPECT_TRUE(NetTestWaitFor([&] { return events->writeReady.load() == 1; })) << events->writeReady.load();

    // A second pipe that keeps writing while nothing takes its bytes.
    std::shared_ptr<SocksTestPipe> flood = SocksMakePipe(pool);
    held.push_back(flood);
    const bool pending = OnPool([&] {
        PendingSocksConnection* waiting =
            socks->CreatePendingConnection(&pool, SockAddr::FromIPv4(0x0A000003, 3), McExpectedLocation::Any);
        if (waiting == nullptr) return false;
        flood->SetNextPipe(waiting);
        return true;
    });
    ASSERT_TRUE(pending);
    const SocksBytes block(kPiece, 1);
    for (uint64_t written = 0; written <= RelayServer::kPendingSocksHardLimit; written += kPiece)
        OnPool([&] { return flood->Write(std::span<const uint8_t>(block)); });
    EXPECT_EQ(flood->WaitForStateFrom(DataPipe::kError),
              std::make_pair(DataPipe::kError, static_cast<SYNC_ERROR>(SE_NOT_ENOUGH_MEMORY)));
    EXPECT_EQ(OnPool([&] { return socks->pendingCount(); }), 0u);
}

// A pending pipe that no waiting tunnel can take fails at once, so that
// its owner's console retries, while the tunnel keeps waiting.
TEST_F(RelaySocksTest, PendingPipeNoTunnelFitsFails) {
    std::unique_ptr<SocksConsole> mc = Handshaken(kSocksHostX);
    EXPECT_EQ(mc->Read(10), SecondReplyToX());
    ASSERT_NE(ClientPipe(0), nullptr);
    Validate();
    std::shared_ptr<SocksTestPipe> events = SocksMakePipe(pool);
    held.push_back(events);
    OnPool([&] {
        PendingSocksConnection* waiting =
            socks->CreatePendingConnection(&pool, SockAddr::FromIPv4(0x0A000004, 4), McExpectedLocation::Local);
        events->SetNextPipe(waiting);
        return true;
    });
    // Not on a local subnet: the request wants the other side.
    std::unique_ptr<SocksConsole> remote = Handshaken(kSocksHostX);
    EXPECT_EQ(events->WaitForStateFrom(DataPipe::kError),
              std::make_pair(DataPipe::kError, static_cast<SYNC_ERROR>(SE_OPERATION_DENIED)));
    EXPECT_EQ(OnPool([&] { return socks->pendingCount(); }), 0u);
    EXPECT_EQ(OnPool([&] { return socks->readyCount(); }), 1u);
    EXPECT_TRUE(remote->Quiet());
}

// ---- Caps

TEST_F(RelaySocksTest, WaitingConnectionsAreCapped) {
    std::vector<std::unique_ptr<SocksConsole>> silent;
    for (size_t i = 0; i < RelayServer::kMaxHandshakingSocks; ++i)
        silent.push_back(std::make_unique<SocksConsole>(port, kSocksHostX));
    ASSERT_TRUE(NetTestWaitFor([&] {
        return OnPool([&] { return socks->handshakingCount(); }) == RelayServer::kMaxHandshakingSocks;
    }));
    SocksConsole over(port, kSocksHostX);
    SocksBytes got;
    EXPECT_TRUE(over.ReadToEnd(got));
    EXPECT_TRUE(got.empty());
    for (auto& console : silent) EXPECT_TRUE(console->Quiet());
    silent.clear();
    ASSERT_TRUE(NetTestWaitFor([&] { return OnPool([&] { return socks->handshakingCount(); }) == 0; }));

    std::unique_ptr<SocksConsole> mc = Handshaken(kSocksHostX);
    EXPECT_EQ(mc->Read(10), SecondReplyToX());
    std::vector<std::unique_ptr<SocksConsole>> waiting;
    for (size_t i = 0; i < RelayServer::kMaxReadySocks; ++i) waiting.push_back(Handshaken(kSocksHostX));
    ASSERT_TRUE(WaitReady(RelayServer::kMaxReadySocks));
    // One more gets the method reply, never the first reply.
    SocksConsole extra(port, kSocksHostX);
    ASSERT_TRUE(extra.Send(kSocksFullHandshake));
    got.clear();
    EXPECT_TRUE(extra.ReadToEnd(got));
    EXPECT_EQ(got, kSocksMethodBytes);
    EXPECT_EQ(OnPool([&] { return socks->readyCount(); }), RelayServer::kMaxReadySocks);

    std::vector<std::shared_ptr<SocksTestPipe>> pending;
    for (size_t i = 0; i <= RelayServer::kMaxPendingSocks; ++i) {
        pending.push_back(SocksMakePipe(pool));
        held.push_back(pending.back());
        // Not validated: each waits.
        socks->AttachToSocksConnection(pending.back(), SockAddr::FromIPv4(0x0A000005, 5));
    }
    EXPECT_EQ(pending.back()->WaitForStateFrom(DataPipe::kError),
              std::make_pair(DataPipe::kError, static_cast<SYNC_ERROR>(SE_CONNECTION_THROTTLING)));
    EXPECT_EQ(OnPool([&] { return socks->pendingCount(); }), RelayServer::kMaxPendingSocks);
}

// ---- Clear

// Clear ends connections in every state (handshaking, waiting, the console
// connection, a tunnel in use, a pending pipe) and refuses later ones.
TEST_F(RelaySocksTest, ClearEndsEveryConnection) {
    std::unique_ptr<SocksConsole> mc = Handshaken(kSocksHostX);
    EXPECT_EQ(mc->Read(10), SecondReplyToX());
    std::shared_ptr<SocksTestPipe> mcPipe = ClientPipe(0);
    std::unique_ptr<SocksConsole> inUse = Handshaken(kSocksHostX);
    ASSERT_TRUE(WaitReady(1));
    std::shared_ptr<SocksTestPipe> tunnel = TakeTunnel(McExpectedLocation::Any, SockAddr::FromIPv4(0x0A000006, 6));
    ASSERT_NE(tunnel, nullptr);
    std::unique_ptr<SocksConsole> waiting = Handshaken(kSocksHostX);
    ASSERT_TRUE(WaitReady(1));
    SocksConsole handshaking(port, kSocksHostX);
    ASSERT_TRUE(handshaking.Send(kSocksGreetingBytes));
    ASSERT_EQ(handshaking.Read(2), kSocksMethodBytes);
    std::shared_ptr<SocksTestPipe> events = SocksMakePipe(pool);
    held.push_back(events);
    socks->AttachToSocksConnection(events, SockAddr::FromIPv4(0x0A000007, 7));
    ASSERT_TRUE(NetTestWaitFor([&] { return OnPool([&] { return socks->pendingCount(); }) == 1; }));
    EXPECT_EQ(socks->liveCount(), 5);
    std::weak_ptr<SocksTestPipe> mcWatch = mcPipe, tunnelWatch = tunnel;
    mcPipe.reset();
    tunnel.reset();

    ASSERT_TRUE(ClearAll());
    EXPECT_EQ(socks->liveCount(), 0);
    EXPECT_TRUE(mcWatch.expired());
    EXPECT_TRUE(tunnelWatch.expired());
    EXPECT_GE(events->state(), DataPipe::kError);
    for (SocksConsole* console : {mc.get(), inUse.get(), waiting.get(), &handshaking}) {
        SocksBytes got;
        EXPECT_TRUE(console->ReadToEnd(got));
    }
    EXPECT_EQ(OnPool([&] { return socks->readyCount() + socks->handshakingCount() + socks->pendingCount(); }), 0u);

    SocksConsole late(port, kSocksHostX);
    late.Send(kSocksFullHandshake);
    SocksBytes got;
    EXPECT_TRUE(late.ReadToEnd(got));
    EXPECT_TRUE(got.empty());
    // A pipe that comes too late is told so; it never waits.
    std::shared_ptr<SocksTestPipe> lateEvents = SocksMakePipe(pool);
    held.push_back(lateEvents);
    socks->AttachToSocksConnection(lateEvents, SockAddr::FromIPv4(0x0A000008, 8));
    EXPECT_EQ(lateEvents->WaitForStateFrom(DataPipe::kError),
              std::make_pair(DataPipe::kError, static_cast<SYNC_ERROR>(SE_OPERATION_DENIED)));
}

// ---- The second reply

TEST_F(RelaySocksTest, SecondReplyNamesTheAddress) {
    std::unique_ptr<SocksConsole> mc = Handshaken(kSocksHostX);
    EXPECT_EQ(mc->Read(10), SecondReplyToX());
    struct Row {
        SockAddr address;
        SocksBytes reply;
    };
    SocksBytes v6 = {0x05, 0x00, 0x00, 0x04, 0x20, 0x01, 0x0D, 0xB8};
    v6.resize(19, 0);
    v6.insert(v6.end(), {0x01, 0x01, 0xBB});
    const std::vector<Row> rows = {
        {SockAddr::FromIPv4(0xC0A80102, 65535), SocksIPv4Reply(0xC0A80102, 65535)},
        {SockAddr::Parse("[2001:db8::1]:443"), v6},
        // The wildcard: the connection's own address.
        {SockAddr::MakeAny(true), SecondReplyToX()},
        {SockAddr::FromIPv4(0, 9), SecondReplyToX()},
    };
    for (const Row& row : rows) {
        std::unique_ptr<SocksConsole> console = Handshaken(kSocksHostX);
        ASSERT_TRUE(WaitReady(1));
        ASSERT_NE(TakeTunnel(McExpectedLocation::Any, row.address), nullptr);
        EXPECT_EQ(console->Read(row.reply.size()), row.reply) << row.address.ToTextWithPort();
        EXPECT_TRUE(console->Quiet());
    }
}

// A console on IPv6: the second reply takes the IPv6 form, with the
// connection's own address for the wildcard, and its source is compared as
// an IPv6 address.
TEST_F(RelaySocksTest, ConsoleOverIPv6) {
    auto* listener = new RelayServer::SocksListenConnection(&pool, SockAddr::Parse("[::1]:0"), socks);
    std::shared_ptr<DataPipe> listening = DataPipe::MakeShared(listener);
    ASSERT_LE(listener->state(), DataPipe::kEstablished);
    listener->PostStackInitialized();
    const uint16_t port6 = listener->GetBoundAddress().port;
    SocksBytes own = {0x05, 0x00, 0x00, 0x04};
    own.resize(19, 0);
    own.insert(own.end(), {0x01, static_cast<uint8_t>(port6 >> 8), static_cast<uint8_t>(port6)});

    SocksConsole mc(port6);
    ASSERT_TRUE(mc.Send(kSocksFullHandshake));
    EXPECT_EQ(mc.Read(12 + own.size()), SocksJoin({kSocksMethodBytes, kSocksFirstReplyBytes, own}));
    ASSERT_NE(ClientPipe(0), nullptr);
    Validate();
    SocksConsole tunnel(port6);
    ASSERT_TRUE(tunnel.Send(kSocksFullHandshake));
    EXPECT_EQ(tunnel.Read(12), SocksJoin({kSocksMethodBytes, kSocksFirstReplyBytes}));
    ASSERT_TRUE(WaitReady(1));
    // A tunnel from 127.0.0.1 is not one from ::1.
    EXPECT_EQ(TakeTunnel(McExpectedLocation::Any, SockAddr::MakeAny(true)), nullptr);
    SocksBytes got;
    EXPECT_TRUE(tunnel.ReadToEnd(got));
    EXPECT_TRUE(got.empty());

    SocksConsole again(port6);
    ASSERT_TRUE(again.Send(kSocksFullHandshake));
    EXPECT_EQ(again.Read(12), SocksJoin({kSocksMethodBytes, kSocksFirstReplyBytes}));
    ASSERT_TRUE(WaitReady(1));
    std::shared_ptr<SocksTestPipe> pipe = SocksMakePipe(pool);
    held.push_back(pipe);
    const bool taken = OnPool([&] {
        SocksConnection* found = socks->TakeForRelay(socks->ValidatedMcSource(), McExpectedLocation::Any);
        if (found == nullptr) return false;
        socks->SendSocksBindReply(found, SockAddr::MakeAny(true));
        found->Attach(pipe.get());
        return true;
    });
    ASSERT_TRUE(taken);
    EXPECT_EQ(again.Read(own.size()), own);
}

}  // namespace
