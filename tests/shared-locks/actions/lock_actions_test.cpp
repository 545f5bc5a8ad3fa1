// The console's lock actions through the real action handler on a real core
// with two folders, each with a real lock server: refusals, pages and their
// continuation tokens, and revocation by name and by filter.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/SyncSecret.h"
#include "jqv/ActionsFixture.h"
#include "shared-locks/SharedLocksTestHost.h"
#include "shared-locks/actions/SharedLocksActions.h"

namespace lock_actions_test {

using sltest::Handle;
using sltest::LocksMessage;
using sltest::Peer;
using testsupport::JsonValue;

// Gives each test three folders in a real core and lock servers for the first two, so that a known
// folder without a server can be told from an unknown one. Requests go in as JSON text through
// Ask, and the helpers List and Revoke add the folder's share id.
class LockActionsTest : public actionstest::ActionsFixture {
protected:
    void SetUp() override {
        // The base comes first: the core and the storage directory used below belong to it.
        ActionsFixture::SetUp();
        SharedLocksActions::Install();
        for (int i = 0; i < 3; ++i) {
            const std::string dir = storage_.path() + "/folder" + std::to_string(i);
            std::filesystem::create_directories(dir);
            // Folders are added and searched inside Locked. AddFolder returns an error code, not
            // the folder, so its share id is found by comparing paths.
            const std::string share = Locked([&] {
                std::string error;
                EXPECT_EQ(core_->AddFolder(dir, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
                for (BaseTransfer* folder : core_->GetFolders())
                    if (folder->GetPath() == dir) return folder->GetSecret()->GetShareID().ToString();
                // Reached when no folder has this path; the check after the call then ends the
                // setup.
                return std::string();
            });
            ASSERT_FALSE(share.empty());
            shares_.push_back(share);
        }
        // The third folder has no lock server; both others have job id 0.
        for (int i = 0; i < 2; ++i) {
            SharedLocksServer::Options options;
            options.logId = "actions";
            options.hashes = &GetSha1Provider();
            options.selfId = Peer(0xAA);
            // Requests carry the share id as hex text, but the server is given the raw bytes.
            options.shareId = ByteVector(DecodeHex(shares_[i]));
            servers_.push_back(SharedLocksServer::Create(host_, options));
        }
    }
    void TearDown() override {
        // Servers go first, then the registered actions are replaced by empty ones, and the base
        // is torn down last, so both steps run while the base's objects still exist.
        servers_.clear();
        MCActionsHandler::RegisterSharedLockActions({}, {});
        ActionsFixture::TearDown();
    }
    // Turns each pair of hex digits into one byte: "0aff" gives 0x0A and 0xFF. A single digit left
    // at the end is ignored, and a pair that doesn't start with a hex digit makes std::stoi throw.
    static std::string DecodeHex(const std::string& hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }
    // Delivers a peer's message straight to the server, without a network. Each call sends the
    // same startup token, and handles of one peer add up: opening a, b and c leaves three locks.
    void Open(int folder, uint8_t from, const std::string& path, int64_t access = 1) {
        servers_[folder]->OnPeerMessage({Peer(from), "peer", false}, LocksMessage(1, Handle(path, access, 7)));
    }
    // One request; its final reply.
    JsonValue Ask(const std::string& action, const std::string& fields) {
        // Taken before the request is sent, since a reply may arrive at once. With three messages
        // already sent, the request gets the token "t3" and its reply is awaited at index 3.
        const size_t index = Sent().size();
        // The fields are pasted in as they are, so they must be JSON members without the outer
        // braces; the comma is added only if there are some.
        Act(R"({"m":"action","action":")" + action + R"(","token":"t)" + std::to_string(index) + "\"" +
            (fields.empty() ? "" : ",") + fields + "}");
        return WaitReply(index);
    }
    JsonValue List(int folder, const std::string& fields = "") {
        return Ask("getSharedLocksList",
                   R"("shareId":")" + shares_[folder] + "\"" + (fields.empty() ? "" : ",") + fields);
    }
    JsonValue Revoke(int folder, const std::string& fields = "") {
        return Ask("forceRevokeSharedLocks",
                   R"("shareId":")" + shares_[folder] + "\"" + (fields.empty() ? "" : ",") + fields);
    }
    // The "info" field holds JSON as text inside the reply, so it is parsed a second time. Text
    // that doesn't parse gives an empty value, and the checks that follow then fail on missing
    // members.
    static JsonValue Info(const JsonValue& reply) {
        EXPECT_EQ(reply.String("error"), "");
        return testsupport::ParseJson(reply.String("info")).value_or(JsonValue());
    }
    // A page without "lockedFiles" gives the same empty result as a page with no rows, so a test
    // that cares about the difference has to look for the member itself.
    static std::vector<std::string> Files(const JsonValue& page) {
        std::vector<std::string> out;
        if (const JsonValue* rows = page.Find("lockedFiles"))
            for (const JsonValue& row : rows->items) out.push_back(row.String("fileName"));
        return out;
    }

