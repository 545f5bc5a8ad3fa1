/*
 * Checks how an alignment takes the other cluster's member list, spreads it over the local members
 * and reports the change. The first tests hand dictionaries straight to ApplyClusterConfig and
 * read the result from the alignment, the captured log and the stub cluster's list of changes. The
 * pipe tests send the same lists as length-prefixed bencoded frames from a far end; these cross
 * the pool thread and reach the alignment only when the test thread pumps the core thread. The
 * last test drives a connection by hand in a child process whose address space is capped, so that
 * a body buffer cannot be had.
 */
#include "core/scale/ClusterAlignment.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "fs/LineCapture.h"
#include "net/InProcPipe.h"
#include "net/SocketPipe.h"
#include "net/TcpTestPipes.h"
#include "net/TestMsgThreads.h"
#include "util/bencode/bencserial.h"
#include "util/net/RatePool.h"
#include "util/time/MonotonicClock.h"

namespace {

using Scaleout::AlignmentConnection;
using Scaleout::BencodedDictPkt;

// Only what the alignment uses of its cluster.
struct AlignTestCluster {
    ByteVector GetLogFmt() const { return ByteVector(name.begin(), name.end()); }
    void OnAlignmentChanged(const Scaleout::RemoteClusterID& remote) { changes.push_back(remote); }

