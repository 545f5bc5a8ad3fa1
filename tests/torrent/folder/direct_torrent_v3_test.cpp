// Version 3 direct transfers: the frames of the shared stream (logins by
// their first byte, payloads by their length, both on whatever reads they
// arrive in), the announced length refused before anything is taken for
// it, what waits for the stream's listener, and the version 3 object over
// the stream of its peer's SyncPeer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/MessagePipePair.h"
#include "core/MessageThreadFixture.h"
#include "fs/LineCapture.h"
#include "net/NetTestStream.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrentV3Socket.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/DiskBuffer.h"
#include "fs/util/FileInfo.h"
#include "torrent/folder/DirectTorrentFixture.h"
#include "torrent/folder/DirectV3Fixture.h"
#include "torrent/folder/PeerPairSupport.h"
#include "torrent/PeerWireTestChain.h"
#include "events/PeerID.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"

namespace direct_torrent_v3_test {

using peer_wire_test_chain::WireFeedPipe;

// Checks version 3 direct transfers on three levels: a lone socket fed with raw bytes, download
// and seed objects over a peer's stream whose writes are captured, and two folders joined by an
// in-process pair. Work crosses two threads, a network thread that takes in the bytes and the
// core's message thread that hands packets to listeners, so the helpers run one and then the other
// before results are read. The builders here write the expected frames by hand, Be32 giving a
// length in big-endian order (300 becomes 00 00 01 2C).
std::string Be32(uint64_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }
// The size is passed along, so the tag is taken whole without relying on a closing zero byte.
std::string Tag() { return std::string(DirectTorrent::kLoginTag, DirectTorrent::kLoginTagSize); }
// Tag, length, dictionary: 20 + 4 bytes stand before the body, which is the 24 that later checks
// subtract. The length counts the dictionary alone.
std::string LoginFrame(const std::string& dict) { return Tag() + Be32(dict.size()) + dict; }
// There is no tag here, so an empty dictionary gives a frame of just four zero bytes.
std::string PayloadFrame(const std::string& dict) { return Be32(dict.size()) + dict; }
std::string Text(const Memory::ArenaSpan& span) { return std::string(span.chars(), span.length); }

// What the stream hands its listener, as text: "state N [code]", "login
// <bytes>", "payload <bytes>".
class Recorder final : public PipeConnection<DirectTorrent_v3Packet>::ConnectionListener {
public:
    // The error text is added only when there is one, so a plain connect reads "state 1" and a
    // failure reads "state 3" followed by its error.
    void OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError& error) override {
        events.push_back("state " + std::to_string(int(state)) + (error.empty() ? "" : " " + error.ToString()));
    }
    void OnData(DataPipe*, DirectTorrent_v3Packet&& packet) override {
        // A packet counts as a login only if its login part has bytes. One with neither part is
        // recorded as "payload " with nothing after it, which is what the empty payload row
        // expects.
        if (!packet.login.empty()) {
            events.push_back("login " + Text(packet.login));
        } else {
            events.push_back("payload " + Text(packet.payload));
        }
    }
    std::vector<std::string> events;
};

// A shared stream over a pipe the test feeds; it delivers to the core
// message thread, which the test thread cycles.
class FedStream {
public:
    // With a null listener the packets stay queued in the socket until a test calls Attach. The
    // cycle callback runs the message thread's queue and must stay valid until the destructor has
    // finished, since that still delivers.
    FedStream(std::function<void()> cycle, Recorder* listener) : cycle_(std::move(cycle)) {
        feed = new WireFeedPipe(&running.pool);
        socket = new DirectTorrent_v3Socket(&running.pool, listener, true, &config);
        socket->BindWithNextMT(feed);
        shared = std::static_pointer_cast<DirectTorrent_v3Socket>(DataPipe::MakeShared(socket));
        // The stack is started on the network thread; Deliver then carries the connected state to
        // the listener, so a test that passed one finds "state 1" recorded as soon as the stream
        // is open.
        running.Run([s = socket] { s->StackInitialized(); });
        Deliver();
    }
    ~FedStream() {
        shared.reset();
        // Closing needs both threads, so each try delivers again. The pipes must be gone and the
        // config without users before the members they refer to are destroyed.
        NetTestWaitFor([this] {
            Deliver();
            return running.pool.pipeCount() == 0 && config.users.load() == 0;
        });
    }
    FedStream(const FedStream&) = delete;
    FedStream& operator=(const FedStream&) = delete;

