// Known hosts: the entries the setting's text gives, the refused ports, the
// stored switch, and how often the names are looked up before their
// addresses reach the folder's discovery. Only numeric loopback hosts are
// looked up; no socket is opened (no TCP pool).

#include "core/discovery/KnownHosts.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/MessageThreadFixture.h"
#include "core/discovery/NetworkState.h"
#include "core/base/RunContext.h"
#include "core/discovery/DiscoveryPeer.h"
#include "core/discovery/SyncDiscovery.h"
#include "settings/GlobalSettings.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "net/DiscoverySettings.h"
#include "net/NetGlobals.h"
#include "net/ServiceConnection.h"
#include "net/TCPSocketManager.h"
#include "net/util/DnsResolver.h"
#include "support/ParsedAddress.h"
#include "support/TestFolderKey.h"
#include "support/TestFiles.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace known_hosts_test {

using testsupport::ParsedAddress;

// One case of the table below: the text handed to SetHosts, the exact list it must leave behind,
// in order, and a log fragment to look for.
struct HostsRow {
    const char* text;
    std::vector<std::string> list;
    // Matched anywhere within a single log line, so whatever precedes or follows it does not
    // matter. Null leaves the log unchecked for that row; it does not demand silence.
    const char* logged;
};

TEST(KnownHostsText, EntriesAreSplitOnTheSeparatorsAndBadPortsRefused) {
    CreateDebugOptions();
    // With all mask bits set, no kind of message is masked out, which the log checks below rely
    // on. The options have to be created before this pointer is used.
    GetDebugOptions()->logMask.store(0xFFFFFFFF);
    // Comma, semicolon and space all separate entries, and a repeated entry is kept once at its
    // first place: "a:1,a:1 a:2" gives a:1, a:2. A refused entry does not stop the ones after it,
    // so "big:70000, ok:80" still gives ok:80. The text "no entry here" makes three refused
    // entries, of which the row checks the middle one.
    const HostsRow rows[] = {
        {"a.example:3000, b.example:4000", {"a.example:3000", "b.example:4000"}, "Added known host: a.example:3000"},
        {"a:1;b:2", {"a:1", "b:2"}, nullptr},
        {"a:1,a:1 a:2", {"a:1", "a:2"}, nullptr},
        // An entry is read whole or refused as written, never in part.
        {"host:123456", {}, "Refused known host: host:123456 (port out of range)"},
        {"127.0.0.1:47O30, ok:1", {"ok:1"}, "Refused known host: 127.0.0.1:47O30 (not host:port)"},
        {"127.0.0.1:47030x", {}, "Refused known host: 127.0.0.1:47030x (not host:port)"},
        {"127.0.0.1", {}, "Refused known host: 127.0.0.1 (not host:port)"},
        {"host:", {}, "Refused known host: host: (not host:port)"},
        {":3000", {}, "Refused known host: :3000 (not host:port)"},
        {"[fe80::1]:3000", {"[fe80::1]:3000"}, "Added known host: [fe80::1]:3000"},
        {"[::1:3000", {}, "Refused known host: [::1:3000 (not host:port)"},
        {"fe80::1:3000", {"fe80::1:3000"}, nullptr},
        // Its last group is no port.
        {"fe80::1", {}, "Refused known host: fe80::1 (not host:port)"},
        {"big:70000, ok:80", {"ok:80"}, "Refused known host: big:70000 (port out of range)"},
        {"no entry here", {}, "Refused known host: entry (not host:port)"},
        {"", {}, nullptr},
    };
    KnownHosts hosts(std::make_shared<RunContext>());
    for (const HostsRow& row : rows) {
        SCOPED_TRACE(row.text);
        // A leftover entry goes in first, so a row expecting an empty list proves that SetHosts
        // replaces the old list even when it accepts nothing.
        hosts.SetHosts("stale:1");
        // Drops what the leftover entry and the previous row logged, so a match below can only
        // come from this row's text.
        TakeNewLogTexts();
        hosts.SetHosts(row.text);
        EXPECT_EQ(hosts.GetHostList(), row.list);
        if (row.logged != nullptr) {
            bool seen = false;
            for (const std::string& line : TakeNewLogTexts()) seen = seen || line.find(row.logged) != std::string::npos;
            EXPECT_TRUE(seen);
        }
    }
    // Without brackets the last colon divides host from port, so fe80::1:3000 is host fe80::1 with
    // port 3000 and not one longer address.
    hosts.SetHosts("fe80::1:3000");
    // Fatal on failure, as the next lines index the first host.
    ASSERT_EQ(hosts.GetHosts().size(), 1u);
    EXPECT_EQ(hosts.GetHosts()[0]->host, "fe80::1");
    EXPECT_EQ(hosts.GetHosts()[0]->port, 3000);

    // The configuration file's reader adds hosts one by one.
    hosts.Clear();
    // 65535 is the highest port that fits in 16 bits. One more is refused with false and leaves no
    // entry, so the list below holds the second host alone.
    EXPECT_FALSE(hosts.AddHost("cfg", 65536));
    EXPECT_TRUE(hosts.AddHost("cfg", 65535));
    EXPECT_EQ(hosts.GetHostList(), std::vector<std::string>{"cfg:65535"});
}

