// A transfer's answers to the messages of its peers, heard over real message
// connections: a test connection from agent A reaches B's transfer as an
// accepted connection of B's record of A, sends its messages and records
// what comes back and whether B ended the conversation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status/FolderState.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/FolderKey.h"
#include "support/ParsedAddress.h"
#include "core/transfer/TwoFolderTransfers.h"
#include "util/time/CoreClock.h"

namespace transfer_peer_messages_test {

using twofolders::ProbeCallback;

struct NoOpTaskCallback final : ScheduledTaskCallbackBase {
    bool Invoke() override { return true; }
};

BencodedDict Message(const std::string& name) {
    BencodedDict message;
    if (!name.empty()) message.InsertString("m", name.data(), int64_t(name.size()));
    return message;
}

BencodedDict IdMessage(const PeerID& id, const std::string& version) {
    BencodedDict message = Message("id");
    message.InsertByteRange("peer", id.bytes.data(), PeerID::kSize);
    message.InsertCString("name", "agent a");
    message.InsertString("v", version.data(), int64_t(version.size()));
    return message;
}

class TransferPeerMessages : public twofolders::TwoFolderTransfers {
protected:
    // B's record of A gets a state task whose last reason the test reads.
    void GiveStateTask() {
        OnCore([&] { b_.peer->stateTask = std::make_shared<ScheduledTask>(86400, new NoOpTaskCallback, "SyncState"); });
    }
    std::string StateTaskReason() {
        return Locked([&] { return b_.peer->stateTask ? b_.peer->stateTask->GetReason() : std::string("<none>"); });
    }
    ProbeCallback& Send(std::vector<BencodedDict> messages) {
        ProbeCallback* probe = nullptr;
        OnCore([&] { probe = &Probe(a_, std::move(messages)); });
        return *probe;
    }
    // B ended the conversation.
    bool Ended(ProbeCallback& probe) {
        return WaitTicking([&] { return Locked([&] { return probe.ended; }); });
    }
    // B answered with a message of that name and kept the connection.
    bool Answered(ProbeCallback& probe, const std::string& name) {
        return WaitTicking([&] {
            return Locked([&] {
                return std::find(probe.received.begin(), probe.received.end(), name) != probe.received.end();
            });
        });
    }
};

// "id" on an accepted connection: a peer version of 1.0.89 or below, or
// none, is refused; 1.0.90 is answered with B's own "id" and the connection
// becomes B's sync connection with A.
TEST_F(TransferPeerMessages, AnIdIsAnsweredFromVersionOnePointZeroPointNinetyOn) {
    StartBoth();
    struct Case {
        const char* version;
        bool accepted;
    };
    for (const Case& c : {Case{"1.0.89", false}, Case{"", false}, Case{"1.x.90", false}, Case{"1.0.90", true},
                          Case{"4.1.1.2449", true}}) {
        lines_.Clear();
        ProbeCallback& probe = Send({IdMessage(a_.own, c.version)});
        if (c.accepted) {
            ASSERT_TRUE(Answered(probe, "id")) << c.version;
            EXPECT_TRUE(lines_.Contains("Got state sync request")) << c.version;
            Locked([&] {
                EXPECT_FALSE(probe.ended) << c.version;
                ASSERT_NE(b_.peer->stateSyncConnection, nullptr);
                EXPECT_TRUE(b_.peer->stateSyncConnection->IsIncoming());
                EXPECT_EQ(b_.peer->GetName(), "agent a");
            });
        } else {
            ASSERT_TRUE(Ended(probe)) << c.version;
            EXPECT_TRUE(lines_.Contains("Got sync request from unsupported peer version, cancelling")) << c.version;
            Locked([&] { EXPECT_TRUE(probe.received.empty()) << c.version; });
        }
    }
}

// The tunnel vouched for A: an "id" naming anyone else ends the state sync
// and no sync connection is recorded.
TEST_F(TransferPeerMessages, AnIdNamingAnotherPeerThanTheConnectionsEndsTheStateSync) {
    StartBoth();
    const PeerID stranger = testsupport::CountingPeer(0x60);
    OnCore([&] {
        // Even a peer the folder knows may not speak for A.
        auto other = std::make_shared<SyncPeer>(b_.fc->GetSettings(), stranger, b_.t, kPeerPlain, nullptr);
        b_.t->peers.push_back(other);
    });
    ProbeCallback& probe = Send({IdMessage(stranger, "4.0.0")});
    ASSERT_TRUE(Ended(probe));
    EXPECT_TRUE(lines_.Contains("Got id message naming another peer"));
    EXPECT_FALSE(lines_.Contains("Got state sync request"));
    Locked([&] {
        EXPECT_TRUE(probe.received.empty());
        for (const auto& peer : b_.t->peers) EXPECT_EQ(peer->stateSyncConnection, nullptr);
    });
}

// A folder of a read-only key checks a 32-byte public key; other lengths
// are logged and ignored, and the connection stays open for the merge.
TEST_F(TransferPeerMessages, APublicKeyOfWrongLengthIsLoggedAndIgnored) {
    StartBoth();
    OnCore([&] { b_.t->SetFolderKey(b_.key->CreateReadOnlyCopy()); });
    for (const size_t length : {size_t(31), size_t(33)}) {
        lines_.Clear();
        BencodedDict id = IdMessage(a_.own, "4.0.0");
        const std::string pk(length, '\x07');
        id.InsertString("pk", pk.data(), int64_t(pk.size()));
        ProbeCallback& probe = Send({id});
        ASSERT_TRUE(Answered(probe, "id")) << length;
        EXPECT_TRUE(lines_.Contains("Got pk with wrong size " + std::to_string(length))) << length;
        Locked([&] { EXPECT_FALSE(probe.ended) << length; });
    }
}

// A message without "m" ends the state sync; the dispatcher logs nothing.
TEST_F(TransferPeerMessages, AMessageWithoutANameEndsTheStateSyncWithoutALogLine) {
    StartBoth();
    BencodedDict nameless;
    nameless.InsertInt("x", 1);
    ProbeCallback& probe = Send({nameless});
    ASSERT_TRUE(Ended(probe));
    EXPECT_FALSE(lines_.Contains("Received request"));
}

// A greeting during initial indexing makes the connection B's sync
// connection with A and is answered; "peers" is ignored with a log line.
TEST_F(TransferPeerMessages, AGreetingIsAnsweredAndPeersIsIgnored) {
    StartBoth();
    ProbeCallback& greeting = Send({Message("greeting during initial indexing")});
    ASSERT_TRUE(Answered(greeting, "response - greeting during initial indexing"));
    Locked([&] {
        EXPECT_FALSE(greeting.ended);
        ASSERT_NE(b_.peer->stateSyncConnection, nullptr);
        EXPECT_TRUE(b_.peer->stateSyncConnection->IsIncoming());
    });

    ProbeCallback& peers = Send({Message("peers")});
    EXPECT_TRUE(WaitTicking([&] { return lines_.Contains("Ignoring \"peers\" message"); }));
    Locked([&] {
        EXPECT_FALSE(peers.ended);
        EXPECT_TRUE(peers.received.empty());
    });
}

// "state_notify": equal tree hashes only close; with full availability a
// differing pieces hash schedules the peer's state sync; an empty one ends
// the sync.
TEST_F(TransferPeerMessages, AStateNotifySchedulesTheStateSyncOnlyWhenSomethingDiffers) {
    // A hashed tree: an empty folder's hash is the marker, always worth a sync.
    WriteIn(b_, "b.txt", "b");
    StartBoth();
    GiveStateTask();
    const ByteVector own = Locked([&] { return b_.TreeHash(); });
    const auto notify = [&](const ByteVector& tree, const ByteVector* pieces) {
        BencodedDict message = Message("state_notify");
        message.InsertByteVector("tree_hash", tree);
        if (pieces != nullptr) message.InsertByteVector("have_pieces_hash", *pieces);
        return message;
    };

    ProbeCallback& equal = Send({notify(own, nullptr)});
    ASSERT_TRUE(Ended(equal));
    EXPECT_EQ(StateTaskReason(), "");

    OnCore([&] { b_.t->settings->Set<bool>(tsid::merge_full_availability, true); });
    const ByteVector pieces(std::string(20, '\x05'));
    ProbeCallback& differing = Send({notify(own, &pieces)});
    ASSERT_TRUE(Ended(differing));
    EXPECT_EQ(StateTaskReason(), "OnReceivedStateNotify");

    lines_.Clear();
    ProbeCallback& empty = Send({notify(own, nullptr)});
    ASSERT_TRUE(Ended(empty));
    EXPECT_TRUE(lines_.Contains("Got state notify with empty have_pieces_hash and full availability enabled"));

    // Another tree is worth a sync without full availability too.
    OnCore([&] {
        b_.t->settings->Set<bool>(tsid::merge_full_availability, false);
        b_.peer->stateTask = std::make_shared<ScheduledTask>(86400, new NoOpTaskCallback, "SyncState");
    });
    ProbeCallback& other = Send({notify(ByteVector(std::string(20, '\x09')), nullptr)});
    ASSERT_TRUE(Ended(other));
    EXPECT_EQ(StateTaskReason(), "OnReceivedStateNotify");
}

// A's state-notify connection tells B its tree hash as soon as it is up and
// closes; B, whose tree differs, schedules its pull.
TEST_F(TransferPeerMessages, AStateNotifyConnectionSendsTheTreeHashAndCloses) {
    WriteIn(a_, "a.txt", "a");
    WriteIn(b_, "b.txt", "b");
    StartBoth();
    GiveStateTask();
    std::shared_ptr<PeerMessageConnection> notify;
    OnCore([&] {
        notify = std::make_shared<PeerMessageConnection>(a_.peer, a_.t, "state notify");
        a_.peer->stateNotifyConnection = notify;
        ASSERT_TRUE(notify->Connect({}));
    });
    EXPECT_TRUE(WaitTicking([&] { return StateTaskReason() == "OnReceivedStateNotify"; })) << StateTaskReason();
    Locked([&] {
        EXPECT_EQ(notify->GetSocket(), nullptr);
        EXPECT_EQ(a_.peer->stateNotifyConnection, nullptr);
    });
}

// B's pull is on its way when A's notice arrives, and A declines it only
// after that (its close came late behind the notice): B pulls again as the
// pull ends, not after its state interval.
TEST_F(TransferPeerMessages, ANoticeThatOvertookADeclinedPullIsAnsweredWhenThePullEnds) {
    WriteIn(a_, "a.txt", "a");
    StartBoth();
    GiveStateTask();
    // A run of the task behind B: the next scheduling waits the whole interval.
    OnCore([&] { b_.peer->stateTask->ForceRun("first"); });
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return !b_.peer->stateTask->IsPending(); }); }));
    std::shared_ptr<PeerMessageConnection> held;
    BencodedDict heldMessage;
    OnCore([&] {
        a_.t->hold = [&](PeerMessageConnection* connection, const BencodedDict& message) {
            if (!connection->IsIncoming() || message.GetStringCopy("m") != "get_root") return false;
            held = connection->weak_from_this().lock();
            heldMessage = message;
            return true;
        };
        ASSERT_TRUE(Pull(b_));
    });
    ASSERT_TRUE(WaitTicking([&] { return Locked([&] { return held != nullptr; }); }));

    std::shared_ptr<PeerMessageConnection> notify;
    OnCore([&] {
        notify = std::make_shared<PeerMessageConnection>(a_.peer, a_.t, "state notify");
        a_.peer->stateNotifyConnection = notify;
        ASSERT_TRUE(notify->Connect({}));
    });
    ASSERT_TRUE(WaitTicking([&] { return StateTaskReason() == "OnReceivedStateNotify"; })) << StateTaskReason();
    Locked([&] {
        EXPECT_NE(b_.peer->stateSyncConnection, nullptr);
        EXPECT_TRUE(b_.peer->stateTask->IsPending());
        EXPECT_FALSE(b_.peer->stateTask->IsImmediate());
    });

    // A now indexes and declines.
    OnCore([&] {
        a_.t->hold = nullptr;
        a_.t->settings->Set<bool>(tsid::prioritize_initial_indexing, true);
        a_.t->settings->Set<int>(tsid::prioritize_initial_indexing_mode, 0x40000000);
        a_.t->OnPeerMessage(held.get(), heldMessage);
    });
    EXPECT_TRUE(WaitTicking(
        [&] {
            return Locked([&] { return b_.peer->stateSyncConnection == nullptr && !b_.peer->stateTask->IsPending(); });
        },
        std::chrono::seconds(20)))
        << StateTaskReason();
    EXPECT_TRUE(lines_.Contains("decline merge request due to initial indexing policy"));
    held.reset();
}