    // Feeds on the network thread; what it queued has been delivered when
    // this returns.
    void Feed(const std::string& bytes, bool oneAtATime = false) {
        // With oneAtATime each byte arrives as a read of its own, so the tag, the length and the
        // body are all split at every possible place.
        running.Run([&] { feed->Feed(bytes, oneAtATime); });
        Deliver();
    }
    void Deliver() {
        // The empty task returns after the network thread has run what was queued before it; only
        // then can the message thread find the results. Three cycles leave room for work that one
        // cycle posts to the next.
        running.Run([] {});
        for (int i = 0; i < 3; ++i) cycle_();
    }

    // Declared before the pool and the shared socket, so it is destroyed after them: members go in
    // reverse order.
    testsupport::CoreThreadConfig config;
    NetTestRunningPool running;
    // Plain pointers for reaching into the stack; shared is what keeps the socket alive, so
    // neither may be used once it has been reset.
    WireFeedPipe* feed = nullptr;
    DirectTorrent_v3Socket* socket = nullptr;
    std::shared_ptr<DirectTorrent_v3Socket> shared;

private:
    std::function<void()> cycle_;
};

class V3StreamTest : public MessageThreadFixture {
protected:
    // The callback captures the fixture, so the stream must be destroyed before the test ends.
    std::unique_ptr<FedStream> Open(Recorder* listener) {
        return std::make_unique<FedStream>([this] { Cycle(); }, listener);
    }
};

TEST_F(V3StreamTest, FramesAreCutWhateverReadsTheyArriveIn) {
    const std::string login = "d1:f5:a.txt1:p20:pppppppppppppppppppp1:s3:abce";
    const std::string payload = "d4:data3:xyz1:f5:a.txte";
    struct Row {
        const char* what;
        std::string stream;
        std::vector<std::string> events;
    };
    // The third row replaces the tag by 0x13 and 19 other bytes, 20 in all: the first byte alone
    // makes it a login, and the rest is skipped by its count.
    const std::vector<Row> rows = {
        {"a login and a payload in one read", LoginFrame(login) + PayloadFrame(payload),
         {"login " + login, "payload " + payload}},
        {"an empty payload between two", PayloadFrame(payload) + PayloadFrame("") + PayloadFrame(payload),
         {"payload " + payload, "payload ", "payload " + payload}},
        {"a login's tag is not compared", "\x13" + std::string(19, 'z') + Be32(login.size()) + login,
         {"login " + login}},
    };
    for (const Row& row : rows) {
        for (bool oneAtATime : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (oneAtATime ? ", a byte a read" : ", one read"));
            Recorder recorder;
            auto stream = Open(&recorder);
            ASSERT_EQ(recorder.events, std::vector<std::string>{"state 1"});
            // The connected state was checked just above; dropping it leaves only the packets to
            // compare.
            recorder.events.clear();
            stream->Feed(row.stream, oneAtATime);
            EXPECT_EQ(recorder.events, row.events);
        }
    }
}