    std::shared_ptr<sltest::TestHost> host_ = std::make_shared<sltest::TestHost>();
    std::vector<std::string> shares_;
    std::vector<std::shared_ptr<SharedLocksServer>> servers_;
};

TEST_F(LockActionsTest, RefusalsInTheirOrder) {
    // Each case passes the checks of the cases before it for its action where it can: the third
    // folder is known but has no server, and the mixed sort list starts with a valid entry so that
    // the number 3 is what is refused. "Path" fails because column names are case-sensitive.
    const struct {
        std::string action, fields, error;
    } cases[] = {
        {"getSharedLocksList", R"("shareId":"00","jobId":12345)", "Invalid shareId or jobId"},
        {"forceRevokeSharedLocks", R"("jobId":12345)", "Invalid shareId or jobId"},
        {"getSharedLocksList", R"("shareId":")" + shares_[2] + "\"",
         "No lock server on this agent, check the configuration"},
        {"getSharedLocksList", R"("shareId":")" + shares_[0] + R"(","sortBy":1,"sort":7)",
         "You're using old version of sorting and filtering, upgrade Management Console"},
        {"getSharedLocksList", R"("shareId":")" + shares_[0] + R"(","continuationToken":"ABC")",
         "This continuation token was invalidated, send full request again"},
        {"getSharedLocksList", R"("shareId":")" + shares_[0] + R"(","sort":[{"column":"path"},3])",
         "Invalid sort entry"},
        {"getSharedLocksList", R"("shareId":")" + shares_[0] + R"(","sort":{"column":"Path"})",
         "Invalid sort column Path"},
        {"getSharedLocksList", R"("shareId":")" + shares_[0] + R"(","where":{"operator":"?"})",
         "Invalid where clause"},
        {"forceRevokeSharedLocks", R"("shareId":")" + shares_[0] + R"(","filterOR":[])",
         "You're using old version of filtering, upgrade Management Console"},
        {"forceRevokeSharedLocks", R"("shareId":")" + shares_[0] + R"(","locksToRevoke":[3])",
         "Invalid lock entry in locks to revoke"},
        {"forceRevokeSharedLocks", R"("shareId":")" + shares_[0] + R"(","where":{"operator":"?"})",
         "Invalid where clause"},
    };
    for (const auto& c : cases) {
        const JsonValue reply = Ask(c.action, c.fields);
        EXPECT_EQ(reply.String("error"), c.error) << c.fields;
        // These refusals carry their text alone, without a code.
        EXPECT_EQ(reply.Find("error_code"), nullptr) << c.fields;
    }
}

// Without a worker pool to take the job, a listing and a filtered
// revocation are answered with an error at once, never left waiting.
TEST_F(LockActionsTest, AJobThePoolRefusesIsAnsweredWithAnError) {
    Open(0, 0x11, "d/a");
    Locked([&] {
        // The handler is swapped under the lock for one made without a pool, after the lock was
        // opened.
        handler_ = MakeHandler(false);
        return true;
    });
    EXPECT_EQ(List(0).String("error"), "Can't acquire worker pool");
    EXPECT_EQ(Revoke(0, R"("revokeAllLocks":true)").String("error"), "Can't acquire worker pool");
    // The refused revocation must not have touched the tree.
    EXPECT_EQ(servers_[0]->Read([](const SLTree& tree) { return tree.Find("d/a") != nullptr; }), true);
}

TEST_F(LockActionsTest, PagesTokensAndCsv) {
    for (const char* name : {"a", "b", "c"}) Open(0, 0x11, name);
    Open(1, 0x11, "other");
    // With one entry a page, the three names need three pages, so a token is left over after the
    // first.
    const std::string byName = R"("sort":{"column":"fileName"},"maxEntries":1)";
    JsonValue page = Info(List(0, byName));
    EXPECT_EQ(Files(page), std::vector<std::string>{"a"});
    // The count covers all matching rows, not just the one on this page.
    EXPECT_EQ(page.Integer("numberOfLocks"), 3);
    const std::string token = page.String("continuationToken");
    ASSERT_EQ(token.size(), 32u);
    // The continued listing keeps its first request's order and limit.
    page = Info(List(0, R"("sort":{"column":"fileName","order":"desc"},"continuationToken":")" + token + "\""));
    // In descending order c would come first; getting b shows that the ascending order of the
    // first request still applies.
    EXPECT_EQ(Files(page), std::vector<std::string>{"b"});
    // A spent token is refused.
    EXPECT_EQ(List(0, R"("continuationToken":")" + token + "\"").String("error"),
              "This continuation token was invalidated, send full request again");

    // The other folder (the same job id) lists its own rows.
    EXPECT_EQ(Files(Info(List(1, R"("maxCacheAge":1000)"))), std::vector<std::string>{"other"});

    // Five waiting listings; a sixth makes the oldest invalid.
    std::vector<std::string> tokens;
    // Each listing stops after "a" and leaves a token waiting. The sixth pushes out tokens[0],
    // while tokens[1] is now the oldest kept and goes on with b.
    for (int i = 0; i < 6; ++i)
        tokens.push_back(Info(List(0, byName + R"(,"maxCacheAge":1000)")).String("continuationToken"));
    EXPECT_EQ(List(0, R"("continuationToken":")" + tokens[0] + "\"").String("error"),
              "This continuation token was invalidated, send full request again");
    EXPECT_EQ(Files(Info(List(0, R"("continuationToken":")" + tokens[1] + "\""))), std::vector<std::string>{"b"});

    // noToken: more rows, no token; CSV: the rows alone.
    page = Info(List(0, byName + R"(,"noToken":true)"));
    EXPECT_EQ(page.Find("continuationToken"), nullptr);
    // In this format "info" is the CSV text itself, so it is read directly and not through Info,
    // which would try to parse it as JSON.
    const std::string csv = List(0, byName + R"(,"responseFormat":"csv")").String("info");
    EXPECT_EQ(csv.substr(0, 7), "access,");
    EXPECT_EQ(csv.find("currentTime"), std::string::npos);
    // The format name is case-sensitive: "CSV" is not recognised and the reply is JSON.
    EXPECT_NE(Info(List(0, R"("responseFormat":"CSV")")).Find("lockedFiles"), nullptr);
}

