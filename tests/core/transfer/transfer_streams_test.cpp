// Streams peers open inside tunnels: what the transfer's type detector makes
// of a stream's first bytes, what each acceptance does with the new socket,
// the direct login's checks, and the refusals (paused pool, no cluster, a
// transfer already gone). The streams' lower end is a pipe the test feeds on
// the pool's network thread; the core message thread is cycled by the test.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/discovery/DiscoveryPeer.h"
#include "core/discovery/KnownHosts.h"
#include "core/discovery/SyncDiscovery.h"
#include "core/status/FolderState.h"
#include "core/peers/PeerMessageConnection.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/TunnelledSocket.h"
#include "net/util/DnsResolver.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrentV3Socket.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWireTestChain.h"
#include "core/transfer/PeerTransferFixture.h"
#include "core/transfer/TransferTypeDetector.h"
#include "support/ParsedAddress.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"

namespace transfer_streams_test {

using peer_transfer_fixture::PeerTransferTest;
using peer_wire_test_chain::WireEvents;
using peer_wire_test_chain::WireFeedPipe;

constexpr uint32_t kV3Peer = 0x03000000;
constexpr uint32_t kV23Peer = 0x02030000;
constexpr uint32_t kOldPeer = 0x02020005;

std::string Be32(uint64_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }
std::string DirectTag() { return std::string(DirectTorrent::kLoginTag, DirectTorrent::kLoginTagSize); }
std::string WireTag() { return peer_wire_test_chain::OwnTag(); }
std::string Text(const Memory::ArenaSpan& span) { return std::string(span.chars(), span.length); }

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

PeerID IdOf(uint8_t last) {
    PeerID id;
    id.bytes[19] = last;
    return id;
}

// What reached a socket's listener, as text.
template <class Pkt>
class Recorder final : public PipeConnection<Pkt>::ConnectionListener {
public:
    void OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError&) override {
        Add("state " + std::to_string(int(state)));
    }
    void OnData(DataPipe*, Pkt&& packet) override { Add(TextOf(packet)); }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }

private:
    static std::string TextOf(ByteVectorArenaAdapter& packet) {
        return std::string(reinterpret_cast<const char*>(packet.data()), packet.size());
    }
    static std::string TextOf(DirectTorrent_v3Packet& packet) {
        return packet.login.empty() ? "payload " + Text(packet.payload) : "login " + Text(packet.login);
    }
    static std::string TextOf(Memory::ArenaSpan& packet) { return Text(packet); }
    void Add(std::string line) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(std::move(line));
    }
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// A tunnel that opens no stream.
class QuietTunnel final : public TunnelConnection {
public:
    QuietTunnel(ConnectionPool* pool, DataPipeMessageThreadConfig* config, const PeerID& remote)
        : TunnelConnection(MakeParams(pool, config, remote)) {}
    ~QuietTunnel() override {
        Retire();
        StoreState(kClosed, DataPipeError());
    }
    void SendPing() override {}

private:
    static Params MakeParams(ConnectionPool* pool, DataPipeMessageThreadConfig* config, const PeerID& remote) {
        Params p;
        p.pool = pool;
        p.transport = TCP;
        p.remotePeer = remote;
        p.peerVersion = kV3Peer;
        p.remoteAddress = testsupport::ParsedAddress("127.0.0.5:3838");
        p.interfacePriority = 200;
        p.outgoing = true;
        p.config = config;
        return p;
    }
};

// A transfer whose acceptances record the new sockets, or run the real
// ones when told.
class StreamsTransfer final : public NullTransfer {
public:
    struct Accepted {
        std::string kind;
        std::shared_ptr<DataPipe> socket;
        PeerID peer;
        std::string file;
    };