    std::string name = "C1";
    // One entry per notification, so its size tells how often the alignment reported a change and
    // its content for which remote cluster.
    std::vector<Scaleout::RemoteClusterID> changes;
};
using AlignTestAlignment = Scaleout::ClusterAlignmentT<AlignTestCluster>;

// A cluster member whose short id is shortId.
PeerID AlignTestPeer(uint16_t shortId) {
    PeerID id;
    id.bytes[0] = PeerID::kClusterMemberKind;
    // Bytes 1 to 17 get the same filler, 0x41 to 0x51, in every id. Two test ids therefore differ
    // only in their last two bytes, and those are written high byte first, so sorting by bytes is
    // the same as sorting by short id: 0x0A01 comes before 0x0A05.
    for (size_t i = 1; i < 18; ++i) id.bytes[i] = uint8_t(0x40 + i);
    id.bytes[18] = uint8_t(shortId >> 8);
    id.bytes[19] = uint8_t(shortId);
    return id;
}

// The other cluster's id: short id ABCD, or the given bytes.
Scaleout::RemoteClusterID AlignTestRemoteId(const std::vector<unsigned char>& bytes = {0x11, 0x22, 0xAB, 0xCD}) {
    Scaleout::RemoteClusterID id;
    for (unsigned char byte : bytes) id.push_back(byte);
    return id;
}

std::string AlignTestBytes(const PeerID& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

// {"members": elements}, elements as raw strings.
BencodedDict AlignTestMembers(const std::vector<std::string>& elements) {
    // Takes raw strings rather than ids so that a test can also put in elements of the wrong
    // length. The overload for ids goes through this one.
    BencodedDict dict;
    BencodedList& list = dict.InsertList("members");
    for (const std::string& element : elements) list.AppendString(element.data(), element.size());
    return dict;
}
BencodedDict AlignTestMembers(const std::vector<PeerID>& members) {
    std::vector<std::string> elements;
    for (const PeerID& id : members) elements.push_back(AlignTestBytes(id));
    return AlignTestMembers(elements);
}

std::string AlignTestEncode(const BencodedDict& dict) {
    ByteVector bytes;
    Bencoding::Serialize(bytes, dict);
    return std::string(bytes.begin(), bytes.end());
}

// Puts the body's length in front as four bytes, highest first: the five bytes of "li1ee" are
// preceded by 00 00 00 05, and an empty body gives just four zero bytes.
std::string AlignTestFrame(const std::string& body) {
    const size_t n = body.size();
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

// A negative step gives a falling list: (0x0A03, 3, -1) yields 0A03, 0A02, 0A01. Tests use that to
// tell received order from sorted order.
std::vector<PeerID> AlignTestPeers(uint16_t first, size_t count, int step = 1) {
    std::vector<PeerID> ids;
    for (size_t i = 0; i < count; ++i) ids.push_back(AlignTestPeer(uint16_t(first + int(i) * step)));
    return ids;
}

// ---- applying member lists

class ClusterAlignmentTest : public ::testing::Test {
protected:
    // The alignment works on the fixture's cluster, so the tests read its notifications from
    // cluster.changes.
    std::unique_ptr<AlignTestAlignment> Make(const std::vector<PeerID>& locals) {
        return std::make_unique<AlignTestAlignment>(cluster, locals, AlignTestRemoteId());
    }
    // Keeps only lines that begin with "CL[", so other log output cannot disturb the counts. An
    // empty search text matches each of those lines.
    std::vector<std::string> Lines(const std::string& containing) {
        std::vector<std::string> found;
        for (const std::string& line : log.Lines())
            if (line.rfind("CL[", 0) == 0 && line.find(containing) != std::string::npos) found.push_back(line);
        return found;
    }

    LineCapture log;
    AlignTestCluster cluster;
    const PeerID sender = AlignTestPeer(0x0B01);
};

// Think of both lists stretched over the same length: a local member gets each remote one whose
// stretch overlaps its own. For 2 locals and 3 remotes on a length of 6, local 0 covers 0 to 3 and
// the remotes cover 0 to 2, 2 to 4 and 4 to 6. Local 0 gets remotes 0 and 1, local 1 gets 1 and 2,
// and touching ends do not count.
TEST_F(ClusterAlignmentTest, RemoteMembersSpreadOverLocalOnesByOverlap) {
    struct Case {
        size_t locals;
        size_t remotes;
        // Per local member in byte order: indexes into the received list.
        std::vector<std::vector<size_t>> expected;
    } cases[] = {
        {2, 3, {{0, 1}, {1, 2}}},
        {3, 2, {{0}, {0, 1}, {1}}},
        {3, 3, {{0}, {1}, {2}}},
        {1, 3, {{0, 1, 2}}},
        {3, 1, {{0}, {0}, {0}}},
        {2, 4, {{0, 1}, {2, 3}}},
        {4, 6, {{0, 1}, {1, 2}, {3, 4}, {4, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.locals) + "x" + std::to_string(c.remotes));
        // Locals handed over out of order; remotes received in falling order.
        std::vector<PeerID> locals = AlignTestPeers(0x0100, c.locals);
        // The sorted copy is taken before the reversal, since the expected rows are indexed by
        // byte order while the alignment is given the reversed list.
        std::vector<PeerID> sorted = locals;
        std::reverse(locals.begin(), locals.end());
        // Falling ids make the order matter: the first received is 0A20, the next 0A1F. Were the
        // remotes sorted before being spread, the 2x3 case would give local 0 the two lowest ids
        // instead of the two received first.
        const std::vector<PeerID> remotes = AlignTestPeers(0x0A20, c.remotes, -1);
        auto alignment = Make(locals);
        alignment->ApplyClusterConfig(sender, AlignTestMembers(remotes));
        AlignTestAlignment::Alignment expected;
        for (size_t i = 0; i < c.locals; ++i)
            for (size_t j : c.expected[i]) expected[sorted[i]].insert(remotes[j]);
        EXPECT_EQ(alignment->alignment(), expected);
        EXPECT_EQ(alignment->remoteMembers(), remotes);
    }
}

TEST_F(ClusterAlignmentTest, TheLogShowsEachLocalMemberWithItsRemotes) {
    auto alignment = Make({AlignTestPeer(0x0002), AlignTestPeer(0x0001)});
    // The first local member gets the first two received, 0A03 and 0A02, and the second gets 0A02
    // and 0A01. The log shows each pair in rising order because the aligned ids sit in a set.
    alignment->ApplyClusterConfig(sender, AlignTestMembers({AlignTestPeer(0x0A03), AlignTestPeer(0x0A02),
                                                            AlignTestPeer(0x0A01)}));
    EXPECT_EQ(Lines(""), (std::vector<std::string>{
                             "CL[C1] [ABCD]: got member list from 0B01",
                             "CL[C1] [ABCD]: Updated alignment { 0001: 0A02, 0A03 }; { 0002: 0A01, 0A02 }",
                         }));
    EXPECT_EQ(cluster.changes, std::vector<Scaleout::RemoteClusterID>{AlignTestRemoteId()});
}

TEST_F(ClusterAlignmentTest, TheRemoteClusterShortIdIsItsLastTwoBytes) {
    // An id of fewer than two bytes has no short form of its own: FE alone is shown as 0000, not
    // as 00FE.
    for (const auto& [bytes, text] : std::vector<std::pair<std::vector<unsigned char>, std::string>>{
             {{0x01, 0x02, 0x03}, "[0203]"}, {{0xFE}, "[0000]"}, {{}, "[0000]"}}) {
        SCOPED_TRACE(text);
        // Without this the lines of the former case would be counted too, and both short cases
        // share the text "[0000]".
        log.Clear();
        AlignTestAlignment alignment(cluster, {AlignTestPeer(1)}, AlignTestRemoteId(bytes));
        alignment.ApplyClusterConfig(sender, AlignTestMembers({AlignTestPeer(2)}));
        EXPECT_EQ(Lines("got member list").size(), 1u);
        // Both the line for the received list and the line for the updated alignment carry the
        // short id.
        EXPECT_EQ(Lines(text).size(), 2u);
    }
}

// Receiving a list is logged each time, but the update and the notification to the cluster come
// only when the list differs from the one held. The comparison is on the order received, not on
// the set of members.
TEST_F(ClusterAlignmentTest, TheSameListTwiceUpdatesOnce) {
    auto alignment = Make(AlignTestPeers(1, 2));
    const BencodedDict list = AlignTestMembers(AlignTestPeers(0x0A01, 3));
    alignment->ApplyClusterConfig(sender, list);
    alignment->ApplyClusterConfig(sender, list);
    EXPECT_EQ(Lines("got member list").size(), 2u);
    EXPECT_EQ(Lines("Updated alignment").size(), 1u);
    EXPECT_EQ(cluster.changes.size(), 1u);
    // The same members in another order are another list.
    alignment->ApplyClusterConfig(sender, AlignTestMembers(AlignTestPeers(0x0A03, 3, -1)));
    EXPECT_EQ(Lines("Updated alignment").size(), 2u);
    EXPECT_EQ(cluster.changes.size(), 2u);
}

TEST_F(ClusterAlignmentTest, AnElementNotOf20BytesIsTheZeroIdSortingFirst) {
    auto alignment = Make({AlignTestPeer(1)});
    const PeerID high = AlignTestPeer(0x0A05);
    const PeerID low = AlignTestPeer(0x0A01);
    // The middle element is cut to 19 bytes. It is not skipped but takes its place in the list as
    // the all-zero id, so the positions of the elements after it do not shift.
    const BencodedDict dict =
        AlignTestMembers({AlignTestBytes(high), AlignTestBytes(low).substr(0, 19), AlignTestBytes(low)});
    alignment->ApplyClusterConfig(sender, dict);
    const PeerID zero{};
    EXPECT_EQ(alignment->remoteMembers(), (std::vector<PeerID>{high, zero, low}));
    // With a single local member all three remotes align to it. The list keeps the received order
    // high, zero, low, while the set sorts them zero, low, high.
    const std::set<PeerID>& aligned = alignment->alignment().at(AlignTestPeer(1));
    EXPECT_EQ(aligned, (std::set<PeerID>{zero, low, high}));
    EXPECT_EQ(*aligned.begin(), zero);
    EXPECT_EQ(Lines("Updated alignment { 0001: 0000, 0A01, 0A05 }").size(), 1u);

    // 21 bytes and a number are no ids either.
    BencodedDict odd = AlignTestMembers({AlignTestBytes(high) + "x"});
    static_cast<BencodedList*>(odd.Get("members"))->AppendInt(7);
    alignment->ApplyClusterConfig(sender, odd);
    // Two bad elements stay two entries in the received list but become one in the aligned set, as
    // both turn into the same id.
    EXPECT_EQ(alignment->remoteMembers(), (std::vector<PeerID>{zero, zero}));
    EXPECT_EQ(alignment->alignment().at(AlignTestPeer(1)), std::set<PeerID>{zero});
}

TEST_F(ClusterAlignmentTest, NoMemberListChangesNothingButIsLogged) {
    auto alignment = Make(AlignTestPeers(1, 2));
    BencodedDict text;
    text.InsertCString("members", "not a list");
    BencodedDict other;
    other.InsertInt("v", 1);
    // One dictionary has "members" as a string, the other lacks the key. Both are logged as
    // received, then leave the alignment as it was.
    for (const BencodedDict* dict : {&text, &other}) alignment->ApplyClusterConfig(sender, *dict);
    EXPECT_EQ(Lines("got member list").size(), 2u);
    EXPECT_TRUE(Lines("Updated alignment").empty());
    EXPECT_TRUE(cluster.changes.empty());
    EXPECT_TRUE(alignment->remoteMembers().empty());
    // The local members are keys from the start, before a list has been applied.
    EXPECT_EQ(alignment->alignment().size(), 2u);
}

// An empty remote list keeps the local members as keys with nothing
// aligned: a later list is spread over them again.
TEST_F(ClusterAlignmentTest, AnEmptyListKeepsTheLocalMembers) {
    auto alignment = Make(AlignTestPeers(1, 2));
    alignment->ApplyClusterConfig(sender, AlignTestMembers(AlignTestPeers(0x0A01, 3)));
    // The vector's type is spelled out because bare braces would fit both overloads of
    // AlignTestMembers. As three members are held at this point, the empty list is a change and
    // brings the second notification.
    alignment->ApplyClusterConfig(sender, AlignTestMembers(std::vector<PeerID>{}));
    EXPECT_TRUE(alignment->remoteMembers().empty());
    EXPECT_EQ(alignment->alignment(),
              (AlignTestAlignment::Alignment{{AlignTestPeer(1), {}}, {AlignTestPeer(2), {}}}));
    EXPECT_EQ(Lines("Updated alignment { 0001:  }; { 0002:  }").size(), 1u);
    EXPECT_EQ(cluster.changes.size(), 2u);

    alignment->ApplyClusterConfig(sender, AlignTestMembers({AlignTestPeer(0x0A07)}));
    // With fewer remotes than locals a remote is shared: the only one goes to both local members.
    EXPECT_EQ(alignment->alignment(), (AlignTestAlignment::Alignment{{AlignTestPeer(1), {AlignTestPeer(0x0A07)}},
                                                                     {AlignTestPeer(2), {AlignTestPeer(0x0A07)}}}));
}

// With no local members there is nobody to spread over, so the alignment stays without keys. The
// received list is nevertheless stored, logged and reported once.
TEST_F(ClusterAlignmentTest, WithoutLocalMembersTheListIsStillKeptAndTold) {
    auto alignment = Make({});
    alignment->ApplyClusterConfig(sender, AlignTestMembers(AlignTestPeers(0x0A01, 2)));
    EXPECT_TRUE(alignment->alignment().empty());
    EXPECT_EQ(alignment->remoteMembers(), AlignTestPeers(0x0A01, 2));
    EXPECT_EQ(Lines("Updated alignment").size(), 1u);
    EXPECT_EQ(cluster.changes.size(), 1u);
}

// ---- over in-process pipes

// The other cluster's leader: raw bytes in and out (the far end of a pair
// whose near end is the alignment connection). The test thread is the core
// message thread.
class ClusterAlignmentPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool.Listen(kServer, false);
        source = pool.Listen(kClient, false);
        alignment = std::make_unique<AlignTestAlignment>(cluster, locals, AlignTestRemoteId());
    }
    void TearDown() override {
        // The alignment goes first, then the test's own references to both ends. Pipes are let go
        // through work on the pool and core threads, so the core is pumped until the pool counts
        // none, before the members themselves are destroyed.
        alignment.reset();
        links.clear();
        EXPECT_TRUE(core.PumpUntil([&] { return pool.pipeCount() == 0; }));
    }

    struct Link {
        std::shared_ptr<TcpTestKeepingReader> far;
        std::shared_ptr<AlignmentConnection> near;
        // Does not own the pipe. Tests use it to raise a state from below the near connection or
        // to ask how many bytes have come in.
        InProcPipe* nearPipe = nullptr;
    };
    // A connected pair; the near end not yet handed to the alignment.
    Link& Open() {
        Link link;
        // Building the pair runs on the pool, as does each later look into a pipe's inner state.
        // The accepting pipe comes out through the callback, which must have run by the time
        // OpenPipePair returns for the check below to hold.
        TcpTestRunOn(pool, [&] {
            InProcPipe* accepting = nullptr;
            InProcPipe* connecting =
                pool.OpenPipePair(nullptr, kServer, source, [&](InProcPipe* pipe, const PeerID&) { accepting = pipe; });
            ASSERT_NE(connecting, nullptr);
            ASSERT_NE(accepting, nullptr);
            for (InProcPipe* pipe : {connecting, accepting}) pipe->tickets().first->base.store(1 << 30);
            auto* far = new TcpTestKeepingReader(&pool);
            far->BindWithNext(connecting);
            auto* near = new AlignmentConnection(&pool, &core);
            near->BindWithNext(accepting);
            // The two-argument form shares ownership with the pointer from MakeShared while
            // pointing at the concrete type, so there is one owner count and no cast later on.
            link.far = std::shared_ptr<TcpTestKeepingReader>(DataPipe::MakeShared(far), far);
            link.near = std::shared_ptr<AlignmentConnection>(DataPipe::MakeShared(near), near);
            link.nearPipe = accepting;
            // Told only once both ends are bound to their pipes and held by shared pointers.
            far->StackInitialized();
            near->StackInitialized();
        });
        links.push_back(std::move(link));
        return links.back();  // a deque: earlier links stay where they are
    }
    void Send(Link& link, const std::string& bytes) {
        // The bytes are copied into a buffer of the pool, which then moves into the queue, so the
        // caller's string need not outlive the call.
        Memory::ArenaSpan span = pool.AllocOutgoing(bytes.size());
        std::memcpy(span.data, bytes.data(), bytes.size());
        link.far->QueueWrite(std::move(span));
    }
    // Pumps until the far end has count bytes, then a little longer, so
    // that more would show.
    std::string ReceivedAtFar(Link& link, size_t count) {
        EXPECT_TRUE(core.PumpUntil([&] { return link.far->received() >= count; }));
        // Work passes back and forth between the two threads, so each round pumps the core and
        // then waits for an empty task on the pool. With a count of 0 the wait above ends at once
        // and these rounds are the whole check that nothing more comes.
        for (int i = 0; i < 20; ++i) {
            core.Pump();
            TcpTestRunOn(pool, [] {});
        }
        // Holds everything received since the pair was opened, not just what is new. A second list
        // is therefore expected as localList twice.
        return link.far->kept();
    }
    size_t CountLines(const std::string& text) {
        size_t count = 0;
        for (const std::string& line : log.Lines())
            if (line.rfind("CL[", 0) == 0 && line.find(text) != std::string::npos) ++count;
        return count;
    }

    const PeerID kServer = AlignTestPeer(0x7001);
    const PeerID kClient = AlignTestPeer(0x7002);
    const PeerID leader = AlignTestPeer(0x0B01);
    // Sorted, as the alignment sends them.
    const std::vector<PeerID> locals = AlignTestPeers(0x0001, 2);
    // Built from locals, so it must be declared after it: members are initialized in the order of
    // declaration.
    const std::string localList = AlignTestFrame(AlignTestEncode(AlignTestMembers(locals)));

    LineCapture log;
    Quota::Pool upload;
    Quota::Pool download;
    // Uses both quota pools, so they are declared before it and outlive it.
    InProcPool pool{Quota::Links{&upload, &download}};
    SockAddr source;
    PumpedCoreThread core;
    AlignTestCluster cluster;
    std::unique_ptr<AlignTestAlignment> alignment;
    std::deque<Link> links;
};

TEST_F(ClusterAlignmentPipeTest, EveryStateBelowErrorSendsTheLocalListAndAnErrorDropsTheConnection) {
    Link& link = Open();
    // The pair was already connected by Open, so adoption by itself brings the first local list,
    // with no further state change.
    alignment->AcceptPeerAlignmentConnection(leader, link.near);
    EXPECT_EQ(link.near->remotePeer(), leader);
    // Connected.
    EXPECT_EQ(ReceivedAtFar(link, localList.size()), localList);
    // Established, as a handshake below would report it.
    TcpTestRunOn(pool, [&] { link.nearPipe->DataPipeOnState(nullptr, DataPipe::kEstablished, DataPipeError()); });
    EXPECT_EQ(ReceivedAtFar(link, 2 * localList.size()), localList + localList);
    ASSERT_EQ(alignment->connections().size(), 1u);

    // A second connection of the same cluster gets its own list.
    Link& second = Open();
    alignment->AcceptPeerAlignmentConnection(leader, second.near);
    EXPECT_EQ(ReceivedAtFar(second, localList.size()), localList);
    EXPECT_EQ(alignment->connections().size(), 2u);

    // The error is raised on the connection but taken up by the alignment on the core thread,
    // hence the pumping before the list of connections shrinks to one.
    link.near->DataPipeRaiseErrorMT(DataPipeError(SE_NET_STREAM_ERROR, "test", "gone"));
    EXPECT_TRUE(core.PumpUntil([&] { return alignment->connections().size() == 1; }));
    EXPECT_EQ(alignment->connections().front(), second.near);
    EXPECT_EQ(ReceivedAtFar(link, 0), localList + localList) << "an error sends nothing";

    // This agent never opens alignments, nor sends on them unasked.
    alignment->SendUpdateTo(leader, nullptr, ByteVector{1, 2, 3});
    EXPECT_EQ(ReceivedAtFar(second, 0), localList);
}

TEST_F(ClusterAlignmentPipeTest, WhatArrivedBeforeAdoptionIsDeliveredInOrder) {
    Link& link = Open();
    Send(link, AlignTestFrame(AlignTestEncode(AlignTestMembers(AlignTestPeers(0x0A01, 3)))));
    // Bytes are cut while nobody listens; nothing is lost.
    EXPECT_TRUE(core.PumpUntil([&] { return TcpTestRunOn(pool, [&] { return link.nearPipe->ReceivedTotal(); }) > 0; }));
    for (int i = 0; i < 20; ++i) core.Pump();
    EXPECT_EQ(CountLines("got member list"), 0u);
    alignment->AcceptPeerAlignmentConnection(leader, link.near);
    EXPECT_TRUE(core.PumpUntil([&] { return CountLines("Updated alignment") == 1; }));
    EXPECT_EQ(CountLines("got member list from 0B01"), 1u);
    EXPECT_EQ(alignment->remoteMembers(), AlignTestPeers(0x0A01, 3));
    EXPECT_EQ(ReceivedAtFar(link, localList.size()), localList);
}

// Framing and content are separate: a body that does not decode to a dictionary costs only its own
// frame, since its length already tells where the next one starts.
TEST_F(ClusterAlignmentPipeTest, BodiesThatAreNoDictionaryAreDroppedAndTheStreamGoesOn) {
    const std::string valid = AlignTestFrame(AlignTestEncode(AlignTestMembers(AlignTestPeers(0x0A01, 3))));
    // In order: an empty body, a list, a number, a string, a dictionary cut off after its key, and
    // bytes that are no bencoding. With their headers they take 4 + 9 + 7 + 10 + 14 + 7 = 51
    // bytes, so the valid frame starts at offset 51.
    const std::string dropped = AlignTestFrame("") + AlignTestFrame("li1ee") + AlignTestFrame("i5e") +
                                AlignTestFrame("4:abcd") + AlignTestFrame("d7:members") + AlignTestFrame("xyz");
    const std::string stream = dropped + valid;
    // One read for all, single bytes, and sevens. With sevens the first read holds the empty frame
    // and three of the four length bytes of the next, so a header must survive being split.
    for (const size_t read : {stream.size(), size_t{1}, size_t{7}}) {
        SCOPED_TRACE(read);
        log.Clear();
        Link& link = Open();
        // A new alignment for each round: one that already held this list would not log an update
        // for it again, and the wait below would not end.
        AlignTestAlignment fresh(cluster, locals, AlignTestRemoteId());
        fresh.AcceptPeerAlignmentConnection(leader, link.near);
        for (size_t at = 0; at < stream.size(); at += read) Send(link, stream.substr(at, read));
        EXPECT_TRUE(core.PumpUntil([&] { return CountLines("Updated alignment") == 1; }));
        // The list came last: a body before it that was not dropped would
        // have been applied first.
        EXPECT_EQ(CountLines("got member list"), 1u);
        EXPECT_EQ(fresh.remoteMembers(), AlignTestPeers(0x0A01, 3));
        EXPECT_EQ(fresh.connections().size(), 1u);
        EXPECT_LT(link.near->state(), DataPipe::kError);
    }
}

TEST_F(ClusterAlignmentPipeTest, ALengthAboveAMebibyteEndsTheStreamBeforeAnyBuffer) {
    // Exactly the cap: a list padded to 1 MiB.
    const uint64_t cap = AlignmentConnection::kMaxPacketLength;
    auto padded = [](size_t pad) {
        BencodedDict dict = AlignTestMembers(AlignTestPeers(0x0A01, 2));
        dict.InsertString("pad", std::string(pad, 'p').data(), int64_t(pad));
        return AlignTestEncode(dict);
    };
    // The pad's own length prefix grows with it, so the first try is too long. The dictionary
    // takes 66 bytes with an empty pad, which gives a pad of 1048510. Its prefix now has seven
    // digits instead of one, the body is 6 bytes over, and the loop takes those off to land on
    // 1048576.
    size_t pad = cap - padded(0).size();
    std::string body = padded(pad);
    while (body.size() > cap) body = padded(pad -= body.size() - cap);
    ASSERT_EQ(body.size(), cap);

    Link& atCap = Open();
    alignment->AcceptPeerAlignmentConnection(leader, atCap.near);
    Send(atCap, AlignTestFrame(body));
    EXPECT_TRUE(core.PumpUntil([&] { return CountLines("Updated alignment") == 1; }));
    EXPECT_EQ(alignment->remoteMembers(), AlignTestPeers(0x0A01, 2));

    // One byte over, announced with a few bytes after it.
    Link& over = Open();
    alignment->AcceptPeerAlignmentConnection(leader, over.near);
    // The length is 0x00100001, or 1048577. The explicit count of 4 is needed because the literal
    // contains zero bytes, at which a plain C string would end.
    Send(over, std::string("\0\x10\0\x01", 4) + "d7:members");
    EXPECT_TRUE(core.PumpUntil([&] { return alignment->connections().size() == 1; }));
    EXPECT_EQ(alignment->connections().front(), atCap.near);
    // The link still holds the connection after the alignment has dropped it, so its error can be
    // read.
    EXPECT_EQ(over.near->error().code(), SE_NET_STREAM_ERROR);
    EXPECT_EQ(over.near->error().message(), "received packet with invalid size");
    // No buffer was set aside for the announced length: the header alone decides.
    EXPECT_EQ(TcpTestRunOn(pool, [&] { return over.near->frameCapacity(); }), 0u);
    EXPECT_EQ(CountLines("got member list"), 1u);
}

// ---- without memory for a body

// Each state as "state <n>[ <message>]", each packet as "members <count>".
class AlignTestRecorder final : public PipeConnection<BencodedDictPkt>::ConnectionListener {
public:
    void OnStateChanged(DataPipe*, DataPipe::State state, const DataPipeError& error) override {
        // The message is added only when there is one, so a normal change reads "state 1" and a
        // failure "state 3 out of memory".
        events.push_back("state " + std::to_string(int(state)) + (error.empty() ? "" : " " + error.message()));
    }
    void OnData(DataPipe*, BencodedDictPkt&& packet) override {
        const BencEntity* members = packet.dict.Get("members");
        const size_t count = members != nullptr ? static_cast<const BencodedList*>(members)->GetCount() : 0;
        events.push_back("members " + std::to_string(count));
    }
    // States and packets share one list, so their order relative to each other is checked as well.
    std::vector<std::string> events;
};

// The bottom of a chain driven by hand: the bytes the test feeds go up as
// they are (no copy: the feeding happens with no memory to spare).
class AlignTestFeeder final : public TerminalDataPipe {
public:
    explicit AlignTestFeeder(ConnectionPool* pool) : TerminalDataPipe(pool, SockAddr(), TCP, true) {}
    // Passes a view of the caller's vector, which must stay alive and unchanged in size during the
    // call.
    void Feed(std::vector<uint8_t>& bytes) { DeliverUp(std::span<uint8_t>(bytes.data(), bytes.size())); }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        // Whatever the connection writes is dropped and reported as written, since nobody is at
        // the other end.
        buffer.Reset();
        return true;
    }
    bool CanWrite() override { return true; }
};

// Child side: a whole first packet, then, with no address space left for a
// body, a 1 MiB frame whose body begins with another whole packet. The
// stream ends with an error; no byte of that body is read as a length.
[[noreturn]] void AlignTestReadWithoutMemory(bool inOneRead) {
    const int64_t start = static_cast<int64_t>(GetMonotonicMicros() / 1000000);
    ConnectionPool pool{"test", 1, false, start};
    HandRunMsgThread thread;
    AlignTestRecorder recorder;
    auto* feeder = new AlignTestFeeder(&pool);
    auto* connection = new AlignmentConnection(&pool, &thread);
    connection->BindWithNext(feeder);
    connection->StackInitialized();
    feeder->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    // The recorder is adopted after the connected state has been reported, and still gets it as
    // its first event, "state 1".
    connection->Adopt(&recorder);
    const std::string small = AlignTestFrame(AlignTestEncode(AlignTestMembers(AlignTestPeers(1, 2))));
    // Whole small frames at the start of the body act as a trap. If the reader forgot that it was
    // inside a body and took the next bytes as a length, it would deliver another packet and
    // "members 2" would appear again.
    std::string body = small + small;
    body.resize(AlignmentConnection::kMaxPacketLength, 'x');
    const std::string big = AlignTestFrame(body);
    std::vector<uint8_t> first(small.begin(), small.end());
    // Either the full frame of 1048580 bytes, or 100 bytes: the header and 96 bytes of body, so
    // that the buffer has to grow with the rest. All test data is allocated here, ahead of the
    // limit.
    std::vector<uint8_t> head(big.begin(), big.begin() + (inOneRead ? big.size() : 100));
    std::vector<uint8_t> rest(big.begin() + head.size(), big.end());
    feeder->Feed(first);
    // Handles the first packet while memory is still plentiful, so later failures can only concern
    // the big frame.
    thread.RunAll();

    long pages = 0;
    // The first number in statm is the process's total size in pages, the same quantity that
    // RLIMIT_AS bounds.
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) std::_Exit(2);
    std::fclose(f);
    // Room for small blocks, none for a body buffer or its first growth.
    struct rlimit limit;
    // Today's size plus 200 KiB, which is well below the 1 MiB body. Blocks the process already
    // has free can still be used.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (200 << 10);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    feeder->Feed(head);
    // In the split case more of the body arrives after the first part. It must not add an event of
    // its own.
    if (!rest.empty()) feeder->Feed(rest);
    thread.RunAll();
    const std::vector<std::string> expected{"state 1", "members 2", "state 3 out of memory"};
    // _Exit ends the child without running destructors or exit handlers. Code 1 means wrong
    // events, 2 and 3 that the size could not be read or the limit not set.
    if (recorder.events == expected) std::_Exit(0);
    for (const std::string& event : recorder.events) std::fprintf(stderr, "event: %s\n", event.c_str());
    std::_Exit(1);
}

TEST(ClusterAlignmentMemoryTest, NoBufferForABodyEndsTheStreamWithoutLosingTheFraming) {
    // In this style the child is started as a new run of the test program instead of going on from
    // a fork of a process that may have threads. The memory limit is set in the child and does not
    // touch the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AlignTestReadWithoutMemory(true), ::testing::ExitedWithCode(0), "") << "the whole frame in one read";
    EXPECT_EXIT(AlignTestReadWithoutMemory(false), ::testing::ExitedWithCode(0), "") << "a frame that must grow";
}

}  // namespace
