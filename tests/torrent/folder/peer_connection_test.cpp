// A peer connection for one file: what it records of the remote's pieces and
// tells the torrent, its end, and the logins of the accepting side over a
// socket the test feeds.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/FilesAvailability.h"
#include "core/MessageThreadFixture.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "torrent/folder/AcceptedConnectionFixture.h"
#include "torrent/FileEntryError.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/folder/PeerPairSupport.h"
#include "torrent/PeerWireTestChain.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJobs.h"
#include "torrent/TorrentLoginRequisites.h"
#include "torrent/folder/TorrentTestSupport.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"

namespace peer_connection_test {

using PeerConnData::BitmapBytes;
using peer_pair_support::LinkedPipe;
using peer_pair_support::MakeVersionPeer;
using accepted_connection_fixture::PassCheck;
using accepted_connection_fixture::Registered;
using torrent_test_support::TorrentFolder;

// A file of count pieces: on disk (every piece), or absent with the pieces of had.
SyncFileEntry* AddPieces(TorrentFolder& folder, uint32_t count, bool onDisk, const std::vector<uint32_t>& had = {},
                         const std::string& name = "file.bin") {
    // The size leaves the last piece 100 bytes short of a full 4096, so 25 pieces make 102300
    // bytes. The braces widen count to 64 bits before the product is taken. A count of 0 would
    // wrap, so callers pass at least 1.
    SyncFileEntry* entry = folder.AddFile(name, uint64_t{count} * 4096 - 100, count, onDisk);
    // For a file on disk the list in had is ignored, and an absent file with an empty list keeps
    // the state AddFile gave it.
    if (!onDisk && had.size() != 0) {
        // The bitmap is rounded up to whole 32-bit words: 3 or 25 pieces take 4 bytes, 300 pieces
        // take (300 + 31) / 32 * 4 = 40.
        std::vector<uint8_t> bits((count + 31) / 32 * 4, 0);
        // Piece i sits in byte i / 8, counted from the lowest bit, so piece 24 is bit 0 of byte 3.
        // The index is not checked, so each one listed must be below count.
        for (uint32_t i : had) bits[i / 8] = uint8_t(bits[i / 8] | 1u << (i % 8));
        // The number of pieces is passed apart from the bits and taken from the list's length, so
        // a piece listed twice would make the two disagree.
        EXPECT_TRUE(entry->SetHavePieces(uint32_t(had.size()), bits, *folder.f.ctx, true, false));
    }
    return entry;
}

// Holders the torrent counts over all its pieces.
int32_t Holders(const TorrentFile& torrent) {
    // One peer that holds three pieces adds 3, and two peers holding the same piece add 2. The
    // tests use the sum to catch a peer that is counted twice or not withdrawn.
    int32_t sum = 0;
    for (uint64_t i = 0; i < torrent.GetPieceCount(); ++i) sum += torrent.GetAvailability(i);
    return sum;
}

std::vector<int32_t> Availability(const TorrentFile& torrent) {
    std::vector<int32_t> out;
    for (uint64_t i = 0; i < torrent.GetPieceCount(); ++i) out.push_back(torrent.GetAvailability(i));
    return out;
}

std::vector<std::string> Reasons(LineCapture& lines) { return peer_pair_support::DisconnectReasons(lines); }

// Builds a message as OnData receives it, with a carrying the piece index where the id has one.
// Without a payload the packet keeps its default data and length.
PeerConnData::IncomingPkt Packet(uint8_t id, uint32_t a = 0, const std::vector<uint8_t>* payload = nullptr) {
    PeerConnData::IncomingPkt packet;
    packet.id = id;
    packet.a = a;
    if (payload != nullptr) {
        // Only the address of the payload is stored here, so the caller's vector has to outlive
        // the delivery. The tests keep theirs in locals of the test body.
        packet.data = payload->data();
        packet.length = payload->size();
    }
    return packet;
}

// ---- Messages handed to an attached connection without a socket

class PeerPiecesTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        Fresh();
    }
    void TearDown() override {
        // Finish runs the fixture's Cycle, so it comes before the base class takes its message
        // thread down.
        Finish();
        MessageThreadFixture::TearDown();
    }
    // A new torrent of count pieces (the last one had: never the remote's
    // bitmap below, so no connection here ends as synced) with an attached
    // connection.
    void Fresh(uint32_t count = 25) {
        // The former round ends first and the captures are emptied after it. In the other order
        // its "test end" reason and its last reports would be counted against the new round.
        Finish();
        lines.Clear();
        folder.transfer.reports.clear();
        // The name carries the count, so Fresh(300) after SetUp's Fresh() adds file300.bin beside
        // file25.bin. The one piece had is the last, which for 25 pieces is index 24.
        SyncFileEntry* entry = AddPieces(folder, count, false, {count - 1}, "file" + std::to_string(count) + ".bin");
        torrent = std::make_unique<TorrentFile>(folder.f.settings);
        torrent->Init(entry, folder.f.fc, nullptr);
        ASSERT_EQ(torrent->GetHaveCount(), 1u);
        connection = std::make_shared<PeerConnection>(folder.f.settings, nullptr);
        // With no pool to run on, CreateOutgoing returns no socket but still attaches the
        // connection to the torrent. That lets Deliver hand it messages directly.
        EXPECT_EQ(connection->CreateOutgoing(torrent.get(), peer, nullptr), nullptr);
        EXPECT_EQ(torrent->GetAttachedCount(), 1u);
    }
    // The posted reports give their torrent references back.
    void Finish() {
        // The peers are ended while the torrent still lives, then the connection is dropped. The
        // first Cycle delivers the reports that still refer to the torrent, and only then is the
        // torrent destroyed. On the first call from SetUp there is no torrent yet and the step is
        // skipped.
        if (torrent) torrent->KillPeers("test end");
        connection.reset();
        Cycle();
        torrent.reset();
        Cycle();
    }
    void Deliver(PeerConnData::IncomingPkt&& packet) { connection->OnData(nullptr, std::move(packet)); }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    // The folder is declared before the torrent and the connection, so it is destroyed after them;
    // the torrent works on an entry and settings that the folder holds.
    TorrentFolder folder;
    std::unique_ptr<TorrentFile> torrent;
    std::shared_ptr<SyncPeer> peer = MakeVersionPeer(1, 0x04000000);
    std::shared_ptr<PeerConnection> connection;
};