    void OnIncomingPeerConnection(std::shared_ptr<DataPipe> socket, const PeerID& peer) override {
        if (real) return BaseTransfer::OnIncomingPeerConnection(std::move(socket), peer);
        accepted->push_back({"pc", std::move(socket), peer, {}});
    }
    void OnIncomingPeerMessageConnection(std::shared_ptr<DataPipe> socket, const PeerID& peer) override {
        if (real) return BaseTransfer::OnIncomingPeerMessageConnection(std::move(socket), peer);
        accepted->push_back({"pmc", std::move(socket), peer, {}});
    }
    void OnIncomingDirectTorrent(std::shared_ptr<DataPipe> socket, const PeerID& peer,
                                 const BencodedDict& login) override {
        if (real) return BaseTransfer::OnIncomingDirectTorrent(std::move(socket), peer, login);
        accepted->push_back({"dt", std::move(socket), peer, login.GetStringCopy("f")});
    }
    void OnIncomingDirectTorrentV3(std::shared_ptr<DataPipe> socket, const PeerID& peer) override {
        if (real) return BaseTransfer::OnIncomingDirectTorrentV3(std::move(socket), peer);
        accepted->push_back({"dtv3", std::move(socket), peer, {}});
    }

    bool OpenTunnelledConnection(SyncPeer* peer, std::function<DataPipe*(TunnelConnection*)> factory,
                                 uint8_t command) override {
        if (open) return open(peer, factory, command);
        return BaseTransfer::OpenTunnelledConnection(peer, std::move(factory), command);
    }

    using BaseTransfer::filesController;
    using BaseTransfer::folderState;

    // Outlives the transfer.
    std::vector<Accepted>* accepted = nullptr;
    bool real = false;
    // Opens the transfer's streams in place of its discovery when set.
    std::function<bool(SyncPeer*, const std::function<DataPipe*(TunnelConnection*)>&, uint8_t)> open;
};

class TransferStreams : public PeerTransferTest {
protected:
    void SetUp() override {
        PeerTransferTest::SetUp();
        // Streams without a tunnel deliver on the default message thread.
        savedDefault_ = DataPipeMessageThreadConfig::GetDefault();
        DataPipeMessageThreadConfig::SetDefault(&pipes.config);
        transfer = std::make_unique<StreamsTransfer>();
        transfer->accepted = &accepted;
        transfer->SetKey(testsupport::TestFolderKey(7, IdOf(1)));
        transfer->filesController = controller;
        transfer->controller = controller;
        TakeNewLogTexts();
    }
    void TearDown() override {
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers()) peer->Detach();
        transfer.reset();
        accepted.clear();
        PeerTransferTest::TearDown();
        DataPipeMessageThreadConfig::SetDefault(savedDefault_);
    }

    ConnectionPool& Pool() { return pipes.running.pool; }
    void OnNetwork(const std::function<void()>& fn) { pipes.running.Run(fn); }

    // A stream from the peer with a detector on top; the test feeds its
    // lower end.
    WireFeedPipe* Detect(uint32_t version, bool directOnly = false, const PeerID& peer = IdOf(2)) {
        auto* feed = new WireFeedPipe(&Pool());
        auto* detector =
            new TransferTypeDetector(&Pool(), transfer.get(), peer, version, directOnly, &pipes.config);
        transfer->AddTypeDetector(std::static_pointer_cast<TransferTypeDetector>(DataPipe::MakeShared(detector)));
        OnNetwork([&] {
            detector->SetNextPipe(feed);
            feed->StackInitialized();
        });
        return feed;
    }
    void Feed(WireFeedPipe* feed, const std::string& bytes, bool oneAtATime = false) {
        OnNetwork([&] { feed->Feed(bytes, oneAtATime); });
    }
    // A tunnel stream without a tunnel, as the tunnel hands it over; what
    // is stacked on it owns it.
    TunnelledSocket* Stream(uint32_t version) {
        auto* stream = new TunnelledSocketV2(&Pool(), version, IdOf(2), 1, true, ByteVector(),
                                             kTunnelSocketDefaultTimeout, SockAddr(), TCP);
        OnNetwork([stream] { stream->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError()); });
        return stream;
    }
    // A stream nobody took ends as the tunnel ends it.
    void CloseRefused(TunnelledSocket* stream) {
        OnNetwork([stream] { stream->Close(); });
    }
    // Lets posted work on both threads run.
    void Settle() {
        for (int i = 0; i < 3; ++i) {
            OnNetwork([] {});
            Cycle();
        }
    }
    const ByteVector& ShareId() { return transfer->GetFolderKey()->secret->GetShareID(); }

    std::vector<StreamsTransfer::Accepted> accepted;
    std::unique_ptr<StreamsTransfer> transfer;

private:
    DataPipeMessageThreadConfig* savedDefault_ = nullptr;
};

// ---- Detection

