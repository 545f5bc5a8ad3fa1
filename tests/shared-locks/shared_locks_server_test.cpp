// The shared-locks server driven through its message entry as two peers of a
// folder drive it: tree comparison, user names, opens and closes with the
// access and share check, the lock owner, restarts, malformed messages, file
// events, revocation and the lock timeout.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared-locks/LockEntry.h"
#include "shared-locks/SharedLocksServer.h"
#include "shared-locks/SharedLocksTestHost.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace shared_locks_server_test {

using sltest::Handle;
using sltest::LocksMessage;
using sltest::Peer;

class SharedLocksServerTest : public ::testing::Test {
protected:
    // All times in these tests are offsets from second 100000, the value the clock shows when each
    // test starts.
    SharedLocksServerTest() : clock_(100000) {}

    // The reply is the return value of the call, so a test can check state straight after Send
    // without waiting. What the host is told is different: it stays queued until RunPosted.
    BencodedDict Send(const SharedLocksServer::Sender& from, const BencodedDict& message) {
        return server->OnPeerMessage(from, message);
    }
    // A "locks" message of one handle.
    BencodedDict Lock(const SharedLocksServer::Sender& from, const std::string& path, int64_t a, int64_t s,
                      const std::function<void(BencodedDict&)>& more = {}, uint32_t token = 1) {
        // The default token 1 stands for one unbroken run of the peer. Passing another token makes
        // the server treat the peer as restarted and drop what it stated before.
        return Send(from, LocksMessage(token, Handle(path, a, s, more)));
    }
    // Presence of the key decides, whatever tree it holds.
    static bool Rejected(const BencodedDict& reply) { return reply.Get("rejected") != nullptr; }
    // Zero means either no node or a node without locks. Tests that care about the difference also
    // call HasNode.
    size_t Locks(const std::string& path) {
        return server->Read([&](const SLTree& tree) {
            const SLNode* node = tree.Find(path);
            return node != nullptr ? node->Locks().size() : size_t{0};
        });
    }
    // Zero again covers two cases, a missing node and a node that nobody owns.
    uint64_t Owner(const std::string& path) {
        return server->Read([&](const SLTree& tree) {
            const SLNode* node = tree.Find(path);
            return node != nullptr ? node->LockOwner() : uint64_t{0};
        });
    }
    bool HasNode(const std::string& path) {
        return server->Read([&](const SLTree& tree) { return tree.Find(path) != nullptr; });
    }

    // Members are built in the order of declaration, so the clock is set before the server exists
    // and is still in place when the server is destroyed.
    sltest::ClockAt clock_;
    std::shared_ptr<sltest::TestHost> host = std::make_shared<sltest::TestHost>();
    std::shared_ptr<SharedLocksServer> server = sltest::MakeServer(host);
    // The last field marks a read-only peer. Both of these may write.
    SharedLocksServer::Sender one{Peer(0x11), "one", false};
    SharedLocksServer::Sender two{Peer(0x22), "two", false};
    // The tree names owners by this 64-bit key and not by the PeerID, so expectations on owners
    // compare keys.
    const uint64_t keyOne = SLPeerKey(Peer(0x11));
    const uint64_t keyTwo = SLPeerKey(Peer(0x22));
};

// ---- Tree comparison and names

