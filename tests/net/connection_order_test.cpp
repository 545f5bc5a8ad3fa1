// Transport ranks, the tunnel order and the ordered tunnel list.
#include "net/ConnectionOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "events/PeerID.h"
#include "support/ParsedAddress.h"
#include "util/net/SockAddr.h"

namespace connection_order_test {

using testsupport::ParsedAddress;

PeerID IdOf(uint8_t first, uint8_t last) {
    PeerID id;
    id.bytes[0] = first;
    id.bytes[PeerID::kSize - 1] = last;
    return id;
}

// One end's view of a tunnel. The remote address is what this end sees; the
// order must not depend on it.
struct FakeTunnel {
    FakeTunnel(int rank, int cost, PeerID id, char tag = '?') : order(rank), ifp(cost), initiator(id), name(tag) {}
    FakeTunnel(TRANSPORT transport, const char* seen, int cost, PeerID id, char tag)
        : remote(ParsedAddress(seen)), ifp(cost), initiator(id), name(tag) {
        order = ::GetConnectionOrder(transport, remote.IsLocal(), false);
    }
    int GetConnectionOrder() const { return order; }
    int GetInterfacePriority() const { return ifp; }
    const PeerID& GetInitiatorPeerId() const { return initiator; }

    SockAddr remote;
    int order = 0;
    int ifp;
    PeerID initiator;
    char name;
};

using List = OrderedTunnelList<FakeTunnel>;

std::vector<const FakeTunnel*> Contents(const List& list) {
    std::vector<const FakeTunnel*> out;
    for (const auto& t : list) out.push_back(t.get());
    return out;
}

std::string Names(const List& list) {
    std::string out;
    for (const auto& t : list) out += t->name;
    return out;
}

TEST(ConnectionOrder, RankTable) {
    const struct {
        TRANSPORT transport;
        bool local;
        bool preferUtp2Lan;
        int rank;
    } rows[] = {
        // LAN: uTP3 > (uTP2 preferred) > TCP > uTP > uTP2.
        {uTP3, true, false, 10}, {uTP2, true, true, 9}, {TCP, true, false, 8}, {TCP, true, true, 8},
        {uTP, true, false, 7},   {uTP2, true, false, 6},
        // Internet: the preference is for the LAN only.
        {uTP3, false, false, 5}, {uTP2, false, false, 4}, {uTP2, false, true, 4}, {uTP, false, false, 3},
        {TCP, false, false, 2},
        // Relays rank last everywhere; in-process first.
        {PROXY, true, false, 1}, {PROXY, false, false, 1}, {PROXY_UTP3, true, false, 1},
        {PROXY_UTP3, false, false, 1}, {INPROC, true, false, 11}, {UNKNOWN, true, false, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(GetConnectionOrder(r.transport, r.local, r.preferUtp2Lan), r.rank)
            << TransportName(r.transport) << " local=" << r.local << " prefer=" << r.preferUtp2Lan;
}

TEST(ConnectionOrderDeathTest, InProcessToAnAddressOffTheLanIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetConnectionOrder(INPROC, false, false), "");
}

TEST(ConnectionOrder, EachStepDecidesOnlyWhenTheOnesBeforeTie) {
    const struct {
        const char* what;
        FakeTunnel a, b;  // a goes first, or ranks equal to b
        bool equal;
    } rows[] = {
        {"order beats interface priority and id", {10, 9, IdOf(0, 0)}, {8, 0, IdOf(0xFF, 0xFF)}, false},
        {"lower interface priority beats id", {8, -1, IdOf(0, 0)}, {8, 2, IdOf(0xFF, 0xFF)}, false},
        {"greater id: bytes are unsigned", {8, 2, IdOf(0x80, 0)}, {8, 2, IdOf(0x7F, 0xFF)}, false},
        {"greater id: last byte", {8, 2, IdOf(0x20, 2)}, {8, 2, IdOf(0x20, 1)}, false},
        {"all equal", {1, 3, IdOf(0x20, 7)}, {1, 3, IdOf(0x20, 7)}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.equal) {
            EXPECT_EQ(CompareTunnels(r.a, r.b), 0);
            EXPECT_EQ(CompareTunnels(r.b, r.a), 0);
        } else {
            EXPECT_LT(CompareTunnels(r.a, r.b), 0);
            EXPECT_GT(CompareTunnels(r.b, r.a), 0);
        }
    }
}

TEST(OrderedTunnelList, NewTunnelGoesInFrontOfEqualOnes) {
    List list;
    EXPECT_TRUE(list.empty());
    const PeerID id = IdOf(0x20, 1);
    list.insert(std::make_shared<FakeTunnel>(8, 0, id, 'a'));
    list.insert(std::make_shared<FakeTunnel>(10, 0, id, 'b'));
    list.insert(std::make_shared<FakeTunnel>(1, 0, id, 'c'));
    EXPECT_EQ(Names(list), "bac");
    // Equal to 'a': in front of it, behind the better 'b'.
    const auto it = list.insert(std::make_shared<FakeTunnel>(8, 0, id, 'd'));
    EXPECT_EQ((*it)->name, 'd');
    EXPECT_EQ(Names(list), "bdac");
    list.insert(std::make_shared<FakeTunnel>(10, 0, id, 'e'));
    EXPECT_EQ(Names(list), "ebdac");
    EXPECT_EQ(list.front()->name, 'e');
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(list.insert(nullptr), list.end());
    EXPECT_EQ(list.size(), 5u);
}

TEST(OrderedTunnelList, FindEraseAndClear) {
    List list;
    const PeerID id = IdOf(0x20, 1);
    auto a = std::make_shared<FakeTunnel>(8, 0, id, 'a');
    auto b = std::make_shared<FakeTunnel>(8, 0, id, 'b');
    auto c = std::make_shared<FakeTunnel>(5, 0, id, 'c');
    EXPECT_EQ(list.find(a.get()), list.end());
    for (const auto& t : {a, b, c}) list.insert(t);
    ASSERT_EQ(Names(list), "bac");
    for (const auto& t : {a, b, c}) {
        const auto at = list.find(t.get());
        ASSERT_NE(at, list.end());
        EXPECT_EQ(at->get(), t.get());
    }
    // Absent: one ranking equal to present ones (only the pointer tells it
    // apart), one with a rank no element has, and null.
    FakeTunnel twin(8, 0, id, 'x');
    FakeTunnel other(3, 7, id, 'y');
    EXPECT_EQ(list.find(&twin), list.end());
    EXPECT_EQ(list.find(&other), list.end());
    EXPECT_EQ(list.find(nullptr), list.end());

    // The list's reference goes with the element.
    EXPECT_EQ(a.use_count(), 2);
    auto next = list.erase(list.find(a.get()));
    ASSERT_NE(next, list.end());
    EXPECT_EQ((*next)->name, 'c');
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(list.find(a.get()), list.end());
    EXPECT_EQ(Names(list), "bc");
    next = list.erase(list.begin());
    EXPECT_EQ(list.front()->name, 'c');
    EXPECT_EQ(list.erase(next), list.end());
    EXPECT_TRUE(list.empty());

    for (const auto& t : {a, b, c}) list.insert(t);
    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(b.use_count(), 1);
}

TEST(OrderedTunnelList, TunnelWhoseRankMovedIsStillFound) {
    List list;
    std::vector<std::shared_ptr<FakeTunnel>> tunnels;
    for (int order : {10, 8, 7, 6, 2, 1}) {
        tunnels.push_back(std::make_shared<FakeTunnel>(order, 0, IdOf(0x20, 1)));
        list.insert(tunnels.back());
    }
    // The remote address left the LAN: TCP drops from 8 to 2.
    tunnels[1]->order = 2;
    const auto at = list.find(tunnels[1].get());
    ASSERT_NE(at, list.end());
    list.erase(at);
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(tunnels[1].use_count(), 1);
}

TEST(OrderedTunnelList, RandomInsertionsStaySorted) {
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> order(0, 11), ifp(0, 2), idByte(0, 2);
    std::vector<std::shared_ptr<FakeTunnel>> inserted;
    List list;
    for (int i = 0; i < 400; ++i) {
        const uint8_t first = uint8_t(0x7F + idByte(random));  // across the sign bit
        inserted.push_back(std::make_shared<FakeTunnel>(order(random), ifp(random), IdOf(first, uint8_t(idByte(random)))));
        list.insert(inserted.back());
    }
    // Best first by the keys; among equals the later insertion first.
    auto better = [](const std::shared_ptr<FakeTunnel>& x, const std::shared_ptr<FakeTunnel>& y) {
        if (x->order != y->order) return x->order > y->order;
        if (x->ifp != y->ifp) return x->ifp < y->ifp;
        return y->initiator.bytes < x->initiator.bytes;
    };
    auto expected = inserted;
    std::reverse(expected.begin(), expected.end());
    std::stable_sort(expected.begin(), expected.end(), better);
    auto pointers = [](const std::vector<std::shared_ptr<FakeTunnel>>& v) {
        std::vector<const FakeTunnel*> out;
        for (const auto& t : v) out.push_back(t.get());
        return out;
    };
    ASSERT_EQ(Contents(list), pointers(expected));
    ASSERT_EQ(list.size(), inserted.size());

    // Every tunnel is found at its own place among its equals; dropping
    // every other one keeps the rest in order.
    std::vector<const FakeTunnel*> erased;
    for (size_t i = 0; i < inserted.size(); ++i) {
        const auto at = list.find(inserted[i].get());
        ASSERT_NE(at, list.end());
        ASSERT_EQ(at->get(), inserted[i].get());
        if (i % 2 == 0) {
            erased.push_back(at->get());
            list.erase(at);
        }
    }
    std::vector<const FakeTunnel*> kept = pointers(expected);
    std::erase_if(kept, [&](const FakeTunnel* t) { return std::find(erased.begin(), erased.end(), t) != erased.end(); });
    EXPECT_EQ(Contents(list), kept);
}

// Agents A and B, listening on ports 3000 and 3001 of the loopback address,
// each open one tunnel to the other. Tunnel X is A's: A sees B's listening
// port, B sees A's ephemeral port. Tunnel Y is B's, the other way round.
// Each end inserts both, in either order; both must pick the same front.
struct AgreementCase {
    const char* what;
    TRANSPORT xTransport, yTransport;
    int xIfp, yIfp;  // summed: the same at both ends
    PeerID a, b;
    char front;
    friend void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.what; }
};

class TunnelAgreement : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(TunnelAgreement, BothEndsPickTheSameFront) {
    const AgreementCase& c = GetParam();
    const FakeTunnel atA[] = {{c.xTransport, "127.0.0.1:3001", c.xIfp, c.a, 'X'},
                              {c.yTransport, "127.0.0.1:50002", c.yIfp, c.b, 'Y'}};
    const FakeTunnel atB[] = {{c.xTransport, "127.0.0.1:50001", c.xIfp, c.a, 'X'},
                              {c.yTransport, "127.0.0.1:3000", c.yIfp, c.b, 'Y'}};
    // The addresses order the two tunnels the opposite way at each end.
    ASSERT_LT(SockAddr::Compare(atA[0].remote, atA[1].remote), 0);
    ASSERT_GT(SockAddr::Compare(atB[0].remote, atB[1].remote), 0);

