// The bytes of direct transfers: the login a receiving object writes, the
// version 1 and version 2 framings as their sockets cut them from the
// stream, the messages and error packets a seeding object writes, and how a
// receiving object reads a version 2 payload.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "errors/SyncErrors.h"
#include "crypto/FolderKey.h"
#include "torrent/folder/DirectTorrentFixture.h"

namespace direct_torrent_wire_test {

using direct_torrent_fixture::Be32;
using direct_torrent_fixture::Bencoded;
using direct_torrent_fixture::Content;
using direct_torrent_fixture::Decoded;
using direct_torrent_fixture::kV1Peer;
using direct_torrent_fixture::kV2Peer;
using direct_torrent_fixture::kV3Peer;
using direct_torrent_fixture::V1Message;
using direct_torrent_fixture::V2Frame;
using direct_torrent_fixture::WireFeedPipe;

// ---- The sockets alone

// What reaches a socket's listener: each packet's bytes and whether it kept
// the receive headroom in front, and the states with their error codes.
class PacketLog final : public DirectTorrent::Listener {
public:
    void OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError& error) override {
        std::lock_guard<std::mutex> hold(lock_);
        states.push_back(int(state));
        if (state >= DataPipe::kError) closedWith = error.code();
    }
    void OnData(DataPipe*, Memory::ArenaSpan&& packet) override {
        std::lock_guard<std::mutex> hold(lock_);
        packets.push_back(direct_torrent_fixture::Text(packet));
        const uint8_t* start = packet.owner.get();
        headroom.push_back(start != nullptr && packet.data >= start ? uint64_t(packet.data - start) : 0);
    }

    std::vector<std::string> packets;
    std::vector<uint64_t> headroom;
    std::vector<int> states;
    SYNC_ERROR closedWith = 0;

private:
    std::mutex lock_;
};

template <class S>
class SocketChain {
public:
    SocketChain() {
        feed = new WireFeedPipe(&running.pool);
        socket = new S(&running.pool, &log, false, &thread);
        socket->BindWithNextMT(feed);
        running.Run([s = socket] { s->StackInitialized(); });
        thread.Settle();
    }
    ~SocketChain() {
        thread.Run([s = socket] { s->DeletePipePtr(); });
        NetTestWaitFor([this] { return thread.users.load() == 0; });
        NetTestWaitFor([this] { return running.pool.pipeCount() == 0; });
    }
    SocketChain(const SocketChain&) = delete;
    SocketChain& operator=(const SocketChain&) = delete;

    void Feed(const std::string& bytes, bool oneAtATime = false) {
        running.Run([&] { feed->Feed(bytes, oneAtATime); });
        thread.Settle();
    }
    // The read the socket has asked the pipe below for (0: none).
    uint64_t PendingRequest() {
        uint64_t pending = 0;
        running.Run([&] { pending = feed->readContinuation()._nextWrite; });
        return pending;
    }

    NetTestMsgThread thread;
    NetTestRunningPool running;
    PacketLog log;
    WireFeedPipe* feed = nullptr;
    S* socket = nullptr;
};

class DirectSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_coreSettings.direct_torrent_max_file_size;
        g_coreSettings.direct_torrent_max_file_size = 10485760;
    }
    void TearDown() override { g_coreSettings.direct_torrent_max_file_size = saved_; }

private:
    int64_t saved_ = 0;
};

TEST_F(DirectSocketTest, TheReceiveBoundCoversTheLargestFileWithItsMetadataAndTheKeys) {
    const uint64_t largest = 10485760;
    // The metadata of the largest file, one digest of the longest kind and
    // a rolling checksum per piece of the shortest length, is below the
    // bound's share for it; a real metadata of that file fits with room.
    EXPECT_GE(DirectTorrentMaxMetadataLength(largest), largest / 1024 * (20 + 4));
    EXPECT_EQ(DirectTorrentMaxReceiveLength(), largest + DirectTorrentMaxMetadataLength(largest) + 65536);
    EXPECT_LT(DirectTorrentMaxReceiveLength(), uint64_t(0x13000000)) << "a payload length never reads as a login";
}