TEST_F(PeerPiecesTest, AnnouncementsTable) {
    // Bits 0 and 3 of the first byte are pieces 0 and 3. The last byte covers 24 to 31, of which
    // only 24 exists among 25 pieces, so 0xFF there leaves 0x01 and the remote has three pieces.
    const std::vector<uint8_t> exact = {0x09, 0, 0, 0xFF};
    // Three bytes hold 24 bits, one fewer than the 25 pieces need, so the size alone refuses this
    // map.
    const std::vector<uint8_t> shortMap = {0xFF, 0xFF, 0xFF};
    struct Step {
        uint8_t id;
        uint32_t index;
        const std::vector<uint8_t>* payload;
    };
    // The expected state after all steps of a case. The value of peerPieces is compared only for
    // connections that are still open, while holders is compared for ended ones too.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* reason;  // empty: still connected
        uint64_t peerPieces;
        int32_t holders;
        const char* logged;
    };
    using namespace PeerConnData;
    // Valid indexes run from 0 to 24, so 25 is the first one refused. A repeated announcement must
    // not add holders: the same bitfield twice leaves 3 and not 6, and QS_HAVE_ALL after a single
    // have leaves 25 and not 26.
    const Case cases[] = {
        {"have", {{QS_HAVE, 3, nullptr}}, "", 1, 1, nullptr},
        {"have twice", {{QS_HAVE, 3, nullptr}, {QS_HAVE, 3, nullptr}}, "", 1, 1, "Got Bad Have 3"},
        {"have past the end", {{QS_HAVE, 25, nullptr}}, "QS_HAVE have >= _num_pieces", 0, 0, nullptr},
        {"bitfield, high bits cleared", {{QS_BITFIELD, 0, &exact}}, "", 3, 3, nullptr},
        {"bitfield of 3 bytes for 25", {{QS_BITFIELD, 0, &shortMap}}, "QS_BITFIELD size != _num_pieces", 0, 0,
         nullptr},
        {"bitfield replaces", {{QS_BITFIELD, 0, &exact}, {QS_BITFIELD, 0, &exact}}, "", 3, 3, nullptr},
        {"have all", {{QS_HAVE, 3, nullptr}, {QS_HAVE_ALL, 0, nullptr}}, "", 25, 25, nullptr},
        {"have none", {{QS_HAVE_ALL, 0, nullptr}, {QS_HAVE_NONE, 0, nullptr}}, "", 0, 0, nullptr},
        {"unhandled ids pass", {{2, 0, nullptr}, {QS_HAVE, 1, nullptr}}, "", 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        // Every case starts with a new torrent and connection, so its counts begin at zero and its
        // reasons are its own.
        Fresh();
        for (const Step& s : c.steps) Deliver(Packet(s.id, s.index, s.payload));
        const std::vector<std::string> reasons = Reasons(lines);
        if (*c.reason == 0) {
            EXPECT_TRUE(reasons.empty()) << c.name;
            EXPECT_EQ(connection->GetTorrentFile(), torrent.get()) << c.name;
            EXPECT_EQ(connection->GetPeerPieceCount(), c.peerPieces) << c.name;
        } else {
            // A fatal message must end the connection with exactly one reason. The connection then
            // lets go of its torrent and the torrent of it.
            ASSERT_EQ(reasons.size(), 1u) << c.name;
            EXPECT_EQ(reasons[0], c.reason) << c.name;
            EXPECT_EQ(connection->GetTorrentFile(), nullptr) << c.name;
            EXPECT_EQ(torrent->GetAttachedCount(), 0u) << c.name;
        }
        // The torrent counts this peer once per piece it holds (none after the end).
        EXPECT_EQ(Holders(*torrent), c.holders) << c.name;
        // A second have for the same piece is only logged; the connection stays open and the count
        // stays at 1.
        if (c.logged != nullptr) {
            EXPECT_TRUE(lines.Saw(c.logged)) << c.name;
        }
    }
}

TEST_F(PeerPiecesTest, BitmapKeepsNoBitsPastTheLastPiece) {
    // These are 32 set bits for 25 pieces, so the top seven name pieces that do not exist.
    const std::vector<uint8_t> all = {0xFF, 0xFF, 0xFF, 0xFF};
    Deliver(Packet(PeerConnData::QS_BITFIELD, 0, &all));
    EXPECT_EQ(connection->GetPeerPieceCount(), 25u);
    // Byte 3 starts at piece 24, the last one, so just its lowest bit may stay set. QS_HAVE_ALL
    // fills the bitmap by another message and must keep to the same rule.
    EXPECT_EQ(connection->GetPeerBitmap()[3], 0x01);
    Deliver(Packet(PeerConnData::QS_HAVE_ALL));
    EXPECT_EQ(connection->GetPeerBitmap()[3], 0x01);
    // The second announcement replaces the first, so the sum is 25 and not 50.
    EXPECT_EQ(Holders(*torrent), 25);
}

TEST_F(PeerPiecesTest, MessageBeforeAttachEndsTheConnection) {
    // CreateOutgoing is not called on this connection, so it has no torrent to which the piece
    // index could refer.
    auto fresh = std::make_shared<PeerConnection>(folder.f.settings, nullptr);
    fresh->OnData(nullptr, Packet(PeerConnData::QS_HAVE, 1));
    EXPECT_EQ(Reasons(lines), (std::vector<std::string>{"Out of order packet"}));
    // The fixture's own torrent must not have counted the piece of a connection that was never
    // attached to it.
    EXPECT_EQ(Holders(*torrent), 0);
}

TEST_F(PeerPiecesTest, RecentHavesKeepTheLatest200) {
    // With 300 pieces the 201 indexes sent below are all in range and none of them ends the
    // connection.
    Fresh(300);
    for (uint32_t i = 0; i < 201; ++i) Deliver(Packet(PeerConnData::QS_HAVE, i));
    // Indexes 0 to 200 arrive in order, so the list drops the oldest, 0, and runs from 1 to 200.
    // The count of the peer's pieces is kept apart from the list and stays at 201.
    ASSERT_EQ(connection->GetRecentHaves().size(), 200u);
    EXPECT_EQ(connection->GetRecentHaves().front(), 1u);
    EXPECT_EQ(connection->GetRecentHaves().back(), 200u);
    EXPECT_EQ(connection->GetPeerPieceCount(), 201u);
}

// A new piece count withdraws the peer's old holders before counting the
// new ones: each piece is counted once, whatever the remote announced.
TEST_F(PeerPiecesTest, PieceCountChangeCountsThePeerOnce) {
    // 0x09 sets bits 0 and 3, so the remote holds pieces 0 and 3.
    const std::vector<uint8_t> two = {0x09, 0, 0, 0};
    // The torrent keeps its 25 pieces (the count a peer's metadata brings
    // is not applied here); it reads the connection's bitmap by them.
    Deliver(Packet(PeerConnData::QS_BITFIELD, 0, &two));
    // Going from 25 to 40 pieces keeps the two that were announced. Without withdrawing the old
    // holders first, each of them would be counted twice and the sum would be 4.
    connection->OnPieceCountChanged(40);
    EXPECT_EQ(Holders(*torrent), 2);
    EXPECT_EQ(torrent->GetAvailability(0), 1);
    EXPECT_EQ(torrent->GetAvailability(3), 1);
    EXPECT_EQ(connection->GetPeerPieceCount(), 2u);

    // A remote that announced everything has every piece of the new count too. The peer therefore
    // rises to 41 pieces, while the torrent sums only over its own 25.
    Deliver(Packet(PeerConnData::QS_HAVE_ALL));
    connection->OnPieceCountChanged(41);
    EXPECT_EQ(Holders(*torrent), 25);
    EXPECT_EQ(connection->GetPeerPieceCount(), 41u);
    // The bitmap of a piece count: 41 bits, nothing past them.
    EXPECT_EQ(connection->GetPeerBitmap()[5], 0x01);

    // The end has to withdraw exactly what was counted. If the changed piece count upset that, a
    // remainder would show up in the sum here.
    connection->Disconnect("gone");
    EXPECT_EQ(Holders(*torrent), 0);
}