    for (bool xFirst : {true, false}) {
        SCOPED_TRACE(xFirst ? "X arrives first" : "Y arrives first");
        for (const FakeTunnel* end : {atA, atB}) {
            List list;
            const int first = xFirst ? 0 : 1;
            list.insert(std::make_shared<FakeTunnel>(end[first]));
            list.insert(std::make_shared<FakeTunnel>(end[1 - first]));
            EXPECT_EQ(list.front()->name, c.front) << (end == atA ? "at A" : "at B");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionOrder, TunnelAgreement,
    ::testing::Values(AgreementCase{"A greater", TCP, TCP, 5, 5, IdOf(0x20, 9), IdOf(0x20, 8), 'X'},
                      AgreementCase{"B greater", TCP, TCP, 5, 5, IdOf(0x20, 8), IdOf(0x20, 9), 'Y'},
                      AgreementCase{"B greater in its high bit", TCP, TCP, 0, 0, IdOf(0x7F, 0xFF), IdOf(0x80, 0), 'Y'},
                      AgreementCase{"Y lower interface priority", TCP, TCP, 6, 5, IdOf(0x20, 9), IdOf(0x20, 8), 'Y'},
                      AgreementCase{"Y better transport", TCP, uTP3, 0, 9, IdOf(0x20, 9), IdOf(0x20, 8), 'Y'}),
    [](const auto& info) {
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

}  // namespace connection_order_test
