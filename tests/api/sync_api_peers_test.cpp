// APIv1 peer methods against a running core: the connected peers, peer
// priorities, stopping a file's download from a peer, the merge allow-list
// and the download-priority recording with its loggers between the peers'
// finders and their listeners.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/SyncApiFolderFixture.h"
#include "api/SyncApiPeers.h"
#include "core/agent/FileSync.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/peers/PriorityFilesFinder.h"
#include "core/peers/SyncPeer.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "util/bencode/BencRender.h"
#include "util/net/SockAddr.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

// Calls the peer methods against a folder whose peers are put in by hand, and compares the replies
// with the state of the folder and its finders. Peer ids are worked out from a small number, so a
// test can build the id it expects again. For the recording, switching on registers a listener
// with the core, a later core tick puts a logger between a peer's PriorityFilesFinder and the
// peer, and switching off has to give the finder its peer back as the loggers go. The listener and
// the merge allow-list belong to the process, so TearDown resets both.
PeerID ApiPeerNumbered(uint8_t n) {
    PeerID id;
    id.bytes[0] = PeerID::kDeviceKind;
    // For n = 1 the bytes after the kind run 8, 9, 10 and so on; for n = 2 they start at 15.
    // Different n below 256 give different ids, because 7 times n does not repeat modulo 256
    // before that.
    for (size_t i = 1; i < PeerID::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(n * 7 + i);
    return id;
}

// Counts the entries in both the merged and the pending list, so a registration is seen whichever
// of the two holds it at that moment, and a double one shows as 2.
size_t PeersListenerRegistrations() {
    CoreLockGuard lock;
    size_t count = 0;
    for (const CoreListener& entry : GetCoreListenerList().Merged())
        if (entry.name == "peers-listener") ++count;
    for (const CoreListener& entry : GetCoreListenerList().Pending())
        if (entry.name == "peers-listener") ++count;
    return count;
}

class SyncApiPeersTest : public SyncApiFolderFixture {
protected:
    void SetUp() override {
        SyncApiFolderFixture::SetUp();
        // Sets the core's wall clock, in seconds, before the folder is started, so its start
        // already sees the present time.
        CoreWallNow.store(static_cast<int64_t>(::time(nullptr)));
        StartWithFiles({{"a.txt", "alpha"}, {"d/", ""}}, 1);
    }
    // Both resets come before the base class's teardown, since Call still needs the core to
    // dispatch into.
    void TearDown() override {
        // The listener and the allow-list are the process's: the next test
        // starts without them.
        Call("get_download_priority_events", {{"download_priority_events_listener", "False"}});
        PeerMessageConnection::ResetAllowedMergePeersForTesting();
        SyncApiFolderFixture::TearDown();
    }
    // A peer of the folder (or another); online when it has a port.
    std::shared_ptr<SyncPeer> AddPeer(uint8_t n, uint16_t port, BaseTransfer* folder = nullptr,
                                      TRANSPORT transport = TCP) {
        CoreLockGuard lock;
        // An output of AddOrUpdatePeer that these tests do not use.
        bool changed = false;
        // A null folder stands for the fixture's own. The address is 127.0.0.1. Adding the same
        // number to the same folder again updates the peer there and does not make a second one,
        // which the relay test relies on.
        return (folder ? folder : folder_)->AddOrUpdatePeer(ApiPeerNumbered(n), SockAddr::FromIPv4(0x7F000001, port),
                                                            transport, 0x04010000, ByteVector(), kPeerPlain, nullptr,
                                                            changed);
    }
};

TEST_F(SyncApiPeersTest, FolderPeersListOnlyOnlinePeers) {
    // With no peers the reply is an empty list, not an error.
    EXPECT_EQ(Call("get_folder_peers", {{"id", FolderId()}}).reply, "[]");
    const std::shared_ptr<SyncPeer> online = AddPeer(1, 4001);
    const std::shared_ptr<SyncPeer> offline = AddPeer(2, 4002);
    ASSERT_TRUE(online && offline);
    {
        CoreLockGuard lock;
        // The peer stays in the folder and only loses its connection, so its absence from the
        // reply is the work of the online filter.
        offline->OnDisconnected();
        online->SetName("laptop");
    }
    const SyncApiCall call = Call("get_folder_peers", {{"id", FolderId()}});
    ASSERT_EQ(call.code, SyncApi::kOk);
    const BencodedList peers = BencJson::FromJsonList(call.reply);
    // One entry for two known peers; asserted, because the next line takes the first entry.
    ASSERT_EQ(peers.GetCount(), 1u) << call.reply;
    const BencodedDict& peer = *peers.GetDict(0);
    // The reply writes the id in base32, while the policy and stop calls below are given the form
    // from ToString.
    EXPECT_EQ(peer.GetString("peer_id"), ApiPeerNumbered(1).ToBase32());
    EXPECT_EQ(peer.GetString("name"), "laptop");
    EXPECT_EQ(peer.GetString("connection"), "direct");
    EXPECT_TRUE(peer.GetBool("is_online"));
    EXPECT_FALSE(peer.GetBool("is_ranked_as_priority_server"));
    // Only the presence of these fields is checked, since no transfer has been run that would fix
    // their values.
    for (const char* key : {"upload", "download", "synced"}) EXPECT_NE(peer.Get(key), nullptr) << key;

    EXPECT_EQ(Call("get_folder_peers", {}).code, SyncApi::kMissingParameter);
    // A share id alone does not name a folder here and counts as a missing id; an unknown id is an
    // invalid parameter.
    EXPECT_EQ(Call("get_folder_peers", {{"share_id", "AAAA"}}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("get_folder_peers", {{"id", "999999"}}).code, SyncApi::kInvalidParameter);
}

TEST_F(SyncApiPeersTest, APeerIsRelayedOnlyThroughARelayServer) {
    const struct {
        TRANSPORT transport;
        const char* connection;
    } cases[] = {{TCP, "direct"}, {uTP3, "direct"}, {PROXY, "relay"}, {PROXY_UTP3, "relay"}};
    // Each round adds peer 5 again with another transport. The list still has one entry, so the
    // connection text read is that of the updated peer and not of one left from the round before.
    for (const auto& c : cases) {
        const std::shared_ptr<SyncPeer> peer = AddPeer(5, 4005, nullptr, c.transport);
        ASSERT_TRUE(peer);
        const SyncApiCall call = Call("get_folder_peers", {{"id", FolderId()}});
        const BencodedList peers = BencJson::FromJsonList(call.reply);
        ASSERT_EQ(peers.GetCount(), 1u) << call.reply;
        EXPECT_EQ(peers.GetDict(0)->GetString("connection"), c.connection) << TransportName(c.transport);
    }
}

TEST_F(SyncApiPeersTest, PeerPolicyEntriesCountOnlyTheWellFormed) {
    const std::string hex = ApiPeerNumbered(3).ToString();
    struct Case {
        const char* name;
        std::vector<std::string> entries;  // more than one: the parameter given that often
        std::string reply;
    };
    // An entry is a peer and a number split by one colon. "a:b:1" has three pieces and is turned
    // down, yet the good entry after it still counts, giving error 5 together with peers_added 1.
    // A bad entry thus does not undo or stop the others.
    const Case cases[] = {
        {"four letters", {"abcd:5"}, "{\"peers_added\":1}"},
        {"hex id", {hex + ":2"}, "{\"peers_added\":1}"},
        {"three pieces", {"a:b:1", hex + ":1"}, "{\"error\":5,\"peers_added\":1}"},
        {"one piece", {hex}, "{\"error\":5,\"peers_added\":0}"},
        {"priority not a number", {hex + ":high"}, "{\"error\":5,\"peers_added\":0}"},
        {"given twice", {hex + ":1", "abcd:2"}, "{\"peers_added\":2}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BencodedDict params;
        params.InsertCString("id", FolderId().c_str());
        // A parameter given once arrives as a text and one given several times as a list, so the
        // handler has to take both shapes.
        if (c.entries.size() == 1) {
            params.InsertCString("peers_policy", c.entries[0].c_str());
        } else {
            BencodedList& list = params.InsertList("peers_policy");
            for (const std::string& e : c.entries) list.AppendString(e.data(), e.size());
        }
        const SyncApiCall call = Call("set_peers_policy", params);
        EXPECT_EQ(call.code, SyncApi::kOk);
        EXPECT_EQ(call.reply, c.reply);
    }
    // The good entries reached the folder's policy.
    const std::shared_ptr<SyncPeer> listed = AddPeer(3, 4003);
    ASSERT_TRUE(listed);
    {
        CoreLockGuard lock;
        EXPECT_TRUE(folder_->HasPeerPriorityPolicy());
        // This peer got the number 2 in the second case and 1 in two later ones; the rank of 1
        // shows that the latest value holds.
        EXPECT_EQ(folder_->GetPeerPriorityRank(*listed), 1);
    }
    EXPECT_EQ(Call("set_peers_policy", {{"id", FolderId()}}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("set_peers_policy", {{"peers_policy", "abcd:1"}}).code, SyncApi::kMissingParameter);
    const SyncApiCall unknown = Call("set_peers_policy", {{"id", "999999"}, {"peers_policy", "abcd:1"}});
    // An unknown folder is reported inside a kOk reply as error 3, whereas get_folder_peers
    // answers it with the call code kInvalidParameter.
    EXPECT_EQ(unknown.code, SyncApi::kOk);
    EXPECT_EQ(unknown.reply, "{\"error\":3}");
}

TEST_F(SyncApiPeersTest, StopFileDownloadNamesWhatIsMissing) {
    const std::shared_ptr<SyncPeer> online = AddPeer(4, 4004);
    const std::shared_ptr<SyncPeer> offline = AddPeer(5, 4005);
    ASSERT_TRUE(online && offline);
    {
        CoreLockGuard lock;
        offline->OnDisconnected();
    }
    struct Case {
        const char* name;
        std::string peer;
        const char* path;
        SyncApi::Error code;
        const char* reply;
    };
    // The errors follow the order of the checks, and each case passes those before its own: the
    // peer is known (2), it is online (3), the file exists (4), the file is being downloaded (5).
    const Case cases[] = {
        {"unknown peer", ApiPeerNumbered(9).ToString(), "a.txt", SyncApi::kOk, "{\"error\":2}"},
        {"peer offline", ApiPeerNumbered(5).ToString(), "a.txt", SyncApi::kOk, "{\"error\":3}"},
        {"no such file", ApiPeerNumbered(4).ToString(), "nothing.txt", SyncApi::kOk, "{\"error\":4}"},
        // Complete, so nothing downloads it.
        {"not downloading", ApiPeerNumbered(4).ToString(), "a.txt", SyncApi::kOk, "{\"error\":5}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SyncApiCall call = Call("stop_file_download", {{"id", FolderId()}, {"peer_id", c.peer}, {"path", c.path}});
        EXPECT_EQ(call.code, c.code);
        EXPECT_EQ(call.reply, c.reply);
    }
    const std::string peer = ApiPeerNumbered(4).ToString();
    // For this method an unknown folder gives kNoSuchMethod, not the invalid parameter that
    // get_folder_peers returns.
    EXPECT_EQ(Call("stop_file_download", {{"id", "999999"}, {"peer_id", peer}, {"path", "a.txt"}}).code,
              SyncApi::kNoSuchMethod);
    EXPECT_EQ(Call("stop_file_download", {{"peer_id", peer}, {"path", "a.txt"}}).code, SyncApi::kMissingParameter);
    EXPECT_EQ(Call("stop_file_download", {{"id", FolderId()}, {"path", "a.txt"}}).code, SyncApi::kMissingParameter);
}

TEST_F(SyncApiPeersTest, MergeAllowListTakesIdsAndRefusesOneThatNamesNoPeer) {
    CreateDebugOptions();
    // The mask is shared by the process, so the old value is kept and put back at the end. LOG_NET
    // is switched on because the log line is the only sign of the list in force that this test
    // reads.
    const uint32_t savedMask = GetDebugOptions()->GetLogMask();
    GetDebugOptions()->logMask.store(LOG_NET);
    const std::string hex = ApiPeerNumbered(6).ToString();
    struct Case {
        const char* name;
        const char* peers;  // null: absent
        SyncApi::Error code;
        const char* logged;  // the list put in force; null: none
    };
    // Named strings, because the table stores bare pointers into them; a temporary would be gone
    // before the loop reads it.
    const std::string one = "[\"\",\"" + hex + "\"]";
    // A good id stands before the all-zero one, so this case also shows that one bad id turns down
    // the whole list and not just itself.
    const std::string zeros = "[\"" + hex + "\",\"" + std::string(40, '0') + "\"]";
    const Case cases[] = {
        {"absent", nullptr, SyncApi::kOk, "PMC: allow merge to []"},
        {"empty array", "[]", SyncApi::kOk, "PMC: allow merge to []"},
        {"not an array", "{\"a\":1}", SyncApi::kOk, "PMC: allow merge to []"},
        {"empty text skipped", one.c_str(), SyncApi::kOk, nullptr},
        {"all-zero id", zeros.c_str(), SyncApi::kInvalidParameter, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines logged so far, so those taken after the call belong to this case alone.
        // Without it an earlier "allow merge" line could make the refused case fail.
        TakeNewLogTexts();
        BencodedDict params;
        if (c.peers != nullptr) params.InsertCString("peers", c.peers);
        const SyncApiCall call = Call("set_allowed_merge_peers", params);
        EXPECT_EQ(call.code, c.code);
        if (c.code == SyncApi::kOk) {
            EXPECT_EQ(call.reply, "{\"error\":0}");
        }
        const std::vector<std::string> lines = TakeNewLogTexts();
        // Three outcomes: the text from the table if there is one; else, for an accepted call, the
        // list with the one id left after the empty text was skipped; else an empty string,
        // meaning that nothing may be logged.
        const std::string expected = c.logged ? std::string(c.logged)
                                              : c.code == SyncApi::kOk ? "PMC: allow merge to [" + hex + "]" : "";
        const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("PMC: allow merge to") != std::string::npos;
        });
        if (expected.empty()) {
            // Refused: the list in force stays, nothing is logged.
            EXPECT_FALSE(found);
        } else {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                // rfind with position 0 matches at the start of the line only, so further text
                // after the closing bracket is allowed.
                return line.rfind(expected, 0) == 0;
            })) << expected;
        }
    }
    // Reached in each run because the loop uses EXPECT only. An ASSERT added above would leave the
    // test early and keep the changed mask for later tests.
    GetDebugOptions()->logMask.store(savedMask);
}

TEST_F(SyncApiPeersTest, RecordingRegistersOnceAndAnyOtherTextSwitchesItOff) {
    struct Step {
        const char* text;
        bool enabled;
        size_t registrations;
    };
    // Only the exact text "True" switches on; "true" with a small letter switches off like "0" or
    // "x". The second "True" in a row must leave one registration, and the one after an off step
    // must bring it back.
    const Step steps[] = {
        {"True", true, 1}, {"True", true, 1}, {"true", false, 0}, {"True", true, 1}, {"0", false, 0}, {"x", false, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.text);
        const SyncApiCall call = Call("get_download_priority_events", {{"download_priority_events_listener", s.text}});
        EXPECT_EQ(call.code, SyncApi::kOk);
        EXPECT_EQ(BencodedDictFromJson(call.reply).GetBool("listener_enabled"), s.enabled) << call.reply;
        EXPECT_EQ(PeersListenerRegistrations(), s.registrations);
    }
    // Without the parameter the call is refused, so the state cannot be asked for without also
    // setting it.
    EXPECT_EQ(Call("get_download_priority_events", {}).code, SyncApi::kMissingParameter);
}

// A finder still holding a destroyed logger would call freed memory the next
// time it runs; an ASan build reports that at the queue run below.
TEST_F(SyncApiPeersTest, OffAndOnAgainGivesFindersTheirListenerBackAndStartsAnew) {
    const std::shared_ptr<SyncPeer> peer = AddPeer(7, 4007);
    ASSERT_TRUE(peer);
    const PeerID id = ApiPeerNumbered(7);
    SyncApi::PeersListener& listener = SyncApi::GetPeersListener();
    // The second round repeats the whole cycle on the same peer and the same listener, and so
    // finds records or loggers left over from the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const SyncApiCall on = Call("get_download_priority_events", {{"download_priority_events_listener", "True"}});
        // Every round starts with no records.
        EXPECT_EQ(on.reply, "{\"listener_enabled\":true}");
        // The core's tick puts the logger between the finder and the peer.
        ASSERT_TRUE(WaitWhileCoreTicks([&] {
            // The lock is taken inside the condition, once per try, so the core can have it
            // between tries. Held around the wait, it would keep out the tick that is being waited
            // for.
            CoreLockGuard lock;
            return listener.FindLogger(id) != nullptr;
        }));
        {
            CoreLockGuard lock;
            PriorityFilesFinder& finder = peer->GetPriorityFilesFinder();
            const SyncApi::DownloadPriorityEventsLogger* logger = listener.FindLogger(id);
            // The chain is checked at both joints: the finder reports to the logger, and the
            // logger wraps the peer, so events can still reach the peer.
            EXPECT_EQ(finder.GetListener(), logger);
            EXPECT_EQ(logger->GetWrapped(), peer.get());
            SyncFileEntry* entry = Entry("a.txt");
            ASSERT_NE(entry, nullptr);
            // Sends the events by hand through whatever listener the finder holds, as no real
            // download runs here. Peer 8 is only an id in the record and need not be in the
            // folder.
            finder.GetListener()->OnFileDownloadingOnPriorityPeer(entry, ApiPeerNumbered(8));
            finder.GetListener()->OnFilesQueueProcessed();
        }
        const SyncApiCall recorded =
            Call("get_download_priority_events", {{"download_priority_events_listener", "True"}});
        // Asking with "True" again keeps the records and returns them. Two events were sent and
        // one is listed, so OnFilesQueueProcessed leaves no record of its own.
        EXPECT_EQ(recorded.reply, "{\"listener_enabled\":true,\"peer_connections\":{\"" + id.ToBase32() +
                                      "\":[{\"event\":\"file_downloading\",\"file\":\"a.txt\","
                                      "\"priority_peer_that_has_file\":\"" +
                                      ApiPeerNumbered(8).ToBase32() + "\"}]}}");

        const SyncApiCall off = Call("get_download_priority_events", {{"download_priority_events_listener", "False"}});
        EXPECT_EQ(off.reply, "{\"listener_enabled\":false}");
        CoreLockGuard lock;
        // The count shows that the loggers are gone, and the next check that the finder points at
        // its peer again. Both are needed: a finder that kept the old pointer would call into a
        // destroyed logger.
        EXPECT_EQ(listener.GetLoggerCount(), 0u);
        PriorityFilesFinder& finder = peer->GetPriorityFilesFinder();
        EXPECT_EQ(finder.GetListener(), peer.get());
        // The finder's own run ends by telling its listener.
        EXPECT_TRUE(finder.ProcessFilesQueueToCheckPriorityPeers());
    }
}

