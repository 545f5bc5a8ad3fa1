/*
 * Records sources, failures and tunnels per peer address in a DiscoveryLog, writes them into a
 * bencoded report and reads the report back by path. Times in the records come from the global
 * CoreWallNow, which the fixture sets to 1000 and individual tests move forward. Below an address
 * the report nests by transport and then by direction, "in" or "out", next to a "discovery" list
 * of sources. The last test goes one level up and combines the logs of several peers into one
 * report.
 */
#include "net/DiscoveryLog.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "NetTestPipes.h"
#include "errors/SyncErrors.h"
#include "net/DataPipeInfo.h"
#include "support/ParsedAddress.h"
#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

namespace discovery_log_test {

using testsupport::ParsedAddress;

// The value at a path of dictionary keys, or null.
const BencEntity* At(const BencodedDict& root, std::initializer_list<std::string> path) {
    const BencEntity* e = &root;
    for (const std::string& key : path) {
        if (e->GetType() != BENC_DICT) return nullptr;
        e = static_cast<const BencodedDict*>(e)->Get(key);
        if (e == nullptr) return nullptr;
    }
    return e;
}

// A missing list and an empty one both come back as no names, so a comparison with an empty result
// does not tell them apart.
std::vector<std::string> Names(const BencEntity* list) {
    std::vector<std::string> names;
    if (list == nullptr || list->GetType() != BENC_LIST) return names;
    for (const BencEntity& e : *static_cast<const BencodedList*>(list)) names.push_back(e.GetString());
    return names;
}

// The keys come in byte order, with capitals before small letters, so the expected lists read
// "TCP", "discovery", "uTP" whatever the order of logging was.
std::vector<std::string> Keys(const BencEntity* dict) {
    std::vector<std::string> keys;
    if (dict == nullptr || dict->GetType() != BENC_DICT) return keys;
    for (const auto& [key, value] : dict->GetDictMap()) keys.push_back(key);
    return keys;
}

using Texts = std::vector<std::string>;

// The chain end of a tunnel: remote address, transport and mode; the pipe
// above it inherits them.
class TunnelEnd : public NetTestSink {
public:
    TunnelEnd(ConnectionPool* pool, const SockAddr& remote, TRANSPORT transport, bool outgoing)
        : NetTestSink(pool, "end") {
        // The local address is left as the wildcard, which DataPipeInfo treats as unknown; these
        // tests look at the remote one.
        SetInfo(std::make_shared<DataPipeInfo>(SockAddr::MakeAny(SockAddr::kIPv6Available), remote));
        SetKnownTransport(transport);
        // The mode is the one thing that differs between an outgoing and an incoming tunnel built
        // here, so it is what lets Report choose between the "out" and the "in" record.
        SetMode(outgoing ? DataPipe::kModeEncrypted : DataPipe::kModePlain);
    }
};

class DiscoveryLogTest : public ::testing::Test {
protected:
    // A fixed time makes the "t" values predictable. The clock is global to the process, so
    // TearDown sets it back to 0 for the tests that follow.
    void SetUp() override { CoreWallNow.store(1000); }
    void TearDown() override {
        // The pipes are closed here and not in the tests, so a test may hand a tunnel to a log and
        // forget about it. Closing one in a test as well would leave a stale pointer in this list.
        for (DataPipe* top : tunnels_) top->Close();
        for (int i = 0; i < 100 && pool.pipeCount() != 0; ++i) pool.RunOnce();
        EXPECT_EQ(pool.pipeCount(), 0);
        CoreWallNow.store(0);
    }
    // The top of a two-pipe chain; closed by the fixture.
    DataPipe* Tunnel(const char* remote, TRANSPORT transport, bool outgoing) {
        auto* top = new NetTestPipe(&pool, "top");
        // Binding is what gives the returned pipe its remote address, transport and mode, since
        // nothing is set on it directly.
        top->BindWithNext(new TunnelEnd(&pool, ParsedAddress(remote), transport, outgoing));
        tunnels_.push_back(top);
        return top;
    }