TEST(KnownHostsText, TheSwitchIsStoredAsUseKnownHosts) {
    KnownHosts hosts(std::make_shared<RunContext>());
    BencodedDict none;
    // An empty dictionary stands for settings saved without the key; the switch then reads as off.
    hosts.LoadState(none);
    EXPECT_FALSE(hosts.GetUseKnownHosts());
    hosts.SetUseKnownHosts(true);
    BencodeWriter writer;
    // SaveState writes just its key and value, so the caller supplies the "d" and "e" that make
    // the bytes a complete bencoded dictionary.
    writer.WriteRaw("d");
    hosts.SaveState(writer);
    writer.WriteRaw("e");
    const BencodedDict saved(writer.Bytes());
    // The default of -1 tells a missing key from a stored 0.
    EXPECT_EQ(saved.GetInt("use_known_hosts", -1), 1);
    // A fresh object, so its switch can only have come from the saved dictionary.
    KnownHosts loaded(std::make_shared<RunContext>());
    loaded.LoadState(saved);
    EXPECT_TRUE(loaded.GetUseKnownHosts());
}

// Connects a real resolver to a real discovery, with lookup results delivered by the test thread.
// Global state changed in SetUp is put back in TearDown, so other tests are not affected.
class KnownHostsOffer : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        InitGlobalSettingsTable();
        RegisterTransferSettings(*root);
        context->settings = folder;
        context->dnsResolver = resolver;
        // The wake-up callback does nothing: finished lookups stay queued until DrainUntil
        // processes them, which lets a test choose when a completion runs.
        queue_ = int32_t(resolver->RegisterQueue([] {}));
        resolver->SetDefaultQueue(queue_, nullptr);
        savedNetwork_ = NetworkState::Instance()->GetConnectionType();
        NetworkState::Instance()->OnNetworkChangeEvent(NetworkState::WIRED_NETWORK, std::string());
        savedManagers_ = Net::GetTcpManagers();
        Net::SetTcpManagers({});
        discovery = SyncDiscovery::Create(context, testsupport::TestFolderKey(7, testsupport::CountingPeer(0x20)),
                                          nullptr, &settings, false);
    }
    void TearDown() override {
        // The discovery goes first, while the empty manager list is still in place, and pending
        // removals are processed before the globals are restored.
        discovery.reset();
        mt.ProcessRemovals();
        Net::SetTcpManagers(savedManagers_);
        NetworkState::Instance()->OnNetworkChangeEvent(savedNetwork_, std::string());
        InitGlobalSettingsTable();
        MessageThreadFixture::TearDown();
    }
    // Completes the lookups that have arrived, on this thread.
    bool DrainUntil(const std::function<bool()>& done) {
        // Each poll processes the queue before testing the condition, so a condition may depend on
        // completions delivered in that same round.
        return testsupport::WaitUntil([&] {
            resolver->ProcessQueue(uint32_t(queue_));
            return done();
        });
    }
    // Holding the shared pointers keeps old requests alive, so a later request cannot reuse an old
    // one's address and comparing pointers reliably tells a new lookup from the same one. A host
    // not yet looked up gives null.
    std::vector<std::shared_ptr<DnsRequest>> Requests(const KnownHosts& hosts) const {
        std::vector<std::shared_ptr<DnsRequest>> out;
        for (const auto& h : hosts.GetHosts()) out.push_back(h->request);
        return out;
    }
    // A set merges equal addresses, so two peers with one address look like one here; tests that
    // care about duplicates count the peers instead.
    std::set<SockAddr> Offered() const {
        std::set<SockAddr> out;
        for (const DiscoveryPeerRef& peer : discovery->GetUnknownPeers())
            for (const PeerAddrPtr& a : peer->GetAddrs().entries()) out.insert(a->GetAddr());
        return out;
    }
    // The addresses of the unknown peers made from a known host, with those
    // whose checks already ended (no TCP pool here).
    std::set<SockAddr> Learnt(const std::set<SockAddr>& among) const {
        std::set<SockAddr> out;
        for (const DiscoveryPeerRef& peer : discovery->GetUnknownPeers())
            for (const SockAddr& a : among)
                if (static_cast<const DiscoveryPeer*>(peer.get())->HasLearntAddress(a)) out.insert(a);
        return out;
    }

    std::shared_ptr<DnsResolver> resolver = std::make_shared<DnsResolver>();
    std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
    // Made from root, so root must stay declared above it.
    std::shared_ptr<TransferSettings> folder = TransferSettings::CreateChild(*root);
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    // The discovery is given a pointer to this member, so it has to outlive the discovery.
    DiscoverySettings settings{folder, nullptr, 3};
    std::shared_ptr<SyncDiscovery> discovery;