TEST_F(PeerPiecesTest, InterestAndTheEndReachTheFolder) {
    torrent->SetState(BaseTorrentFile::DOWNLOAD);
    // Every missing piece is wanted.
    torrent->MarkHadQuietly(4);
    EXPECT_TRUE(torrent->WantsPiece(5));
    // Piece 4 was just marked as had, so a remote offering it has nothing to give yet. Piece 5 is
    // missing, and its announcement is the one that raises the interest.
    Deliver(Packet(PeerConnData::QS_HAVE, 4));
    EXPECT_FALSE(connection->IsInterested());
    Deliver(Packet(PeerConnData::QS_HAVE, 5));
    EXPECT_TRUE(connection->IsInterested());
    EXPECT_TRUE(lines.Saw("interested: true"));
    connection->Disconnect("closed virtual socket", SE_TORRENT_INIT_ERROR);
    // Safe to end twice.
    connection->Disconnect("again");
    EXPECT_EQ(torrent->GetAttachedCount(), 0u);
    // Disconnect only posts its report. The folder sees nothing until Cycle runs the posted work,
    // which also brings back the references the reports hold.
    EXPECT_TRUE(folder.transfer.reports.empty());
    Cycle();
    // One report is for the connect and one for the end. The second Disconnect adds none, and its
    // reason "again" does not replace the first one.
    ASSERT_EQ(folder.transfer.reports.size(), 2u);
    EXPECT_FALSE(folder.transfer.reports[0].disconnected);
    EXPECT_EQ(folder.transfer.reports[0].peer, peer.get());
    EXPECT_TRUE(folder.transfer.reports[1].disconnected);
    EXPECT_EQ(folder.transfer.reports[1].peerError, SE_TORRENT_INIT_ERROR);
    EXPECT_EQ(folder.transfer.reports[1].reason, "closed virtual socket");
    EXPECT_EQ(torrent->GetRefCount(), 0);
}

// ---- The accepting side's login over a socket fed by the test

class AcceptingLoginTest : public accepted_connection_fixture::AcceptedConnectionFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        lines.Clear();
        entry = folder.AddFile("file.bin", 3000, 1, true);
        // An owner time is set so that the record logins have one to agree or disagree with;
        // Record can shift the byte it sends for it.
        entry->SetOwnerTimeRaw(5000);
        folder.transfer.controller = folder.f.fc;
        // The torrent is registered with the controller, which is where an incoming login looks
        // the file up by its path.
        torrent = Registered(controller, folder, entry);
        ASSERT_EQ(torrent->GetState(), BaseTorrentFile::SEED);
        // The dropped check job's reference comes back through the core thread.
        Cycle();
    }
    // A connection over a fresh socket, for a remote of version.
    void Open(uint32_t version, bool priorityServer = false) {
        peer = MakeVersionPeer(7, version);
        // The peer's role is set before Accept hands it to the new connection, since the decision
        // to serve a file depends on it.
        peer->SetPriorityServer(priorityServer);
        Accept();
    }
    // Gives the "x" key of a login: the entry's own 32-byte record, altered as the case asks. It
    // is one key with its value and not a whole dictionary, so it has to go through Login.
    std::string Record(bool hash, uint64_t otimeDelta) {
        std::array<uint8_t, 32> r =
            TorrentLoginRequisites::FromEntry(*entry, 0x04000000, *folder.f.ctx).GetRecord();
        // The lowest bit of byte 12 tells that the sender has the entry's hash; clearing it makes
        // the remote one that still needs the entry.
        if (!hash) r[12] &= 0xFE;
        // Only this one byte is changed, with no carry into the next, so a delta of 1 is enough to
        // make the time differ.
        r[24] = uint8_t(r[24] + otimeDelta);
        return "1:x32:" + std::string(reinterpret_cast<const char*>(r.data()), 32);
    }
};

std::string ErrorFrame(const std::string& name) {
    // The length prefix is computed from the name: SE_TORRENT_INIT_ERROR has 21 characters and
    // gives d5:error21:SE_TORRENT_INIT_ERRORe.
    return peer_wire_test_chain::LoginFrame("d5:error" + std::to_string(name.size()) + ":" + name + "e");
}

