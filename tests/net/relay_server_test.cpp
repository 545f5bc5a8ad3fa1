// The relay server's local subnets as proxy_server_local_addrs writes them,
// and streams between relay connections on two network threads: a real
// server with a relay listener on each of two TCP pools, and raw loopback
// clients that speak the relay packets. With the target's thread held,
// 1,000 chunks fill the ring of 1,024 entries and the rest waits in the
// overflow, in order; closes from either side, and a target that is gone
// before the stream reaches its thread, end with exactly one CLOSE.

#include <chrono>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "RelayTestSupport.h"
#include "TestMsgThreads.h"
#include "net/NetGlobals.h"
#include "net/RelayMcPipe.h"
#include "net/RelaySocks.h"
#include "net/RelayCrossThreadSocket.h"
#include "net/RelayServer.h"
#include "net/TCPSocketManager.h"
#include "support/RelayTestClient.h"
#include "util/net/SockAddr.h"

namespace relay_server_test {

using namespace testsupport::relay;

// Parses local subnet entries, then drives a live relay server in three fixtures: streams between
// two pools, streams joined to a console's SOCKS tunnels, and the agent's own relay connections.
// Each SetUp starts the network threads, fills the settings before the server is built from them,
// and opens listeners on port 0 whose bound port the clients dial. State that belongs to a network
// thread is read by queuing a task there and blocking on its answer. Each TearDown drops the
// listeners, steps the server's Stop task until it ends or 60 seconds pass, and stops the quota
// thread last.
SockAddr Address(const char* text) { return SockAddr::Parse(text); }

TEST(RelayLocalSubnetTest, EntriesParseOrFailWithTheirReason) {
    const struct {
        const char* text;
        const char* failure;  // empty: parsed
        const char* network;
    } cases[] = {
        {"10.0.0.0  255.0.0.0", "", "10.0.0.0"},
        {" 192.168.1.0/24 ", "", "192.168.1.0"},
        {"192.168.1.77/24", "", "192.168.1.0"},
        {"\t172.16.5.4\t255.240.0.0 ", "", "172.16.0.0"},
        {"fd00::1/8", "", "fd00::"},
        {"10.1.2.3/0", "failed to parse network mask", nullptr},
        {"10.1.2.3/33", "failed to parse network mask", nullptr},
        {"fd00::/129", "failed to parse network mask", nullptr},
        {"10.1.2.3/x", "failed to parse network mask", nullptr},
        {"10.0.0.0 255.0.0", "failed to parse network mask", nullptr},
        {"10.0.0.0 ffff::", "failed to parse network mask", nullptr},
        {"ten/8", "failed to parse network address", nullptr},
        {"host.example 255.0.0.0", "failed to parse network address", nullptr},
        {"10.0.0.0:80/8", "failed to parse network address", nullptr},
        {"10.0.0.0", "Expecting format 'address mask' or 'address/bits'", nullptr},
        {"10.0.0.0 255.0.0.0 x", "Expecting format 'address mask' or 'address/bits'", nullptr},
        {"10.0.0.0/8/8", "Expecting format 'address mask' or 'address/bits'", nullptr},
        {"", "Expecting format 'address mask' or 'address/bits'", nullptr},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        RelayServer::LocalSubnet subnet;
        EXPECT_EQ(RelayServer::ParseLocalSubnet(row.text, &subnet), row.failure);
        // A null network marks a row that must fail; what the parser left in the subnet is not
        // looked at then.
        if (row.network != nullptr) {
            EXPECT_EQ(subnet.network, Address(row.network));
        }
    }
}

TEST(RelayLocalSubnetTest, TheServerKeepsTheGoodEntriesAndMatchesByMask) {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*settings);
    settings->Set<TransferSettings::StringList>(
        tsid::proxy_server_local_addrs,
        {"10.0.0.0  255.0.0.0", " 192.168.1.0/24 ", "10.1.2.3/0", "oneword", "fd00::/8"});
    // No pool is passed: this test asks the server about its subnets and opens no connection.
    RelayServer::Server server(*settings, nullptr);
    ASSERT_EQ(server.localSubnets().size(), 3u);
    const struct {
        const char* address;
        bool local;
    } cases[] = {
        {"10.200.3.4:5000", true}, {"11.0.0.1:5000", false},    {"192.168.1.200:1", true},
        {"192.168.2.1:1", false},  {"[fd12::7]:9", true},       {"[fe80::1]:9", false},
        {"127.0.0.1:1", false},    {"[::ffff:10.0.0.9]:1", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(server.IsOnLocalSubnet(Address(row.address)), row.local);
    }
}

// A relay server whose clients arrive on two pools: A's listener on the
// main pool, B's on the second.
class RelayCrossThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Accepted peer connections read what the quota thread grants.
        Net::GetGlobals().StartThread();
        first_.StartThreads();
        second_.StartThreads();
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        // This fixture names no local subnets and turns this setting on instead; RelayMcPipeTest
        // does the reverse.
        settings_->Set<bool>(tsid::proxy_server_allow_wan_tunnels, true);
        // The server is built on the first pool although B's listener runs on the second, so a
        // stream from A to B has to cross from one network thread to the other.
        server_ = std::make_shared<RelayServer::Server>(*settings_, &first_);
        portA_ = Listen(first_, listenA_);
        portB_ = Listen(second_, listenB_);
    }
    void TearDown() override {
        // A test that fails between Hold and Release leaves the second pool's thread blocked. The
        // gate has to open before anything below waits for work on that thread.
        Release();
        listenA_.reset();
        listenB_.reset();
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::LazyTask stop = server_->Stop(scheduler);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stop.ResumeInnermost() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        EXPECT_TRUE(stop.Finished());
        EXPECT_FALSE(server_->stopFailed());
        EXPECT_EQ(server_->liveConnections(), 0u);
        // After a timeout the server stays referenced, so that the unfinished Stop task is not
        // left without it.
        if (stop.Finished()) server_.reset();
        // The pools must still run here, since their threads do the remaining deletions. The wait
        // is at most 6,000 times 10 ms, one minute, and ends as soon as both pools have no pipes.
        for (int i = 0; i < 6000 && (first_.pipeCount() != 0 || second_.pipeCount() != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        first_.Stop();
        second_.Stop();
        Net::GetGlobals().StopThread();
    }

    // The returned port is the one the system chose for port 0. The pointer handed out shares
    // ownership with the one from MakeShared but keeps the listener's own type, so resetting it
    // lets the pipe go through MakeShared's ownership, not through a plain delete.
    uint16_t Listen(TCPSocketManager& pool, std::shared_ptr<RelayServer::ListenConnection>& out) {
        auto* pipe = new RelayServer::ListenConnection(&pool, Address("127.0.0.1:0"), server_);
        out = std::shared_ptr<RelayServer::ListenConnection>(DataPipe::MakeShared(pipe), pipe);
        pipe->PostStackInitialized();
        return pipe->GetBoundAddress().port;
    }

    // Holds the pool's thread until Release.
    void Hold(TCPSocketManager& pool) {
        // Hold returns once the pool's thread is inside the task, so work queued to that pool
        // afterwards stays behind it. The promise sits in a shared pointer because a promise
        // cannot be copied along with the closure.
        auto entered = std::make_shared<std::promise<void>>();
        auto inside = entered->get_future();
        pool.QueueNT([release = release_, entered] {
            entered->set_value();
            release.wait();
        });
        inside.wait();
    }
    // Tests call this and TearDown calls it again; the flag keeps the second call from setting the
    // promise twice, which would throw. The gate opens once per fixture, so a Hold after Release
    // no longer holds anything.
    void Release() {
        if (!released_) {
            released_ = true;
            gate_.set_value();
        }
    }

    // A registered on the first pool, B on the second, joined by stream 5.
    void Join(Client& a, Client& b) {
        // A fatal assertion leaves just this function, so callers wrap Join in
        // ASSERT_NO_FATAL_FAILURE. Packets name the far end: A's connect carries B's id, and the
        // server delivers it to B carrying A's.
        ASSERT_TRUE(a.Register(idA_));
        ASSERT_TRUE(b.Register(idB_));
        ASSERT_TRUE(WaitRegistered(2));
        ASSERT_TRUE(a.Control(kConnect, 5, idB_));
        ASSERT_TRUE(IsPacket(b.Read(), kConnect, 5, idA_));
        ASSERT_TRUE(b.Control(kAccept, 5, idA_));
        ASSERT_TRUE(IsPacket(a.Read(), kAccept, 5, idB_));
    }
    // Waits up to 30 seconds (3,000 times 10 ms) for exactly this count, so it also serves to wait
    // for connections to go, as with 0. On a timeout it records both counts and returns false,
    // which lets the caller's ASSERT_TRUE end the test.
    bool WaitRegistered(size_t count) {
        for (int i = 0; i < 3000; ++i) {
            if (server_->registeredCount() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "live " << server_->liveConnections() << " registered " << server_->registeredCount();
        return false;
    }
    // The stream as A's connection holds it, read on the first pool's thread.
    std::shared_ptr<RelayServer::CrossThreadSocket> StreamOfA(uint32_t id) {
        // The closure may use locals by reference because get() blocks until it has run. For the
        // same reason this must not be called on the first pool's thread or while that pool is
        // held. The result is null when A is not registered, when it has no such stream, or when
        // the socket is of another type.
        std::promise<std::shared_ptr<RelayServer::CrossThreadSocket>> found;
        auto answer = found.get_future();
        first_.QueueNT([&] {
            RelayServer::IncomingConnection* a = server_->RegisteredConnection(PeerID::FromBytes(idA_.data(), 20));
            std::shared_ptr<RelayServer::Socket> socket =
                a != nullptr ? a->FindSocket(Relay::ConnectionID{PeerID::FromBytes(idB_.data(), 20), id}) : nullptr;
            found.set_value(std::dynamic_pointer_cast<RelayServer::CrossThreadSocket>(socket));
        });
        return answer.get();
    }

    // The pools are declared first and so destroyed last, after the server and the listeners that
    // refer to them.
    TCPSocketManager first_{41};
    TCPSocketManager second_{42};
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<RelayServer::Server> server_;
    std::shared_ptr<RelayServer::ListenConnection> listenA_;
    std::shared_ptr<RelayServer::ListenConnection> listenB_;
    uint16_t portA_ = 0;
    uint16_t portB_ = 0;
    const PeerBytes idA_ = Peer(0xA1);
    const PeerBytes idB_ = Peer(0xB2);
    std::promise<void> gate_;
    // Initialized from gate_, so it must stay declared after it. A shared future can be copied
    // into the closures that Hold queues.
    std::shared_future<void> release_ = gate_.get_future().share();
    bool released_ = false;
};

TEST_F(RelayCrossThreadTest, AThousandChunksWaitingForTheTargetFillTheRingThenTheOverflowInOrder) {
    Client a(portA_);
    Client b(portB_);
    ASSERT_NO_FATAL_FAILURE(Join(a, b));
    std::shared_ptr<RelayServer::CrossThreadSocket> stream = StreamOfA(5);
    ASSERT_NE(stream, nullptr);

    Hold(second_);
    // On A's thread, as A's connection hands over the chunks of its packets.
    std::promise<void> forwarded;
    first_.QueueNT([&] {
        RelayServer::IncomingConnection* from = server_->RegisteredConnection(PeerID::FromBytes(idA_.data(), 20));
        Relay::PacketHeader header =
            Relay::MakeDataHeader(Relay::ConnectionID{PeerID::FromBytes(idB_.data(), 20), 5}, 8);
        // The header announces 8 bytes, the length of one chunk; B later receives one DATA packet
        // of 8 bytes for each chunk.
        stream->OnHeader(from, header);
        for (int i = 0; i < 1000; ++i) {
            // Adding 1000 and cutting the first digit pads the number to three places: 7 becomes
            // "1007", then "007", so the chunk is "chunk007". Every chunk is thus 8 bytes long,
            // and its text shows its place in the order.
            const std::string chunk = "chunk" + std::to_string(1000 + i).substr(1);
            stream->OnData(from, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()),
                                                          chunk.size()));
        }
        forwarded.set_value();
    });
    // The counts below are stable from here on: A's thread has handed over its last chunk and B's
    // thread is still held, so nothing is taken out.
    forwarded.get_future().wait();
    EXPECT_EQ(stream->queueOfTarget().usable(), 1024u);
    // The two counts add up to 2,000 entries, two for each of the 1,000 chunks: 2,000 - 1,024 =
    // 976.
    EXPECT_EQ(stream->queueOfTarget().overflowCount(), 976u);
    // The test's own reference goes before the target's thread runs on, so that it does not
    // prolong the stream's life.
    stream.reset();
    Release();

    for (int i = 0; i < 1000; ++i) {
        std::optional<Packet> got = b.Read();
        ASSERT_TRUE(IsPacket(got, kData, 5, idA_, 8)) << i;
        ASSERT_EQ(got->payload, "chunk" + std::to_string(1000 + i).substr(1));
    }
    EXPECT_TRUE(b.NothingPending());
}

// Both passes use the same peer ids and stream id. A second CLOSE towards B would be read in place
// of the new CONNECT, and one towards A would show up in the NothingPending check.
TEST_F(RelayCrossThreadTest, ACloseFromEitherSideReachesTheOtherOnce) {
    for (const bool fromRequester : {true, false}) {
        SCOPED_TRACE(fromRequester ? "the requester closes" : "the target closes");
        Client a(portA_);
        Client b(portB_);
        ASSERT_NO_FATAL_FAILURE(Join(a, b));
        ASSERT_TRUE(a.Data(5, idB_, "before"));
        ASSERT_TRUE(IsPacket(b.Read(), kData, 5, idA_, 6));
        if (fromRequester) {
            ASSERT_TRUE(a.Control(kClose, 5, idB_));
            EXPECT_TRUE(IsPacket(b.Read(), kClose, 5, idA_));
        } else {
            ASSERT_TRUE(b.Control(kClose, 5, idA_));
            EXPECT_TRUE(IsPacket(a.Read(), kClose, 5, idB_));
        }
        // A new stream under the same pair proves nothing else was on its way.
        ASSERT_TRUE(a.Control(kConnect, 5, idB_));
        ASSERT_TRUE(IsPacket(b.Read(), kConnect, 5, idA_));
        EXPECT_TRUE(a.NothingPending());
        // The second stream is connected but not accepted; losing its requester must still give
        // the target a CLOSE.
        a.Abort();
        EXPECT_TRUE(IsPacket(b.Read(), kClose, 5, idA_));
        b.Abort();
        // Both ids must be free before the next pass registers them again and waits for a count of
        // 2.
        ASSERT_TRUE(WaitRegistered(0));
    }
}

TEST_F(RelayCrossThreadTest, ATargetGoneBeforeTheStreamReachesItsThreadAnswersOneClose) {
    Client a(portA_);
    Client b(portB_);
    ASSERT_TRUE(a.Register(idA_));
    ASSERT_TRUE(b.Register(idB_));
    ASSERT_TRUE(WaitRegistered(2));
    Hold(second_);
    // The server handles B's connection on the held thread, so it cannot notice the abort yet. B
    // still counts as registered when A's two connects arrive.
    b.Abort();
    ASSERT_TRUE(a.Control(kConnect, 7, idB_));
    ASSERT_TRUE(a.Control(kConnect, 8, idB_));
    // Both streams exist on A's side, posted to B's held thread.
    for (int i = 0; i < 3000 && (StreamOfA(7) == nullptr || StreamOfA(8) == nullptr); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(StreamOfA(8), nullptr);
    Release();
    // One CLOSE for each stream, in either order.
    std::optional<Packet> first = a.Read();
    std::optional<Packet> second = a.Read();
    ASSERT_TRUE(first && second);
    // Sorts the two answers by stream id, so the checks below do not depend on which stream was
    // answered first.
    if (first->id == 8) std::swap(first, second);
    EXPECT_TRUE(IsPacket(first, kClose, 7, idB_));
    EXPECT_TRUE(IsPacket(second, kClose, 8, idB_));
    // One registration is left, A's own.
    ASSERT_TRUE(WaitRegistered(1));
    // B's id is free again: a new connect waits for it and nothing else comes.
    ASSERT_TRUE(a.Control(kConnect, 9, idB_));
    Client c(portB_);
    ASSERT_TRUE(c.Register(idB_));
    EXPECT_TRUE(IsPacket(c.Read(), kConnect, 9, idA_));
    EXPECT_TRUE(a.NothingPending());
}

// Checks back pressure across the two threads: a target that does not read must stall the sender
// instead of letting the server buffer without bound. The client offers up to 256 MiB and has to
// stall below 64 MiB; then everything pushed must arrive unchanged and the stream must still work.
TEST_F(RelayCrossThreadTest, ATargetThatReadsNothingHoldsTheSenderOnTheOtherThread) {
    Client a(portA_);
    Client b(portB_);
    ASSERT_NO_FATAL_FAILURE(Join(a, b));
    const uint64_t pushed = a.PushUntilStalled(5, idB_, uint64_t{256} << 20, 3000);
    EXPECT_LT(pushed, uint64_t{64} << 20);
    // The sender is stalled, so it finishes on a thread of its own while this one reads B. Done
    // one after the other on this thread, the push could wait for reads that never come.
    std::future<bool> finished = std::async(std::launch::async, [&a] { return a.FinishPush(); });
    uint64_t received = 0;
    uint64_t wrong = 0;
    while (received < pushed) {
        std::optional<Packet> got = b.Read();
        ASSERT_TRUE(got && got->command == kData && got->id == 5) << received;
        // The counter advances with each byte, so a byte is compared with the pattern at its
        // offset in the whole stream, across packet borders. Differences are counted and checked
        // once at the end.
        for (char c : got->payload) wrong += static_cast<uint8_t>(c) != Client::PatternByte(received++) ? 1 : 0;
    }
    ASSERT_TRUE(finished.get());
    EXPECT_EQ(wrong, 0u);
    ASSERT_TRUE(a.Data(5, idB_, "after"));
    EXPECT_TRUE(IsPacket(b.Read(), kData, 5, idA_, 5));
}

}  // namespace relay_server_test

namespace relay_mc_pipe_test {

using namespace testsupport::relay;

constexpr uint32_t kConsoleHost = 0x7F000001;  // 127.0.0.1, on the local subnet
constexpr uint32_t kClientHost = 0x7F000002;   // 127.0.0.2, outside it
// The explicit lengths are needed because the bytes contain zeros: without the 3, this string
// would end before its last byte. The expected answer of 12 bytes is the 2-byte method reply
// followed by the 10-byte first BIND reply.
const std::string kGreeting("\x05\x01\x00", 3);
const std::string kBind("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kMethodAndFirstReply("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);

// The console's peer id as relay clients name it.
PeerBytes Console() {
    PeerBytes id = Peer(0xC0);
    id[0] = 0x22;
    return id;
}

// The management client: it keeps the console connection it is given.
class ConsoleLinkDouble final : public RelayServer::ManagedClientLink {
public:
    explicit ConsoleLinkDouble(ConnectionPool& pool) : pool_(pool) {}
    ~ConsoleLinkDouble() { Release(); }
    // Takes the connection out of its unique_ptr, so from here Release is what deletes it. The
    // lock covers the list, which the test's thread reads through given().
    void ConnectVia(std::unique_ptr<RelayServer::SocksConnection, DataPipeDeleter> socks) override {
        std::lock_guard<std::mutex> hold(lock_);
        given_.push_back(socks.release());
    }
    size_t given() {
        std::lock_guard<std::mutex> hold(lock_);
        return given_.size();
    }
    // Released on the pool's thread, as the client would.
    void Release() {
        // Deletions are queued, not run here, so the pool must still be running. Clearing the list
        // makes a repeated call harmless: TearDown releases before it stops the pool, and the
        // destructor then finds nothing to queue.
        std::lock_guard<std::mutex> hold(lock_);
        for (RelayServer::SocksConnection* socks : given_) pool_.QueueNT([socks] { socks->DeletePipePtr(); });
        given_.clear();
    }

private:
    ConnectionPool& pool_;
    std::mutex lock_;
    std::vector<RelayServer::SocksConnection*> given_;
};

// A relay server on one pool with its relay and SOCKS listeners; the
// console comes from 127.0.0.1, a local subnet, the relay client from
// 127.0.0.2, so the client gets a tunnel that is on the local side.
class RelayMcPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Net::GetGlobals().StartThread();
        // The default message thread and the client link are process-wide. They are set before the
        // pool starts, and TearDown puts the old default back after the pool has stopped.
        savedConfig_ = DataPipeMessageThreadConfig::GetDefault();
        DataPipeMessageThreadConfig::SetDefault(&core_);
        RelayServer::SetManagedClientLink(&link_);
        pool_.StartThreads();
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        settings_->Set<TransferSettings::StringList>(tsid::proxy_server_local_addrs, {"127.0.0.1/32"});
        server_ = std::make_shared<RelayServer::Server>(*settings_, &pool_);
        auto* relay = new RelayServer::ListenConnection(&pool_, SockAddr::Parse("127.0.0.1:0"), server_);
        relayListener_ = std::shared_ptr<DataPipe>(DataPipe::MakeShared(relay));
        relay->PostStackInitialized();
        relayPort_ = relay->GetBoundAddress().port;
        auto* socks = new RelayServer::SocksListenConnection(&pool_, SockAddr::Parse("127.0.0.1:0"), server_->socks());
        socksListener_ = std::shared_ptr<DataPipe>(DataPipe::MakeShared(socks));
        socks->PostStackInitialized();
        socksPort_ = socks->GetBoundAddress().port;
    }
    void TearDown() override {
        // The double holds console connections of its own; they have to go before the server is
        // asked to stop.
        link_.Release();
        relayListener_.reset();
        socksListener_.reset();
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::LazyTask stop = server_->Stop(scheduler);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stop.ResumeInnermost() && std::chrono::steady_clock::now() < limit) {
            // Work posted to the core thread runs when the test pumps it. Without this, a stop
            // that depends on such work would use up its 60 seconds.
            core_.Pump();
            std::this_thread::yield();
        }
        EXPECT_TRUE(stop.Finished());
        if (stop.Finished()) server_.reset();
        for (int i = 0; i < 6000 && pool_.pipeCount() != 0; ++i) {
            core_.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pool_.Stop();
        RelayServer::SetManagedClientLink(nullptr);
        DataPipeMessageThreadConfig::SetDefault(savedConfig_);
        Net::GetGlobals().StopThread();
    }

    // A console connection past its handshake.
    std::unique_ptr<Client> Tunnel() {
        // Greeting and BIND go out in one write. The second BIND reply is left unread for the
        // caller, because it comes when the server puts the connection to use, which may be much
        // later.
        auto console = std::make_unique<Client>(socksPort_, kConsoleHost);
        EXPECT_TRUE(console->Send(kGreeting + kBind));
        EXPECT_EQ(console->ReadBytes(12), kMethodAndFirstReply);
        return console;
    }
    // The second BIND reply naming 127.0.0.x and a port.
    static bool IsSecondReply(const std::string& reply, uint8_t host) {
        // Compares the first 8 of the 10 bytes: seven fixed ones and the last octet of the
        // address. The two port bytes are left unchecked. Host 2 therefore stands for 127.0.0.2.
        return reply.size() == 10 && reply.substr(0, 8) == std::string("\x05\x00\x00\x01\x7F\x00\x00", 7) + char(host);
    }
    // The first tunnel becomes the management client's console connection,
    // which it then validates.
    void ValidatedConsole() {
        // Kept in a member so that the console connection stays open for the rest of the test.
        mc_ = Tunnel();
        ASSERT_TRUE(core_.PumpUntil([&] { return link_.given() == 1; }));
        EXPECT_TRUE(IsSecondReply(mc_->ReadBytes(10), 1));
        server_->socks()->OnMcConnectionValidated();
        // The validation is not assumed to have taken effect when the call above returns, so the
        // state is polled on the pool's thread. A new promise is needed for each try, as one can
        // be answered just once.
        ASSERT_TRUE(core_.PumpUntil([&] {
            std::promise<bool> answer;
            auto result = answer.get_future();
            pool_.QueueNT([&] { answer.set_value(server_->socks()->HasValidatedMc()); });
            return result.get();
        }));
    }

    PumpedCoreThread core_;
    TCPSocketManager pool_{43};
    // Declared after pool_ and so destroyed before it: the destructor may still queue deletions
    // there.
    ConsoleLinkDouble link_{pool_};
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<RelayServer::Server> server_;
    std::shared_ptr<DataPipe> relayListener_;
    std::shared_ptr<DataPipe> socksListener_;
    uint16_t relayPort_ = 0;
    uint16_t socksPort_ = 0;
    std::unique_ptr<Client> mc_;
    DataPipeMessageThreadConfig* savedConfig_ = nullptr;
};