struct DetectionCase {
    const char* name;
    uint32_t version;
    std::string bytes;
    const char* kind;
    // What the new socket hands its listener first ("dt": the login's file).
    std::string first;
};

TEST_F(TransferStreams, FirstBytesChooseTheConnectionAndItReadsTheStreamAgain) {
    const std::string message = "d1:m2:ide";
    const std::string login = "d1:f5:a.txte";
    const std::vector<DetectionCase> cases = {
        {"no handshake tag: message connection", kV3Peer, Be32(message.size()) + message, "pmc", message},
        {"peer-wire tag", kV3Peer, WireTag() + Be32(login.size()) + login, "pc", "logged in a.txt"},
        {"direct tag from 3.0.0", kV3Peer, DirectTag() + Be32(login.size()) + login, "dtv3", "login " + login},
        {"direct tag from 2.3.0", kV23Peer, DirectTag() + Be32(login.size()) + login, "dt", "a.txt"},
        {"direct tag from older", kOldPeer, DirectTag() + Be32(login.size()) + login, "dt", "a.txt"},
    };
    for (const DetectionCase& c : cases) {
        for (const bool oneAtATime : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (oneAtATime ? ", byte by byte" : ", whole"));
            accepted.clear();
            WireFeedPipe* feed = Detect(c.version);
            Feed(feed, c.bytes, oneAtATime);
            ASSERT_TRUE(CycleUntil([&] { return !accepted.empty(); }));
            Settle();
            EXPECT_EQ(transfer->GetTypeDetectorCount(), 0u);
            ASSERT_EQ(accepted.size(), 1u);
            const StreamsTransfer::Accepted& got = accepted[0];
            EXPECT_EQ(got.kind, c.kind);
            EXPECT_EQ(got.peer, IdOf(2));
            DataPipe* socket = got.socket.get();
            EXPECT_EQ(feed->upper(), socket);
            std::vector<std::string> lines;
            if (got.kind == "pmc") {
                Recorder<ByteVectorArenaAdapter> recorder;
                static_cast<PeerMessageConnection::Socket*>(socket)->Attach(&recorder);
                ASSERT_TRUE(CycleUntil([&] { return Has(recorder.Lines(), c.first); }));
                EXPECT_EQ(recorder.Lines().back(), c.first);
                static_cast<PeerMessageConnection::Socket*>(socket)->SetListener(nullptr);
            } else if (got.kind == "pc") {
                WireEvents events;
                static_cast<PeerConnectionSocket*>(socket)->Attach(&events);
                ASSERT_TRUE(CycleUntil([&] { return !events.Lines().empty(); }));
                EXPECT_EQ(events.Lines()[0], c.first);
                static_cast<PeerConnectionSocket*>(socket)->SetListener(nullptr);
            } else if (got.kind == "dtv3") {
                Recorder<DirectTorrent_v3Packet> recorder;
                static_cast<DirectTorrent_v3Socket*>(socket)->Attach(&recorder);
                ASSERT_TRUE(CycleUntil([&] { return Has(recorder.Lines(), c.first); }));
                EXPECT_EQ(recorder.Lines().back(), c.first);
                static_cast<DirectTorrent_v3Socket*>(socket)->SetListener(nullptr);
            } else {
                EXPECT_EQ(got.file, c.first);
                const bool framed = dynamic_cast<DirectTorrent_v2::Socket*>(socket) != nullptr;
                const bool v1 = dynamic_cast<DirectTorrent::Socket*>(socket) != nullptr;
                EXPECT_EQ(framed, c.version >= kV23Peer);
                EXPECT_EQ(v1, c.version < kV23Peer);
            }
            accepted.clear();
            Settle();
        }
    }
}