TEST_F(SharedLocksServerTest, RootAndGetNodes) {
    BencodedDict root;
    root.InsertCString("c", "root");
    root.InsertCString("h", "other");
    // The hash sent does not equal the server's, so the reply lists the root's nodes, and n is
    // present though the tree is still empty.
    BencodedDict reply = Send(one, root);
    EXPECT_EQ(reply.GetString("c"), "nodes");
    ASSERT_NE(reply.Get("n"), nullptr);
    EXPECT_TRUE(reply.Get("n")->GetDictMap().empty());

    EXPECT_FALSE(Rejected(Lock(one, "d/f", 1, 7)));
    BencodedDict same;
    same.InsertCString("c", "root");
    // The hash is read after the lock was added, since the tree it describes has just changed.
    same.InsertByteVector("h", server->GetRootHash());
    BencodedDict expected;
    expected.InsertCString("c", "root_eq");
    expected.InsertInt("server_startup_token", static_cast<int32_t>(server->GetStartupToken()));
    // Comparing the whole JSON also proves that an equal hash brings no node list along.
    EXPECT_EQ(BencToJson(Send(one, same)), BencToJson(expected));

    BencodedDict list;
    list.InsertCString("c", "get_nodes");
    // The empty path asks for the root itself, whose listing then holds "d".
    list.InsertCString("p", "");
    reply = Send(one, list);
    EXPECT_EQ(reply.GetString("c"), "nodes");
    EXPECT_EQ(reply.GetString("p"), "");
    EXPECT_NE(static_cast<const BencodedDict*>(reply.Get("n"))->Get("d"), nullptr);

    BencodedDict missing;
    missing.InsertCString("c", "get_nodes");
    // The parent d exists but d/g does not. The reply remains a "nodes" message that repeats the
    // path and adds an error number, unlike the "error" command sent for malformed input.
    missing.InsertCString("p", "d/g");
    reply = Send(one, missing);
    EXPECT_EQ(reply.GetString("c"), "nodes");
    EXPECT_EQ(reply.GetString("p"), "d/g");
    EXPECT_EQ(reply.GetInt("error"), 1);
}

TEST(SharedLocksServer, StartupTokenIsSentSigned) {
    auto host = std::make_shared<sltest::TestHost>();
    // Id bytes 12 to 15 zero: the token is the process start itself.
    auto server = sltest::MakeServer(host, 3000000000LL, PeerID());
    BencodedDict foo;
    foo.InsertCString("c", "foo");
    BencodedDict reply = server->OnPeerMessage({Peer(1), "", false}, foo);
    EXPECT_EQ(reply.GetDictMap().size(), 1u) << "an unknown command gets the token alone";
    // 3000000000 is above 2147483647, the largest signed 32-bit value, so it wraps to 3000000000 -
    // 4294967296 = -1294967296.
    EXPECT_EQ(reply.GetInt64("server_startup_token"), 3000000000LL - (1LL << 32));
}

TEST_F(SharedLocksServerTest, UserNamesRegisterOnce) {
    // SID and domain stay the same in each message, so only the name can tell the registrations
    // apart.
    auto names = [](const char* name) {
        BencodedDict m;
        m.InsertCString("c", "user_names");
        BencodedDict& user = m.InsertList("users").AppendDict();
        user.InsertCString("sid", "S-1");
        user.InsertCString("name", name);
        user.InsertCString("domain", "CORP");
        return m;
    };
    EXPECT_TRUE(Send(one, names("alice")).GetDictMap().empty()) << "nothing is sent";
    // A second name for a SID this peer has already registered is ignored; the lookup below still
    // finds "alice".
    Send(one, names("mallory"));
    Send(two, names("alice"));
    auto first = server->GetUserInfo("S-1", keyOne);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "alice");
    // The pointers are compared, not the texts: both peers must refer to one record.
    EXPECT_EQ(server->GetUserInfo("S-1", keyTwo), first) << "the same texts share the record";
    EXPECT_EQ(server->GetPeerName(keyTwo), "two");
    EXPECT_EQ(server->GetPeerIdByKey(keyTwo), Peer(0x22));
    // Key 0, which stands for no owner, gives the empty PeerID and not some peer's.
    EXPECT_EQ(server->GetPeerIdByKey(0), PeerID());
}

// ---- Opens and closes