TEST_F(RelayMcPipeTest, AClientStreamToTheConsoleWaitsForATunnelThenCarriesRawBytesBothWays) {
    ASSERT_NO_FATAL_FAILURE(ValidatedConsole());
    const PeerBytes idR = Peer(0xA1);
    Client r(relayPort_, kClientHost);
    ASSERT_TRUE(r.connected());
    ASSERT_TRUE(r.Register(idR));
    // No tunnel waits yet: the request waits for one.
    ASSERT_TRUE(r.Control(kConnect, 3, Console()));
    std::unique_ptr<Client> tunnel = Tunnel();
    EXPECT_TRUE(IsSecondReply(tunnel->ReadBytes(10), 2));
    ASSERT_TRUE(IsPacket(r.Read(), kAccept, 3, Console()));

    ASSERT_TRUE(r.Data(3, Console(), "hello console"));
    EXPECT_EQ(tunnel->ReadBytes(13), "hello console");
    ASSERT_TRUE(tunnel->Send("hello agent"));
    std::optional<Packet> got = r.Read();
    ASSERT_TRUE(IsPacket(got, kData, 3, Console(), 11));
    EXPECT_EQ(got->payload, "hello agent");

    // The console ends the tunnel: the client's stream ends with one CLOSE.
    tunnel.reset();
    EXPECT_TRUE(IsPacket(r.Read(), kClose, 3, Console()));
    // None of the stream's traffic may stray to the management client's own console connection.
    EXPECT_TRUE(mc_->NothingPending());
}