TEST_F(TransferStreams, DirectLoginLongerThanTheBoundClosesTheStream) {
    const int64_t base = Pool().pipeCount();
    // The longest login that is read: "<length>:<text>" fills the bound.
    const std::string head = "d1:f5:a.txt1:x";
    const size_t room = TransferTypeDetector::kMaxLoginLength - head.size() - 1;
    size_t text = 0;
    for (size_t digits = 1; digits < 8; ++digits) {
        text = room - digits - 1;
        if (std::to_string(text).size() == digits) break;
    }
    const std::string longest = head + std::to_string(text) + ":" + std::string(text, 'z') + "e";
    ASSERT_EQ(longest.size(), TransferTypeDetector::kMaxLoginLength);

    WireFeedPipe* feed = Detect(kV23Peer);
    Feed(feed, DirectTag() + Be32(longest.size()) + longest);
    ASSERT_TRUE(CycleUntil([&] { return !accepted.empty(); }));
    EXPECT_EQ(accepted[0].file, "a.txt");
    accepted.clear();
    ASSERT_TRUE(CycleUntil([&] { return Pool().pipeCount() == base; }));

    // One byte more: the length alone closes the stream, nothing is read.
    WireFeedPipe* tooLong = Detect(kV23Peer);
    EXPECT_EQ(Pool().pipeCount(), base + 2);
    Feed(tooLong, DirectTag() + Be32(TransferTypeDetector::kMaxLoginLength + 1));
    EXPECT_TRUE(CycleUntil([&] { return transfer->GetTypeDetectorCount() == 0 && Pool().pipeCount() == base; }));
    EXPECT_TRUE(accepted.empty());
}

TEST_F(TransferStreams, DetectorOfAStreamEndedBeforeItsKindLeavesTheTransfer) {
    const struct {
        const char* name;
        bool error;
    } cases[] = {{"stream error", true}, {"clean close", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireFeedPipe* feed = Detect(kV3Peer);
        Feed(feed, "\x13Qu");
        EXPECT_EQ(transfer->GetTypeDetectorCount(), 1u);
        OnNetwork([&] {
            if (c.error) {
                feed->RaiseError(DataPipeError(SE_NET_STREAM_ERROR, "test", "gone"));
            } else {
                feed->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
            }
        });
        EXPECT_TRUE(CycleUntil([&] { return transfer->GetTypeDetectorCount() == 0; }));
        EXPECT_TRUE(accepted.empty());
    }
}

// ---- Refusals

TEST_F(TransferStreams, PausedPoolBuildsNothing) {
    Pool().Pause();
    OnNetwork([] {});
    for (const uint8_t command : {1, 7, 8, 9, 10, 11}) {
        SCOPED_TRACE(int(command));
        TunnelledSocket* stream = Stream(kV3Peer);
        bool taken = true;
        OnNetwork([&] { taken = transfer->OnTunnelSocketAcceptedNT(IdOf(2), kV3Peer, stream, command); });
        EXPECT_FALSE(taken);
        EXPECT_EQ(stream->upper(), nullptr);
        CloseRefused(stream);
    }
    EXPECT_EQ(transfer->GetTypeDetectorCount(), 0u);
    Pool().Resume();
    OnNetwork([] {});

    // A detector that recognises a kind while the pool is paused builds
    // nothing and stays.
    WireFeedPipe* feed = Detect(kV3Peer);
    Pool().Pause();
    OnNetwork([] {});
    Feed(feed, "hello, no tag here");
    Settle();
    EXPECT_TRUE(accepted.empty());
    EXPECT_EQ(transfer->GetTypeDetectorCount(), 1u);
    Pool().Resume();
    OnNetwork([] {});
}

// Streams 21 and 22 go to the folder's coordinator: a cluster-transfer
// socket is recognised; an alignment stream only from a peer known to lead
// another cluster, so this one is ignored.
TEST_F(TransferStreams, ClusterStreamsReachTheCoordinator) {
    const struct {
        uint8_t command;
        const char* line;
    } cases[] = {{21, "recognized incoming ClusterTransfer connection"},
                 {22, "incoming alignment ignored from 0002, not a cluster leader"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.command));
        TakeNewLogTexts();
        TunnelledSocket* stream = Stream(kV3Peer);
        bool taken = false;
        OnNetwork([&] { taken = transfer->OnTunnelSocketAcceptedNT(IdOf(2), kV3Peer, stream, c.command); });
        EXPECT_TRUE(taken);
        EXPECT_NE(stream->upper(), nullptr);
        Settle();
        const std::vector<std::string> lines = Lines("");
        EXPECT_EQ(Count(lines, c.line), 1u);
        EXPECT_EQ(Count(lines, "refused"), 0u);
    }
}