TEST_F(V3StreamTest, ALengthAboveTheBoundFailsTheStreamOnItsHeaderAlone) {
    const uint64_t bound = DirectTorrentMaxReceiveLength();
    ASSERT_GT(bound, 0u);
    // A payload starts with its length, and the first byte 0x13 announces a login. With the bound
    // below 0x13000000, no permitted payload length can begin with that byte, so the two kinds of
    // frame can't be confused.
    ASSERT_LT(bound, 0x13000000u);
    struct Row {
        const char* what;
        std::string header;
        bool fails;
    };
    const std::vector<Row> rows = {
        {"a payload one above", Be32(bound + 1), true},
        {"a payload of 4 GiB - 1", Be32(0xFFFFFFFFu), true},
        {"a login one above", Tag() + Be32(bound + 1), true},
        {"a payload at the bound", Be32(bound), false},
        {"a login at the bound", Tag() + Be32(bound), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Recorder recorder;
        auto stream = Open(&recorder);
        recorder.events.clear();
        // Four bytes of body follow the header, far fewer than announced. A refusal therefore
        // rests on the length alone, while a length at the bound leaves the stream waiting.
        stream->Feed(row.header + "d1:f");
        if (row.fails) {
            ASSERT_EQ(recorder.events.size(), 1u);
            // rfind with position 0 tests only the start of the text, since the message goes on
            // after the error's name.
            EXPECT_EQ(recorder.events[0].rfind("state 3 SE_NET_STREAM_ERROR", 0), 0u) << recorder.events[0];
            EXPECT_NE(recorder.events[0].find("received packet with invalid size"), std::string::npos);
        } else {
            // Waiting for the rest of the frame.
            EXPECT_TRUE(recorder.events.empty()) << testing::PrintToString(recorder.events);
            EXPECT_EQ(stream->shared->state(), DataPipe::kConnected);
        }
    }
}

TEST_F(V3StreamTest, WhatArrivesBeforeTheListenerWaitsForItInOrder) {
    Recorder recorder;
    auto stream = Open(nullptr);
    stream->Feed(LoginFrame("d1:f1:ae") + PayloadFrame("d1:f1:be"));
    // The network side is already connected and has cut both frames, but the message thread's view
    // changes only when a listener receives the state.
    EXPECT_FALSE(stream->shared->IsConnectedMT());
    stream->shared->Attach(&recorder);
    // Attach calls nothing on the spot: the queued events come with the next delivery, so a caller
    // isn't re-entered from inside Attach.
    EXPECT_TRUE(recorder.events.empty());
    stream->Deliver();
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"state 1", "login d1:f1:ae", "payload d1:f1:be"}));
    EXPECT_TRUE(stream->shared->IsConnectedMT());
    stream->Feed(PayloadFrame("d1:f1:ce"));
    EXPECT_EQ(recorder.events.back(), "payload d1:f1:ce");
}

TEST_F(V3StreamTest, AQueueLongerThanTheRingKeepsItsOrderAndIsReportedAtTheClose) {
    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    Recorder recorder;
    auto stream = Open(nullptr);
    // The connected state and 300 packets wait for the listener: the ring
    // holds 256 of them.
    std::string bytes;
    std::vector<std::string> expected{"state 1"};
    for (int i = 0; i < 300; ++i) {
        // The inner to_string gives the length prefix bencoding wants: 7 becomes "d1:f1:7e" and
        // 123 becomes "d1:f3:123e". Every packet differs, so a swap or a loss would show in the
        // comparison.
        const std::string dict = "d1:f" + std::to_string(std::to_string(i).size()) + ":" + std::to_string(i) + "e";
        bytes += PayloadFrame(dict);
        expected.push_back("payload " + dict);
    }
    stream->Feed(bytes);
    // 301 events wait, the state and 300 packets. The ring takes one fewer than its slots, 256, so
    // 301 - 256 = 45 went the slow way.
    EXPECT_EQ(stream->shared->slowCount(), 301u - (DataPipePktReader<DirectTorrent_v3Packet>::kRingSlots - 1));
    stream->shared->Attach(&recorder);
    stream->Deliver();
    EXPECT_EQ(recorder.events, expected);
    // More after the overflow drained go through the ring again.
    stream->Feed(PayloadFrame("d1:f1:xe"));
    EXPECT_EQ(recorder.events.back(), "payload d1:f1:xe");
    // Still 45: the packet after the drain found room in the ring.
    EXPECT_EQ(stream->shared->slowCount(), 45u);
    // The count is reported when the stream closes, so it has to be destroyed before the log is
    // searched.
    stream.reset();
    size_t slow = 0;
    // Each comparison adds 0 or 1, so this counts the matching lines; exactly one report is
    // expected.
    for (const std::string& line : lines.Lines()) slow += line.find("SLOW, ring hit count=45") != std::string::npos;
    EXPECT_EQ(slow, 1u);
}

// ---- The version 3 object over its peer's stream

using DirectV3Test = direct_v3_fixture::DirectV3Fixture;