TEST_F(RelayMcPipeTest, TheClientsCloseEndsTheTunnelAndAnUnfitTunnelIsRefused) {
    ASSERT_NO_FATAL_FAILURE(ValidatedConsole());
    const PeerBytes idR = Peer(0xA1);
    Client r(relayPort_, kClientHost);
    ASSERT_TRUE(r.Register(idR));
    std::unique_ptr<Client> tunnel = Tunnel();
    ASSERT_TRUE(r.Control(kConnect, 4, Console()));
    EXPECT_TRUE(IsSecondReply(tunnel->ReadBytes(10), 2));
    ASSERT_TRUE(IsPacket(r.Read(), kAccept, 4, Console()));
    ASSERT_TRUE(r.Control(kClose, 4, Console()));
    EXPECT_TRUE(tunnel->ClosedByServer());

    // A client on the local subnet needs a tunnel from outside it: the
    // waiting one from 127.0.0.1 does not fit, and the answer is CLOSE.
    std::unique_ptr<Client> local = Tunnel();
    Client l(relayPort_, kConsoleHost);
    ASSERT_TRUE(l.Register(Peer(0xB2)));
    ASSERT_TRUE(l.Control(kConnect, 5, Console()));
    EXPECT_TRUE(IsPacket(l.Read(), kClose, 5, Console()));
    // The refused tunnel is not used up: it got no second reply and goes on waiting.
    EXPECT_TRUE(local->NothingPending());
}

}  // namespace relay_mc_pipe_test