TEST_F(TransferStreams, StreamAcceptedWhileTheTransferGoesReachesNobody) {
    TunnelledSocket* stream = Stream(kV3Peer);
    bool taken = false;
    OnNetwork([&] { taken = transfer->OnTunnelSocketAcceptedNT(IdOf(2), kV3Peer, stream, 8); });
    EXPECT_TRUE(taken);
    EXPECT_NE(stream->upper(), nullptr);
    transfer.reset();
    Settle();
    EXPECT_TRUE(accepted.empty());
    transfer = std::make_unique<StreamsTransfer>();
    transfer->accepted = &accepted;
}

// ---- Acceptance

TEST_F(TransferStreams, IncomingMessageConnectionBelongsToTheTunnelsPeer) {
    transfer->real = true;
    std::shared_ptr<SyncPeer> known;
    transfer->OnPeerFound(IdOf(2), nullptr, testsupport::ParsedAddress("10.1.2.3:4000"), TCP, kV3Peer, ByteVector(),
                          *pipes.tunnel, kPeerPlain);
    known = transfer->FindPeer(IdOf(2));
    ASSERT_TRUE(known);
    // The first bytes of a message, which stays incomplete: the connection
    // waits for the rest.
    const std::string message = "d1:m2:ide";
    const struct {
        PeerID from;
        bool loaded;
        const char* line;
    } cases[] = {
        {IdOf(2), true, "recognized incoming PeerMessageConnection"},
        {IdOf(9), true, "incoming pmc: unable to find peer"},
        {IdOf(2), false, "incoming pmc: no fc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        controller->loaded = c.loaded;
        const size_t before = known->GetMessageConnections().size();
        WireFeedPipe* feed = Detect(kV3Peer, false, c.from);
        Feed(feed, Be32(message.size()) + message.substr(0, 1));
        ASSERT_TRUE(CycleUntil([&] { return transfer->GetTypeDetectorCount() == 0; }));
        EXPECT_EQ(Count(Lines(c.line), c.line), 1u);
        const bool made = c.from == IdOf(2) && c.loaded;
        ASSERT_EQ(known->GetMessageConnections().size(), before + (made ? 1 : 0));
        if (made) {
            const std::shared_ptr<PeerMessageConnection>& connection = known->GetMessageConnections().front();
            EXPECT_EQ(connection->GetPeer(), known);
            EXPECT_TRUE(connection->IsIncoming());
            EXPECT_EQ(connection->GetName(), "incoming merge");
        }
    }
    controller->loaded = true;
}

TEST_F(TransferStreams, AMessageStreamThatEndedBeforeItsAcceptanceStillDeliversItsMessage) {
    transfer->real = true;
    controller->initialized = true;
    transfer->settings = transfer->GetRunContext()->settings;
    // The notify then ends before the tree, which this folder has not.
    transfer->settings->Set<bool>(tsid::merge_full_availability, true);
    transfer->OnPeerFound(IdOf(2), nullptr, testsupport::ParsedAddress("10.1.2.3:4000"), TCP, kV3Peer, ByteVector(),
                          *pipes.tunnel, kPeerPlain);
    ASSERT_TRUE(transfer->FindPeer(IdOf(2)));
    const std::string message = "d1:m12:state_notify9:tree_hash20:" + std::string(20, 'x') + "e";
    std::string bytes = Be32(message.size()) + message;
    TunnelledSocket* stream = Stream(kV3Peer);
    // A loaded core thread: the stream, its one message and the peer's close
    // all reach the network thread before the acceptance runs.
    bool taken = false;
    OnNetwork([&] {
        taken = transfer->OnTunnelSocketAcceptedNT(IdOf(2), kV3Peer, stream, 8);
        stream->DeliverFromTunnel(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
        stream->DataPipeOnState(nullptr, DataPipe::kError, DataPipeError(SE_CONNECTION_EOF));
    });
    ASSERT_TRUE(taken);
    Settle();
    EXPECT_EQ(Count(Lines("Got state notify"), "Got state notify - tree:"), 1u);
}

// ---- Direct login

TEST_F(TransferStreams, DirectLoginChecksAndItsErrorReply) {
    auto Login = [&](size_t peerBytes, const ByteVector& share) {
        BencodedDict login;
        const std::string peer(peerBytes, 'p');
        login.InsertString("p", peer.data(), int64_t(peer.size()));
        login.InsertByteVector("s", share);
        login.InsertCString("f", "a.txt");
        return login;
    };
    ByteVector otherShare;
    for (size_t i = 0; i < ShareId().size(); ++i) otherShare.push_back(0x5A);
    const std::string initError = "d5:error21:SE_TORRENT_INIT_ERROR1:f5:a.txte";
    const struct {
        const char* name;
        size_t peerBytes;
        bool ownShare;
        uint32_t version;
        bool loaded;
        const char* line;
        bool replied;
    } cases[] = {
        {"19-byte peer id", 19, true, kV3Peer, true, nullptr, false},
        {"another share", 20, false, kV3Peer, true, "load torrent failed: no such share id", true},
        {"another share, old peer", 20, false, kOldPeer, true, "load torrent failed: no such share id", false},
        {"files still loading", 20, true, kV23Peer, false, "load torrent failed: fc is loading", true},
        {"folder paused", 20, true, kV23Peer, true, "load torrent failed: share can't seed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->loaded = c.loaded;
        FolderState& state = *transfer->folderState;
        state.RemovePauseSources(FolderState::kAnySource);
        state.RemoveStopSources(FolderState::kAnySource);
        if (c.line != nullptr && std::string(c.line).find("seed") != std::string::npos)
            state.AddPauseSources(BaseTransfer::kPauseUser);
        std::shared_ptr<SyncPeer> peer =
            SyncPeer::Create(transfer->GetSettings(), IdOf(3), transfer.get(), kPeerPlain, nullptr);
        peer->SetVersion(c.version);
        auto* feed = new WireFeedPipe(&Pool());
        auto* raw = new DirectTorrent_v2::Socket(&Pool(), nullptr, true, &pipes.config);
        raw->BindWithNextMT(feed);
        std::shared_ptr<DataPipe> socket = DataPipe::MakeShared(raw);
        OnNetwork([raw] { raw->StackInitialized(); });
        Settle();
        TakeNewLogTexts();
        BaseTorrentFile* torrent = nullptr;
        torrent = transfer->OnDirectTorrentLogin(peer, Login(c.peerBytes, c.ownShare ? ShareId() : otherShare), socket);
        EXPECT_EQ(torrent, nullptr);
        const std::vector<std::string> lines = Lines("");
        EXPECT_EQ(Count(lines, "got login"), c.peerBytes == 20 ? 1u : 0u);
        if (c.line != nullptr) {
            EXPECT_EQ(Count(lines, c.line), 1u);
        }
        Settle();
        const std::vector<std::string> writes = feed->Writes();
        if (c.replied) {
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0], Be32(initError.size()) + initError);
        } else {
            EXPECT_TRUE(writes.empty());
        }
        socket.reset();
        peer->Detach();
        Settle();
    }
    controller->loaded = true;
}

// A folder's discovery starts with its known hosts looked up: the host
// becomes a peer of the discovery without waiting for the per-second offer.
TEST_F(TransferStreams, AStartingDiscoveryLooksItsKnownHostsUpAtOnce) {
    transfer->GetRunContext()->settings->Set<bool>(tsid::folder_defaults_use_tracker, false);
    const auto resolver = std::make_shared<DnsResolver>();
    const uint32_t queue = resolver->RegisterQueue([] {});
    resolver->SetDefaultQueue(int32_t(queue), nullptr);
    transfer->GetRunContext()->dnsResolver = resolver;
    KnownHosts& hosts = transfer->GetKnownHosts();
    hosts.SetHosts("127.0.0.9:4009");
    hosts.SetUseKnownHosts(true);
    transfer->InitDiscovery();
    const std::shared_ptr<SyncDiscovery> discovery = transfer->GetDiscovery();
    ASSERT_TRUE(discovery);
    ASSERT_NE(hosts.GetHosts()[0]->request, nullptr) << "no lookup before the first tick";
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        resolver->ProcessQueue(queue);
        for (const DiscoveryPeerRef& peer : discovery->GetUnknownPeers())
            for (const PeerAddrPtr& address : peer->GetAddrs().entries())
                if (address->GetAddr() == testsupport::ParsedAddress("127.0.0.9:4009")) return true;
        return false;
    }));
    transfer->GetRunContext()->dnsResolver.reset();
}