TEST_F(SyncApiPeersTest, APeerOfTwoFoldersIsWatchedThroughTheFirstOnly) {
    // Picks a folder other than the fixture's own; it is asserted below because a null would make
    // AddPeer fall back to the first folder.
    BaseTransfer* other = Locked([&]() -> BaseTransfer* {
        for (BaseTransfer* folder : core_->GetFolders())
            if (folder != folder_) return folder;
        return nullptr;
    });
    ASSERT_NE(other, nullptr);
    const std::shared_ptr<SyncPeer> inFirst = AddPeer(10, 4010);
    const std::shared_ptr<SyncPeer> inOther = AddPeer(10, 4010, other);
    ASSERT_TRUE(inFirst && inOther);
    // The same id in two folders gives two SyncPeer objects, each with a finder of its own, while
    // loggers are looked up by id alone.
    ASSERT_NE(inFirst.get(), inOther.get());
    const PeerID id = ApiPeerNumbered(10);
    SyncApi::PeersListener& listener = SyncApi::GetPeersListener();
    Call("get_download_priority_events", {{"download_priority_events_listener", "True"}});
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return listener.FindLogger(id) != nullptr;
    }));
    // Held to the end of the test, so the peers, finders and logger compared below cannot change
    // in between.
    CoreLockGuard lock;
    // The first of the core's transfer list that holds the peer.
    SyncPeer* first = nullptr;
    // Works out the expected peer from the core's own order and does not assume that the fixture's
    // folder comes first.
    for (BaseTransfer* transfer : core_->GetTransfers()) {
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers())
            if (peer->GetPeerID() == id) first = peer.get();
        if (first) break;
    }
    SyncPeer* second = first == inFirst.get() ? inOther.get() : inFirst.get();
    EXPECT_EQ(listener.FindLogger(id)->GetWrapped(), first);
    EXPECT_EQ(first->GetPriorityFilesFinder().GetListener(), listener.FindLogger(id));
    // The second object's finder still reports to its own peer, so what happens there is not
    // recorded.
    EXPECT_EQ(second->GetPriorityFilesFinder().GetListener(), second);
    const BencodedDict& connections = *static_cast<const BencodedDict*>(listener.GetRecords()->Get("peer_connections"));
    // One entry for the id, although two peer objects carry it.
    EXPECT_EQ(connections.GetDictMap().size(), 1u);
}

TEST_F(SyncApiPeersTest, AFinderOfAPeerThatWentIsLeftAlone) {
    {
        // The block ends the test's own reference, so that RemovePeer below can really free the
        // peer; a pointer kept here would hold it alive and the test would show nothing.
        const std::shared_ptr<SyncPeer> peer = AddPeer(9, 4009);
        ASSERT_TRUE(peer);
    }
    const PeerID id = ApiPeerNumbered(9);
    SyncApi::PeersListener& listener = SyncApi::GetPeersListener();
    Call("get_download_priority_events", {{"download_priority_events_listener", "True"}});
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        // The logger has to be in place before the peer is removed; otherwise there would be no
        // link to a vanished finder to test.
        return listener.FindLogger(id) != nullptr;
    }));
    {
        CoreLockGuard lock;
        folder_->RemovePeer(id);
    }
    // The peer and its finder are gone; switching off touches neither.
    const SyncApiCall off = Call("get_download_priority_events", {{"download_priority_events_listener", "False"}});
    EXPECT_EQ(off.reply, "{\"listener_enabled\":false}");
    // The logger of the removed peer is dropped with the rest, even though its finder could not be
    // given a listener back.
    EXPECT_EQ(listener.GetLoggerCount(), 0u);
}

}  // namespace
