// The peer-wire socket over a fed pipe: what the reader delivers, what ends
// the connection (and that nothing follows), the limits on lengths a peer
// announces, and the writes this side makes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerWireTestChain.h"
#include "errors/SyncErrors.h"
#include "util/bencode/bencoding.h"

namespace peer_connection_socket_test {

using namespace peer_wire_test_chain;
using PeerConnData::kMaxPieceBlock;

struct ReaderRow {
    const char* name;
    std::string stream;
    std::vector<std::string> expected;
    // The connection's setup before the stream: piece count (-1 none) and
    // the one block length it asked for (0 none).
    int64_t pieces = -1;
    uint32_t requested = 0;
};

std::string Fields(uint32_t a, uint32_t b, uint32_t c) { return Be32(a) + Be32(b) + Be32(c); }

std::vector<ReaderRow> ReaderRows() {
    const std::string login = LoginFor("docs/a.txt");
    const std::string in = "logged in docs/a.txt";
    const std::string bad = "closed Bad packet";
    const std::string unknown = "closed Unknown packet";
    const std::string megabytePayload((1u << 20) - 1, 'x');
    // A login dictionary of exactly 64 KiB: "d1:f" + "65526:" + path + "e".
    const std::string longPath(65536 - 11, 'p');
    std::string identHex;
    for (int i = 0; i < 20; ++i) identHex += "78";
    return {
        // Logins.
        {"own_login", login, {in}},
        {"error_login", LoginFrame("d5:error21:SE_TORRENT_INIT_ERRORe"),
         {"logged in error " + std::to_string(SE_TORRENT_INIT_ERROR)}},
        {"login_with_both_is_a_login", LoginFrame("d5:error21:SE_TORRENT_INIT_ERROR1:f1:xe"), {"logged in x"}},
        {"login_without_f_or_error", LoginFrame("d1:xi1ee"), {"closed Invalid header v2 (incoming)"}},
        {"login_not_a_dictionary", LoginFrame("i5e"), {"closed Invalid header v2 (incoming)"}},
        {"login_empty", LoginFrame(""), {"closed Invalid header v2 (incoming)"}},
        {"login_at_its_bound", LoginFrame("d1:f65525:" + longPath + "e"), {"logged in " + longPath}},
        // Refused from the length alone: no body follows.
        {"login_above_its_bound", OwnTag() + Be32(65537), {"closed Invalid header v2 (incoming)"}},
        {"standard_handshake", StandardTag() + std::string(48, '\x01') + Frame(14), {"logged in v1", "14 0 0 0 0"}},
        {"wrong_ident", std::string(20, 'x'), {"closed Wrong ident " + identHex}},
        // Frames.
        {"piece_of_nine_is_consumed", login + Header(9, 7) + Be32(1) + Be32(0) + Frame(14), {in, "14 0 0 0 0"}},
        {"have_of_six", login + Header(6, 4) + std::string(5, '\0') + Frame(14), {in, bad}},
        {"id_17", login + Header(1, 17), {in, unknown}},
        {"id_17_long", login + Header(100000, 17), {in, unknown}},
        {"id_9", login + Header(1, 9), {in, unknown}},
        {"id_19", login + Header(5, 19), {in, unknown}},
        {"id_25", login + Header(1, 25), {in, unknown}},
        {"have_all_and_none", login + Frame(14) + Frame(15), {in, "14 0 0 0 0", "15 0 0 0 0"}},
        {"unnamed_id_passes", login + Frame(2), {in, "2 0 0 0 0"}},
        {"have_all_with_payload", login + Frame(14, "z"), {in, bad}},
        {"nothing_after_bad_packet", login + Frame(4, Be32(3)) + Header(2, 15) + "z" + Frame(15) + Frame(4, Be32(4)),
         {in, "4 3 0 0 0", bad}},
        {"fixed_fields", login + Frame(6, Fields(1, 16384, 16384)) + Frame(16, Fields(2, 0, 512)) +
                             Frame(8, Fields(7, 8, 9)) + Frame(21, Be32(9)),
         {in, "6 1 16384 16384 0", "16 2 0 512 0", "8 7 8 9 0", "21 9 0 0 0"}},
        {"request_of_twelve", login + Frame(6, std::string(11, '\0')), {in, bad}},
        {"variable_without_id_room", login + Header(0, 20), {in, bad}},
        {"variable_empty", login + Frame(24), {in, "24 0 0 0 0"}},
        {"variable_at_its_bound", login + Frame(20, megabytePayload), {in, "20 0 0 0 1048575"}},
        {"variable_above_its_bound", login + Header((1u << 20) + 1, 22), {in, bad}},
        {"bitfield_of_the_count", login + Frame(5, "\xff\xff\xff\x01"), {in, "5 0 0 0 4"}, 25},
        {"bitfield_short", login + Frame(5, "\xff\xff\xff"), {in, bad}, 25},
        {"bitfield_long", login + Header(6, 5), {in, bad}, 25},
        {"block_at_the_request", login + Header(9 + 16384, 7) + Be32(3) + Be32(16384) + std::string(16384, 'b'),
         {in, "7 3 16384 0 16384 aligned"}, -1, 16384},
        {"block_above_the_request", login + Header(9 + 16385, 7), {in, bad}, -1, 16384},
        {"block_without_a_request", login + Header(10, 7), {in, bad}},
        // A request above the cap accepts blocks up to the cap only.
        {"block_at_the_cap", login + Header(9 + kMaxPieceBlock, 7) + Be32(0) + Be32(0), {in}, -1, 0x7FFFFFFF},
        {"block_above_the_cap", login + Header(9 + kMaxPieceBlock + 1, 7), {in, bad}, -1, 0x7FFFFFFF},
    };
}

class PeerReaderTableTest : public ::testing::TestWithParam<bool> {};

TEST_P(PeerReaderTableTest, DeliversOrEndsAsTheFrameTableSays) {
    const bool oneAtATime = GetParam();
    for (const ReaderRow& row : ReaderRows()) {
        SCOPED_TRACE(row.name);
        PeerWireChain chain;
        chain.OnMessageThread([&] {
            if (row.pieces >= 0) chain.socket->SetPieceCount(uint64_t(row.pieces));
            if (row.requested != 0) {
                PeerConnectionSocket::RequestBatch batch(chain.socket, 1);
                ASSERT_TRUE(batch.Add(0, 0, row.requested));
                batch.Send();
            }
        });
        chain.Feed(row.stream, oneAtATime);
        EXPECT_EQ(chain.events.Lines(), row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Splits, PeerReaderTableTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ByteByByte") : std::string("Whole");
                         });

TEST(PeerSocketTest, AfterAFaultTheRestOfTheStreamIsNotRead) {
    PeerWireChain chain;
    chain.Feed(LoginFor("f") + Header(6, 4));
    EXPECT_EQ(chain.socket->step(), PeerWireReader<PeerConnectionSocket>::Step::kDiscarding);
    // Well-formed frames after the fault are swallowed whole.
    chain.Feed(std::string(3, '\0') + Frame(14) + Frame(15) + std::string(5000, 'q'));
    EXPECT_EQ(chain.events.Lines(), (std::vector<std::string>{"logged in f", "closed Bad packet"}));
    EXPECT_EQ(chain.socket->error().code(), SE_NET_STREAM_ERROR);
}

TEST(PeerSocketTest, WritesWaitForTheLoginAndFollowTheHandlersOwn) {
    PeerWireChain chain;
    const std::string handshake(68, 'h');
    chain.events.onLogin = [](PeerConnectionSocket* socket) {
        EXPECT_TRUE(socket->IsLoggedIn());
        socket->SendPacket(PeerConnData::QS_HAVE_NONE, nullptr, 0);
    };
    chain.OnMessageThread([&] {
        chain.socket->SendPacket(PeerConnData::QS_HAVE_ALL, nullptr, 0);
        chain.socket->SendReject(1, 2, 3);
        // The login itself is not held.
        Memory::ArenaSpan direct = chain.socket->AllocWrite(handshake.size());
        std::memcpy(direct.data, handshake.data(), handshake.size());
        chain.socket->WriteDirect(std::move(direct));
    });
    EXPECT_EQ(chain.WaitWrites(1), (std::vector<std::string>{handshake}));

    chain.Feed(LoginFor("x"));
    EXPECT_EQ(chain.WaitWrites(4), (std::vector<std::string>{handshake, Frame(15), Frame(14), Frame(16, Fields(1, 2, 3))}));
}

TEST(PeerSocketTest, LoginsWrittenHereAreReadThereAndLeaveBeforeHeldWrites) {
    PeerWireChain sender;
    uint8_t infoHash[20];
    uint8_t peerId[20];
    for (int i = 0; i < 20; ++i) {
        infoHash[i] = uint8_t(i);
        peerId[i] = uint8_t(0xA0 + i);
    }
    BencodedDict login;
    login.InsertString("f", "dir/file name.bin");
    sender.OnMessageThread([&] {
        sender.socket->SendPacket(PeerConnData::QS_HAVE_ALL, nullptr, 0);
        EXPECT_TRUE(sender.socket->SendLoginFrame(login));
        EXPECT_TRUE(sender.socket->SendLoginV1(infoHash, peerId));
    });
    const std::vector<std::string> writes = sender.WaitWrites(2);
    ASSERT_EQ(writes.size(), 2u);
    const std::string v1 = StandardTag() + std::string("\0\0\0\0\0\x10\0\x05", 8) +
                           std::string(reinterpret_cast<const char*>(infoHash), 20) +
                           std::string(reinterpret_cast<const char*>(peerId), 20);
    EXPECT_EQ(writes[1], v1);

    PeerWireChain frameReader;
    frameReader.Feed(writes[0]);
    PeerWireChain v1Reader;
    v1Reader.Feed(writes[1]);
    EXPECT_EQ(frameReader.events.Lines(), (std::vector<std::string>{"logged in dir/file name.bin"}));
    EXPECT_EQ(v1Reader.events.Lines(), (std::vector<std::string>{"logged in v1"}));
    v1Reader.OnMessageThread([&] {
        EXPECT_TRUE(v1Reader.socket->LoginV1Received());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(v1Reader.socket->V1Handshake()), 48), v1.substr(20));
    });
}