// ---- Streams the transfer opens

TEST_F(TransferStreams, DirectV3SocketOnlyWhenTheStreamOpens) {
    transfer->GetRunContext()->settings->Set<bool>(tsid::folder_defaults_use_tracker, false);
    transfer->InitDiscovery();
    const std::shared_ptr<SyncDiscovery>& discovery = transfer->GetDiscovery();
    ASSERT_TRUE(discovery);
    BencodedDict ping;
    ping.InsertCString("m", "ping");
    ping.InsertString("peer", reinterpret_cast<const char*>(IdOf(2).bytes.data()), 20);
    ping.InsertInt("port", 3838);
    ping.InsertByteVector("share", ShareId());
    SyncDiscovery::DispatchPacket(ping, SyncPacketMeta(testsupport::ParsedAddress("127.0.0.5:3838"),
                                                       testsupport::ParsedAddress("239.192.0.0"), 2, 0));
    const DiscoveryPeerRef found = discovery->LookupPeer(IdOf(2));
    ASSERT_TRUE(found);
    auto tunnel = std::make_shared<QuietTunnel>(&Pool(), &pipes.config, IdOf(2));
    found->OnTunnelReady(tunnel);
    ASSERT_TRUE(transfer->FindPeer(IdOf(2)));
    TakeNewLogTexts();

    // The socket was made, but the tunnel opened no stream for it.
    EXPECT_EQ(transfer->ConnectDirectTorrentV3Socket(IdOf(2)), nullptr);
    EXPECT_FALSE(transfer->OpenTunnelledConnection(transfer->FindPeer(IdOf(2)).get(),
                                                   [](TunnelConnection*) -> DataPipe* { return nullptr; }, 8));
    EXPECT_EQ(Count(Lines("Failed to create listener"), "Failed to create listener"), 1u);

    // A paused pool builds no socket.
    Pool().Pause();
    OnNetwork([] {});
    EXPECT_EQ(transfer->ConnectDirectTorrentV3Socket(IdOf(2)), nullptr);
    EXPECT_EQ(Count(Lines("Failed to create listener"), "Failed to create listener"), 1u);
    Pool().Resume();
    OnNetwork([] {});

    // No peer, and a member of this agent's own cluster without a cluster's
    // discovery: nothing is opened.
    EXPECT_EQ(transfer->ConnectDirectTorrentV3Socket(IdOf(9)), nullptr);
    EXPECT_EQ(Count(Lines("ConnectDirectTorrentV3Socket: peer 0009 not found"), "not found"), 1u);
    transfer->OnPeerFound(IdOf(5), nullptr, testsupport::ParsedAddress("10.1.2.5:4000"), TCP, kV3Peer, ByteVector(),
                          *pipes.tunnel, kPeerOwnCluster);
    ASSERT_TRUE(transfer->FindPeer(IdOf(5)));
    TakeNewLogTexts();
    EXPECT_EQ(transfer->ConnectDirectTorrentV3Socket(IdOf(5)), nullptr);
    EXPECT_TRUE(Lines("SD[").empty());
    Settle();
    found->Expire();
    Settle();
}

