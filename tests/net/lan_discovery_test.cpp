// LAN discovery's sockets between two network namespaces the test makes
// (joined by a veth pair; loopback carries no multicast), and the folder
// filter of received packets.

#include "net/LANDiscovery.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/GlobalSettings.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/BindState.h"
#include "net/NetCoreLink.h"
#include "net/ServiceConnectionManager.h"
#include "net/SyncPacket.h"
#include "net/util/InterfaceBindings.h"
#include "support/ParsedAddress.h"
#include "support/ScratchNetNamespace.h"
#include "util/memory/ByteVector.h"
#include "net/QuietCoreLink.h"

using testsupport::ParsedAddress;

namespace lan_discovery_test {

// The limit of the waits below; they end sooner when what they wait for happens.
constexpr auto kWait = std::chrono::seconds(10);

// ---- The folder filter

struct FilterCase {
    // 1 is multicast, 2 is broadcast, 3 is both and 0 is off.
    LANDiscovery::ModeMask mode;
    const char* destination;
    bool allowed;
};

class LanDiscoveryFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LanDiscoveryFilterTest, DestinationDecidesByMode) {
    const FilterCase& c = GetParam();
    // The port plays no part.
    SockAddr destination = ParsedAddress(c.destination);
    destination.port = 0;
    EXPECT_EQ(LANDiscovery::IsPacketAllowedInMode(c.mode, destination), c.allowed);
}

// The mode decides about two kinds of destination, the discovery groups and the broadcast address;
// others pass in whatever mode. In broadcast mode the discovery group is therefore refused, while
// the group with the next higher address is accepted like a unicast one.
INSTANTIATE_TEST_SUITE_P(
    Modes, LanDiscoveryFilterTest,
    ::testing::Values(
        // Multicast only: the groups and unicast in, broadcast out.
        FilterCase{1, "239.192.0.0", true}, FilterCase{1, "ff08::f:5f:1c:6f", true},
        FilterCase{1, "255.255.255.255", false}, FilterCase{1, "10.77.0.2", true},
        // Broadcast only: the reverse.
        FilterCase{2, "239.192.0.0", false}, FilterCase{2, "ff08::f:5f:1c:6f", false},
        FilterCase{2, "255.255.255.255", true}, FilterCase{2, "10.77.0.2", true},
        // Off: a datagram sent straight to the agent still passes.
        FilterCase{0, "239.192.0.0", false}, FilterCase{0, "255.255.255.255", false},
        FilterCase{0, "ff08::f:5f:1c:6f", false}, FilterCase{0, "fec0::2", true},
        // Both: everything.
        FilterCase{3, "239.192.0.0", true}, FilterCase{3, "255.255.255.255", true},
        // Another group is no group of ours.
        FilterCase{2, "239.192.0.1", true}));

// The folder's own setting decides, default both.
TEST(LanDiscoveryFolderFilterTest, FolderSettingSelectsTheMode) {
    auto settings = std::make_shared<TransferSettings>(nullptr);
    // The settings have to be registered first: the two checks before any Set read the registered
    // default.
    RegisterTransferSettings(*settings);
    const SockAddr broadcast = ParsedAddress("255.255.255.255");
    const SockAddr group = ParsedAddress("239.192.0.0");
    EXPECT_TRUE(LANDiscovery::IsPacketAllowed(*settings, broadcast));
    EXPECT_TRUE(LANDiscovery::IsPacketAllowed(*settings, group));
    settings->Set<int>(tsid::folder_defaults_lan_discovery_mode, 1);
    EXPECT_FALSE(LANDiscovery::IsPacketAllowed(*settings, broadcast));
    EXPECT_TRUE(LANDiscovery::IsPacketAllowed(*settings, group));
    settings->Set<int>(tsid::folder_defaults_lan_discovery_mode, 2);
    EXPECT_TRUE(LANDiscovery::IsPacketAllowed(*settings, broadcast));
    EXPECT_FALSE(LANDiscovery::IsPacketAllowed(*settings, group));
}

// ---- The intake