// Each login must end the connection with one reason and leave no trace in the torrent. The
// expected writes show which refusals are told to the remote and which end without an answer.
TEST_F(AcceptingLoginTest, RefusedLogins) {
    using peer_wire_test_chain::LoginFrame;
    struct Case {
        const char* name;
        uint32_t version;
        bool withController;
        std::string bytes;
        std::vector<std::string> writes;
        const char* reason;
        const char* socketError;  // the socket's own reason, when it ended the stream
    };
    // Twenty times 'h' is the hash of the file in this fixture: the logins accepted in the next
    // test carry it, and the case with 'x' is refused for naming another version.
    const std::string hash = "1:i20:" + std::string(20, 'h');
    const std::string init = ErrorFrame("SE_TORRENT_INIT_ERROR");
    const std::string notFound = ErrorFrame("SE_TORRENT_FILE_NOT_FOUND");
    // The unknown tag is 20 bytes long, as a real one is, so it fails by content and not by
    // length. The older handshake is the tag plus 48 bytes, 68 in all. A remote of version
    // 0x02050000 is told of the missing controller by an error frame, and one of 0x02000005 is
    // just cut off.
    const Case cases[] = {
        {"unknown tag", 0x04000000, true, "abcdefghijklmnopqrst", {}, "closed virtual socket", "Wrong ident"},
        {"neither f nor error", 0x04000000, true, LoginFrame("d1:x1:ye"), {}, "closed virtual socket",
         "Invalid header v2 (incoming)"},
        {"older handshake", 0x04000000, true,
         peer_wire_test_chain::StandardTag() + std::string(48, '\0'), {}, "Login packet V1 not supported", nullptr},
        {"error from the remote", 0x04000000, true, ErrorFrame("SE_TORRENT_FILE_NOT_FOUND"), {},
         "got error from peer", nullptr},
        {"folder without files controller", 0x02050000, false, Login(hash), {init}, "No such torrent", nullptr},
        {"other version", 0x02050000, true, Login("1:i20:" + std::string(20, 'x')), {notFound}, "No such torrent",
         nullptr},
        {"record of 31 bytes", 0x04000000, true, Login("1:x31:" + std::string(31, 'r')), {notFound},
         "No such torrent", nullptr},
        {"record with the hash bit and another otime", 0x04000000, true, Login(Record(true, 1)), {notFound},
         "No such torrent", nullptr},
        {"path outside the tree", 0x02050000, true, LoginFrame("d1:f9:/file.bin" + hash + "e"), {notFound},
         "No such torrent", nullptr},
        {"older remote gets no error frame", 0x02000005, false, Login(hash), {}, "No such torrent", nullptr},
    };
    for (const Case& c : cases) {
        // Without a files controller the folder cannot load the file at all, which gives the init
        // error; with one, a login that does not match gives the not-found error.
        folder.transfer.controller = c.withController ? folder.f.fc : nullptr;
        lines.Clear();
        Open(c.version);
        Feed(c.bytes);
        EXPECT_EQ(Writes(c.writes.size()), c.writes) << c.name;
        const std::vector<std::string> reasons = Reasons(lines);
        ASSERT_EQ(reasons.size(), 1u) << c.name;
        EXPECT_EQ(reasons[0], c.reason) << c.name;
        if (c.socketError != nullptr) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The socket's message may go on after the expected words.
            EXPECT_EQ(socket->error().message().rfind(c.socketError, 0), 0u) << c.name;
        }
        EXPECT_EQ(torrent->GetAttachedCount(), 0u) << c.name;
        Close();
    }
    // No refused login may keep a reference to the torrent; one left behind by any of the cases
    // would show here.
    EXPECT_EQ(torrent->GetRefCount(), 0);
}

TEST_F(AcceptingLoginTest, AcceptedLoginsAnswerWithLoginAndAnnouncement) {
    const std::string hash(20, 'h');
    // The frame is compared byte for byte, so the order of its keys matters as well as the values.
    // The zero byte in front is the extended id of the handshake, and 134217728 is 128 MiB.
    const std::string extension = peer_wire_test_chain::Frame(
        PeerConnData::QS_EXTENSION, std::string(1, '\0') + "d1:md11:ut_metadatai2ee4:reqqi1024e7:max_reqi134217728ee");
    const std::string haveAll = peer_wire_test_chain::Frame(PeerConnData::QS_HAVE_ALL);
    struct Case {
        const char* name;
        uint32_t version;
        std::string keys;
        bool fileEntryWanted;
        // The keys of this side's login; "" for the older 68-byte handshake.
        std::vector<std::string> loginKeys;
    };
    // The remote's version decides which form of login this side sends back. The last record
    // differs in its owner time, yet it is accepted because its hash bit is clear; with the bit
    // set, the same difference is refused in the test above.
    const Case cases[] = {
        {"2.0.x remote", 0x02000005, "1:i20:" + hash, false, {}},
        {"2.5 remote", 0x02050000, "1:i20:" + hash, false, {"f", "i", "p", "s"}},
        {"3.x remote", 0x03010000, Keys(0x03010000), false, {"f", "o", "t"}},
        {"4.x remote without hash, other otime", 0x04000000, Record(false, 1), true, {"f", "x"}},
    };
    for (const Case& c : cases) {
        lines.Clear();
        Open(c.version);
        Feed(Login(c.keys));
        EXPECT_TRUE(Reasons(lines).empty()) << c.name;
        ASSERT_EQ(torrent->GetAttachedCount(), 1u) << c.name;
        // A remote without the entry's hash is sent the entry after the announcement.
        const std::vector<std::string> writes = Writes(c.fileEntryWanted ? 4 : 3);
        // The order is this side's login, the extension handshake and QS_HAVE_ALL, then the file
        // entry for a remote that lacks the hash.
        ASSERT_EQ(writes.size(), c.fileEntryWanted ? 4u : 3u) << c.name;
        if (c.fileEntryWanted) {
            // A frame begins with a 4-byte length and the id, so the id is at index 4 and the body
            // starts at 5. The check on the size comes first because the next line indexes into
            // the string.
            ASSERT_GT(writes[3].size(), 5u + 8u) << c.name;
            EXPECT_EQ(uint8_t(writes[3][4]), PeerConnData::QS_FILE_ENTRY) << c.name;
        }
        const std::string& login = writes[0];
        if (c.loginKeys.empty()) {
            const ShareContext& ctx = *folder.f.ctx;
            // The older handshake ends with this side's peer id, taken from the folder key, or
            // with 20 zero bytes where the share has no key.
            const std::string own =
                ctx.folderKey ? std::string(reinterpret_cast<const char*>(ctx.folderKey->GetPeerID().bytes.data()), 20)
                              : std::string(20, '\0');
            // The length 8 is passed because the literal contains zero bytes and would otherwise
            // end at the first. The parts are 20 + 8 + 20 + 20 = 68 bytes.
            EXPECT_EQ(login, peer_wire_test_chain::StandardTag() + std::string("\0\0\0\0\0\x10\0\x05", 8) + hash + own)
                << c.name;
        } else {
            // A newer login is a 20-byte tag, a 4-byte big-endian length and a bencoded
            // dictionary, so the dictionary starts at 24 and the length counts only what follows
            // it.
            ASSERT_GT(login.size(), 24u) << c.name;
            EXPECT_EQ(login.substr(0, 20), peer_wire_test_chain::OwnTag()) << c.name;
            EXPECT_EQ(login.substr(20, 4), peer_wire_test_chain::Be32(uint32_t(login.size() - 24))) << c.name;
            bool ok = false;
            const BencodedDict dict = Bencoding::DecodeDict(login.data() + 24, login.size() - 24, &ok);
            ASSERT_TRUE(ok) << c.name;
            std::vector<std::string> keys;
            // The keys are gathered in the order of the decoded map, which is the order the table
            // lists them in.
            for (const auto& [key, value] : dict.GetDictMap()) keys.push_back(key);
            EXPECT_EQ(keys, c.loginKeys) << c.name;
            ASSERT_NE(dict.Get("f"), nullptr) << c.name;
            EXPECT_EQ(Bencoding::TextOf(*dict.Get("f")), "file.bin") << c.name;
            // The sent keys are parsed back and matched against the entry for the remote's
            // version, so the login is checked by its meaning as well as by the names of its keys.
            const TorrentLoginRequisites sent = TorrentLoginRequisites::FromDict(dict);
            EXPECT_TRUE(sent.Matches(*entry, c.version, *folder.f.ctx)) << c.name;
        }
        EXPECT_EQ(writes[1], extension) << c.name;
        EXPECT_EQ(writes[2], haveAll) << c.name;
        // The connection belongs to the message thread, so its state is read there and not from
        // the test's own thread.
        thread.Run([&] { EXPECT_EQ(connection->IsFileEntryWanted(), c.fileEntryWanted) << c.name; });
        EXPECT_TRUE(lines.Saw("Handshake completed")) << c.name;
        Close();
    }
}