// "bad_signature" reaches the folder only for a confined path of an entry
// the reporting peer wrote; anything else is logged and ignored.
TEST_F(TransferPeerMessages, ABadSignatureReportNeedsAConfinedPathOfThatPeersEntry) {
    WriteIn(a_, "from_a.txt", "a");
    WriteIn(b_, "from_b.txt", "b");
    StartBoth();
    Merge(b_);
    ASSERT_EQ(State(b_, "from_a.txt"), "created");
    struct Case {
        const char* path;
        const char* logged;
    };
    for (const Case& c : {Case{"../from_a.txt", "Ignoring bad_signature for unsafe path"},
                          Case{"/from_a.txt", "Ignoring bad_signature for unsafe path"},
                          Case{"x//from_a.txt", "Ignoring bad_signature for unsafe path"},
                          Case{"./from_a.txt", "Ignoring bad_signature for unsafe path"},
                          Case{"", "Ignoring bad_signature for unsafe path"},
                          Case{"from_b.txt", "not an entry of that peer"},
                          Case{"missing.txt", "not an entry of that peer"},
                          Case{"from_a.txt", "got bad signature for file"}}) {
        lines_.Clear();
        BencodedDict report = Message("bad_signature");
        report.InsertCString("f", c.path);
        ProbeCallback& probe = Send({report});
        ASSERT_TRUE(Ended(probe)) << c.path;
        EXPECT_TRUE(WaitTicking([&] { return lines_.Contains(c.logged); })) << c.path;
        if (std::string(c.logged) != "got bad signature for file") {
            EXPECT_FALSE(lines_.Contains("got bad signature for file")) << c.path;
        }
    }
}