// The shared direct stream is opened the way the transfer opens its other
// streams, for the peer asked and with its own tunnel command: whatever
// carries the transfer's streams carries it too. Its socket is handed out
// only when that opening succeeded.
TEST_F(TransferStreams, DirectV3SocketOpensThroughTheTransfersOwnStreamOpening) {
    transfer->OnPeerFound(IdOf(5), nullptr, testsupport::ParsedAddress("127.0.0.5:4000"), TCP, kV3Peer, ByteVector(),
                          *pipes.tunnel, kPeerPlain);
    const std::shared_ptr<SyncPeer> peer = transfer->FindPeer(IdOf(5));
    ASSERT_TRUE(peer);
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "stream opened" : "stream refused");
        std::vector<std::pair<SyncPeer*, int>> asked;
        DataPipe* made = nullptr;
        transfer->open = [&](SyncPeer* to, const std::function<DataPipe*(TunnelConnection*)>& factory,
                             uint8_t command) {
            asked.emplace_back(to, int(command));
            made = factory(pipes.tunnel.get());
            return opens;
        };
        const std::shared_ptr<DirectTorrent_v3Socket> socket = transfer->ConnectDirectTorrentV3Socket(IdOf(5));
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].first, peer.get());
        EXPECT_EQ(asked[0].second, DirectTorrent_v3Socket::kTunnelCommand);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(socket.get(), opens ? made : nullptr);
    }
    transfer->open = nullptr;
    Settle();
}

}  // namespace transfer_streams_test