// While a priority server of the folder is connected, the file goes to
// other peers only once the servers have it.
TEST_F(AcceptingLoginTest, PriorityServersComeFirst) {
    struct Case {
        const char* name;
        bool serverOnline;
        bool remoteIsServer;
        bool anyServerSuffices;
        bool remoteCopy;
        bool serverHoldsFile;
        bool allowed;
    };
    // With anyServerSuffices the entry's remote-copy flag decides, so "no copy anywhere" is denied
    // although the server's record shows every piece. Without it the servers' records decide, so
    // "a server lacks it" is denied although the flag is set. An offline server, or a remote that
    // is itself a server, lifts the restriction.
    const Case cases[] = {
        {"server offline", false, false, true, false, false, true},
        {"remote is a server", true, true, true, false, false, true},
        {"no copy anywhere", true, false, true, false, true, false},
        {"remote copy known", true, false, true, true, false, true},
        {"every server holds it", true, false, false, false, true, true},
        {"a server lacks it", true, false, false, true, false, false},
    };
    for (const Case& c : cases) {
        auto server = MakeVersionPeer(9, 0x04000000, &folder.transfer);
        if (!c.serverOnline) server->OnDisconnected();
        server->SetPriorityServer(true);
        // The server's availability record: all of the entry's pieces or none.
        server->GetAvailability()->SetAvailability(*entry, c.serverHoldsFile ? entry->GetTotalPieces() : 0, {}, 0);
        // The list is replaced and not extended, so each case sees exactly one server. The setting
        // and the entry's flag below are also written every time, as all cases share one folder
        // and one entry.
        folder.transfer.peers = {server};
        folder.f.settings->Set<bool>(tsid::allow_upload_if_any_of_predefined_peers_has_file, c.anyServerSuffices);
        entry->SetFlag(SyncFileEntry::hasRemoteCopy, c.remoteCopy);
        lines.Clear();
        Open(0x02050000, c.remoteIsServer);
        Feed(Login("1:i20:" + std::string(20, 'h')));
        if (c.allowed) {
            EXPECT_EQ(Writes(3).size(), 3u) << c.name;
            EXPECT_TRUE(Reasons(lines).empty()) << c.name;
        } else {
            // The remote gets the same init error as from a folder without a files controller;
            // only the log line tells that the priority rule refused it.
            EXPECT_EQ(Writes(1), std::vector<std::string>{ErrorFrame("SE_TORRENT_INIT_ERROR")}) << c.name;
            EXPECT_EQ(Reasons(lines), std::vector<std::string>{"No such torrent"}) << c.name;
            EXPECT_TRUE(lines.Saw("Deny uploading file")) << c.name;
        }
        Close();
    }
}

// A piece this side comes to hold is announced once, and only while partial
// files are seeded.
TEST_F(AcceptingLoginTest, HeldPieceIsAnnouncedOnce) {
    // The body is the piece index as four big-endian bytes, here all zero for piece 0.
    const std::string have0 = peer_wire_test_chain::Frame(PeerConnData::QS_HAVE, peer_wire_test_chain::Be32(0));
    for (const bool seedPartially : {true, false}) {
        folder.f.settings->Set<bool>(tsid::seed_partially_completed_files, seedPartially);
        Open(0x02050000);
        Feed(Login("1:i20:" + std::string(20, 'h')));
        ASSERT_EQ(Writes(3).size(), 3u) << seedPartially;
        // Both announcements and the tick run as one task on the message thread, so no other task
        // of that thread comes between them. A duplicate sent by either step would appear as a
        // fifth write.
        thread.Run([&] {
            connection->AnnouncePiece(0);
            connection->AnnouncePiece(0);
            connection->Tick();
        });
        const std::vector<std::string> writes = Writes(seedPartially ? 4 : 3);
        ASSERT_EQ(writes.size(), seedPartially ? 4u : 3u) << seedPartially;
        if (seedPartially) {
            EXPECT_EQ(writes[3], have0);
        }
        Close();
    }
}