namespace relay_client_server_test {

// The agent's own relay clients against the real relay server: A's socket
// is opened through the registry, B's incoming stream reaches B's own
// relay connection; the bytes go both ways in order, one piece above the
// DATA limit, and A's close ends B's stream.
class RelayClientThroughServerTest : public relaytest::Fixture {
protected:
    void SetUp() override {
        // The base fixture comes first, since the server and the listener are built on its pool.
        // TearDown mirrors this and stops the server before the base fixture is taken down.
        relaytest::Fixture::SetUp();
        // The server's accepted connections read what the quota thread grants.
        Net::GetGlobals().StartThread();
        settings_ = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings_);
        settings_->Set<bool>(tsid::proxy_server_allow_wan_tunnels, true);
        server_ = std::make_shared<RelayServer::Server>(*settings_, &pool);
        auto* listener = new RelayServer::ListenConnection(&pool, SockAddr::Parse("127.0.0.1:0"), server_);
        listener_ = DataPipe::MakeShared(listener);
        listener->PostStackInitialized();
        address_ = ConfigAddress(SockAddr::Parse("127.0.0.1:" + std::to_string(listener->GetBoundAddress().port)));
    }
    void TearDown() override {
        listener_.reset();
        CoUtil::Scheduler scheduler{0, 0};
        CoTask::LazyTask stop = server_->Stop(scheduler);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (stop.ResumeInnermost() && std::chrono::steady_clock::now() < limit) {
            // Lets the fixture's message thread work off what the stop has posted to it.
            mt.Settle();
            std::this_thread::yield();
        }
        EXPECT_TRUE(stop.Finished());
        if (stop.Finished()) server_.reset();
        relaytest::Fixture::TearDown();
        Net::GetGlobals().StopThread();
    }
    std::shared_ptr<TransferSettings> settings_;
    std::shared_ptr<RelayServer::Server> server_;
    std::shared_ptr<DataPipe> listener_;
    ConfigAddress address_;
    // Receives the streams that arrive at B's connection and keeps them until the test takes one,
    // under the listener's lock.
    relaytest::KeepingListener streams_;
};