TEST(PeerSocketTest, ABlockLeavesAsItsHeadAndItsOwnBufferUncopied) {
    PeerWireChain chain;
    chain.Feed(LoginFor("x"));
    AlignedBufWithStorage* buffer = AlignedBufPool::Allocate(16384, false);
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer->data(), 'k', 16384);
    AlignedBuf block(buffer, 16384);
    chain.OnMessageThread([&] { chain.socket->SendPiece(5, 32768, block.ToArenaSpan(nullptr)); });
    const std::vector<std::string> writes = chain.WaitWrites(2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], Header(16384 + 9, 7) + Be32(5) + Be32(32768));
    EXPECT_EQ(writes[1], std::string(16384, 'k'));
    EXPECT_EQ(chain.feed->Addresses()[1], buffer->data());
}

TEST(PeerSocketTest, RequestsLeaveAsOneWriteAndRaiseTheBlockLimitToTheCapAtMost) {
    PeerWireChain chain;
    chain.Feed(LoginFor("x"));
    chain.OnMessageThread([&] {
        EXPECT_EQ(chain.socket->MaxPieceBlock(), 0u);
        PeerConnectionSocket::RequestBatch batch(chain.socket, 2);
        EXPECT_TRUE(batch.Add(1, 0, 16384));
        EXPECT_TRUE(batch.Add(1, 16384, 8192));
        EXPECT_FALSE(batch.Add(2, 0, 16384));
        batch.Send();
        EXPECT_EQ(chain.socket->MaxPieceBlock(), 16384u);
        PeerConnectionSocket::RequestBatch huge(chain.socket, 1);
        EXPECT_TRUE(huge.Add(3, 0, 0xFFFFFFFF));
        huge.Send();
        EXPECT_EQ(chain.socket->MaxPieceBlock(), kMaxPieceBlock);
    });
    const std::vector<std::string> writes = chain.WaitWrites(2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], Frame(6, Fields(1, 0, 16384)) + Frame(6, Fields(1, 16384, 8192)));
    EXPECT_EQ(writes[1], Frame(6, Fields(3, 0, 0xFFFFFFFF)));
}