TEST_F(SharedLocksServerTest, AccessAndShareCheck) {
    // Access has to fit the other side's share in both directions. In the first row the asked 2 is
    // not within the held share 1. In the second the held 3 includes 2, which the asked share 1
    // does not allow. In the last, 2 fits into 7 and 1 fits into 7, so both stay.
    const struct {
        const char* what;
        uint32_t heldA, heldS, askA, askS;
        bool refused;
    } cases[] = {
        {"share 1 against a write", 1, 1, 2, 7, true},
        {"share 1 does not cover the held write", 3, 7, 1, 1, true},
        {"reads that share reading", 1, 1, 1, 7, false},
        {"read beside a write shared", 1, 7, 2, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host and server for each case keep the locks of the previous one out of the check.
        host = std::make_shared<sltest::TestHost>();
        server = sltest::MakeServer(host);
        // The first is a read-only check ("i") so that it owns nothing.
        EXPECT_FALSE(Rejected(Lock(one, "f", c.heldA, c.heldS, [](BencodedDict& d) { d.InsertInt("i", 1); })));
        EXPECT_EQ(Rejected(Lock(two, "f", c.askA, c.askS, [](BencodedDict& d) { d.InsertInt("i", 1); })), c.refused);
        // A refused open leaves no record, so only the first peer's lock is counted.
        EXPECT_EQ(Locks("f"), c.refused ? 1u : 2u);
    }
}

TEST_F(SharedLocksServerTest, RejectedTreeHoldsTheStatus) {
    Lock(one, "x/y", 1, 1);
    // Peer one shares 1 only, so asking for access 2 is refused.
    BencodedDict reply = Lock(two, "x/y", 2, 7);
    const auto* x = static_cast<const BencodedDict*>(reply.Get("rejected"))->Get("x");
    ASSERT_NE(x, nullptr);
    const auto* y = static_cast<const BencodedDict*>(x)->Get("y");
    ASSERT_NE(y, nullptr);
    // The rejected tree nests one dictionary for each path component, x and then y, and the status
    // sits in the innermost one. It is a negative number, so it has to be read as signed.
    EXPECT_EQ(static_cast<const BencodedDict*>(y)->GetInt64("s"), -1073741757);
    EXPECT_EQ(reply.GetString("c"), "locks");
}

TEST_F(SharedLocksServerTest, WriterBecomesOwner) {
    EXPECT_FALSE(Rejected(Lock(one, "f", 3, 7)));
    EXPECT_EQ(Owner("f"), keyOne);
    // The modes alone would fit, as 3 lies within 7 both ways. The refusal therefore comes from
    // the ownership peer one gained by opening for writing.
    EXPECT_TRUE(Rejected(Lock(two, "f", 3, 7))) << "an owned file refuses another writer";
    EXPECT_FALSE(Rejected(Lock(two, "f", 1, 7))) << "a reader with compatible modes gets through";
    EXPECT_EQ(Owner("f"), keyOne);
    // The same peer again keeps one record.
    Lock(one, "f", 3, 7);
    // One record for each peer: the repeated open replaced peer one's record instead of adding a
    // third.
    EXPECT_EQ(Locks("f"), 2u);
}

TEST_F(SharedLocksServerTest, CloseResetsOrKeepsTheOwner) {
    Lock(one, "f", 3, 7);
    // Access 0 closes the handle. No change is reported, so nothing is left to wait for and
    // ownership ends with it.
    Lock(one, "f", 0, 7);
    EXPECT_FALSE(HasNode("f")) << "closed without a change: owner reset, node removed";

    host->files["g"] = SLFileVersion{10, keyOne, 5};
    Lock(one, "g", 3, 7);
    // The "c" entry reports a change, and the new version 11 travels in the same handle. Ownership
    // then outlasts the lock, so that no other peer writes before that version has arrived.
    Lock(one, "g", 0, 7, [&](BencodedDict& d) {
        d.InsertInt("c", 1);
        SLFileVersion{11, keyOne, 6}.Serialize(d);
    });
    EXPECT_EQ(Owner("g"), keyOne) << "changed: its new version is awaited";
    EXPECT_EQ(Locks("g"), 0u);
    // No lock is left on g, so only the kept owner can cause this refusal.
    EXPECT_TRUE(Rejected(Lock(two, "g", 3, 7)));

    // The owner's version arrives: the wait ends, the node goes.
    server->OnFileChanged("g", SLFileVersion{11, keyOne, 7});
    EXPECT_FALSE(HasNode("g"));
    // The queue is read once at the end, so the list shows everything posted for both files in
    // order. For g it holds the clearing alone.
    EXPECT_EQ(host->RunPosted(), (std::vector<std::string>{"open:f:3/7", "close:f:3", "cleared:f", "cleared:g"}));
}

TEST_F(SharedLocksServerTest, ForeignVersionMarksTheFile) {
    Lock(one, "f", 3, 7);
    // This empties the queue of what the open posted, so the next list holds only the effect of
    // the file change.
    host->RunPosted();
    // The version carries peer two's key while peer one owns the file. It is reported as rejected
    // and does not end the ownership, whereas the owner's own version does.
    server->OnFileChanged("f", SLFileVersion{20, keyTwo, 9});
    EXPECT_EQ(host->RunPosted(), (std::vector<std::string>{"rejected:f"}));
    EXPECT_EQ(Owner("f"), keyOne);
}

TEST_F(SharedLocksServerTest, NewerForeignLocalVersionRefusesTheOpen) {
    host->files["f"] = SLFileVersion{30, keyTwo, 9};
    // No other lock or owner exists, so the refusal rests on the versions: the host's file is at
    // 30 from peer two, while the opener states 20 of its own.
    EXPECT_TRUE(Rejected(Lock(one, "f", 3, 7, [&](BencodedDict& d) { SLFileVersion{20, keyOne, 4}.Serialize(d); })));
    // The node needed for the check must not stay behind after a refusal.
    EXPECT_FALSE(HasNode("f"));
}

TEST_F(SharedLocksServerTest, NewStartupTokenDropsHandles) {
    Lock(one, "a", 3, 7, {}, 1);
    Lock(one, "b", 1, 7, {}, 1);
    EXPECT_EQ(Locks("a"), 1u);
    // A restarted peer states b only.
    Lock(one, "b", 1, 7, {}, 2);
    // The new token drops both handles of the old run, and since peer one also owned a, its
    // ownership goes as well. Only b is stated again, so it ends with exactly one record.
    EXPECT_FALSE(HasNode("a"));
    EXPECT_EQ(Locks("b"), 1u);
    EXPECT_TRUE(HasNode("b"));
}

TEST_F(SharedLocksServerTest, ReadOnlyPeerNeverWritesOrOwns) {
    // The flag belongs to the sender and not to the message, so nothing a peer writes into its
    // handle can lift it.
    SharedLocksServer::Sender reader{Peer(0x33), "reader", true};
    // Access 2 and 4 are each refused without any competing lock, while plain reading with 1 is
    // granted below and gives no ownership.
    EXPECT_TRUE(Rejected(Lock(reader, "f", 2, 7)));
    EXPECT_TRUE(Rejected(Lock(reader, "f", 4, 7)));
    EXPECT_FALSE(HasNode("f"));
    EXPECT_FALSE(Rejected(Lock(reader, "f", 1, 7)));
    EXPECT_EQ(Owner("f"), 0u);
    // A close that reports a change is a setlock: refused too.
    EXPECT_TRUE(Rejected(Lock(reader, "g", 0, 7, [](BencodedDict& d) { d.InsertInt("c", 1); })));
    EXPECT_EQ(Owner("g"), 0u);
}

// ---- Malformed messages

TEST_F(SharedLocksServerTest, MalformedMessagesGetAnErrorReply) {
    auto locks = [](const std::function<void(BencodedDict&)>& build) {
        BencodedDict m;
        m.InsertCString("c", "locks");
        build(m);
        return m;
    };
    // Access and share are valid here, so a refusal can only come from the component name.
    auto handleAt = [&](const std::string& name) {
        return locks([name](BencodedDict& m) {
            BencodedDict& d = m.InsertDict("n").InsertDict(name.c_str());
            d.InsertInt("a", 3);
            d.InsertInt("s", 7);
        });
    };
    BencodedDict noCommand;
    noCommand.InsertInt("x", 1);
    BencodedDict intCommand;
    intCommand.InsertInt("c", 5);
    BencodedDict badPath;
    badPath.InsertCString("c", "get_nodes");
    badPath.InsertCString("p", "a/../b");
    BencodedDict noPath;
    noPath.InsertCString("c", "get_nodes");
    BencodedDict noUsers;
    noUsers.InsertCString("c", "user_names");
    // The length is given explicitly because a plain C string would end at the NUL and arrive as
    // the harmless "a".
    BencodedDict nulComponent = locks([](BencodedDict& m) {
        BencodedDict& n = m.InsertDict("n");
        n.Set(std::string("a\0b", 3), BencodedDict());
    });
    // The 65 character name contains nothing forbidden, so its length alone gets it refused. The
    // other rows break one rule each: a wrong type, a missing entry or a name that could leave or
    // split the path.
    const struct {
        const char* what;
        BencodedDict message;
    } cases[] = {
        {"no command", noCommand},
        {"a command that is no text", intCommand},
        {"n not a dictionary", locks([](BencodedDict& m) { m.InsertInt("n", 1); })},
        {"startup_token a text", locks([](BencodedDict& m) { m.InsertCString("startup_token", "1"); })},
        {"component ..", handleAt("..")},
        {"component .", handleAt(".")},
        {"empty component", handleAt("")},
        {"component with a slash", handleAt("a/b")},
        {"component with NUL", nulComponent},
        {"over the path limit", handleAt(std::string(65, 'x'))},
        {"access a text", locks([](BencodedDict& m) {
             BencodedDict& d = m.InsertDict("n").InsertDict("f");
             d.InsertCString("a", "3");
             d.InsertInt("s", 7);
         })},
        {"handle not a dictionary", locks([](BencodedDict& m) { m.InsertDict("n").InsertInt("f", 1); })},
        {"get_nodes with ..", badPath},
        {"get_nodes without p", noPath},
        {"user_names without users", noUsers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BencodedDict reply = Send(one, c.message);
        EXPECT_EQ(reply.GetString("c"), "error");
        EXPECT_FALSE(reply.GetString("error").empty());
        // One server takes all the messages in turn and must hold no node after each, so a message
        // that fails halfway must not leave part of its tree behind.
        EXPECT_TRUE(server->Read([](const SLTree& tree) { return tree.Root().Children().empty(); }));
    }
    // And the server keeps serving.
    EXPECT_FALSE(Rejected(Lock(one, "ok", 1, 7)));
    EXPECT_TRUE(HasNode("ok"));
}

// ---- Revocation and timeouts

TEST_F(SharedLocksServerTest, TimeoutAtTheLimit) {
    // The limit itself counts as expired: at 118000 the first lock is 118000 - 100000 = 18000
    // seconds old and goes, while the second is 17999 and stays.
    server->SetLockTimeout(18000);
    Lock(one, "old", 1, 7);
    clock_.Set(100001);
    Lock(two, "young", 1, 7);
    host->RunPosted();
    clock_.Set(118000);
    server->OnPeriodicCheck();
    EXPECT_FALSE(HasNode("old"));
    EXPECT_TRUE(HasNode("young")) << "seen 17999 s ago";
    // A revocation names path, access and share, then the reason. It comes before the clearing,
    // which follows because the node became empty.
    EXPECT_EQ(host->RunPosted(), (std::vector<std::string>{"revoke:old:1/7:timeout", "cleared:old"}));
}

TEST_F(SharedLocksServerTest, RaisedTimeoutAppliesAtOnce) {
    server->SetLockTimeout(10);
    Lock(one, "f", 1, 7);
    // The lock was taken under a limit of 10. At 100050 it is 50 seconds old and survives, so the
    // limit is applied at the check and not fixed when the lock is taken. At 100100 its age
    // reaches the new limit.
    server->SetLockTimeout(100);
    clock_.Set(100050);
    server->OnPeriodicCheck();
    EXPECT_TRUE(HasNode("f"));
    clock_.Set(100100);
    server->OnPeriodicCheck();
    EXPECT_FALSE(HasNode("f"));
}

TEST_F(SharedLocksServerTest, TimedOutLockOnANodeWithChildrenIsClosed) {
    server->SetLockTimeout(10);
    Lock(one, "d", 1, 7);
    // Five seconds separate the two locks, so the check at 100010 finds d at its limit of 10 and
    // d/f at only 5.
    clock_.Set(100005);
    Lock(two, "d/f", 1, 7);
    host->RunPosted();
    clock_.Set(100010);
    server->OnPeriodicCheck();
    EXPECT_EQ(Locks("d"), 0u) << "closed though d has a child";
    EXPECT_TRUE(HasNode("d/f"));
    // No "cleared:d" appears, since the node has to stay as the parent of d/f.
    EXPECT_EQ(host->RunPosted(), (std::vector<std::string>{"revoke:d:1/7:timeout"}));
    clock_.Set(100015);
    server->OnPeriodicCheck();
    // At 100015 the child reaches its limit. Its parent holds no lock by then and must not remain
    // as an empty node.
    EXPECT_FALSE(HasNode("d")) << "removed with its last child";
}

TEST_F(SharedLocksServerTest, RevokeLocks) {
    // A number that matches no result still gets a printable name instead of a null pointer.
    EXPECT_STREQ(SharedLocksServer::RevokeResultName(5), "UNKNOWN");
    // Key 0 revokes for every holder; any other key limits the call to that peer. A path without a
    // node is answered with a result code of its own.
    EXPECT_EQ(server->RevokeLocks({"none"}, 0), SharedLocksServer::kNoLocksOnFile);

    // Two readers, neither the owner: two reports, the node goes.
    Lock(one, "r", 1, 7);
    Lock(two, "r", 1, 7);
    host->RunPosted();
    EXPECT_EQ(server->RevokeLocks({"r"}, 0), SharedLocksServer::kRevokeOk);
    EXPECT_FALSE(HasNode("r"));
    // Each lock gets its own report, so the same text appears twice, followed by a single clearing
    // for the node.
    EXPECT_EQ(host->RunPosted(), (std::vector<std::string>{"revoke:r:1/7:console", "revoke:r:1/7:console", "cleared:r"}));

    // One of them the owner: the node stays, forced.
    Lock(one, "w", 3, 7);
    Lock(two, "w", 1, 7);
    EXPECT_EQ(server->RevokeLocks({"w"}, 0), SharedLocksServer::kRevokeOk);
    // The node outlives its locks because it now carries the mark to ignore the version check,
    // which would be lost with it. Ownership is gone all the same.
    EXPECT_TRUE(server->Read([](const SLTree& t) { return t.Find("w") != nullptr && t.Find("w")->IgnoreVersionCheck(); }));
    EXPECT_EQ(Owner("w"), 0u);

    // A key that holds nothing: nothing reported, a failure.
    Lock(one, "k", 1, 7);
    host->RunPosted();
    // The file does have a lock, so the result differs from that for a file without any. Peer
    // one's lock must survive a call aimed at peer two.
    EXPECT_EQ(server->RevokeLocks({"k"}, keyTwo), SharedLocksServer::kNoLockWithSuchOwner);
    EXPECT_TRUE(host->RunPosted().empty());
    EXPECT_EQ(Locks("k"), 1u);

    // A node with an owner only.
    host->files["o"] = SLFileVersion{1, keyOne, 1};
    Lock(one, "o", 3, 7);
    // Closing with a change leaves peer one as owner with no lock, the state that the revocation
    // below has to recognise.
    Lock(one, "o", 0, 7, [](BencodedDict& d) {
        d.InsertInt("c", 1);
        SLFileVersion{2, 0, 2}.Serialize(d);
    });
    host->RunPosted();
    // Without an owner the next steps would test nothing, so the test stops here if the setup
    // failed.
    ASSERT_EQ(Owner("o"), keyOne);
    EXPECT_EQ(server->RevokeLocks({"o"}, 0), SharedLocksServer::kRevokeOk);
    EXPECT_EQ(Owner("o"), 0u);
    // There is no lock to take the modes from; the report shows access 0 and share 7.
    EXPECT_EQ(host->RunPosted(), (std::vector<std::string>{"revoke:o:0/7:console"}));
}

TEST_F(SharedLocksServerTest, RevokeOnANodeWithChildrenCounts) {
    Lock(one, "d", 1, 7);
    Lock(one, "d/f", 1, 7);
    // The call succeeds although the node cannot be removed. It does not reach down the tree: d/f
    // belongs to the same peer and keeps its lock.
    EXPECT_EQ(server->RevokeLocks({"d"}, keyOne), SharedLocksServer::kRevokeOk);
    EXPECT_EQ(Locks("d"), 0u);
    EXPECT_TRUE(HasNode("d/f"));
}

TEST_F(SharedLocksServerTest, NothingPostedRunsAfterTheServerGoes) {
    Lock(one, "f", 3, 7);
    // This guards the test against passing for nothing: there must be queued work before the
    // server goes.
    ASSERT_GT(host->PendingPosts(), 0u);
    // The host outlives the server and still holds the queue, so running it now must neither call
    // into the destroyed server nor report anything.
    server.reset();
    EXPECT_TRUE(host->RunPosted().empty());
}

// ---- Two peers of one folder, end to end through the message entry

TEST_F(SharedLocksServerTest, TwoPeersConflictAndTimeout) {
    server->SetLockTimeout(10);
    // Peer one reads with share 1; peer two's write is rejected.
    EXPECT_FALSE(Rejected(Lock(one, "doc.txt", 1, 1)));
    // Access 2 is not within peer one's share of 1.
    BencodedDict reply = Lock(two, "doc.txt", 2, 7);
    ASSERT_TRUE(Rejected(reply));
    // A file at the top of the folder sits directly in the rejected tree, with no directory around
    // it.
    EXPECT_NE(static_cast<const BencodedDict*>(reply.Get("rejected"))->Get("doc.txt"), nullptr);
    // Peer one stops stating its handle; no command arrives, the periodic
    // check alone revokes it.
    clock_.Set(100009);
    server->OnPeriodicCheck();
    // At 100009 the lock is 9 seconds old, one short of the limit, so it has to be there still.
    EXPECT_EQ(Locks("doc.txt"), 1u);
    clock_.Set(100010);
    server->OnPeriodicCheck();
    EXPECT_FALSE(HasNode("doc.txt"));
    const auto heard = host->RunPosted();
    // The rejected write left no event and no record, so the list speaks of peer one's lock alone.
    EXPECT_EQ(heard, (std::vector<std::string>{"revoke:doc.txt:1/1:timeout", "cleared:doc.txt"}));
    // Peer two's write now gets through.
    EXPECT_FALSE(Rejected(Lock(two, "doc.txt", 2, 7)));
    // A read-only peer of the folder still gets no write.
    EXPECT_TRUE(Rejected(Lock({Peer(0x44), "ro", true}, "other.txt", 2, 7)));
}

// ---- Rows

TEST_F(SharedLocksServerTest, RowsOfTheTree) {
    Lock(one, "top", 1, 7);
    Lock(one, "a/b/c", 3, 7);
    // The rows are built inside the callback, and no reference to a node leaves it.
    server->Read([&](const SLTree& tree) {
        const SLNode& top = *tree.Find("top");
        // The lock holds a peer key; the server is passed along to turn it into an id and a name.
        LockEntry row = LockEntry::FromLock(top, top.Locks()[0], *server);
        EXPECT_EQ(row.GetPath(), "");
        EXPECT_EQ(row.GetPathAndFileName(), "top");
        EXPECT_EQ(row.GetLockOwner(), Peer(0x11).ToBase32());
        EXPECT_EQ(row.GetLockOwnerName(), "one");
        // Peer one only reads here, so it is the lock's owner but not the exclusive owner. The
        // writer on a/b/c fills both columns.
        EXPECT_EQ(row.GetExclusiveOwner(), "");
        const SLNode& c = *tree.Find("a/b/c");
        LockEntry deep = LockEntry::FromLock(c, c.Locks()[0], *server);
        EXPECT_EQ(deep.GetPath(), "a/b");
        EXPECT_EQ(deep.GetPathAndFileName(), "a/b/c");
        EXPECT_EQ(deep.GetExclusiveOwner(), Peer(0x11).ToBase32());
        // This row stands for ownership itself, not for a lock. It has no lock owner id, repeats
        // the exclusive owner's name as the lock owner's name, and shows access 0 and share 7.
        LockEntry owner = LockEntry::FromOwner(c, *server, 100000);
        EXPECT_EQ(owner.GetLockOwner(), "");
        EXPECT_EQ(owner.GetLockOwnerName(), owner.GetExclusiveOwnerName());
        EXPECT_EQ(owner.GetAccess(), 0u);
        EXPECT_EQ(owner.GetShareAccess(), 7u);
        return 0;
    });
}

}  // namespace shared_locks_server_test
