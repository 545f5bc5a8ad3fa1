// A tracker server's connections against a tracker the test runs on
// loopback (four-byte big-endian lengths and bencoded dictionaries). The
// test thread is the core thread: it runs what the sockets post and the
// server's timers, on a steady clock the test moves by hand.

#include "net/TrackerServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MsgSockTestChain.h"
#include "TrackerTestSupport.h"
#include "NetTestStream.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/ServiceConnection.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/time/CachedClock.h"
#include "util/time/MonotonicClock.h"

namespace tracker_server_test {

using tracker_test_support::Encode;
using tracker_test_support::FakeTracker;
using tracker_test_support::Message;
using tracker_test_support::RecvExact;

// The controller's side, recorded.
class Recorder final : public Tracker::Server::IListener {
public:
    void OnServerMessage(const std::shared_ptr<Tracker::Server>&, const BencodedDict& message) override {
        messages.push_back(BencToSafeJson(message));
    }
    void OnServerStateChanged(const std::shared_ptr<Tracker::Server>&, Tracker::Server::State state,
                              int slot) override {
        states.emplace_back(state, slot);
    }
    int* GetPreferredSlot() override { return &preferred; }

    int preferred = Tracker::Server::kNoSlot;
    std::vector<std::string> messages;
    std::vector<std::pair<Tracker::Server::State, int>> states;
};

class TrackerServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = DataPipeMessageThreadConfig::GetDefault();
        DataPipeMessageThreadConfig::SetDefault(&core);
        savedSteady_ = CachedSteadyClock.load();
        savedWall_ = CachedWallClock.load();
        savedDisable4_ = g_coreSettings.net_disable_ipv4;
        savedDisable6_ = g_coreSettings.net_disable_ipv6;
        savedMaxPacket_ = g_coreSettings.max_packet_size;
        g_coreSettings.max_packet_size = 1;
        settings = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*settings);
        ASSERT_TRUE(settings->Set<std::string>(tsid::tracker_protocols, "tcp"));
        ASSERT_TRUE(tracker.ok());
    }
    void TearDown() override {
        server.reset();
        // Every socket gone before the core thread and the settings go.
        EXPECT_TRUE(core.PumpUntil([this] { return core.users.load() == 0; }));
        EXPECT_TRUE(NetTestWaitFor([] { return Net::GetServicePool().pipeCount() == 0; }));
        Net::SetUdpManagers(nullptr, nullptr);
        g_coreSettings.net_disable_ipv4 = savedDisable4_;
        g_coreSettings.net_disable_ipv6 = savedDisable6_;
        g_coreSettings.max_packet_size = savedMaxPacket_;
        CachedSteadyClock.store(savedSteady_);
        CachedWallClock.store(savedWall_);
        DataPipeMessageThreadConfig::SetDefault(savedConfig_);
    }

    std::shared_ptr<Tracker::Server> Make(const SockAddr& ipv4, const SockAddr& ipv6) {
        return std::make_shared<Tracker::Server>(settings, ipv4, ipv6, &recorder, 300);
    }
    // Moves the test clock and runs what became due.
    void Advance(int64_t seconds) {
        CachedSteadyClock.fetch_add(seconds);
        CachedWallClock.fetch_add(seconds);
        core.Pump();
    }
    bool StateIs(Tracker::Server::State state) {
        return core.PumpUntil([&] { return server->state() == state; });
    }
    // A server on the tracker's IPv4 address, connected on slot 3 with the
    // tracker's end of it; -1 when that failed.
    int ConnectOverTcp4() {
        server = Make(tracker.address, SockAddr::MakeAny(true));
        server->Start();
        const int fd = tracker.Accept();
        if (fd < 0 || !StateIs(Tracker::Server::kConnected)) return -1;
        return fd;
    }
    // A "get_peers" sent on slot 3, answered unless asked otherwise.
    void AskAndAnswer(int fd, bool answer = true) {
        server->Send(3, Message("m", "get_peers"));
        const std::optional<std::string> asked = FakeTracker::ReadFrame(fd);
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(FakeTracker::Json(*asked), "{\"m\":\"get_peers\"}");
        if (!answer) return;
        const size_t before = recorder.messages.size();
        FakeTracker::SendFrame(fd, Encode(Message("share", "s1")));
        ASSERT_TRUE(core.PumpUntil([&] { return recorder.messages.size() == before + 1; }));
    }

    PumpedCoreThread core;
    Recorder recorder;
    std::shared_ptr<TransferSettings> settings;
    FakeTracker tracker{"127.0.0.1"};
    std::shared_ptr<Tracker::Server> server;