TEST_F(DirectV3Test, TheLoginLeavesAtOnceOnAConnectedStreamAndOnlyOnceOtherwise) {
    DirectTorrent_v3* a = Download("a.txt");
    ASSERT_TRUE(a->ConnectPeer(peer));
    EXPECT_EQ(a->GetState(), BaseTorrentFile::DOWNLOAD);
    EXPECT_EQ(a->GetDownloadPeer(), peer);
    ASSERT_EQ(streams.size(), 1u);
    WireFeedPipe* feed = streams[0].feed;
    // The stream's connected state has not reached the peer yet.
    running.Run([] {});
    running.Run([] {});
    EXPECT_TRUE(feed->Writes().empty());
    Deliver();
    ASSERT_TRUE(NetTestWaitFor([&] { return feed->Writes().size() == 1; }));

    // Connected now: the next download's login leaves without waiting.
    DirectTorrent_v3* b = Download("b.txt");
    ASSERT_TRUE(b->ConnectPeer(peer));
    // No Deliver comes before this wait: the peer already knows the stream is connected, so the
    // login must leave without another message cycle.
    ASSERT_TRUE(NetTestWaitFor([&] { return feed->Writes().size() == 2; }));
    Deliver();
    running.Run([] {});
    const std::vector<std::string> writes = feed->Writes();
    ASSERT_EQ(writes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].substr(0, DirectTorrent::kLoginTagSize), Tag());
        // The length field must equal what follows the 20 tag bytes and the 4 length bytes.
        EXPECT_EQ(writes[i].substr(DirectTorrent::kLoginTagSize, 4), Be32(writes[i].size() - 24));
        EXPECT_NE(writes[i].find(i == 0 ? "1:f5:a.txt" : "1:f5:b.txt"), std::string::npos);
    }

    // A second connect is refused and registers nothing.
    EXPECT_FALSE(a->ConnectPeer(peer));
    EXPECT_EQ(Logged("ConnectPeer already connected"), 1u);
    // One entry waits under the path, from the first connect; a refused one that registered itself
    // as well would make it two.
    EXPECT_EQ(peer->GetDirectTorrentSockets().at(0).waiting.at("a.txt").size(), 1u);
}

// A login's buffer is sized from its path: short and long names alike leave
// whole, canonical and framed by their length.
TEST_F(DirectV3Test, LoginsOfShortAndLongPathsLeaveWholeAndFramed) {
    // Names of 5, 124 and 254 bytes, so the bencoded length prefix of the path has one digit in
    // the first login and three in the others.
    const std::vector<std::string> paths = {"a.txt", std::string(120, 'm') + ".txt", std::string(250, 'n') + ".txt"};
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(Download(paths[i])->ConnectPeer(peer));
        // Only the first login has to wait for the connected state to reach the peer; the later
        // ones find the stream ready.
        if (i == 0) Deliver();
        ASSERT_TRUE(NetTestWaitFor([&] { return streams[0].feed->Writes().size() == i + 1; }));
    }
    const std::vector<std::string> writes = streams[0].feed->Writes();
    ASSERT_EQ(writes.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_GT(writes[i].size(), 24u);
        EXPECT_EQ(writes[i].substr(0, DirectTorrent::kLoginTagSize), Tag());
        EXPECT_EQ(writes[i].substr(DirectTorrent::kLoginTagSize, 4), Be32(writes[i].size() - 24));
        const std::string body = writes[i].substr(24);
        bool ok = false;
        const BencodedDict login = Bencoding::DecodeDict(body.data(), body.size(), &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(login.GetStringView("f"), paths[i]);
        EXPECT_EQ(login.GetStringView("p").size(), PeerID::kSize);
        EXPECT_NE(login.Get("s"), nullptr);
        // Writing the decoded dictionary again must give the same bytes. That fails if the keys
        // were out of order or if anything was left over after the dictionary.
        const ByteVector again = login.SerializeToByteVector();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.data()), again.size()), body);
    }
}

TEST_F(DirectV3Test, ASeedLettingGoAnswersAnUnservedRequestWithAnErrorAndKeepsTheStream) {
    DirectTorrent_v3* seed = Seed("s.txt");
    ASSERT_TRUE(seed->IsSeeding());
    // The stream is accepted by the peer first and only then passed to the seed, so the peer holds
    // it independently of any transfer.
    std::shared_ptr<DirectTorrent_v3Socket> stream = NewStream();
    peer->OnDirectTorrentSocketAccepted(stream);
    Deliver();
    // Nothing read yet: nothing to send.
    EXPECT_TRUE(seed->OnIncomingConnection(peer, stream, 0, false));
    running.Run([] {});
    EXPECT_TRUE(streams[0].feed->Writes().empty());
    EXPECT_EQ(seed->GetConnections().size(), 1u);

    seed->KillPeers("test");
    // The text is exact, the prefixes 21 and 5 being the lengths of the error's name and of the
    // path. The dictionary is 43 bytes long, so the frame starts with 00 00 00 2B.
    const std::string error = "d5:error21:SE_TORRENT_INIT_ERROR1:f5:s.txte";
    ASSERT_TRUE(NetTestWaitFor([&] { return !streams[0].feed->Writes().empty(); }));
    EXPECT_EQ(streams[0].feed->Writes(), std::vector<std::string>{PayloadFrame(error)});
    EXPECT_EQ(seed->GetLocalError(), SE_TORRENT_INIT_ERROR);
    EXPECT_TRUE(seed->GetConnections().empty());
    // The stream is the peer's: still open and still held.
    EXPECT_EQ(stream->state(), DataPipe::kConnected);
    EXPECT_EQ(peer->GetDirectTorrentSockets().size(), 1u);

    // Letting go again writes nothing more; the seed is released.
    seed->KillPeers("again");
    // The release runs on the message thread, and a second error packet would pass through the
    // network thread, so both are run before checking that neither the write count grew nor a
    // reference remained.
    Deliver();
    running.Run([] {});
    EXPECT_EQ(streams[0].feed->Writes().size(), 1u);
    EXPECT_TRUE(seed->IsDeleted());
    EXPECT_EQ(seed->GetRefCount(), 0);
}