struct Received {
    SockAddr source;
    SockAddr destination;
    std::string bytes;
    int kind = 0;
    bool onSecond = false;  // read by the second namespace's pool
};

// Takes the core's place. The pools' network threads hand it the packets they read, it stores a
// copy of each, and the test thread waits for the one it needs. One link serves both pools, so a
// record also tells which side read it; lock_ guards the list.
class RecordingLink final : public QuietCoreLink {
public:
    bool OnUdpPacket(const SockAddr& source, const SockAddr& destination, uint64_t, const void* bytes,
                     size_t length) override {
        Received r;
        r.source = source;
        r.destination = destination;
        // Copied by length, because the packets contain a zero byte and the buffer is the
        // caller's.
        r.bytes.assign(static_cast<const char*>(bytes), length);
        r.kind = SyncPacket::IsSyncPacket(bytes, length);
        // A sender's own side may read its multicast too. The thread tells the two apart: this is
        // true just for packets read on the second pool's network thread.
        r.onSecond = second != nullptr && second->IsNetworkThread();
        std::lock_guard<std::mutex> hold(lock_);
        received_.push_back(r);
        changed_.notify_all();
        return r.kind == 1;
    }

    // The first record on the second side from `source` to `destination`;
    // false when none came in time.
    bool WaitFor(const std::string& source, const std::string& destination, Received* out) {
        std::unique_lock<std::mutex> hold(lock_);
        // The condition is tested before the first wait, so a packet that arrived before this call
        // is found too. Records stay in the list: asking again for the same two addresses gives
        // the same record.
        return changed_.wait_for(hold, kWait, [&] {
            for (const Received& r : received_) {
                // ToText gives the address without its port, so the tests need not know which port
                // the sender got.
                if (r.onSecond && r.source.ToText() == source && r.destination.ToText() == destination) {
                    *out = r;
                    return true;
                }
            }
            return false;
        });
    }
    bool SawSource(const std::string& source) {
        std::lock_guard<std::mutex> hold(lock_);
        return std::any_of(received_.begin(), received_.end(),
                           [&](const Received& r) { return r.source.ToText() == source; });
    }

    // Read on the network threads without the lock, so it has to be set before there is any
    // traffic; MakeBoth does that. It is null while one namespace is in use, and then no record
    // counts as the second side's.
    ConnectionPool* second = nullptr;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Received> received_;
};

// A packet is a prefix of 6 bytes, five letters and a zero byte, followed by the body: the body de
// makes 8 bytes in all.
ByteVector Packet(const std::string& body) {
    std::string bytes("DUVRA", 5);
    bytes.push_back('\0');
    bytes += body;
    return ByteVector(bytes);
}

// As a set, so that the order in which the sockets were opened plays no part in a comparison.
std::set<std::string> Texts(const std::vector<SockAddr>& addresses) {
    std::set<std::string> out;
    for (const SockAddr& a : addresses) out.insert(a.ToText());
    return out;
}

// Sends one datagram from `from` (bound) to `to`, on a socket made inside the namespace.
bool SendRaw(ScratchNetNamespace& ns, const char* from, const char* to, size_t length) {
    bool sent = false;
    ns.RunInside([&] {
        // On Linux a socket belongs to the network namespace of the thread that creates it, and
        // stays there.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(ParsedAddress(from).GetIPv4());
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(LANDiscovery::kPort);
        remote.sin_addr.s_addr = htonl(ParsedAddress(to).GetIPv4());
        // length includes the 6 bytes of prefix and must not be less: 64 gives 58 bytes of filler.
        // The explicit 6 keeps the zero byte, at which a plain C string would end.
        const std::string bytes = std::string("DUVRA\0", 6) + std::string(length - 6, 'x');
        // Binding fixes the source address that the receiver sees; the local port stays 0, so the
        // kernel picks one.
        sent = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
               ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) ==
                   static_cast<ssize_t>(bytes.size());
        ::close(fd);
    });
    return sent;
}