private:
    DataPipeMessageThreadConfig* savedConfig_ = nullptr;
    int64_t savedSteady_ = 0;
    int64_t savedWall_ = 0;
    uint8_t savedDisable4_ = 0;
    uint8_t savedDisable6_ = 0;
    int32_t savedMaxPacket_ = 0;
};

TEST_F(TrackerServerTest, AnswersOverTcpReachTheListenerAndMakeTheSlotFunctional) {
    const int fd = ConnectOverTcp4();
    ASSERT_GE(fd, 0);
    using S = Tracker::Server;
    EXPECT_EQ(recorder.states, (std::vector<std::pair<S::State, int>>{{S::kConnecting, 4}, {S::kConnected, 3}}));
    EXPECT_EQ(server->currentSlot(), 3);
    EXPECT_EQ(server->functionalSlot(), S::kNoSlot);
    EXPECT_EQ(server->GetActiveTransport(), TCP);
    EXPECT_EQ(server->GetActiveAddressFamily(), SockAddr::kFamilyIPv4);

    server->Send(3, Message("m", "get_peers"));
    ASSERT_EQ(FakeTracker::Json(FakeTracker::ReadFrame(fd).value_or("")), "{\"m\":\"get_peers\"}");
    EXPECT_NE(server->slot(3).waitingSince, 0);
    FakeTracker::SendFrame(fd, "d5:peersle5:share2:s14:timei7ee");
    ASSERT_TRUE(core.PumpUntil([&] { return recorder.messages.size() == 1; }));
    // The safe JSON prints strings in hex.
    EXPECT_EQ(recorder.messages[0], "{\"peers\":[],\"share\":\"7331\",\"time\":7}");
    EXPECT_EQ(server->functionalSlot(), 3);
    EXPECT_EQ(server->slot(3).waitingSince, 0);
    EXPECT_EQ(server->slot(3).status, S::kSlotConnected);
}