// Version 1: the 8-byte header, then the metadata and the content as two
// packets, however the bytes arrive; nothing is read after them.
TEST_F(DirectSocketTest, AVersionOneMessageGivesItsMetadataThenItsContent) {
    struct Case {
        const char* name;
        std::string meta;
        std::string data;
        bool oneAtATime;
    };
    const Case cases[] = {
        {"no metadata", "", "content bytes", false},
        {"whole", "d4:infoe", "0123456789", false},
        {"byte by byte", "d4:infoe", std::string(300, 'x'), true},
        {"empty content", "d4:infoe", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketChain<DirectTorrent::Socket> chain;
        chain.Feed(V1Message(c.meta, c.data), c.oneAtATime);
        // The peer keeps sending: the socket neither delivers nor asks more.
        chain.Feed(std::string(50, 'z'));
        EXPECT_EQ(chain.log.packets, (std::vector<std::string>{c.meta, c.data}));
        EXPECT_EQ(chain.PendingRequest(), 0u);
        EXPECT_EQ(chain.log.closedWith, 0u);
    }
}

// Lengths the peer announces are checked before anything is taken for
// them: beyond the bound the connection ends with a stream error.
TEST_F(DirectSocketTest, AnnouncedLengthsBeyondTheBoundCloseTheSocketBeforeAnyPacket) {
    const uint64_t bound = DirectTorrentMaxReceiveLength();
    {
        SCOPED_TRACE("version 1, content of 4 GiB - 1");
        SocketChain<DirectTorrent::Socket> chain;
        chain.Feed(Be32(0) + Be32(0xFFFFFFFFu) + "abc");
        EXPECT_TRUE(chain.log.packets.empty());
        EXPECT_EQ(chain.log.closedWith, SE_NET_STREAM_ERROR);
    }
    {
        SCOPED_TRACE("version 1, both parts together one byte over");
        SocketChain<DirectTorrent::Socket> chain;
        chain.Feed(Be32(uint32_t(bound / 2)) + Be32(uint32_t(bound - bound / 2 + 1)));
        EXPECT_TRUE(chain.log.packets.empty());
        EXPECT_EQ(chain.log.closedWith, SE_NET_STREAM_ERROR);
    }
    {
        SCOPED_TRACE("version 2");
        SocketChain<DirectTorrent_v2::Socket> chain;
        chain.Feed(Be32(uint32_t(bound + 1)) + "abc");
        EXPECT_TRUE(chain.log.packets.empty());
        EXPECT_EQ(chain.log.closedWith, SE_NET_STREAM_ERROR);
    }
    {
        SCOPED_TRACE("version 2 at the bound is read");
        SocketChain<DirectTorrent_v2::Socket> chain;
        chain.Feed(Be32(uint32_t(bound)));
        EXPECT_EQ(chain.PendingRequest(), bound);
        EXPECT_EQ(chain.log.closedWith, 0u);
    }
}

// Version 2: each BE32-framed packet is delivered once and whole, with the
// receive headroom in front, however the reads cut the stream.
TEST_F(DirectSocketTest, VersionTwoPacketsArriveWholeHoweverTheReadsCutThem) {
    const std::string a = "d4:data5:hello4:meta3:abce";
    const std::string b = "d5:error25:SE_TORRENT_FILE_CANT_SEEDe";
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        bool oneAtATime;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"two in one read", {V2Frame(a) + V2Frame(b)}, false, {a, b}},
        {"byte by byte", {V2Frame(a)}, true, {a}},
        {"length first, body later", {Be32(uint32_t(a.size())), a.substr(0, 7), a.substr(7)}, false, {a}},
        {"length split, then the rest with a second packet",
         {V2Frame(a).substr(0, 2), V2Frame(a).substr(2) + V2Frame(b)},
         false,
         {a, b}},
        {"empty packet", {Be32(0) + V2Frame(b)}, false, {"", b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketChain<DirectTorrent_v2::Socket> chain;
        for (const std::string& read : c.reads) chain.Feed(read, c.oneAtATime);
        EXPECT_EQ(chain.log.packets, c.expected);
        for (size_t i = 0; i < chain.log.packets.size(); ++i) {
            if (chain.log.packets[i].empty()) continue;
            EXPECT_EQ(chain.log.headroom[i], DirectTorrent::kReceiveHeadroom);
        }
        EXPECT_EQ(chain.log.closedWith, 0u);
    }
}

// ---- Objects on the wire

class DirectWireTest : public direct_torrent_fixture::DirectTorrentFixture {};

// The receiving side speaks first: the tag, the dictionary's length, then
// "p", "s", "f" and the login requisites; its socket follows the peer's
// version.
TEST_F(DirectWireTest, TheLoginNamesThePathInTheFolderAndTheSocketFollowsThePeersVersion) {
    struct Case {
        uint32_t version;
        bool v2Socket;
    };
    const Case cases[] = {{kV1Peer, false}, {kV2Peer, true}, {kV3Peer, true}};
    const Content content = MakeFile(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const std::string path = c.version == kV1Peer ? "a/b.txt" : "v" + std::to_string(c.version) + "/b.txt";
        SyncFileEntry* entry = AddEntry(path, content, false);
        DirectTorrent_v2& t = Make<DirectTorrent_v2>(entry);
        WireFeedPipe* feed = Connect(t, Peer(3, c.version));
        ASSERT_NE(feed, nullptr);
        EXPECT_EQ(dynamic_cast<DirectTorrent_v2::Socket*>(transfer.made) != nullptr, c.v2Socket);
        EXPECT_EQ(dynamic_cast<DirectTorrent::Socket*>(transfer.made) != nullptr, !c.v2Socket);
        const std::vector<std::string> writes = feed->Writes();
        ASSERT_EQ(writes.size(), 1u);
        const std::string& login = writes[0];
        ASSERT_GT(login.size(), 24u);
        EXPECT_EQ(login.substr(0, 20), std::string("\x13Quensharde proto v3"));
        EXPECT_EQ(login.substr(20, 4), Be32(uint32_t(login.size() - 24)));
        BencodedDict dict = Decoded(login.substr(24));
        EXPECT_EQ(dict.GetStringCopy("f"), path);
        const PeerID& own = folder.f.ctx->folderKey->GetPeerID();
        EXPECT_EQ(dict.GetStringCopy("p"), std::string(reinterpret_cast<const char*>(own.bytes.data()), 20));
        EXPECT_EQ(dict.GetBytes("s"), t.GetShareId());
        EXPECT_EQ(t.GetState(), BaseTorrentFile::DOWNLOAD);
        thread.Run([&] { t.KillPeers("test end"); });
    }
    EXPECT_EQ(transfer.kinds, (std::vector<int>{10, 10, 10}));
    EXPECT_TRUE(Logged("send login - peer:"));
}

// The seeding side of version 1: the 8-byte header and the metadata in one
// span, the content behind it; a peer that comes after the read gets the
// message at once, and no peer gets it twice.
TEST_F(DirectWireTest, AVersionOneSeedWritesHeaderMetadataAndContentOncePerPeer) {
    const Content content = MakeFile(5000);
    SyncFileEntry* entry = AddEntry("seed.bin", content, true);
    auto& t = Make<direct_torrent_fixture::MetadataSeed>(entry);
    thread.Run([&] {
        t.SetMetadata(content.metadata);
        t.OnMetadataLoaded();
    });
    ASSERT_EQ(t.GetState(), BaseTorrentFile::SEED);

    WireFeedPipe* first = nullptr;
    WireFeedPipe* second = nullptr;
    std::shared_ptr<SyncPeer> peer = Peer(4, kV1Peer);
    std::shared_ptr<DataPipe> a = SeedSocket<DirectTorrent::Socket>(&first);
    thread.Run([&] { t.OnIncomingConnection(peer, a, 0, false); });
    a.reset();
    EXPECT_TRUE(first->Writes().empty()) << "nothing to send before the read";

    ReadDone(t, content);
    const std::string meta(reinterpret_cast<const char*>(content.metadata.data()), content.metadata.size());
    const std::vector<std::string> expected{Be32(uint32_t(meta.size())) + Be32(5000) + meta, content.bytes};
    NetTestWaitFor([&] { return first->Writes().size() >= 2; });
    EXPECT_EQ(first->Writes(), expected);

    std::shared_ptr<DataPipe> b = SeedSocket<DirectTorrent::Socket>(&second);
    thread.Run([&] {
        t.OnIncomingConnection(Peer(5, kV1Peer), b, 0, false);
        t.SendOutgoingData(false);
    });
    b.reset();
    NetTestWaitFor([&] { return second->Writes().size() >= 2; });
    thread.Run([&] { t.SendOutgoingData(false); });
    running.Run([] {});
    EXPECT_EQ(second->Writes(), expected);
    EXPECT_EQ(first->Writes().size(), 2u);
    // The header was built once, in the block cache, and shared.
    EXPECT_EQ(t.GetOutgoing().size(), 2u);
    EXPECT_EQ(t.GetOutgoing()[0].owner.tag(), Memory::Arena::Ptr::kArenaRef);
    // What a peer sends to a seed is no download of its own file.
    Feed(first, V1Message("", "xyz"));
    EXPECT_FALSE(entry->HasFlag(SyncFileEntry::directTorrentFailed));
    EXPECT_EQ(t.GetPeerError(), 0u);
    EXPECT_EQ(t.GetConnections().size(), 2u);
    thread.Run([&] { t.KillPeers("test end"); });
}

// The version 2 payload carries the metadata and the content, and the entry
// only where a peer asked for it: "e2" for every peer, "entry" besides when
// a peer older than 3.0 is among the connections.
TEST_F(DirectWireTest, AVersionTwoPayloadCarriesTheEntryFormsThePeersAskedFor) {
    struct Case {
        const char* name;
        uint32_t version;
        bool wantsEntry;
        bool e2;
        bool entry;
    };
    const Case cases[] = {
        {"no entry asked", kV3Peer, false, false, false},
        {"entry asked by a 3.x peer", kV3Peer, true, true, false},
        {"entry asked by a 2.x peer", kV2Peer, true, true, true},
        {"2.x peer that asked for no entry", kV2Peer, false, false, false},
    };
    const Content content = MakeFile(3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncFileEntry* entry = AddEntry(std::string("v2/") + c.name, content, true);
        DirectTorrent_v2& t = Make<DirectTorrent_v2>(entry);
        thread.Run([&] { t.OnMetadataLoaded(); });
        ASSERT_EQ(t.GetState(), BaseTorrentFile::SEED);
        WireFeedPipe* feed = nullptr;
        std::shared_ptr<DataPipe> socket = SeedSocket<DirectTorrent_v2::Socket>(&feed);
        thread.Run([&] { t.OnIncomingConnection(Peer(6, c.version), socket, 0, c.wantsEntry); });
        socket.reset();
        // The read that produced the metadata, for the hash the entry has.
        ReadDone(t, content, content.metadata, content.hash);
        NetTestWaitFor([&] { return !feed->Writes().empty(); });
        EXPECT_FALSE(t.IsEntryUpdated());
        const std::vector<std::string> writes = feed->Writes();
        ASSERT_EQ(writes.size(), 1u);
        ASSERT_GE(writes[0].size(), 4u);
        EXPECT_EQ(writes[0].substr(0, 4), Be32(uint32_t(writes[0].size() - 4)));
        BencodedDict payload = Decoded(writes[0].substr(4));
        EXPECT_EQ(payload.GetStringCopy("data"), content.bytes);
        EXPECT_EQ(payload.GetBytes("meta"), content.metadata);
        EXPECT_EQ(payload.Get("e2") != nullptr, c.e2);
        EXPECT_EQ(payload.Get("entry") != nullptr, c.entry);
        EXPECT_EQ(payload.Get("error"), nullptr);
        thread.Run([&] { t.KillPeers("test end"); });
    }
}

// A version 2 seed that cannot serve tells every unserved peer once, as
// {"error": name}; a seed with nothing prepared and no error says nothing;
// version 1 has no error message.
TEST_F(DirectWireTest, ASeedThatCannotServeSendsOneErrorPacketToEachUnservedPeer) {
    const Content content = MakeFile(2000);
    const std::string cantSeed = V2Frame(Bencoded([] {
        BencodedDict d;
        d.InsertString("error", "SE_TORRENT_FILE_CANT_SEED");
        return d;
    }()));
    {
        SCOPED_TRACE("version 2, error code at the connection");
        DirectTorrent_v2& t = Make<DirectTorrent_v2>(AddEntry("e1.bin", content, true));
        WireFeedPipe* feed = nullptr;
        std::shared_ptr<DataPipe> socket = SeedSocket<DirectTorrent_v2::Socket>(&feed);
        thread.Run([&] {
            t.OnIncomingConnection(Peer(7, kV2Peer), socket, SE_TORRENT_FILE_CANT_SEED, false);
            // Served: the disconnect writes nothing more.
            t.KillPeers("test end");
        });
        socket.reset();
        NetTestWaitFor([&] { return !feed->Writes().empty(); });
        running.Run([] {});
        EXPECT_EQ(feed->Writes(), (std::vector<std::string>{cantSeed}));
    }
    {
        SCOPED_TRACE("version 2, local error set before the disconnect");
        DirectTorrent_v2& t = Make<DirectTorrent_v2>(AddEntry("e2.bin", content, true));
        WireFeedPipe* feed = nullptr;
        std::shared_ptr<DataPipe> socket = SeedSocket<DirectTorrent_v2::Socket>(&feed);
        thread.Run([&] {
            t.OnIncomingConnection(Peer(8, kV2Peer), socket, 0, false);
            t.SetLocalError(SE_TORRENT_FILE_CANT_SEED);
            t.KillPeers("file changed");
        });
        socket.reset();
        NetTestWaitFor([&] { return !feed->Writes().empty(); });
        EXPECT_EQ(feed->Writes(), (std::vector<std::string>{cantSeed}));
    }
    {
        SCOPED_TRACE("version 1, error code and nothing read");
        DirectTorrent& t = Make<DirectTorrent>(AddEntry("e3.bin", content, true));
        WireFeedPipe* feed = nullptr;
        std::shared_ptr<DataPipe> socket = SeedSocket<DirectTorrent::Socket>(&feed);
        thread.Run([&] {
            t.OnIncomingConnection(Peer(9, kV1Peer), socket, SE_TORRENT_FILE_CANT_SEED, false);
            t.KillPeers("test end");
        });
        socket.reset();
        running.Run([] {});
        EXPECT_TRUE(feed->Writes().empty());
    }
    {
        SCOPED_TRACE("the error packet with the path");
        WireFeedPipe* feed = nullptr;
        std::shared_ptr<DataPipe> socket = SeedSocket<DirectTorrent_v2::Socket>(&feed);
        thread.Run([&] { DirectTorrent_v2::SendErrorPacket(*socket, SE_TORRENT_INIT_ERROR, std::string("a/b.txt")); });
        NetTestWaitFor([&] { return !feed->Writes().empty(); });
        BencodedDict packet = Decoded(feed->Writes()[0].substr(4));
        EXPECT_EQ(packet.GetStringCopy("error"), "SE_TORRENT_INIT_ERROR");
        EXPECT_EQ(packet.GetStringCopy("f"), "a/b.txt");
        thread.Run([&] { socket.reset(); });
    }
}

// ---- A receiving object reading what arrives

// A content length other than the entry's size fails alike in both
// versions, whether or not the content is checked: peer error
// SE_NET_STREAM_ERROR, "unexpected payload size", and the attempt-failed
// flag, so the next attempt uses the piece engine.
TEST_F(DirectWireTest, AContentShorterThanTheEntryFailsWithUnexpectedPayloadSizeInEveryVersion) {
    struct Case {
        const char* name;
        bool v2;
        bool hashRequired;
        size_t sent;
    };
    const Case cases[] = {
        {"version 1, 999 of 1000", false, true, 999},
        {"version 2, 999 of 1000", true, true, 999},
        {"version 2, 999 of 1000, no check", true, false, 999},
        {"version 2, 1001 of 1000, no check", true, false, 1001},
    };
    const Content content = MakeFile(1000);
    const std::string meta(reinterpret_cast<const char*>(content.metadata.data()), content.metadata.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.transfer.reports.clear();
        SyncFileEntry* entry = AddEntry(std::string("short/") + c.name, content, false);
        ASSERT_FALSE(entry->HasFlag(SyncFileEntry::directTorrentFailed));
        const uint64_t memoryBefore = GetDirectTorrentMemoryUsage();
        std::string data = content.bytes;
        data.resize(c.sent, 'x');
        DirectTorrent* t = nullptr;
        WireFeedPipe* feed = nullptr;
        if (c.v2) {
            t = &Make<DirectTorrent_v2>(entry, c.hashRequired);
            feed = Connect(*t, Peer(10, kV2Peer));
            BencodedDict payload;
            payload.InsertString("meta", meta.data(), int64_t(meta.size()));
            payload.InsertString("data", data.data(), int64_t(data.size()));
            ASSERT_NE(feed, nullptr);
            Feed(feed, V2Frame(Bencoded(payload)));
        } else {
            t = &Make<DirectTorrent>(entry, c.hashRequired);
            feed = Connect(*t, Peer(10, kV1Peer));
            ASSERT_NE(feed, nullptr);
            Feed(feed, V1Message(meta, data));
        }
        EXPECT_EQ(t->GetPeerError(), SE_NET_STREAM_ERROR);
        EXPECT_TRUE(entry->HasFlag(SyncFileEntry::directTorrentFailed));
        const std::vector<std::string> reports = Reports();
        EXPECT_NE(std::find(reports.begin(), reports.end(),
                            "unexpected payload size/" + std::to_string(SE_NET_STREAM_ERROR)),
                  reports.end());
        EXPECT_NE(t->GetState(), BaseTorrentFile::POST_DOWNLOAD_WORK);
        thread.Run([&] {
            t->Remove("test end");
            torrents.back().reset();
        });
        torrents.pop_back();
        EXPECT_EQ(GetDirectTorrentMemoryUsage(), memoryBefore);
    }
}

// What a version 2 payload says decides the end: an error name becomes the
// peer error, and the entry keys are needed only for a content that must be
// checked while its hash is unknown.
TEST_F(DirectWireTest, AVersionTwoPayloadsErrorAndMissingEntryEndTheDownload) {
    const Content content = MakeFile(1500);
    {
        SCOPED_TRACE("error from the seed");
        DirectTorrent_v2& t = Make<DirectTorrent_v2>(AddEntry("err.bin", content, false));
        WireFeedPipe* feed = Connect(t, Peer(11, kV2Peer));
        ASSERT_NE(feed, nullptr);
        BencodedDict payload;
        payload.InsertString("error", "SE_TORRENT_FILE_CANT_SEED");
        Feed(feed, V2Frame(Bencoded(payload)));
        EXPECT_EQ(t.GetPeerError(), SE_TORRENT_FILE_CANT_SEED);
        const std::vector<std::string> reports = Reports();
        EXPECT_EQ(reports, (std::vector<std::string>{"all data received/0",
                                                     "got error from peer/" + std::to_string(SE_TORRENT_FILE_CANT_SEED)}));
        EXPECT_TRUE(Logged("got error from peer SE_TORRENT_FILE_CANT_SEED"));
    }
    {
        SCOPED_TRACE("no entry while the hash is unknown and the content must be checked");
        folder.transfer.reports.clear();
        Content unknown = content;
        unknown.hash = ByteVector();
        SyncFileEntry* entry = AddEntry("nohash.bin", unknown, false);
        DirectTorrent_v2& t = Make<DirectTorrent_v2>(entry, true);
        WireFeedPipe* feed = Connect(t, Peer(12, kV2Peer));
        ASSERT_NE(feed, nullptr);
        BencodedDict payload;
        payload.InsertString("data", content.bytes.data(), int64_t(content.bytes.size()));
        Feed(feed, V2Frame(Bencoded(payload)));
        EXPECT_TRUE(Logged("missing file entry in response while meta hash is unknown"));
        EXPECT_TRUE(t.VerificationFailed());
        EXPECT_TRUE(entry->HasFlag(SyncFileEntry::directTorrentFailed));
        // The disconnect was told when the payload arrived.
        EXPECT_EQ(Reports(), (std::vector<std::string>{"all data received/0"}));
    }
    {
        SCOPED_TRACE("not a dictionary");
        folder.transfer.reports.clear();
        SyncFileEntry* entry = AddEntry("garbage.bin", content, false);
        DirectTorrent_v2& t = Make<DirectTorrent_v2>(entry, true);
        WireFeedPipe* feed = Connect(t, Peer(13, kV2Peer));
        ASSERT_NE(feed, nullptr);
        Feed(feed, V2Frame("li1ee"));
        EXPECT_TRUE(Logged("unable to parse payload"));
        EXPECT_TRUE(t.VerificationFailed());
        EXPECT_TRUE(entry->HasFlag(SyncFileEntry::directTorrentFailed));
    }
}

}  // namespace direct_torrent_wire_test