// Returns at once for a null pool, as after a setup that was skipped, and gives up after kWait
// without failing the test.
void WaitEmpty(ConnectionPool* pool) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (pool != nullptr && pool->pipeCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A failed check is recorded but ends just this helper; the calling test goes on.
void SetGlobal(const char* name, const char* text) {
    ASSERT_TRUE(SetSettingFromText(FindSettingId(name), text)) << name << "=" << text;
}

// Namespace "first" holds en0, "second" its veth peer; each runs a pool of
// its own whose network thread lives inside it.
class LanDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitGlobalSettingsTable();
        SetBindInterfaceChecker(&IsAcceptableBindInterface);
        // Kept so that TearDown can put it back: link is a member of the fixture and must not stay
        // installed once the fixture is gone.
        previousLink_ = Net::GetCoreLink();
        Net::SetCoreLink(&link);
    }
    // The order follows who uses whom. The discovery objects go first, as they were given pointers
    // to the pools, then the pools with their threads, which deliver packets to the link. After
    // that nothing here calls the link, and the previous one can return.
    void TearDown() override {
        firstLan.reset();
        secondLan.reset();
        // Released pipes are deleted on their pool's next turns.
        for (ServiceConnectionManager* pool : {firstPool.get(), secondPool.get()})
            WaitEmpty(pool);
        firstPool.reset();
        secondPool.reset();
        Net::SetCoreLink(previousLink_);
        Net::GetBindState().Store(Net::BindStateValues{});
        SetBindInterfaceChecker(nullptr);
        // Run again because tests change global settings, such as bind_interface.
        InitGlobalSettingsTable();
    }

    // First only: en0 and vpeer0 both stay in it.
    bool MakeFirst(std::string* why) {
        // A false result with the reason in *why lets the caller decide whether to skip, since
        // making a network namespace needs rights that not every machine grants.
        if (!first.Create(why)) return false;
        return StartPool(first, &firstPool, why);
    }
    bool MakeBoth(std::string* why) {
        // Afterwards one veth pair spans the two namespaces, with an IPv4 and an IPv6 address at
        // each end. nodad turns off duplicate address detection, so the IPv6 addresses can be used
        // at once and do not stay tentative for a while.
        if (!first.Create(why) || !second.Create(why)) return false;
        // The second's own pair goes; the first's peer end moves over.
        if (!second.Ip("link del en0") || !first.Ip("link set vpeer0 netns " + second.Name()) || !second.Ip("link set vpeer0 up") ||
            !first.Ip("addr add 10.77.0.1/24 dev en0") || !second.Ip("addr add 10.77.0.2/24 dev vpeer0") ||
            !first.Ip("addr add fec0::1/64 dev en0 nodad") || !second.Ip("addr add fec0::2/64 dev vpeer0 nodad")) {
            *why = "the veth pair could not join the namespaces";
            return false;
        }
        if (!StartPool(first, &firstPool, why) || !StartPool(second, &secondPool, why)) return false;
        link.second = secondPool.get();
        return true;
    }
    static bool StartPool(ScratchNetNamespace& ns, std::unique_ptr<ServiceConnectionManager>* pool,
                          std::string* why) {
        // A new thread inherits the network namespace of the thread that starts it. Starting the
        // pool in here is what places its network thread, and the sockets made on that thread, in
        // ns.
        if (!ns.RunInside([&] {
                *pool = std::make_unique<ServiceConnectionManager>("lan-" + ns.Name(), 7);
                (*pool)->StartThreads();
            })) {
            *why = "could not enter the namespace";
            return false;
        }
        return true;
    }

    ScratchNetNamespace first;
    ScratchNetNamespace second;
    std::unique_ptr<ServiceConnectionManager> firstPool;
    std::unique_ptr<ServiceConnectionManager> secondPool;
    std::unique_ptr<LANDiscovery> firstLan;
    std::unique_ptr<LANDiscovery> secondLan;
    RecordingLink link;

private:
    NetCoreLink* previousLink_ = nullptr;
};