// The remote's extension messages: the handshake's keys are taken with
// their bounds; ids without a meaning here and malformed bodies end the
// connection.
TEST_F(AcceptingLoginTest, ExtensionMessagesFromTheRemote) {
    // The last four fields are the remote's values after a valid message. Cases that end the
    // connection leave them at zero, and they are not compared.
    struct Case {
        const char* name;
        std::string payload;  // extended id, then the body
        bool valid;
        bool holdsMetadata;
        uint32_t reqq;
        uint32_t maxRequest;
        uint8_t utMetadata;
    };
    // The global settings table is not loaded in this binary: its default.
    const int32_t previousLimit = std::exchange(g_coreSettings.max_torrent_metadata_size, 128);
    // One byte above the limit of 128 MiB set just before, 134217729.
    const std::string tooLarge = std::to_string(128ull * 1048576 + 1);
    // The request count is held between 1 and 1024: 5000 becomes 1024 and 0 becomes 1. Without
    // max_req the limit stays 32768. Literals such as "\x01" "de" are split because d and e are
    // hex digits and would otherwise be read as part of the escape.
    const Case cases[] = {
        {"handshake", std::string(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei500e4:reqqi5000e7:max_reqi65536ee",
         true, true, 1024, 65536, 3},
        {"defaults", std::string(1, '\0') + "d4:reqqi0ee", true, false, 1, 32768, 0},
        // The torrent holds its metadata and wants none: another size is no reason to refuse.
        {"other_size_while_held", std::string(1, '\0') + "d13:metadata_sizei" + tooLarge + "ee", true, true, 1024,
         32768, 0},
        {"not_a_dictionary", std::string(1, '\0') + "i5e", false, false, 0, 0, 0},
        {"cut_short", std::string(1, '\0') + "d4:reqq", false, false, 0, 0, 0},
        {"no_extended_id", "", false, false, 0, 0, 0},
        {"id_1_ignored", "\x01" "de", true, false, 1024, 32768, 0},
        {"id_5_unusual_dict_ignored", "\x05" "d1:xli1e1:yee", true, false, 1024, 32768, 0},
        {"id_6_ignored", "\x06" "d4:reqqi1ee", true, false, 1024, 32768, 0},
        {"handshake_with_trailing_bytes", std::string(1, '\0') + "d4:reqqi5eeXY", false, false, 0, 0, 0},
        {"ut_metadata_carries_trailing_bytes", "\x02" "d8:msg_typei1e5:piecei0eeXY", true, false, 1024, 32768, 0},
        {"id_5_not_decoding", "\x05" "d1:x", false, false, 0, 0, 0},
        {"id_3", "\x03" "de", false, false, 0, 0, 0},
        {"id_4", "\x04" "de", false, false, 0, 0, 0},
        {"id_7", "\x07" "de", false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Open(0x02050000);
        Feed(Login("1:i20:" + std::string(20, 'h')));
        ASSERT_EQ(Writes(3).size(), 3u) << c.name;
        // The login's lines are dropped, so a reason found afterwards can come only from the
        // extension message.
        lines.Clear();
        Feed(peer_wire_test_chain::Frame(PeerConnData::QS_EXTENSION, c.payload));
        if (c.valid) {
            EXPECT_TRUE(Reasons(lines).empty()) << c.name;
            thread.Run([&] {
                EXPECT_EQ((connection->GetFlags() & PeerConnection::kRemoteHasMetadata) != 0, c.holdsMetadata)
                    << c.name;
                EXPECT_EQ(connection->GetRemoteReqq(), c.reqq) << c.name;
                EXPECT_EQ(connection->GetRemoteMaxRequest(), c.maxRequest) << c.name;
                EXPECT_EQ(connection->GetRemoteUtMetadata(), c.utMetadata) << c.name;
            });
        } else {
            EXPECT_EQ(Reasons(lines), std::vector<std::string>{"Invalid QS_EXTENSION"}) << c.name;
        }
        Close();
    }
    // The limit is a process-wide value that other tests of the binary share.
    g_coreSettings.max_torrent_metadata_size = previousLimit;
}

// ---- Two torrents of one file, their connections joined in the process

class PeerPairTest : public MessageThreadFixture {
protected:
    // At this version the login is a dictionary with the file's hash in it, and refusals are
    // answered with an error frame.
    static constexpr uint32_t kVersion = 0x02050000;

    void SetUp() override {
        MessageThreadFixture::SetUp();
        lines.Clear();
        // A's folder has to reach its files to accept a login. B's side gets its controller
        // directly through Init.
        folderA.transfer.controller = folderA.f.fc;
    }
    void TearDown() override {
        // Connections are ended and released on the thread they run on. One that has already ended
        // has no torrent and is not ended again.
        thread.Run([this] {
            if (connectionB && connectionB->GetTorrentFile() != nullptr) connectionB->Disconnect("test end");
            if (connectionA && connectionA->GetTorrentFile() != nullptr) connectionA->Disconnect("test end");
            connectionA.reset();
            connectionB.reset();
            socketA.reset();
        });
        // The torrents may go only when nothing can call into them any more: first the pool must
        // have no pipes left, then the message thread no users. Cycle then returns the references
        // held by the last reports.
        NetTestWaitFor([this] { return running.pool.pipeCount() == 0; });
        NetTestWaitFor([this] { return thread.users.load() == 0; });
        Cycle();
        torrentB.reset();
        controller.UnloadAll();
        controller.CheckTorrents();
        Cycle();
        MessageThreadFixture::TearDown();
    }
    // A serves "file.bin" of 3 pieces to B, both past their data checks: a
    // file on disk has every piece, an absent one the pieces listed. A is
    // registered with its folder's controller, where B's login finds it.
    void Make(bool onDiskA, const std::vector<uint32_t>& piecesA, bool onDiskB, const std::vector<uint32_t>& piecesB,
              bool hashRequiredB, bool checkedA = true) {
        // The controller owns A's torrent and torrentA is only a pointer to it, whereas B's
        // torrent is owned by this fixture. With checkedA false, A stays in its data check.
        torrentA = Registered(controller, folderA, AddPieces(folderA, 3, onDiskA, piecesA), checkedA);
        torrentB = std::make_unique<TorrentFile>(folderB.f.settings);
        torrentB->SetHashRequired(hashRequiredB);
        torrentB->Init(AddPieces(folderB, 3, onDiskB, piecesB), folderB.f.fc, nullptr);
        // B's check is passed here, so its torrent is ready before it connects. The Cycle after it
        // returns the reference of the dropped check job.
        PassCheck(*torrentB);
        Cycle();
    }
    // B connects to A; both logins and openings are done on return.
    void Connect() {
        auto* pipeA = new LinkedPipe(&running.pool, true);
        auto* pipeB = new LinkedPipe(&running.pool, false);
        // The two ends are joined before either is bound to a socket, so whatever one side writes
        // has somewhere to go.
        LinkedPipe::Join(pipeA, pipeB);
        auto* rawA = new PeerConnectionSocket(&running.pool, nullptr, true, &thread);
        rawA->BindWithNextMT(pipeA);
        socketA = std::static_pointer_cast<PeerConnectionSocket>(DataPipe::MakeShared(rawA));
        PeerConnectionSocket* rawB = nullptr;
        thread.Run([&] {
            connectionA = std::make_shared<PeerConnection>(folderA.f.settings, &folderA.transfer);
            // A is set up to accept before B's side is created, so it is waiting when B's login
            // arrives.
            connectionA->AcceptIncoming(MakeVersionPeer(2, kVersion), socketA);
            connectionB = std::make_shared<PeerConnection>(folderB.f.settings, &folderB.transfer);
            // Unlike in the tests above, a pool and a thread are passed, so CreateOutgoing returns
            // a socket. The test binds the linked pipe below it in place of a network.
            rawB = connectionB->CreateOutgoing(torrentB.get(), MakeVersionPeer(1, kVersion),
                                               &running.pool, &thread);
            ASSERT_NE(rawB, nullptr);
            rawB->BindWithNextMT(pipeB);
        });
        // B's stack is started only once A's socket is connected, and that is done on the pool's
        // thread, where its pipes run.
        NetTestWaitFor([&] { return socketA->state() == DataPipe::kConnected; });
        running.Run([rawB] { rawB->StackInitialized(); });
        Settle();
    }
    // Lets the streams run dry.
    void Settle() {
        // A message crosses between the message thread and the pool several times, and emptying
        // one queue can fill the other. Four rounds cover the exchanges used here, and the last
        // Settle takes what the pool posted at the end.
        for (int i = 0; i < 4; ++i) {
            thread.Settle();
            running.Run([] {});
        }
        thread.Settle();
    }
    std::vector<std::string> ReasonsNow() {
        // Work already queued may still log a reason, so the queue is emptied before the lines are
        // read.
        thread.Settle();
        return Reasons(lines);
    }

    LineCapture& lines = LineCapture::ForTest(0xFFFFFFFFu);
    TorrentFolder folderA;
    TorrentFolder folderB;
    TorrentController controller{nullptr};
    // The comma expression runs InstallAsCore while the members are being built, after the
    // controller and before the torrents and threads declared below. The stored value itself is
    // always true.
    const bool installed_ = (controller.InstallAsCore(), true);
    TorrentFile* torrentA = nullptr;
    std::unique_ptr<TorrentFile> torrentB;
    NetTestMsgThread thread;
    NetTestRunningPool running;
    // Declared after the thread and the pool, so the socket and the connections are destroyed
    // before the two they run on.
    std::shared_ptr<PeerConnectionSocket> socketA;
    std::shared_ptr<PeerConnection> connectionA;
    std::shared_ptr<PeerConnection> connectionB;
};

struct AnnouncementCase {
    const char* name;
    bool onDiskA;
    std::vector<uint32_t> piecesA;
    std::vector<uint32_t> piecesB;
    bool seedPartiallyB;
    bool haveAll;                          // A opens with QS_HAVE_ALL
    std::vector<int32_t> availabilityAtB;  // A's pieces as B counts them
    std::vector<int32_t> availabilityAtA;  // B's pieces as A counts them
    BaseTorrentFile::State stateA;
};

class PeerPairAnnouncements : public PeerPairTest, public ::testing::WithParamInterface<AnnouncementCase> {};

// B logs in to A; A loads its torrent, logs in back and announces what it
// has; B announces what it has. A seeds partial files: a folder that does
// not refuses to serve them.
TEST_P(PeerPairAnnouncements, LoginBothWaysThenOpenings) {
    const AnnouncementCase& c = GetParam();
    folderA.f.settings->Set<bool>(tsid::seed_partially_completed_files, true);
    folderB.f.settings->Set<bool>(tsid::seed_partially_completed_files, c.seedPartiallyB);
    // B's file is always the absent one here, so B has pieces to fetch and stays in DOWNLOAD
    // instead of ending as a seed.
    Make(c.onDiskA, c.piecesA, false, c.piecesB, false);
    EXPECT_EQ(torrentA->GetState(), c.stateA);
    EXPECT_EQ(torrentB->GetState(), BaseTorrentFile::DOWNLOAD);
    Connect();
    EXPECT_TRUE(ReasonsNow().empty());
    EXPECT_TRUE(lines.Saw("Handshake completed"));
    thread.Run([&] {
        EXPECT_EQ(torrentA->GetAttachedCount(), 1u);
        EXPECT_EQ(torrentB->GetAttachedCount(), 1u);
        EXPECT_EQ(connectionA->GetTorrentFile(), torrentA);
        // Each side's torrent counts the other as a single peer, so its own pieces do not appear:
        // with A holding 0 and 2, B counts {1, 0, 1}.
        EXPECT_EQ(Availability(*torrentB), c.availabilityAtB);
        EXPECT_EQ((connectionB->GetFlags() & PeerConnection::kRemoteHasAll) != 0, c.haveAll);
        EXPECT_EQ(Availability(*torrentA), c.availabilityAtA);
    });
}

// The last two cases differ only in B's setting. B holds piece 1 in both, but A counts it only
// when B seeds partial files; otherwise A sees {0, 0, 0}.
INSTANTIATE_TEST_SUITE_P(
    Files, PeerPairAnnouncements,
    ::testing::Values(AnnouncementCase{"complete", true, {}, {}, true, true, {1, 1, 1}, {0, 0, 0},
                                       BaseTorrentFile::SEED},
                      AnnouncementCase{"partial_seeded", false, {0, 2}, {1}, true, false, {1, 0, 1}, {0, 1, 0},
                                       BaseTorrentFile::REC_METADATA},
                      AnnouncementCase{"partial_not_seeded", false, {0, 2}, {1}, false, false, {1, 0, 1},
                                       {0, 0, 0}, BaseTorrentFile::REC_METADATA}),
    [](const ::testing::TestParamInfo<AnnouncementCase>& info) { return std::string(info.param.name); });

class PeerPairParking : public PeerPairTest, public ::testing::WithParamInterface<bool> {};

// While A checks its file, B's login waits; the check's end lets it in, or
// tells B that the file cannot be served.
TEST_P(PeerPairParking, LoginWaitsForTheCheck) {
    const bool fails = GetParam();
    // The last argument leaves A's check open, so the state is still RECHECK when B logs in.
    Make(true, {}, false, {}, false, false);
    ASSERT_EQ(torrentA->GetState(), BaseTorrentFile::RECHECK);
    Connect();
    EXPECT_TRUE(ReasonsNow().empty());
    EXPECT_TRUE(lines.Saw("to pending - pending count: 1"));
    thread.Run([&] {
        // The waiting login is counted as pending and not as attached, so B is not yet a peer that
        // A serves.
        EXPECT_EQ(torrentA->GetPendingCount(), 1u);
        EXPECT_EQ(torrentA->GetAttachedCount(), 0u);
        // A result left at its defaults means the check passed; a system error other than zero
        // makes it fail.
        InitialRecheckJob::Result result;
        if (fails) result.error.system_error = 5;
        torrentA->OnRecheckCompleted(std::move(result));
    });
    Settle();
    if (fails) {
        // A's refusal has to travel to B before B can end, so the test waits for both reasons, at
        // most five seconds. A logs its own reason first, and B's follows from the error frame.
        NetTestWaitFor([&] { return ReasonsNow().size() >= 2; }, std::chrono::seconds(5));
        EXPECT_EQ(ReasonsNow(), (std::vector<std::string>{"No such torrent", "got error from peer"}));
        EXPECT_TRUE(lines.Saw("error: SE_TORRENT_FILE_CANT_SEED"));
        thread.Run([&] { EXPECT_EQ(torrentA->GetErrorCode(), FileEntryErrorCode::Recheck); });
    } else {
        EXPECT_TRUE(ReasonsNow().empty());
        EXPECT_TRUE(lines.Saw("connect pending peer"));
        thread.Run([&] {
            EXPECT_EQ(torrentA->GetState(), BaseTorrentFile::SEED);
            EXPECT_EQ(torrentA->GetPendingCount(), 0u);
            EXPECT_EQ(torrentA->GetAttachedCount(), 1u);
            // After the wait B gets the same opening as from a torrent that was ready at once: all
            // three pieces, each with one holder.
            EXPECT_EQ(Availability(*torrentB), (std::vector<int32_t>{1, 1, 1}));
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Check, PeerPairParking, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "fails" : "passes");
                         });

// The accepting side that cannot load the file tells the connecting side
// why; each side ends with its own reason.
TEST_F(PeerPairTest, RefusedLoginEndsBothSides) {
    // This undoes what SetUp set, before any login can arrive. A's torrent is still registered,
    // but its folder has no files controller to load the file from.
    folderA.transfer.controller = nullptr;
    Make(true, {}, false, {}, false);
    Connect();
    NetTestWaitFor([&] { return ReasonsNow().size() >= 2; }, std::chrono::seconds(5));
    EXPECT_EQ(ReasonsNow(), (std::vector<std::string>{"No such torrent", "got error from peer"}));
    EXPECT_TRUE(lines.Saw("error: SE_TORRENT_INIT_ERROR"));
    thread.Run([&] {
        EXPECT_EQ(connectionB->GetTorrentFile(), nullptr);
        // B must not keep the failed connection attached, nor count any pieces for a remote that
        // never announced them.
        EXPECT_EQ(torrentB->GetAttachedCount(), 0u);
        EXPECT_EQ(Holders(*torrentB), 0);
    });
}

// A holds the metadata of a file B has not got: B asks for it, and what A
// serves is the "info" part, which B frames and loads as the same metadata.
TEST_F(PeerPairTest, MetadataOfTheHolderLoadsOnTheWantingSide) {
    constexpr uint32_t kPieces = 3;
    // Three pieces of 32768 bytes less 100 make 98204 bytes, so the last piece is a short one.
    const uint64_t size = uint64_t{kPieces} * 32768 - 100;
    const uint64_t pieceSize = CalcPieceSize(size, kPieces);
    std::string content(size, '\0');
    // The cast keeps the low eight bits. The slow term i / 7 makes the content differ from piece
    // to piece: it starts with 0, and 32768 bytes further on with 73.
    for (uint64_t i = 0; i < size; ++i) content[i] = char(i * 131 + i / 7);
    SyncTorrentCreator creator(folderA.f.settings, *folderA.f.ctx, size, pieceSize);
    // The whole file is hashed as one range from offset 0, which BuildInfo needs before it can
    // write the metadata and the file's hash.
    ASSERT_TRUE(creator.HashRange(reinterpret_cast<const uint8_t*>(content.data()), size, 0));
    ByteVector metadata;
    ByteVector fileHash;
    creator.BuildInfo(metadata, fileHash);
    // Both folders get an entry with the same hash, size and time, so B's login names the very
    // version A holds. They differ only in whether the file exists on disk.
    auto entryIn = [&](TorrentFolder& folder, bool onDisk) {
        auto built = std::make_shared<SyncFileEntry>(*folder.f.ctx, PathVectorT<std::string>("file.bin", '/'),
                                                     fileHash, kPieces, size, FT_FILE);
        built->SetMTime(1000);
        built->SetSelected(true);
        built->SetExists(true, 0, *folder.f.ctx);
        SyncFileEntry* entry = folder.f.fc->InsertEntry(*built);
        if (!onDisk) entry->SetExists(false, 0, *folder.f.ctx);
        return entry;
    };

    // A is built by hand because Make gives it no metadata. It is loaded before the check's result
    // is delivered, so A finishes the check with the metadata already in place.
    auto owned = std::make_unique<TorrentFile>(folderA.f.settings);
    torrentA = owned.get();
    torrentA->SetHashRequired(true);
    torrentA->Init(entryIn(folderA, true), folderA.f.fc, nullptr);
    BaseTorrentFile::MetadataRecord record{metadata};
    torrentA->FinishLoadMetadata(record, false);
    ASSERT_TRUE(torrentA->IsMetadataLoaded());
    InitialRecheckJob::Result checked;
    checked.suffixExists = true;
    torrentA->OnRecheckCompleted(std::move(checked));
    // Ownership passes to the controller here; torrentA stays valid as a plain pointer until the
    // controller unloads in TearDown.
    controller.AddTorrent(owned.release());

    torrentB = std::make_unique<TorrentFile>(folderB.f.settings);
    torrentB->SetHashRequired(true);
    torrentB->Init(entryIn(folderB, false), folderB.f.fc, nullptr);
    PassCheck(*torrentB);
    // The test has a meaning only if B starts out wanting the metadata.
    ASSERT_TRUE(torrentB->WantsMetadata());
    Cycle();

    // The global settings table is not loaded in this binary: its default.
    const int32_t previousLimit = std::exchange(g_coreSettings.max_torrent_metadata_size, 128);
    Connect();
    bool loaded = false;
    // Each poll reads the flag on the message thread, where B's torrent is changed. The wait gives
    // up after ten seconds, and then the expectation below fails.
    NetTestWaitFor([&] {
        thread.Run([&] { loaded = torrentB->IsMetadataLoaded(); });
        return loaded;
    }, std::chrono::seconds(10));
    EXPECT_TRUE(loaded);
    EXPECT_FALSE(lines.Saw("Metadata could not be loaded!"));
    thread.Run([&] {
        // The holder sends only the "info" part, so equality with the full metadata shows that B
        // put the frame around it correctly.
        EXPECT_EQ(torrentB->GetMetadata(), metadata);
        const std::span<const uint8_t> info = torrentB->GetMetadataInfo();
        EXPECT_EQ(info.size(), metadata.size() - 8);  // without "d4:info" and the closing "e"
    });
    g_coreSettings.max_torrent_metadata_size = previousLimit;
}

TEST_F(PeerPairTest, CompleteOnBothSidesIsSeed) {
    // Both files are on disk, so neither side lacks a piece and a connection between them has
    // nothing to transfer.
    Make(true, {}, true, {}, true);
    EXPECT_EQ(torrentA->GetState(), BaseTorrentFile::SEED);
    EXPECT_EQ(torrentB->GetState(), BaseTorrentFile::SEED);
    Connect();
    NetTestWaitFor([&] { return ReasonsNow().size() >= 2; }, std::chrono::seconds(5));
    // The capture holds the lines of both sides, so the same reason appears once for each end.
    EXPECT_EQ(ReasonsNow(), (std::vector<std::string>{"Is seed", "Is seed"}));
}

TEST_F(PeerPairTest, SamePiecesEndAsSyncedAfterTheIdleTime) {
    folderA.f.settings->Set<bool>(tsid::seed_partially_completed_files, true);
    folderB.f.settings->Set<bool>(tsid::seed_partially_completed_files, true);
    // Each side has piece 1 and lacks 0 and 2, so neither can give the other anything, yet neither
    // is a seed.
    Make(false, {1}, false, {1}, false);
    Connect();
    EXPECT_TRUE(ReasonsNow().empty());
    // 30 s without a write is not yet idle enough.
    SetSecond(1030);
    // The idle time is looked at when a piece announcement is due, so the test makes that call
    // itself instead of waiting for one.
    thread.Run([&] { connectionA->SendPieceAnnouncement(); });
    Settle();
    EXPECT_TRUE(ReasonsNow().empty());
    // The 30 seconds of the first step count from second 1000, so the clock now stands 61 seconds
    // after it. That is idle enough for the same call to end the connection.
    SetSecond(1061);
    thread.Run([&] { connectionA->SendPieceAnnouncement(); });
    Settle();
    EXPECT_EQ(ReasonsNow(), std::vector<std::string>{"Synced"});
}

}  // namespace peer_connection_test