TEST_F(DirectV3Test, ARequestThatCannotBeServedGetsItsErrorAtOnceAndTheSeedLetsGo) {
    DirectTorrent_v3* seed = Seed("s.txt");
    std::shared_ptr<DirectTorrent_v3Socket> stream = NewStream();
    peer->OnDirectTorrentSocketAccepted(stream);
    Deliver();
    // A nonzero code means the request is refused on arrival. The answer goes out without any
    // read, and the seed drops the connection within this call.
    EXPECT_TRUE(seed->OnIncomingConnection(peer, stream, SE_TORRENT_FILE_CANT_SEED, false));
    const std::string error = "d5:error25:SE_TORRENT_FILE_CANT_SEED1:f5:s.txte";
    ASSERT_TRUE(NetTestWaitFor([&] { return !streams[0].feed->Writes().empty(); }));
    EXPECT_EQ(streams[0].feed->Writes(), std::vector<std::string>{PayloadFrame(error)});
    EXPECT_TRUE(seed->GetConnections().empty());
    EXPECT_EQ(Logged("kill peers: seeding complete"), 1u);
    Deliver();
    running.Run([] {});
    // Letting go after the refusal must not add an error packet of its own: one request gets one
    // answer.
    EXPECT_EQ(streams[0].feed->Writes().size(), 1u);
    EXPECT_TRUE(seed->IsDeleted());
}


// ---- Two folders over one shared stream

// The receiving folder's transfer opens the stream; the other end is a
// stream the seeding folder's peer accepts, joined over an in-process pair.
class OpeningTransfer final : public NullTransfer {
public:
    // While open is unset a connect gets no stream; the pair fixture points it at Link.
    std::shared_ptr<DirectTorrent_v3Socket> ConnectDirectTorrentV3Socket(const PeerID&) override {
        return open ? open() : nullptr;
    }
    std::function<std::shared_ptr<DirectTorrent_v3Socket>()> open;
};

// The seeding folder's transfer: a login loads the seed of its file.
class SeedingTransfer final : public NullTransfer {
public:
    BaseTorrentFile* OnDirectTorrentLoginFromPeer(const SyncPeer* peer, const BencodedDict& login,
                                                  const std::shared_ptr<DirectTorrent_v3Socket>& socket) override {
        // Copied into a string because the map is searched by one and the view belongs to the
        // login.
        const std::string file(login.GetStringView("f"));
        // Counted before the lookup, so a login for an unknown file counts too.
        ++logins;
        auto it = seeds.find(file);
        if (it == seeds.end()) {
            // An unknown file is answered with an error naming the path, so the other end can tell
            // which of the downloads on the shared stream it concerns.
            DirectTorrent_v2::SendErrorPacket(*socket, SE_TORRENT_FILE_NOT_FOUND, file);
            return nullptr;
        }
        // The peer arrives as const, and shared_from_this on it gives a pointer to const; the cast
        // restores the type that the seed's call takes.
        it->second->OnIncomingConnection(std::const_pointer_cast<SyncPeer>(peer->shared_from_this()), socket, 0,
                                         false);
        return it->second;
    }
    // Borrowed pointers: the fixture's torrents vector owns the seeds, so no login may be
    // delivered after they are destroyed.
    std::map<std::string, DirectTorrent_v3*> seeds;
    int logins = 0;
};