private:
    int32_t queue_ = -1;
    NetworkState::ConnectionType savedNetwork_ = NetworkState::NO_NETWORK;
    std::vector<TCPSocketManager*> savedManagers_;
};

TEST_F(KnownHostsOffer, TwoOffersWithinAMinuteLookEachHostUpOnce) {
    KnownHosts hosts(context);
    hosts.SetHosts("127.0.0.1:4000;127.0.0.2:4001");
    SetSecond(1000);
    hosts.OfferHosts(*discovery);
    // Off: nothing is looked up.
    EXPECT_EQ(Requests(hosts), (std::vector<std::shared_ptr<DnsRequest>>{nullptr, nullptr}));

    hosts.SetUseKnownHosts(true);
    hosts.OfferHosts(*discovery);
    const std::vector<std::shared_ptr<DnsRequest>> first = Requests(hosts);
    ASSERT_NE(first[0], nullptr);
    ASSERT_NE(first[1], nullptr);
    ASSERT_TRUE(DrainUntil([&] { return hosts.GetHosts()[0]->resolved && hosts.GetHosts()[1]->resolved; }));
    // The completed lookups hand their addresses over without waiting for the next offer.
    const std::set<SockAddr> both{ParsedAddress("127.0.0.1:4000"), ParsedAddress("127.0.0.2:4001")};
    EXPECT_EQ(Learnt(both), both);

    // 59 seconds after the first offer, still within the minute, so the requests must be the very
    // same objects.
    SetSecond(1059);
    hosts.OfferHosts(*discovery);
    EXPECT_EQ(Requests(hosts), first);
    EXPECT_EQ(Learnt(both), both);
    // Offered again, the same addresses make no second peer.
    hosts.OfferHosts(*discovery);
    EXPECT_EQ(discovery->GetUnknownPeers().size(), 2u);

    // 61 seconds after the first offer. The offers at 1059 must not have restarted the interval,
    // or the old requests would still be there.
    SetSecond(1061);
    hosts.OfferHosts(*discovery);
    EXPECT_NE(Requests(hosts)[0], first[0]);
    EXPECT_NE(Requests(hosts)[1], first[1]);
}

TEST_F(KnownHostsOffer, ACompletedLookupHandsItsAddressesOverUnlessSwitchedOffMeanwhile) {
    KnownHosts hosts(context);
    hosts.SetHosts("127.0.0.4:4004");
    hosts.SetUseKnownHosts(true);
    SetSecond(2000);
    hosts.OfferHosts(*discovery);
    // No further offer: the completion alone makes the peer.
    ASSERT_TRUE(DrainUntil([&] { return hosts.GetHosts()[0]->resolved; }));
    const std::set<SockAddr> first{ParsedAddress("127.0.0.4:4004")};
    EXPECT_EQ(Learnt(first), first);

    // Switched off while the lookup is under way: nothing reaches the discovery.
    KnownHosts later(context);
    later.SetHosts("127.0.0.5:4005");
    later.SetUseKnownHosts(true);
    later.OfferHosts(*discovery);
    // No completion can have run yet, since the queue is processed only in DrainUntil; the switch
    // is therefore certain to be off before the result arrives.
    later.SetUseKnownHosts(false);
    // The host is still marked resolved with the switch off; only the handing over is skipped. The
    // single peer counted below is the one from the first half.
    ASSERT_TRUE(DrainUntil([&] { return later.GetHosts()[0]->resolved; }));
    EXPECT_EQ(discovery->GetUnknownPeers().size(), 1u);
}

TEST_F(KnownHostsOffer, ResolvingAllAddsTheAddressesWhateverTheSwitchAndARemovedHostHearsNothing) {
    KnownHosts hosts(context);
    // The bracketed address is looked up without its brackets.
    hosts.SetHosts("127.0.0.3:4002 [::1]:4003");
    // The switch has not been turned on here, yet both addresses must arrive.
    hosts.ResolveAllAndAdd(*discovery);
    ASSERT_TRUE(DrainUntil([&] { return discovery->GetUnknownPeers().size() == 2; }));
    EXPECT_EQ(Offered(), (std::set<SockAddr>{ParsedAddress("127.0.0.3:4002"), ParsedAddress("[::1]:4003")}));
    // This path leaves the host's own resolved mark alone, so the offer below still has a lookup
    // to start.
    EXPECT_FALSE(hosts.GetHosts()[0]->resolved);

    // A lookup under way when its host goes is cancelled.
    hosts.SetUseKnownHosts(true);
    hosts.OfferHosts(*discovery);
    // The copy keeps the request readable after its host is dropped. Nothing drains the queue in
    // between, so the lookup is still undelivered when the list is emptied.
    const std::shared_ptr<DnsRequest> pending = hosts.GetHosts()[0]->request;
    hosts.SetHosts("");
    EXPECT_TRUE(pending->cancelled.load());
}

}  // namespace known_hosts_test