// A merge request while the folder is stopped or merging is off ends the
// state sync before any merge starts.
TEST_F(TransferPeerMessages, AMergeRequestIsDeclinedWhileStoppedOrWithMergeDisabled) {
    StartBoth();
    struct Case {
        const char* name;
        std::function<void(bool)> set;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"stopped",
         [&](bool on) {
             if (on) b_.t->GetFolderState()->AddStopSources(2);
             else b_.t->GetFolderState()->RemoveStopSources(2);
         },
         "State sync finished"},
        {"merge disabled", [&](bool on) { b_.t->settings->Set<bool>(tsid::merge_enabled, !on); },
         "decline merge request, merge is disabled"},
    };
    for (const Case& c : cases) {
        lines_.Clear();
        OnCore([&] { c.set(true); });
        ProbeCallback& probe = Send({Message("get_root")});
        ASSERT_TRUE(Ended(probe)) << c.name;
        EXPECT_TRUE(lines_.Contains(c.logged)) << c.name;
        EXPECT_FALSE(lines_.Contains("has started merge request")) << c.name;
        Locked([&] { EXPECT_TRUE(b_.t->GetMergeController().IsIdle()) << c.name; });
        OnCore([&] { c.set(false); });
    }
}

// Each second the peers are kept: on every 600th the connected peers' state
// syncs are scheduled, and a peer unseen beyond "peer_expiration_days" goes
// with its known-peers entry.
TEST_F(TransferPeerMessages, ThePerSecondUpkeepSchedulesEveryTenMinutesAndExpiresLongUnseenPeers) {
    StartBoth();
    GiveStateTask();
    const PeerID gone = testsupport::CountingPeer(0x70);
    const int32_t savedDays = g_coreSettings.peer_expiration_days;
    std::vector<std::string> reasons;
    size_t peersAfter = 0;
    bool knownAfter = true;
    OnCore([&] {
        b_.peer->UpdateEndpoint(testsupport::ParsedAddress("127.0.0.1:4000"), TCP, twofolders::kAgentVersion,
                                ByteVector(), kPeerPlain);
        auto offline = std::make_shared<SyncPeer>(b_.fc->GetSettings(), gone, b_.t, kPeerPlain, nullptr);
        offline->UpdateLastSeen();
        offline->stateTask = std::make_shared<ScheduledTask>(86400, new NoOpTaskCallback, "SyncState");
        b_.t->peers.push_back(offline);
        b_.t->knownPeers[gone.GetDevicePeerID()] = gone;
        const int64_t savedNow = ::CoreNow;
        for (const int64_t second : {int64_t(1799), int64_t(1800)}) {
            ::CoreNow = second;
            b_.t->UpdatePeersEverySecond();
            reasons.push_back(b_.peer->stateTask->GetReason());
            b_.peer->stateTask = std::make_shared<ScheduledTask>(86400, new NoOpTaskCallback, "SyncState");
        }
        // Two days on, with one allowed: the offline peer goes.
        g_coreSettings.peer_expiration_days = 1;
        const int64_t savedWall = ::CoreWallNow;
        ::CoreWallNow = savedWall + 2 * 86400;
        ::CoreNow = 1801;
        b_.t->UpdatePeersEverySecond();
        ::CoreWallNow = savedWall;
        ::CoreNow = savedNow;
        g_coreSettings.peer_expiration_days = savedDays;
        peersAfter = b_.t->peers.size();
        knownAfter = b_.t->knownPeers.count(gone.GetDevicePeerID()) != 0;
    });
    EXPECT_EQ(reasons, (std::vector<std::string>{"", "ScheduleStateSyncWithPeers"}));
    EXPECT_EQ(peersAfter, 1u);
    EXPECT_FALSE(knownAfter);
    EXPECT_TRUE(lines_.Contains("expired"));
}