// Holds both ends in one process. towardSeeder is the receiving folder's view of the seeding agent
// and towardReceiver the reverse; each has its own transfer object, and Link joins them when the
// first download asks for a stream.
class V3PairTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        savedMaxFileSize_ = g_coreSettings.direct_torrent_max_file_size;
        // 10 MiB (10 * 1024 * 1024), well above the largest content used here, 4096 bytes. The
        // setting is global, so the old value is kept for TearDown.
        g_coreSettings.direct_torrent_max_file_size = 10485760;
        PeerID idA, idB;
        idA.bytes[19] = 1;
        idB.bytes[19] = 2;
        towardSeeder = SyncPeer::Create(receiver.f.settings, idB, &opening, kPeerPlain, nullptr);
        towardSeeder->SetVersion(direct_torrent_fixture::kV3Peer);
        towardReceiver = SyncPeer::Create(seeder.f.settings, idA, &seeding, kPeerPlain, nullptr);
        towardReceiver->SetVersion(direct_torrent_fixture::kV3Peer);
        opening.open = [this] { return Link(); };
        // Lines logged while setting up would otherwise enter the counts the tests compare
        // exactly.
        lines.Clear();
    }
    void TearDown() override {
        // Pending deliveries run while the torrents still exist; the second Pump runs what
        // KillPeers posted, before the objects are destroyed.
        Pump();
        for (auto& t : torrents) t->KillPeers("test end");
        Pump();
        for (auto& t : torrents) {
            while (t->GetRefCount() > 0) t->Release();
            t.reset();
        }
        // The peers go after the torrents that use them, and their streams can then close; the
        // wait below lets both threads finish that.
        towardSeeder->Detach();
        towardReceiver->Detach();
        towardSeeder.reset();
        towardReceiver.reset();
        NetTestWaitFor([this] {
            Cycle();
            return running.pool.pipeCount() == 0 && config.users.load() == 0;
        });
        g_coreSettings.direct_torrent_max_file_size = savedMaxFileSize_;
        MessageThreadFixture::TearDown();
    }

    // Neither socket has a listener when it is made: each queues its events until its peer
    // attaches. The near end goes to the caller and the far end to towardReceiver, and these
    // shared pointers keep the sockets alive for the queued task, which holds plain ones.
    std::shared_ptr<DirectTorrent_v3Socket> Link() {
        using peer_pair_support::LinkedPipe;
        auto* near = new DirectTorrent_v3Socket(&running.pool, nullptr, true, &config);
        auto* nearEnd = new LinkedPipe(&running.pool, true);
        near->BindWithNextMT(nearEnd);
        auto* far = new DirectTorrent_v3Socket(&running.pool, nullptr, true, &config);
        auto* farEnd = new LinkedPipe(&running.pool, true);
        far->BindWithNextMT(farEnd);
        auto nearShared = std::static_pointer_cast<DirectTorrent_v3Socket>(DataPipe::MakeShared(near));
        auto farShared = std::static_pointer_cast<DirectTorrent_v3Socket>(DataPipe::MakeShared(far));
        towardReceiver->OnDirectTorrentSocketAccepted(farShared);
        // One task on the network thread does all three steps. The ends are joined before either
        // stack starts, so bytes written from then on have somewhere to go, and the far end starts
        // first.
        running.pool.QueueNT([near, nearEnd, far, farEnd] {
            LinkedPipe::Join(nearEnd, farEnd);
            far->StackInitialized();
            near->StackInitialized();
        });
        ++links;
        return nearShared;
    }
    SyncFileEntry* AddEntry(torrent_test_support::TorrentFolder& folder, const std::string& path,
                            const direct_torrent_fixture::Content& content, bool onDisk) {
        return direct_torrent_fixture::AddContentEntry(folder, path, content, onDisk);
    }
    // The fixture owns the object, and the returned pointer stays valid until TearDown: growth of
    // the vector moves the owning pointers, not the torrents.
    DirectTorrent_v3* Make(torrent_test_support::TorrentFolder& folder, SyncFileEntry* entry) {
        auto t = std::make_unique<DirectTorrent_v3>(folder.f.settings);
        t->SetHashRequired(true);
        t->Init(entry, folder.f.fc, nullptr);
        torrents.push_back(std::move(t));
        return torrents.back().get();
    }
    // A seed of path whose read gave bytes (the content's metadata and hash).
    DirectTorrent_v3* Seed(const std::string& path, const direct_torrent_fixture::Content& content) {
        DirectTorrent_v3* seed = Make(seeder, AddEntry(seeder, path, content, true));
        // Called by hand in place of a metadata load; the object must be in SEED before a login
        // reaches it.
        seed->OnMetadataLoaded();
        seeding.seeds[path] = seed;
        return seed;
    }
    // Plays the end of a disk read. The bytes are given apart from the content, so a test can hand
    // over data that doesn't match the metadata and hash. A failed ASSERT leaves only this helper,
    // not the calling test.
    void ReadDone(DirectTorrent_v3* seed, const direct_torrent_fixture::Content& content, const std::string& bytes) {
        std::shared_ptr<DiskBuffer> buffer = DiskBuffer::Allocate(bytes.size());
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer->GetData(), bytes.data(), bytes.size());
        seed->OnDoneReadingFromFile(ErrorInfo(), buffer, SyncFileInfo(), ByteVector(content.metadata),
                                    ByteVector(content.hash));
    }
    // Runs both threads until pred holds.
    bool PumpUntil(const std::function<bool()>& pred) {
        // Each try empties the network thread, then cycles the message thread, then asks pred, so
        // data moves a step further per try. The result is false if the wait gives up.
        return NetTestWaitFor([&] {
            running.Run([] {});
            Cycle();
            return pred();
        });
    }
    // A fixed number of rounds, for moments with no condition to wait for.
    void Pump() {
        for (int i = 0; i < 4; ++i) {
            running.Run([] {});
            Cycle();
        }
    }
    // Counts lines that contain the text, not occurrences: two in one line count once.
    size_t Logged(const std::string& text) {
        const std::vector<std::string> all = lines.Lines();
        return size_t(std::count_if(all.begin(), all.end(),
                                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    torrent_test_support::TorrentFolder receiver;
    torrent_test_support::TorrentFolder seeder;
    OpeningTransfer opening;
    SeedingTransfer seeding;
    testsupport::CoreThreadConfig config;
    NetTestRunningPool running;
    std::shared_ptr<SyncPeer> towardSeeder;
    std::shared_ptr<SyncPeer> towardReceiver;
    std::vector<std::unique_ptr<DirectTorrent_v3>> torrents;
    // Streams opened through Link; 1 after several connects shows that they shared it.
    int links = 0;

private:
    int64_t savedMaxFileSize_ = 0;
};

// Three downloads from one agent over one stream: two arrive whole and
// checked, a content one byte short fails as an unexpected payload size and
// marks its entry for the piece engine.
TEST_F(V3PairTest, DownloadsFromOneAgentShareOneStreamAndAShortContentFails) {
    using direct_torrent_fixture::MakeContent;
    const auto a = MakeContent(receiver.f.settings, *receiver.f.ctx, 1000, 'a');
    const auto b = MakeContent(receiver.f.settings, *receiver.f.ctx, 3000, 'b');
    const auto c = MakeContent(receiver.f.settings, *receiver.f.ctx, 1000, 'c');
    struct File {
        std::string path;
        const direct_torrent_fixture::Content* content;
        std::string sent;
        DirectTorrent_v3* seed = nullptr;
        DirectTorrent_v3* download = nullptr;
        SyncFileEntry* entry = nullptr;
    };
    // The third file sends 999 of its 1000 bytes, while its entry and metadata still describe the
    // full content.
    std::vector<File> files = {{"a.txt", &a, a.bytes}, {"b.txt", &b, b.bytes}, {"c.txt", &c, c.bytes.substr(1)}};
    for (File& f : files) {
        f.seed = Seed(f.path, *f.content);
        ASSERT_EQ(f.seed->GetState(), BaseTorrentFile::SEED);
        f.entry = AddEntry(receiver, f.path, *f.content, false);
        f.download = Make(receiver, f.entry);
        // The first connect opens the stream and the next two find it there, hence one "Created"
        // line and two "Using" lines below.
        ASSERT_TRUE(f.download->ConnectPeer(towardSeeder));
    }
    EXPECT_EQ(links, 1);
    EXPECT_EQ(Logged("Created new DTv3 socket"), 1u);
    EXPECT_EQ(Logged("Using DTv3 socket="), 2u);
    EXPECT_EQ(Logged("Accepted DTv3 socket="), 1u);

    // The logins reach the seeds, which answer once their read is done.
    ASSERT_TRUE(PumpUntil([&] { return seeding.logins == 3; }));
    for (File& f : files) {
        EXPECT_EQ(f.seed->GetConnections().size(), 1u);
        ReadDone(f.seed, *f.content, f.sent);
        EXPECT_TRUE(f.seed->GetConnections().empty()) << "a seed lets go once it wrote";
    }
    EXPECT_EQ(Logged("kill peers: seeding complete"), 3u);
    // The successes are awaited by state and the failure by its peer error, since the third
    // download never reaches POST_DOWNLOAD_WORK.
    ASSERT_TRUE(PumpUntil([&] {
        return files[0].download->GetState() == BaseTorrentFile::POST_DOWNLOAD_WORK &&
               files[1].download->GetState() == BaseTorrentFile::POST_DOWNLOAD_WORK &&
               files[2].download->GetPeerError() != 0;
    }));
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i].path);
        const File& f = files[i];
        ASSERT_NE(f.download->GetInMemoryData(), nullptr);
        EXPECT_EQ(std::memcmp(f.download->GetInMemoryData(), f.content->bytes.data(), f.content->bytes.size()), 0);
        EXPECT_FALSE(f.download->VerificationFailed());
        EXPECT_FALSE(f.entry->HasFlag(SyncFileEntry::directTorrentFailed));
    }
    // The code names a stream error, yet it belongs to this one download: the stream stays
    // connected, as checked below, and the other two files complete.
    EXPECT_EQ(files[2].download->GetPeerError(), SE_NET_STREAM_ERROR);
    EXPECT_TRUE(files[2].entry->HasFlag(SyncFileEntry::directTorrentFailed));
    EXPECT_NE(files[2].download->GetState(), BaseTorrentFile::POST_DOWNLOAD_WORK);

    // Both ends keep the one stream; nobody waits on it any more.
    ASSERT_EQ(towardSeeder->GetDirectTorrentSockets().size(), 1u);
    // Finished and failed downloads alike must have left the waiting list, or a later packet for
    // the path would be offered to them.
    EXPECT_TRUE(towardSeeder->GetDirectTorrentSockets()[0].waiting.empty());
    EXPECT_EQ(towardReceiver->GetDirectTorrentSockets().size(), 1u);
    EXPECT_EQ(towardSeeder->GetDirectTorrentSockets()[0].socket->state(), DataPipe::kConnected);
}