TEST_F(LockActionsTest, RevocationByNameAndFilter) {
    Open(0, 0x11, "d/a");
    Open(0, 0x22, "d/a");
    Open(0, 0x11, "top");
    // With neither names nor a filter, nothing is revoked; the steps below still find the locks in
    // place.
    EXPECT_EQ(Revoke(0).String("info"), "{}");

    const std::string otherPeer = Peer(0x33).ToBase32();
    // Four entries, one for each outcome: no lock on the file, a lock held only by other peers, a
    // real match, and an entry without a path. The match is peer 0x22 on d/a; peer 0x11 keeps its
    // handle there.
    JsonValue result = Info(Revoke(0, R"("locksToRevoke":[{"path":"","fileName":"nothing"},)"
                                      R"({"path":"d","fileName":"a","lockOwner":")" + otherPeer + R"("},)"
                                      R"({"path":"d","fileName":"a","lockOwner":")" + Peer(0x22).ToBase32() + R"("},)"
                                      R"({"fileName":"no path","x":1}])"));
    const JsonValue* failed = result.Find("failedToRevoke");
    ASSERT_NE(failed, nullptr);
    // The successful entry is not listed, so three of the four come back.
    ASSERT_EQ(failed->items.size(), 3u);
    EXPECT_EQ(failed->items[0].String("reason"), "NO_LOCKS_ON_FILE");
    EXPECT_EQ(failed->items[1].String("reason"), "NO_LOCK_WITH_SUCH_OWNER");
    // An entry that lacks its path is returned with its own fields, "x" included, but with no
    // reason.
    EXPECT_EQ(failed->items[2].Find("reason"), nullptr);
    EXPECT_EQ(failed->items[2].Integer("x"), 1);
    EXPECT_EQ(result.Find("revokedWithFilter"), nullptr);

    // Everything, the clause ignored: the two handles left and the node "d"
    // that holds none; listed up to maxEntries.
    result = Info(Revoke(0, R"("revokeAllLocks":true,"where":{"operator":"?"},"maxEntries":0)"));
    // The three are peer 0x11 on d/a, the same peer on top, and d itself. A limit of 0 shortens
    // the list of rows, not the revocation: the count stays at 3 and the list is present but
    // empty.
    EXPECT_EQ(result.Integer("numberOfLocks"), 3);
    ASSERT_NE(result.Find("revokedWithFilter"), nullptr);
    EXPECT_TRUE(result.Find("revokedWithFilter")->items.empty());
    // The negative age forces a new look at the server; an older snapshot could still show the
    // revoked rows.
    EXPECT_EQ(Files(Info(List(0, R"("maxCacheAge":-1)"))), std::vector<std::string>{});
}

TEST_F(LockActionsTest, RevocationRowsOfNodesWithoutLocks) {
    Open(0, 0x11, "d/a");
    // The number 1 counts as true here.
    const JsonValue result = Info(Revoke(0, R"("revokeAllLocks":1)"));
    EXPECT_EQ(result.Integer("numberOfLocks"), 2);
    const JsonValue* rows = result.Find("revokedWithFilter");
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->items.size(), 2u);
    // Children before their parent: the lock on d/a, then d itself.
    EXPECT_EQ(rows->items[0].String("fileName"), "a");
    EXPECT_EQ(rows->items[1].String("fileName"), "d");
    // A node without a lock still gets a full row: blank owner fields, access 0 and share access
    // 7.
    EXPECT_EQ(rows->items[1].String("lockOwner"), "");
    EXPECT_EQ(rows->items[1].String("lockOwnerName"), "");
    EXPECT_EQ(rows->items[1].Integer("access"), 0);
    EXPECT_EQ(rows->items[1].Integer("shareAccess"), 7);
}

}  // namespace lock_actions_test