TEST_F(LanDiscoveryTest, MulticastReachesTheOtherSideAfterTheFirstSendOpensTheSockets) {
    std::string why;
    if (!MakeBoth(&why)) GTEST_SKIP() << "no network namespaces: " << why;
    secondLan = std::make_unique<LANDiscovery>(secondPool.get());
    // true opens the sockets right away, so the second side listens before the first one sends.
    secondLan->SetMode(LANDiscovery::MODE_MULTICAST, true);
    ASSERT_TRUE(secondLan->Describe().initialised);

    firstLan = std::make_unique<LANDiscovery>(firstPool.get());
    // Mode 0 opens nothing until the first send.
    const LANDiscovery::Sockets idle = firstLan->Describe();
    EXPECT_FALSE(idle.initialised);
    EXPECT_FALSE(idle.listeningV4);
    EXPECT_FALSE(idle.listeningV6);
    EXPECT_TRUE(idle.sendAddresses.empty());

    const std::string body = "d4:ping1:1e";
    Received v4;
    Received v6;
    bool gotV4 = false;
    bool gotV6 = false;
    const auto until = std::chrono::steady_clock::now() + kWait;
    // A datagram may get lost, for instance before the group has been joined, so it is sent again
    // until both families have arrived. The limit is checked between rounds; the waits inside a
    // round can carry the loop past it.
    while ((!gotV4 || !gotV6) && std::chrono::steady_clock::now() < until) {
        firstLan->SendMulticast(Packet(body));
        if (!gotV4) gotV4 = link.WaitFor("10.77.0.1", "239.192.0.0", &v4);
        if (!gotV6) gotV6 = link.WaitFor("fec0::1", "ff08::f:5f:1c:6f", &v6);
    }
    ASSERT_TRUE(gotV4);
    ASSERT_TRUE(gotV6);
    for (const Received* r : {&v4, &v6}) {
        EXPECT_EQ(r->kind, 1);
        EXPECT_EQ(r->bytes, std::string("DUVRA\0", 6) + body);
        EXPECT_NE(r->source.port, 0);
        // The filter is applied to the destination as it was received, which shows that the real
        // group address reaches the core and not the receiver's own.
        EXPECT_TRUE(LANDiscovery::IsPacketAllowedInMode(LANDiscovery::MODE_MULTICAST, r->destination));
        EXPECT_FALSE(LANDiscovery::IsPacketAllowedInMode(LANDiscovery::MODE_BROADCAST, r->destination));
    }

    const LANDiscovery::Sockets open = firstLan->Describe();
    // Nobody called SetMode on this side: sending by multicast switched the mode on by itself.
    EXPECT_EQ(firstLan->GetMode(), LANDiscovery::MODE_MULTICAST);
    EXPECT_TRUE(open.listeningV4);
    EXPECT_TRUE(open.listeningV6);
    EXPECT_EQ(Texts(open.sendAddresses), (std::set<std::string>{"10.77.0.1", "fec0::1"}));
}

TEST_F(LanDiscoveryTest, BroadcastAndUnicastArriveWithTheirDestinations) {
    std::string why;
    if (!MakeBoth(&why)) GTEST_SKIP() << "no network namespaces: " << why;
    secondLan = std::make_unique<LANDiscovery>(secondPool.get());
    secondLan->SetMode(LANDiscovery::MODE_BROADCAST, true);
    const LANDiscovery::Sockets listening = secondLan->Describe();
    ASSERT_TRUE(listening.listeningV4);
    // Broadcast alone has no IPv6 socket.
    EXPECT_FALSE(listening.listeningV6);
    // The addresses that would be used for sending are there as soon as the sockets are open,
    // before anything is sent.
    EXPECT_EQ(Texts(listening.sendAddresses), (std::set<std::string>{"10.77.0.2"}));

    firstLan = std::make_unique<LANDiscovery>(firstPool.get());
    Received broadcast;
    bool got = false;
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!got && std::chrono::steady_clock::now() < until) {
        firstLan->SendBroadcast(Packet("de"));
        got = link.WaitFor("10.77.0.1", "255.255.255.255", &broadcast);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(broadcast.kind, 1);
    // The broadcast sender has no IPv6 socket either.
    EXPECT_EQ(Texts(firstLan->Describe().sendAddresses), (std::set<std::string>{"10.77.0.1"}));

    // Sent by hand on a plain socket, since the discovery object has been used here for broadcasts
    // alone. 64 bytes is an arbitrary small packet.
    ASSERT_TRUE(SendRaw(first, "10.77.0.1", "10.77.0.2", 64));
    Received unicast;
    ASSERT_TRUE(link.WaitFor("10.77.0.1", "10.77.0.2", &unicast));

    // The folder filter over what really arrived.
    EXPECT_TRUE(LANDiscovery::IsPacketAllowedInMode(LANDiscovery::MODE_BROADCAST, broadcast.destination));
    EXPECT_FALSE(LANDiscovery::IsPacketAllowedInMode(LANDiscovery::MODE_MULTICAST, broadcast.destination));
    EXPECT_FALSE(LANDiscovery::IsPacketAllowedInMode(0, broadcast.destination));
    for (LANDiscovery::ModeMask mode : {0u, 1u, 2u, 3u})
        EXPECT_TRUE(LANDiscovery::IsPacketAllowedInMode(mode, unicast.destination)) << mode;
}