    ConnectionPool pool{"test", 1, false, 0};

private:
    std::vector<DataPipe*> tunnels_;
};

// Sources are bits that add up for an address, so the order of adding and repeats leave no trace:
// tracker, lan, lan is reported as lan, tracker. Adding 0 still creates the entry, which then has
// no names.
TEST_F(DiscoveryLogTest, SourcesAreNamedInBitOrder) {
    struct Case {
        std::vector<uint32_t> added;
        Texts names;
    };
    const Case cases[] = {
        {{DiscoveryLog::kSourceLan, DiscoveryLog::kSourceTracker}, {"lan", "tracker"}},
        {{DiscoveryLog::kSourceTracker, DiscoveryLog::kSourceLan, DiscoveryLog::kSourceLan}, {"lan", "tracker"}},
        {{DiscoveryLog::kSourceKnownHosts | DiscoveryLog::kSourceIncoming}, {"incoming", "known_hosts"}},
        {{0}, {}},
    };
    for (const Case& c : cases) {
        DiscoveryLog log;
        for (uint32_t bits : c.added) log.AddSource(ParsedAddress("10.0.0.5:3000"), bits);
        BencodedDict report;
        log.Report(report, nullptr);
        EXPECT_EQ(Names(At(report, {"10.0.0.5:3000", "discovery"})), c.names);
        EXPECT_EQ(Keys(&report), Texts{"10.0.0.5:3000"});
    }
}

TEST_F(DiscoveryLogTest, SuccessfulTunnelReplacesTheFailedCheck) {
    DiscoveryLog log;
    const SockAddr a = ParsedAddress("10.0.0.5:3000");
    log.LogFailure(a, TCP, SE_NET_TIMEOUT, "no answer");
    BencodedDict failed;
    log.Report(failed, nullptr);
    EXPECT_EQ(At(failed, {"10.0.0.5:3000", "TCP", "out", "error"})->GetString(), "SE_NET_TIMEOUT");
    EXPECT_EQ(At(failed, {"10.0.0.5:3000", "TCP", "out", "msg"})->GetString(), "no answer");

    // Five seconds later, so that the time in the report shows which of the two records it came
    // from.
    CoreWallNow.store(1005);
    log.LogOutgoingTunnel(a, TCP);
    BencodedDict report;
    log.Report(report, nullptr);
    EXPECT_EQ(Keys(At(report, {"10.0.0.5:3000", "TCP"})), Texts{"out"});
    // The message of the failed check must be gone as well. A success that only overwrote the
    // error code would still show "msg" here.
    EXPECT_EQ(Keys(At(report, {"10.0.0.5:3000", "TCP", "out"})), (Texts{"error", "t"}));
    EXPECT_EQ(At(report, {"10.0.0.5:3000", "TCP", "out", "error"})->GetString(), "SE_NO_ERROR");
    EXPECT_EQ(At(report, {"10.0.0.5:3000", "TCP", "out", "t"})->GetInt64(0), 1005);
}

// One call for each situation: a failed record goes, a successful one stays, and for a transport
// or an address that was never logged nothing happens. In particular, clearing must not create an
// entry for 10.9.9.9.
TEST_F(DiscoveryLogTest, ClearFailureDropsOnlyAFailedOutgoingRecord) {
    const SockAddr a = ParsedAddress("[2001:db8::7]:3000");
    DiscoveryLog log;
    log.LogFailure(a, TCP, SE_NET_TCP_ERROR, "");
    log.LogOutgoingTunnel(a, uTP);
    log.ClearFailure(a, TCP);
    log.ClearFailure(a, uTP);  // a success stays
    log.ClearFailure(a, INPROC);  // absent: nothing
    log.ClearFailure(ParsedAddress("10.9.9.9:1"), TCP);  // no entry: none made
    BencodedDict report;
    log.Report(report, nullptr);
    EXPECT_EQ(Keys(&report), Texts{"[2001:db8::7]:3000"});
    // With its failed record gone, the whole "TCP" level disappears. The "discovery" key is there
    // although no source was ever added.
    EXPECT_EQ(Keys(At(report, {"[2001:db8::7]:3000"})), (Texts{"discovery", "uTP"}));

    // The entry stays when its last record goes.
    DiscoveryLog single;
    single.LogFailure(a, TCP, SE_NET_TCP_ERROR, "");
    single.ClearFailure(a, TCP);
    EXPECT_EQ(single.entries().size(), 1u);
    EXPECT_TRUE(single.entries().begin()->second.records.empty());
}

// An incoming TCP connection arrives from a new source port each time, so without clean-up a peer
// that reconnects would pile up entries. Logging port 50001 removes the incoming TCP records that
// the same host has under other ports, and the entry too if nothing else is left in it, as with
// port 50000.
TEST_F(DiscoveryLogTest, NewIncomingTcpTunnelSupersedesEarlierSourcePorts) {
    DiscoveryLog log;
    log.LogIncomingTunnel(*Tunnel("10.0.0.5:50000", TCP, false));
    // Same host, another earlier port, with more than the incoming record.
    log.LogIncomingTunnel(*Tunnel("10.0.0.5:49000", TCP, false));
    log.LogOutgoingTunnel(ParsedAddress("10.0.0.5:49000"), TCP);
    // Same port, not incoming: not an earlier connection of this host.
    log.AddSource(ParsedAddress("10.0.0.5:48000"), DiscoveryLog::kSourceLan);
    log.LogFailure(ParsedAddress("10.0.0.5:48000"), TCP, SE_NET_TIMEOUT, "");
    // Another host, and a uTP tunnel of the same host.
    log.LogIncomingTunnel(*Tunnel("10.0.0.6:50000", TCP, false));
    log.LogIncomingTunnel(*Tunnel("10.0.0.5:47000", uTP, false));

    CoreWallNow.store(1010);
    log.LogIncomingTunnel(*Tunnel("10.0.0.5:50001", TCP, false));
    BencodedDict report;
    log.Report(report, nullptr);
    EXPECT_EQ(Keys(&report),
              (Texts{"10.0.0.5:47000", "10.0.0.5:48000", "10.0.0.5:49000", "10.0.0.5:50001", "10.0.0.6:50000"}));
    // This entry had an outgoing record too, so it loses "in" and survives. Its source list still
    // says "incoming", because sources are not taken back.
    EXPECT_EQ(Keys(At(report, {"10.0.0.5:49000", "TCP"})), Texts{"out"});
    EXPECT_EQ(Names(At(report, {"10.0.0.5:49000", "discovery"})), Texts{"incoming"});
    EXPECT_EQ(Keys(At(report, {"10.0.0.5:48000", "TCP"})), Texts{"out"});
    EXPECT_EQ(Keys(At(report, {"10.0.0.6:50000", "TCP"})), Texts{"in"});
    EXPECT_EQ(Keys(At(report, {"10.0.0.5:47000", "uTP"})), Texts{"in"});
    EXPECT_EQ(At(report, {"10.0.0.5:50001", "TCP", "in", "t"})->GetInt64(0), 1010);
    EXPECT_EQ(Names(At(report, {"10.0.0.5:50001", "discovery"})), Texts{"incoming"});

    // A uTP tunnel supersedes nothing.
    log.LogIncomingTunnel(*Tunnel("10.0.0.5:46000", uTP, false));
    // The uTP tunnel on port 47000 is still there after another one from the same host on port
    // 46000.
    EXPECT_EQ(log.entries().count(ParsedAddress("10.0.0.5:47000")), 1u);
}

// A record is marked active only if address, transport and direction all match the pipe. The log
// holds three near misses, each of which differs from the pipe in exactly one of these.
TEST_F(DiscoveryLogTest, ActivePipeMarksOnlyItsOwnRoute) {
    DataPipe* active = Tunnel("10.0.0.7:4000", TCP, true);
    // The first argument is the received total and the second the sent one. A single update at
    // second 1 already gives rates equal to the totals: 3000 down and 5000 up.
    active->info()->UpdateRatesAt(3000, 5000, 1, 1000000);
    DiscoveryLog log;
    log.LogOutgoingTunnel(ParsedAddress("10.0.0.7:4000"), TCP);
    log.LogIncomingTunnel(*Tunnel("10.0.0.7:4000", TCP, false));
    log.LogOutgoingTunnel(ParsedAddress("10.0.0.7:4000"), uTP);
    log.LogOutgoingTunnel(ParsedAddress("10.0.0.7:4001"), TCP);
    BencodedDict report;
    log.Report(report, active);

    const BencEntity* route = At(report, {"10.0.0.7:4000", "TCP", "out"});
    // The values below are read without a null check of their own, so the test stops here if the
    // record is missing.
    ASSERT_NE(route, nullptr);
    EXPECT_TRUE(At(report, {"10.0.0.7:4000", "TCP", "out", "active"})->GetBool(false));
    EXPECT_EQ(At(report, {"10.0.0.7:4000", "TCP", "out", "up_speed"})->GetInt64(0), 5000);
    EXPECT_EQ(At(report, {"10.0.0.7:4000", "TCP", "out", "down_speed"})->GetInt64(0), 3000);
    const std::initializer_list<std::string> others[] = {
        {"10.0.0.7:4000", "TCP", "in", "active"},
        {"10.0.0.7:4000", "uTP", "out", "active"},
        {"10.0.0.7:4001", "TCP", "out", "active"},
    };
    // These records were logged above, so null means that the record lacks the key and not that
    // the record itself is absent.
    for (const auto& path : others) EXPECT_EQ(At(report, path), nullptr) << *(path.begin() + 1);
    for (const std::string& key : Keys(&report)) {
        if (key == "10.0.0.7:4000") continue;
        EXPECT_EQ(At(report, {key, "TCP", "out", "active"}), nullptr) << key;
    }

    // An incoming tunnel marks the "in" record; rates -1 before measuring.
    DataPipe* incoming = Tunnel("10.0.0.7:4000", TCP, false);
    BencodedDict second;
    log.Report(second, incoming);
    EXPECT_EQ(At(second, {"10.0.0.7:4000", "TCP", "out", "active"}), nullptr);
    EXPECT_TRUE(At(second, {"10.0.0.7:4000", "TCP", "in", "active"})->GetBool(false));
    EXPECT_EQ(At(second, {"10.0.0.7:4000", "TCP", "in", "up_speed"})->GetInt64(0), -1);
}

TEST_F(DiscoveryLogTest, FolderReportMergesUnknownPeersAndDropsExpiredLogsOfReturningPeers) {
    PeerID known;
    // The two IDs differ in their last byte alone, which is enough to make them separate keys in
    // the map and in the report.
    known.bytes[0] = 0x20;
    known.bytes[19] = 1;
    PeerID gone;
    gone.bytes[0] = 0x20;
    gone.bytes[19] = 2;

    auto knownLog = std::make_shared<DiscoveryLog>();
    knownLog->AddSource(ParsedAddress("10.0.0.1:3000"), DiscoveryLog::kSourceLan);
    // An older log of the peer that is connected again. Its address must not show up in the
    // report, because the current log takes its place.
    auto staleLog = std::make_shared<DiscoveryLog>();
    staleLog->AddSource(ParsedAddress("10.0.0.99:3000"), DiscoveryLog::kSourceTracker);
    auto goneLog = std::make_shared<DiscoveryLog>();
    goneLog->LogFailure(ParsedAddress("10.0.0.2:3000"), TCP, SE_NET_TIMEOUT, "");
    auto unknownA = std::make_shared<DiscoveryLog>();
    unknownA->AddSource(ParsedAddress("10.0.0.3:3000"), DiscoveryLog::kSourceLan);
    unknownA->LogFailure(ParsedAddress("10.0.0.3:3000"), TCP, SE_NET_TIMEOUT, "first");
    auto unknownB = std::make_shared<DiscoveryLog>();
    // Shares the address and the lan source with the log above and adds a source and a transport,
    // so merging has to join both parts without repeating "lan".
    unknownB->AddSource(ParsedAddress("10.0.0.3:3000"), DiscoveryLog::kSourceLan | DiscoveryLog::kSourceTracker);
    unknownB->LogOutgoingTunnel(ParsedAddress("10.0.0.3:3000"), uTP);

    // The report function changes this map: it erases a peer that is present again and leaves the
    // others for later reports.
    std::map<PeerID, std::shared_ptr<const DiscoveryLog>> expired{{known, staleLog}, {gone, goneLog}};
    BencodedDict report;
    WriteConnectivityReport(report, {{known, knownLog, nullptr}}, {{unknownA, nullptr}, {unknownB, nullptr}},
                            expired);

    EXPECT_EQ(expired.count(known), 0u);
    EXPECT_EQ(expired.count(gone), 1u);
    const std::string knownKey = known.ToBase32();
    const std::string goneKey = gone.ToBase32();
    EXPECT_EQ(Keys(At(report, {knownKey})), Texts{"10.0.0.1:3000"});
    EXPECT_EQ(At(report, {goneKey, "10.0.0.2:3000", "TCP", "out", "error"})->GetString(), "SE_NET_TIMEOUT");
    EXPECT_EQ(Keys(At(report, {"unknown_peers"})), Texts{"10.0.0.3:3000"});
    EXPECT_EQ(Names(At(report, {"unknown_peers", "10.0.0.3:3000", "discovery"})), (Texts{"lan", "tracker"}));
    // The failed TCP check comes from one log and the uTP tunnel from the other, so neither
    // overwrote the other when they were merged.
    EXPECT_EQ(Keys(At(report, {"unknown_peers", "10.0.0.3:3000"})), (Texts{"TCP", "discovery", "uTP"}));

    // No unknown peers: no key for them.
    BencodedDict again;
    WriteConnectivityReport(again, {{known, knownLog, nullptr}}, {}, expired);
    EXPECT_EQ(At(again, {"unknown_peers"}), nullptr);
}

}  // namespace discovery_log_test