struct HaveRow {
    const char* name;
    bool requesting;
    // Milliseconds of each announcement, then of the tick.
    std::vector<int64_t> at;
    int64_t tick;
    std::vector<size_t> writeSizes;
};

class PeerHaveBatchTest : public ::testing::TestWithParam<HaveRow> {};

TEST_P(PeerHaveBatchTest, HavesArePackedWhileRequestsAreOut) {
    const HaveRow& row = GetParam();
    PeerWireChain chain;
    chain.Feed(LoginFor("x"));
    std::string expected;
    chain.OnMessageThread([&] {
        uint32_t index = 0;
        for (int64_t ms : row.at) {
            chain.socket->QueueHave(index, row.requesting, 1000 + ms);
            expected += Frame(4, Be32(index));
            ++index;
        }
        chain.socket->FlushDueHaves(1000 + row.tick);
    });
    size_t total = 0;
    for (size_t size : row.writeSizes) total += size;
    const std::vector<std::string> writes = chain.WaitWrites(row.writeSizes.size());
    std::vector<size_t> sizes;
    std::string joined;
    for (const std::string& write : writes) {
        sizes.push_back(write.size());
        joined += write;
    }
    EXPECT_EQ(sizes, row.writeSizes);
    EXPECT_EQ(joined, expected.substr(0, total));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PeerHaveBatchTest,
    ::testing::Values(HaveRow{"two_within_50ms", true, {0, 30}, 50, {18}},
                      HaveRow{"not_yet_due", true, {0, 30}, 49, {}},
                      HaveRow{"idle_connection_sends_each", false, {0, 30}, 30, {9, 9}},
                      HaveRow{"late_second_leaves_with_first", true, {0, 60}, 60, {18}},
                      HaveRow{"ten_fill_a_write", true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, {90}}),
    [](const ::testing::TestParamInfo<HaveRow>& info) { return std::string(info.param.name); });

}  // namespace peer_connection_socket_test