// After a message the tracker has 30 seconds: at the 31st the slot fails,
// its connection goes and, with no other slot, the server fails. Only a
// dictionary with something in it counts as an answer.
TEST_F(TrackerServerTest, OnlyARealAnswerWithinThirtySecondsKeepsTheSlot) {
    const struct {
        const char* name;
        const char* reply;  // null: none
        size_t heard;       // messages handed to the listener
        bool fails;
    } rows[] = {
        {"no reply", nullptr, 0, true},
        {"empty dictionary", "de", 1, true},
        {"not bencoding", "garbage", 0, true},
        {"a list", "le", 0, true},
        {"answer", "d5:peerslee", 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        recorder = Recorder();
        const int fd = ConnectOverTcp4();
        ASSERT_GE(fd, 0);
        AskAndAnswer(fd, false);
        if (r.reply != nullptr) FakeTracker::SendFrame(fd, r.reply);
        // The reply is in when a marker sent after it is.
        FakeTracker::SendFrame(fd, "de");
        ASSERT_TRUE(core.PumpUntil([&] { return recorder.messages.size() == r.heard + 1; }));

        Advance(30);
        EXPECT_EQ(server->slot(3).status, Tracker::Server::kSlotConnected);
        EXPECT_TRUE(server->HasConnection(3));
        Advance(1);
        if (!r.fails) {
            EXPECT_EQ(server->state(), Tracker::Server::kConnected);
            EXPECT_EQ(server->slot(3).error, 0u);
            server.reset();
            EXPECT_TRUE(FakeTracker::SeesEnd(fd));
            continue;
        }
        EXPECT_EQ(server->slot(3).status, Tracker::Server::kSlotFailed);
        EXPECT_EQ(server->slot(3).error, SE_TRACKER_NOT_RESPONDING);
        EXPECT_EQ(server->slot(3).errorText, "Tracker not responding");
        EXPECT_FALSE(server->HasConnection(3));
        EXPECT_EQ(server->state(), Tracker::Server::kFailed);
        EXPECT_EQ(server->GetActiveTransport(), UNKNOWN);
        EXPECT_EQ(recorder.states.back(), std::make_pair(Tracker::Server::kFailed, 4));
        EXPECT_TRUE(FakeTracker::SeesEnd(fd));

        BencodedDict report;
        server->ReportStatus(report);
        const std::string at = tracker.address.ToTextWithPort();
        EXPECT_EQ(BencToSafeJson(report),
                  "{\"" + at + "\":{\"TCP\":{\"error\":\"SE_TRACKER_NOT_RESPONDING\",\"msg\":\"error: Tracker not " +
                      "responding\",\"t\":" + std::to_string(server->slot(3).time) + "},\"uTP\":{\"error\":\"" +
                      SyncErrorName(0) + "\",\"t\":" + std::to_string(server->slot(0).time) + "}}}");
        server.reset();
    }
}

TEST_F(TrackerServerTest, AConnectionIdleForMoreThanTwentySecondsSendsAnEmptyMessage) {
    const int fd = ConnectOverTcp4();
    ASSERT_GE(fd, 0);
    AskAndAnswer(fd);
    // 20 seconds without sending: nothing yet, so the next frame is ours.
    Advance(20);
    server->Send(3, Message("m", "one"));
    EXPECT_EQ(FakeTracker::Json(FakeTracker::ReadFrame(fd).value_or("")), "{\"m\":\"one\"}");
    FakeTracker::SendFrame(fd, "d1:ai1ee");
    ASSERT_TRUE(core.PumpUntil([&] { return server->slot(3).waitingSince == 0; }));
    Advance(20);
    Advance(1);
    // The keep-alive is the length word of an empty message.
    uint8_t word[4] = {9, 9, 9, 9};
    ASSERT_TRUE(RecvExact(fd, word, sizeof(word)));
    EXPECT_EQ(std::vector<uint8_t>(word, word + 4), std::vector<uint8_t>(4, 0));
    // One only: the next frame is the next message, and no answer is awaited for it.
    EXPECT_EQ(server->slot(3).waitingSince, 0);
    server->Send(3, Message("m", "two"));
    EXPECT_EQ(FakeTracker::Json(FakeTracker::ReadFrame(fd).value_or("")), "{\"m\":\"two\"}");
    EXPECT_EQ(server->state(), Tracker::Server::kConnected);
}

TEST_F(TrackerServerTest, TheServerIsSharedByItsHoldersAndClosesWithTheLast) {
    const int fd = ConnectOverTcp4();
    ASSERT_GE(fd, 0);
    std::shared_ptr<Tracker::Server> other = server;
    std::weak_ptr<Tracker::Server> watch = server;
    server.reset();
    core.Pump();
    ASSERT_FALSE(watch.expired());
    other->Send(3, Message("m", "still"));
    EXPECT_EQ(FakeTracker::Json(FakeTracker::ReadFrame(fd).value_or("")), "{\"m\":\"still\"}");
    other.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(FakeTracker::SeesEnd(fd));
}

TEST_F(TrackerServerTest, AClosedConnectionFailsTheSlotWithItsErrorAndStartTriesAgain) {
    const int fd = ConnectOverTcp4();
    ASSERT_GE(fd, 0);
    AskAndAnswer(fd);
    ::shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(StateIs(Tracker::Server::kFailed));
    EXPECT_EQ(server->slot(3).status, Tracker::Server::kSlotFailed);
    EXPECT_EQ(server->slot(3).error, SE_CONNECTION_EOF);
    EXPECT_FALSE(server->HasConnection(3));
    EXPECT_EQ(server->currentSlot(), Tracker::Server::kNoSlot);
    EXPECT_EQ(server->functionalSlot(), Tracker::Server::kNoSlot);

    server->Start();
    EXPECT_EQ(server->slot(3).status, Tracker::Server::kSlotConnecting);
    const int again = tracker.Accept();
    ASSERT_GE(again, 0);
    ASSERT_TRUE(StateIs(Tracker::Server::kConnected));
    AskAndAnswer(again);
}

// Which slots Start opens: a transport left out of tracker_protocols, a
// family switched off or an endpoint without an address of the family fails
// the slot with no error and no connection; a paused pool leaves it alone.
TEST_F(TrackerServerTest, StartOpensOnlyTheSlotsThatMayBeUsed) {
    using S = Tracker::Server;
    constexpr S::SlotStatus N = S::kSlotNone, C = S::kSlotConnecting, F = S::kSlotFailed;
    const struct {
        const char* name;
        const char* protocols;
        bool ipv6Address;
        bool disable4;
        bool disable6;
        int preferred;
        S::SlotStatus expected[4];
    } rows[] = {
        {"IPv4 only, IPv6 off", "utp;tcp", false, false, true, 4, {N, F, F, C}},
        {"IPv6 address, IPv6 off", "utp;tcp", true, false, true, 4, {N, F, F, C}},
        {"tcp only: no uTP slot even with a pool", "tcp", false, false, false, 4, {F, F, F, C}},
        {"IPv4 off", "utp;tcp", false, true, false, 4, {F, F, F, F}},
        {"preferred slot tried alone", "tcp", false, false, false, 3, {N, N, N, C}},
        {"nothing allowed", "", false, false, false, 4, {F, F, F, F}},
    };
    // A uTP pool for IPv4 that refuses new connections.
    NetTestRunningPool udp4;
    udp4.pool.Pause();
    Net::SetUdpManagers(&udp4.pool, nullptr);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        recorder = Recorder();
        recorder.preferred = r.preferred;
        ASSERT_TRUE(settings->Set<std::string>(tsid::tracker_protocols, r.protocols));
        g_coreSettings.net_disable_ipv4 = r.disable4;
        g_coreSettings.net_disable_ipv6 = r.disable6;
        server = Make(tracker.address, r.ipv6Address ? SockAddr::Parse("[::1]:9") : SockAddr::MakeAny(true));
        server->Start();
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(server->slot(s).status, r.expected[s]) << "slot " << s;
            EXPECT_EQ(server->slot(s).error, 0u) << "slot " << s;
            EXPECT_EQ(server->HasConnection(s), r.expected[s] == C) << "slot " << s;
        }
        EXPECT_EQ(recorder.states, (std::vector<std::pair<S::State, int>>{{S::kConnecting, r.preferred}}));
        if (r.expected[3] == C) {
            const int fd = tracker.Accept();
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(StateIs(S::kConnected));
        }
        server.reset();
        ASSERT_TRUE(core.PumpUntil([this] { return core.users.load() == 0; }));
    }
    EXPECT_TRUE(NetTestWaitFor([] { return Net::GetServicePool().pipeCount() == 0; }));
    Net::SetUdpManagers(nullptr, nullptr);
    udp4.pool.Resume();
}