TEST_F(RelayClientThroughServerTest, AStreamRunsBothWaysInOrderAndEndsWithItsOpener) {
    const PeerID b = relaytest::Peer(0xBB);
    std::shared_ptr<Relay::Connection> atB = relaytest::OpenDirect(pool, address_, b, &streams_, &mt);
    ASSERT_NE(atB, nullptr);
    // B registers first, so that A's connect finds it.
    ASSERT_TRUE(NetTestWaitFor([&] { return server_->registeredCount() == 1; }));
    std::shared_ptr<TcpTestReader> ra = Open(b, address_);
    ASSERT_NE(ra, nullptr);
    ASSERT_TRUE(NetTestWaitFor([&] {
        std::lock_guard<std::mutex> hold(streams_.lock);
        return !streams_.kept.empty();
    }));
    Relay::Socket* socket;
    {
        std::lock_guard<std::mutex> hold(streams_.lock);
        // Ownership leaves the list here and passes to the reader below through SetNextPipe.
        socket = streams_.kept.front().release();
    }
    // At B's end the stream is named after its opener, so the peer is A's id.
    EXPECT_EQ(socket->GetConnectionId().peer, own);
    auto* rbRaw = new TcpTestReader(&pool, true);
    std::shared_ptr<DataPipe> rbHeld = DataPipe::MakeShared(rbRaw);
    // The pipes are joined on the pool's thread: first the socket below the reader, then the
    // notice that the stack is complete.
    TcpTestRunOn(pool, [&] {
        rbRaw->SetNextPipe(socket);
        rbRaw->StackInitialized();
        return 0;
    });
    ASSERT_TRUE(ra->WaitForState(DataPipe::kConnected));

    // The sizes run from a single byte to one 3 bytes above the payload limit, which cannot travel
    // in one DATA packet and has to be split.
    const uint64_t pieces[] = {1, 1460, 65536, 1 << 20, uint64_t{Relay::kMaxPayload} + 3, 777};
    uint64_t total = 0;
    for (uint64_t piece : pieces) {
        TcpTestRunOn(pool, [&] {
            // Each piece continues the pattern at the running total: the second starts at offset
            // 1, the third at 1,461. A lost, repeated or swapped piece therefore shows up as
            // mismatches, not just as a wrong length. Both directions carry the same bytes at the
            // same time.
            ra->WriteBuffer(TcpTestPatternBuffer(pool, total, piece));
            rbRaw->WriteBuffer(TcpTestPatternBuffer(pool, total, piece));
            return 0;
        });
        total += piece;
    }
    ASSERT_TRUE(rbRaw->WaitForBytes(total));
    ASSERT_TRUE(ra->WaitForBytes(total));
    EXPECT_EQ(rbRaw->received(), total);
    EXPECT_EQ(ra->received(), total);
    EXPECT_EQ(rbRaw->mismatches(), 0u);
    EXPECT_EQ(ra->mismatches(), 0u);

    // The fixture's list and the local pointer both refer to A's reader; both must let go before
    // its stream closes.
    readers.clear();
    ra.reset();
    // The opener's close must reach B as an orderly end of the connection, not as some other
    // error.
    EXPECT_EQ(rbRaw->WaitForStateFrom(DataPipe::kError).second, SE_CONNECTION_EOF);
    rbHeld.reset();
    registry->CloseAll();
    atB.reset();
}

}  // namespace relay_client_server_test