// The port listens on every address: a datagram from outside the LAN never
// reaches the core, and a long one is cut to the read size.
TEST_F(LanDiscoveryTest, NonLanSourceIsDroppedAndLongDatagramsAreCut) {
    std::string why;
    if (!MakeBoth(&why)) GTEST_SKIP() << "no network namespaces: " << why;
    ASSERT_TRUE(first.Ip("addr add 203.0.113.7/24 dev en0"));
    // The second side needs a route back to the foreign source. Without one, Linux may drop the
    // datagram in its reverse path check, and the test would pass without the discovery code
    // having seen it.
    ASSERT_TRUE(second.Ip("route add 203.0.113.0/24 dev vpeer0"));
    secondLan = std::make_unique<LANDiscovery>(secondPool.get());
    secondLan->SetMode(LANDiscovery::MODE_MULTICAST, true);
    ASSERT_TRUE(secondLan->Describe().listeningV4);

    // Same path, sent in this order: once the second is in, the first had its chance.
    ASSERT_TRUE(SendRaw(first, "203.0.113.7", "10.77.0.2", 64));
    ASSERT_TRUE(SendRaw(first, "10.77.0.1", "10.77.0.2", 2000));
    Received lan;
    ASSERT_TRUE(link.WaitFor("10.77.0.1", "10.77.0.2", &lan));
    // The second datagram was sent with 2000 bytes. A UDP read returns what fits its buffer and
    // discards the rest, so exactly the read size is recorded.
    EXPECT_EQ(lan.bytes.size(), DatagramSocket::kMaxDatagram);
    // Means something only after the wait above, which gave the first datagram time to arrive.
    EXPECT_FALSE(link.SawSource("203.0.113.7"));
}

// Which addresses get a sending socket, in one namespace.
class LanDiscoverySocketsTest : public LanDiscoveryTest {
protected:
    bool MakeInterfaces(std::string* why) {
        if (!MakeFirst(why)) return false;
        // en0: only addresses that never send; vpeer0: usable ones, plus a
        // public address in second place.
        if (!first.Ip("addr add 169.254.3.4/16 dev en0") || !first.Ip("addr add fe80::1234/64 dev en0 nodad") ||
            !first.Ip("addr add 10.77.0.1/24 dev vpeer0") || !first.Ip("addr add fec0::1/64 dev vpeer0 nodad")) {
            *why = "addresses could not be added";
            return false;
        }
        return true;
    }
    LANDiscovery::Sockets Open(LANDiscovery::ModeMask mode) {
        // The new object is made before the assignment destroys an old one, so a test that opens
        // twice resets firstLan in between.
        firstLan = std::make_unique<LANDiscovery>(firstPool.get());
        firstLan->SetMode(mode, true);
        return firstLan->Describe();
    }
};