// The initial-indexing policy: mode 0x40000000 holds merges while the
// setting is on, whatever the indexing state; off, or mode 0, never; mode 1
// only while the initial scan is pending.
TEST_F(TransferPeerMessages, TheInitialIndexingPolicyFollowsItsSettings) {
    StartBoth();
    struct Case {
        bool prioritize;
        int mode;
        bool holds;
    };
    for (const Case& c : {Case{true, 0x40000000, true}, Case{false, 0x40000000, false}, Case{true, 0, false},
                          Case{true, 1, false}}) {
        const bool holds = Locked([&] {
            b_.t->settings->Set<bool>(tsid::prioritize_initial_indexing, c.prioritize);
            b_.t->settings->Set<int>(tsid::prioritize_initial_indexing_mode, c.mode);
            return b_.t->IsInitialIndexingPrioritized(b_.peer.get());
        });
        EXPECT_EQ(holds, c.holds) << c.prioritize << " " << c.mode;
    }
    // Held back, an incoming merge request is declined.
    OnCore([&] { b_.t->settings->Set<int>(tsid::prioritize_initial_indexing_mode, 0x40000000); });
    ProbeCallback& probe = Send({Message("get_root")});
    ASSERT_TRUE(Ended(probe));
    EXPECT_TRUE(lines_.Contains("decline merge request due to initial indexing policy"));
}

}  // namespace transfer_peer_messages_test