TEST_F(V3PairTest, AHundredSmallFilesArriveOverOneStream) {
    std::vector<direct_torrent_fixture::Content> contents;
    std::vector<DirectTorrent_v3*> seeds;
    std::vector<DirectTorrent_v3*> downloads;
    for (int i = 0; i < 100; ++i) {
        // The letter repeats every 26 files: 0 and 26 both get 'a'. Paths differ throughout, and
        // answers are matched to downloads by path.
        contents.push_back(
            direct_torrent_fixture::MakeContent(receiver.f.settings, *receiver.f.ctx, 4096, char('a' + i % 26)));
    }
    for (int i = 0; i < 100; ++i) {
        const std::string path = "f" + std::to_string(i) + ".bin";
        seeds.push_back(Seed(path, contents[i]));
        downloads.push_back(Make(receiver, AddEntry(receiver, path, contents[i], false)));
        ASSERT_TRUE(downloads.back()->ConnectPeer(towardSeeder));
    }
    // No seed answers before all 100 logins are in, so 100 requests are open on the stream at the
    // same time.
    ASSERT_TRUE(PumpUntil([&] { return seeding.logins == 100; }));
    for (int i = 0; i < 100; ++i) ReadDone(seeds[i], contents[i], contents[i].bytes);
    ASSERT_TRUE(PumpUntil([&] {
        return std::all_of(downloads.begin(), downloads.end(),
                           [](DirectTorrent_v3* d) { return d->GetState() == BaseTorrentFile::POST_DOWNLOAD_WORK; });
    }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(std::memcmp(downloads[i]->GetInMemoryData(), contents[i].bytes.data(), 4096), 0) << i;
    EXPECT_EQ(links, 1);
    EXPECT_EQ(Logged("Created new DTv3 socket"), 1u);
    // 100 connects less the one that created the stream.
    EXPECT_EQ(Logged("Using DTv3 socket="), 99u);
}

}  // namespace direct_torrent_v3_test