TEST_F(LanDiscoverySocketsTest, LinkLocalOnlyInterfacesGetNoSendSocket) {
    std::string why;
    if (!MakeInterfaces(&why)) GTEST_SKIP() << "no network namespace: " << why;
    const LANDiscovery::Sockets sockets = Open(3);
    EXPECT_TRUE(sockets.initialised);
    EXPECT_TRUE(sockets.listeningV4);
    EXPECT_TRUE(sockets.listeningV6);
    // Both addresses belong to vpeer0. en0 adds nothing, since it has link-local addresses alone,
    // and the public address is left out as well.
    EXPECT_EQ(Texts(sockets.sendAddresses), (std::set<std::string>{"10.77.0.1", "fec0::1"}));
}

TEST_F(LanDiscoverySocketsTest, BoundInterfaceGetsTheOnlySocket) {
    std::string why;
    if (!MakeInterfaces(&why)) GTEST_SKIP() << "no network namespace: " << why;
    // Until now en0 had just link-local addresses, which get no sending socket; this one can send.
    ASSERT_TRUE(first.Ip("addr add 10.77.1.5/24 dev en0"));
    SetGlobal("bind_interface", "en0");
    Net::BindStateValues bound;
    bound.bindAddress = ParsedAddress("10.77.1.5");
    // The setting names the interface and the bind state holds its address. Both are in place
    // before Open, as the sockets are chosen when they are opened.
    Net::GetBindState().Store(bound);

    const LANDiscovery::Sockets sockets = Open(3);
    EXPECT_TRUE(sockets.initialised);
    // The addresses of vpeer0 would qualify without the binding, so their absence shows that it
    // took effect.
    EXPECT_EQ(Texts(sockets.sendAddresses), (std::set<std::string>{"10.77.1.5"}));

    // A public bound address sends nothing.
    firstLan.reset();
    bound.bindAddress = ParsedAddress("203.0.113.7");
    Net::GetBindState().Store(bound);
    // The set is empty: a bound address that may not send is not replaced by another one, though
    // the interfaces still have usable ones.
    EXPECT_TRUE(Open(3).sendAddresses.empty());
}

struct FamilyOffCase {
    // Name of the global setting that is set to true.
    const char* setting;
    bool listeningV4;
    bool listeningV6;
    std::set<std::string> sendAddresses;
};

class LanDiscoveryFamilyOffTest : public LanDiscoverySocketsTest,
                                  public ::testing::WithParamInterface<FamilyOffCase> {};

TEST_P(LanDiscoveryFamilyOffTest, SwitchedOffFamilyHasNoSocket) {
    const FamilyOffCase& c = GetParam();
    std::string why;
    if (!MakeInterfaces(&why)) GTEST_SKIP() << "no network namespace: " << why;
    SetGlobal(c.setting, "true");
    // Mode 3 wants both families, so a socket that is missing is due to the setting and not to the
    // mode.
    const LANDiscovery::Sockets sockets = Open(3);
    EXPECT_EQ(sockets.listeningV4, c.listeningV4);
    EXPECT_EQ(sockets.listeningV6, c.listeningV6);
    EXPECT_EQ(Texts(sockets.sendAddresses), c.sendAddresses);
}

// With one family off, the other must be untouched: it still listens and still sends from its own
// vpeer0 address.
INSTANTIATE_TEST_SUITE_P(Families, LanDiscoveryFamilyOffTest,
                         ::testing::Values(FamilyOffCase{"net.disable_ipv4", false, true, {"fec0::1"}},
                                           FamilyOffCase{"net.disable_ipv6", true, false, {"10.77.0.1"}}));