// Working on slot 3, the server tries the better slots every 300 seconds;
// once TCP over IPv6 answers, the IPv4 connection is closed as unused.
TEST_F(TrackerServerTest, ABetterSlotThatAnswersReplacesTheWorseOne) {
    FakeTracker tracker6("[::1]");
    if (!tracker6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    using S = Tracker::Server;
    recorder.preferred = 3;
    server = Make(tracker.address, tracker6.address);
    server->Start();
    EXPECT_EQ(server->slot(2).status, S::kSlotNone);
    const int fd4 = tracker.Accept();
    ASSERT_GE(fd4, 0);
    ASSERT_TRUE(StateIs(S::kConnected));
    AskAndAnswer(fd4);
    ASSERT_EQ(server->functionalSlot(), 3);

    Advance(299);
    EXPECT_EQ(server->slot(2).status, S::kSlotNone);
    Advance(1);
    EXPECT_EQ(server->slot(2).status, S::kSlotConnecting);
    const int fd6 = tracker6.Accept();
    ASSERT_GE(fd6, 0);
    ASSERT_TRUE(core.PumpUntil([&] { return server->slot(2).status == S::kSlotConnected; }));
    EXPECT_EQ(server->currentSlot(), 2);
    EXPECT_EQ(recorder.states.back(), std::make_pair(S::kConnected, 2));
    EXPECT_TRUE(server->HasConnection(3));

    server->Send(2, Message("m", "get_peers"));
    ASSERT_EQ(FakeTracker::Json(FakeTracker::ReadFrame(fd6).value_or("")), "{\"m\":\"get_peers\"}");
    FakeTracker::SendFrame(fd6, Encode(Message("share", "s1")));
    ASSERT_TRUE(core.PumpUntil([&] { return server->functionalSlot() == 2; }));
    EXPECT_FALSE(server->HasConnection(3));
    EXPECT_EQ(server->slot(3).status, S::kSlotNone);
    EXPECT_TRUE(FakeTracker::SeesEnd(fd4));
    EXPECT_EQ(server->GetActiveTransport(), TCP);
    EXPECT_EQ(server->GetActiveAddressFamily(), SockAddr::kFamilyIPv6);
}

// Every slot over a feeder the test drives: the test thread plays the
// pool's network thread too, so slots come up, answer and end when it says.
class FedServer final : public Tracker::Server {
public:
    FedServer(ConnectionPool& pool, IListener* listener)
        : Server(nullptr, SockAddr::Parse("10.0.0.1:4000"), SockAddr::Parse("[fd00::1]:4000"), listener, 300),
          pool_(pool) {}
    std::array<MsgSockTestFeeder*, kSlotCount> feeders{};
    std::vector<int> unused;

protected:
    std::shared_ptr<SyncMessageSocket> OpenConnection(const SockAddr&, int slot, Attempt* attempt) override {
        *attempt = Attempt::kMade;
        auto* feeder = new MsgSockTestFeeder(&pool_);
        auto* socket = new SyncMessageSocket(&pool_, this, 30);
        socket->BindWithNextMT(feeder);
        feeders[slot] = feeder;
        return std::static_pointer_cast<SyncMessageSocket>(DataPipe::MakeShared(socket));
    }
    void OnConnectionUnused(SyncMessageSocket* socket) override {
        for (int s = 0; s < kSlotCount; ++s)
            if (HasConnection(s) && feeders[s] != nullptr && feeders[s]->upper() == socket) unused.push_back(s);
    }

private:
    ConnectionPool& pool_;
};

class TrackerServerSlotsTest : public TrackerServerTest {
protected:
    void SetUp() override {
        TrackerServerTest::SetUp();
        fed = std::make_shared<FedServer>(pool, &recorder);
        fed->Start();
        Turn();
    }
    void TearDown() override {
        fed.reset();
        for (int i = 0; i < 50 && pool.pipeCount() != 0; ++i) Turn();
        EXPECT_EQ(pool.pipeCount(), 0);
        TrackerServerTest::TearDown();
    }
    // One turn of the network thread, then of the core thread.
    void Turn() {
        pool.RunOnce();
        core.Pump();
    }
    void Up(int slot) {
        fed->feeders[slot]->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
        Turn();
    }
    void Answer(int slot) {
        fed->feeders[slot]->Feed(std::string("\0\0\0\x08" "d1:pi1ee", 4 + 8));
        Turn();
    }

    const int64_t start = static_cast<int64_t>(GetMonotonicMicros() / 1000000);
    ConnectionPool pool{"fed", 1, false, start};
    std::shared_ptr<FedServer> fed;
};

// uTP over IPv4 comes up after TCP over IPv4 and answers after it: it takes
// over and every worse connection is closed as unused. When it ends without
// an error code, it fails as closed by the tracker, and with nothing better
// left the server fails.
TEST_F(TrackerServerSlotsTest, TheBestAnsweringSlotClosesTheOthersAndItsEndFailsTheServer) {
    using S = Tracker::Server;
    for (int s = 0; s < 4; ++s) EXPECT_EQ(fed->slot(s).status, S::kSlotConnecting);
    Up(3);
    Up(0);
    EXPECT_EQ(recorder.states,
              (std::vector<std::pair<S::State, int>>{{S::kConnecting, 4}, {S::kConnected, 3}, {S::kConnected, 0}}));
    EXPECT_EQ(fed->currentSlot(), 0);
    EXPECT_EQ(fed->GetActiveTransport(), uTP);

    Answer(3);
    EXPECT_EQ(fed->functionalSlot(), 3);
    EXPECT_TRUE(fed->unused.empty());
    Answer(0);
    EXPECT_EQ(fed->functionalSlot(), 0);
    EXPECT_EQ(fed->unused, (std::vector<int>{1, 2, 3}));
    for (int s = 1; s < 4; ++s) {
        EXPECT_FALSE(fed->HasConnection(s)) << s;
        EXPECT_EQ(fed->slot(s).status, S::kSlotNone) << s;
    }
    EXPECT_EQ(fed->GetActiveAddressFamily(), SockAddr::kFamilyIPv4);

    fed->feeders[0]->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError());
    Turn();
    EXPECT_EQ(fed->slot(0).status, S::kSlotFailed);
    EXPECT_EQ(fed->slot(0).error, SE_TRACKER_CONNECTION_CLOSED);
    EXPECT_EQ(fed->slot(0).errorText, "Tracker connection is closed by server");
    EXPECT_EQ(fed->currentSlot(), S::kNoSlot);
    EXPECT_EQ(fed->functionalSlot(), S::kNoSlot);
    EXPECT_EQ(recorder.states.back(), std::make_pair(S::kFailed, 4));
}

// The server fails only when every slot up to the one that was in use has
// failed; while a better slot may still come up it stays connecting.
TEST_F(TrackerServerSlotsTest, AnEndedSlotLeavesTheServerConnectingWhileABetterOneMayComeUp) {
    using S = Tracker::Server;
    Up(3);
    ASSERT_EQ(fed->state(), S::kConnected);
    fed->feeders[3]->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_NET_TCP_ERROR, "test", "reset"));
    Turn();
    EXPECT_EQ(fed->slot(3).error, SE_NET_TCP_ERROR);
    EXPECT_EQ(fed->slot(3).errorText, "reset");
    EXPECT_EQ(fed->state(), S::kConnecting);
    EXPECT_EQ(recorder.states.back(), std::make_pair(S::kConnecting, 4));
}

}  // namespace tracker_server_test