// A mode switched while the sockets are open rebuilds them for the new mode;
// switched while they are not, it waits for the next start.
TEST_F(LanDiscoverySocketsTest, ModeChangesRebuildOnlyOpenSockets) {
    std::string why;
    if (!MakeInterfaces(&why)) GTEST_SKIP() << "no network namespace: " << why;
    firstLan = std::make_unique<LANDiscovery>(firstPool.get());
    // false stores the mode without opening sockets.
    firstLan->SetMode(LANDiscovery::MODE_BROADCAST, false);
    EXPECT_FALSE(firstLan->Describe().initialised);
    EXPECT_EQ(firstLan->GetMode(), LANDiscovery::MODE_BROADCAST);

    // SetMode adds bits to the mode and does not replace it. Adding 0 changes nothing, so even
    // with true no socket is opened.
    firstLan->SetMode(0, true);  // no change: nothing opens
    EXPECT_FALSE(firstLan->Describe().initialised);
    // Adds multicast to the broadcast mode stored above, 2 | 1 = 3, and opens the sockets for
    // both.
    firstLan->SetMode(LANDiscovery::MODE_MULTICAST, true);
    LANDiscovery::Sockets both = firstLan->Describe();
    EXPECT_TRUE(both.listeningV6);
    EXPECT_EQ(Texts(both.sendAddresses), (std::set<std::string>{"10.77.0.1", "fec0::1"}));

    // Taking multicast away leaves 3 without 1, which is 2. As the sockets are open they are
    // rebuilt in spite of the false, and the IPv6 ones go, since broadcast has no IPv6.
    firstLan->UnsetMode(LANDiscovery::MODE_MULTICAST, false);
    LANDiscovery::Sockets broadcastOnly = firstLan->Describe();
    EXPECT_TRUE(broadcastOnly.initialised);
    EXPECT_FALSE(broadcastOnly.listeningV6);
    EXPECT_EQ(Texts(broadcastOnly.sendAddresses), (std::set<std::string>{"10.77.0.1"}));

    firstLan->Free();
    const LANDiscovery::Sockets freed = firstLan->Describe();
    EXPECT_FALSE(freed.initialised);
    EXPECT_FALSE(freed.listeningV4);
    EXPECT_TRUE(freed.sendAddresses.empty());
    // Free closes the sockets but keeps the mode, so discovery still counts as enabled.
    EXPECT_TRUE(firstLan->IsEnabled());
}

// Teredo addresses (2001:0::/32) tunnel through the internet and never reach
// the LAN; their neighbours on either side do.
struct TeredoCase {
    const char* address;
    bool sends;
};

// gtest finds this overload through the argument's namespace and prints the address where it would
// otherwise show the raw bytes of the struct.
void PrintTo(const TeredoCase& c, std::ostream* out) { *out << c.address; }

class LanDiscoveryTeredoTest : public LanDiscoveryTest, public ::testing::WithParamInterface<TeredoCase> {};

TEST_P(LanDiscoveryTeredoTest, OnlyTeredoAddressesGetNoSendSocket) {
    const TeredoCase& c = GetParam();
    std::string why;
    // Missing namespaces fail this test, whereas the other tests in this file skip.
    ASSERT_TRUE(MakeFirst(&why)) << "no network namespace: " << why;
    ASSERT_TRUE(first.Ip(std::string("addr add ") + c.address + "/64 dev en0 nodad"));
    firstLan = std::make_unique<LANDiscovery>(firstPool.get());
    firstLan->SetMode(LANDiscovery::MODE_MULTICAST | LANDiscovery::MODE_BROADCAST, true);
    // At most one address is expected, since en0 has no other that may send. Going through
    // ParsedAddress and ToText gives both sides of the comparison the same spelling.
    const std::set<std::string> expected =
        c.sends ? std::set<std::string>{ParsedAddress(c.address).ToText()} : std::set<std::string>{};
    EXPECT_EQ(Texts(firstLan->Describe().sendAddresses), expected) << c.address;
}

// The first 32 bits decide. The two refused rows share all of them and differ in what follows. The
// rows that begin with 2001:db8 and 2001:1 agree in the first 16 bits only and must send, as must
// the one just below the prefix.
INSTANTIATE_TEST_SUITE_P(Prefixes, LanDiscoveryTeredoTest,
                         ::testing::Values(TeredoCase{"2001:0:4136:e378::1", false},
                                           TeredoCase{"2001:0:ffff:ffff::1", false},
                                           TeredoCase{"2001:db8::1", true},
                                           TeredoCase{"2001:1::1", true},
                                           TeredoCase{"2000:ffff:ffff:ffff::1", true},
                                           TeredoCase{"1401::1", true}));

}  // namespace lan_discovery_test
