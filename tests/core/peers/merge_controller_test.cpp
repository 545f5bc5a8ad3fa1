// The merge controller: dispatch, the opening handshake (clocks, settings,
// peer and ACL tables, tree hashes) and the availability exchange.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/MergeFixture.h"
#include "core/peers/SyncFolderMergeController.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ConversionTableStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/FSBridge.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/LogTestLines.h"
#include "util/bencode/bencserial.h"

namespace {

using merge_fixture::Folder;
using merge_fixture::kWallNow;
using merge_fixture::MakePeer;
using merge_fixture::OverTheWire;

// These two values sit on either side of the version cut-off: a remote at the first one gets the
// table keys in the handshake, and a remote one below it gets none. Tests use the pair to check
// both sides of that border.
constexpr uint32_t kHandshakeVersion3 = 0x03000000u;
constexpr uint32_t kHandshakeBelow3 = 0x02FFFFFFu;

// A plain substring search, so a row can name just the telling part of a log line and leave out
// whatever stands around it.
bool HandshakeLogHas(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Values come back as byte strings, so hashes can be compared with strings such as twenty zero
// bytes without being cut at the first zero.
std::string HandshakeText(const BencodedDict& dict, const char* key) { return dict.GetStringCopy(key); }

// Keys come out in the order of the dictionary's map. Tests compare the result with alphabetically
// ordered lists, so an expected list must be written or sorted that way.
std::vector<std::string> HandshakeKeys(const BencodedDict& dict) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : dict.GetDictMap()) keys.push_back(key);
    return keys;
}

// The "my_" keys describe the sender's own tables, and the "your_" keys tell what the sender has
// cached of the receiver's tables. In each pair the highest id gives the extent and the hash
// proves the contents; comparing them lets the receiver send nothing, the new tail or the whole
// table.
const std::vector<std::string> kHandshakeTableStateKeys = {"my_fs_acl_hash",  "my_fs_acl_max_id",  "my_peers_hash",
                                                  "my_peers_max_id", "your_fs_acl_hash",  "your_fs_acl_max_id",
                                                  "your_peers_hash", "your_peers_max_id"};

// Adds message builders to the shared fixture. They write fields without checking them, so a test
// can produce groups that a real controller would not send. The tests drive one controller by hand
// with Run, or let Converse pass messages between the two until one side stops.
class MergeControllerTest : public merge_fixture::MergeFixture {
protected:
    // The slave's answer to the master's opening request.
    std::shared_ptr<Request> SlaveAnswersOpening() { return Run(SC(), OpeningRequest()); }

    // A message with only its name.
    static BencodedDict Named(const char* name) {
        BencodedDict message;
        message.InsertCString("m", name);
        return message;
    }

    // A "root"-like message carrying a peer group as the test writes it.
    static BencodedDict WithPeers(const char* name, int64_t first, const std::vector<std::string>& ids,
                                  const std::string& hash) {
        // The ids go in as given, whatever their length, and an empty hash leaves "my_peers_hash"
        // out altogether. That is how a test gets a peer group without its table hash.
        BencodedDict message = Named(name);
        message.InsertInt64("first_peer_id", first);
        if (!hash.empty()) message.InsertString("my_peers_hash", hash.data(), static_cast<int64_t>(hash.size()));
        BencodedList& list = message.InsertList("peer_ids");
        for (const std::string& id : ids) list.AppendString(id.data(), id.size());
        return message;
    }

    // The raw bytes of an id, 20 of them, which is the form in which ids travel in "peer_ids".
    static std::string IdBytes(const PeerID& id) {
        return std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
    }
    static std::string HashText(const ByteVector& hash) { return std::string(hash.begin(), hash.end()); }
};

// ---- dispatch

TEST_F(MergeControllerTest, MessagesThatCannotBeHandledEndTheMergeWithACode) {
    // The flag atMaster picks the controller that receives the message, because several names are
    // valid on one side of the merge and refused on the other.
    struct Row {
        const char* what;
        bool atMaster;
        BencodedDict message;
        SYNC_ERROR code;
        const char* text;
        const char* log;
    };
    // This has a field but no "m", so the log line quotes an empty name, while the row after it
    // has a name that no handler takes.
    BencodedDict unnamed;
    unnamed.InsertInt("id", 1);
    const std::vector<Row> rows = {
        {"no name", false, unnamed, SE_MC_INVALID_MESSAGE, "Invalid message got from remote.", "bad '' message"},
        {"unknown name", false, Named("get_everything"), SE_MC_INVALID_MESSAGE, "Invalid message got from remote.",
         "got unknown message 'get_everything'"},
        {"get_root at the master", true, Named("get_root"), SE_MC_INVALID_MESSAGE,
         "Invalid message got from remote.", "must be merge slave for get_root"},
        {"root at the slave", false, Named("root"), SE_MC_INVALID_MESSAGE, "Invalid message got from remote.",
         "must be merge master for root"},
        {"nodes at the slave", false, Named("nodes"), SE_MC_INVALID_MESSAGE, "Invalid message got from remote.",
         "must be merge master for nodes"},
        {"get_files2 at the master", true, Named("get_files2"), SE_MC_INVALID_MESSAGE,
         "Invalid message got from remote.", "must be merge slave for get_files2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // New controllers for each row keep an error code left by one row from satisfying the
        // expectations of the next.
        MakeControllers();
        // Takes out what was logged so far, including lines from building the controllers, so that
        // the search below sees just the lines this message caused.
        TakeNewLogTexts();
        const auto request = Run(row.atMaster ? MC() : SC(), row.message);
        EXPECT_FALSE(request->result);
        // A reply without "m" is how the tests see that nothing goes back to the other side: the
        // conversation is over, and the reason is found in the controller's error code.
        EXPECT_EQ(request->reply.Get("m"), nullptr);
        SyncFolderMergeController& c = row.atMaster ? MC() : SC();
        EXPECT_EQ(c.GetErrorCode(), row.code);
        EXPECT_EQ(c.GetErrorMessage(), row.text);
        EXPECT_TRUE(HandshakeLogHas(TakeNewLogTexts(), row.log));
    }
}

// Covers two states with the same outcome: a files controller that still exists but was marked as
// stopped, and one that has been destroyed. Both end the merge as a changed hash and not as an
// invalid message.
TEST_F(MergeControllerTest, AGoneOrStoppedFilesControllerEndsEveryMessage) {
    MakeControllers();
    S().files->MarkStopped();
    auto request = SlaveAnswersOpening();
    EXPECT_FALSE(request->result);
    EXPECT_EQ(SC().GetErrorCode(), SE_MC_HASH_CHANGED_DURING_MERGE);
    EXPECT_EQ(SC().GetErrorMessage(), "Failed process message. Hash was changed during merge");

    // The peer record's availability holds it too.
    M().remote->DestroyAvailability();
    // The shared owners have to let go before the object dies. If one of them kept it,
    // IsFilesControllerAlive would still report true and the message below would be handled
    // normally.
    M().files.reset();
    M().transfer.controller.reset();
    EXPECT_FALSE(MC().IsFilesControllerAlive());
    // A "root" with no hash would normally be refused as an invalid message. Getting the
    // changed-hash code here shows that the files controller is checked before the message is
    // read.
    request = Run(MC(), Named("root"));
    EXPECT_FALSE(request->result);
    EXPECT_EQ(MC().GetErrorCode(), SE_MC_HASH_CHANGED_DURING_MERGE);
}

// ---- construction and the opening request

TEST_F(MergeControllerTest, ConstructionTakesThePeerAndTheHashLengths) {
    // Both flags are raised first so that the different treatment shows: construction clears the
    // active mark of an earlier merge but keeps a pending request, which still has to be served.
    M().remote->fullMergeActive = true;
    M().remote->fullMergePending = true;
    // The slave's id must be missing from the master's table at this point, otherwise the index
    // found below would not prove that construction added it.
    ASSERT_EQ(M().ctx->peerIds->Find(S().own), PeerIDStorage::kNone);
    MakeControllers();
    EXPECT_EQ(MC().GetRemoteVersion(), merge_fixture::kCurrentVersion);
    EXPECT_EQ(Access::RemotePeerID(MC()).bytes, S().own.bytes);
    EXPECT_EQ(Access::RemotePeerIndex(MC()), M().ctx->peerIds->Find(S().own));
    // Index 0 belongs to the folder's own peer, so a remote must get some other index.
    EXPECT_NE(Access::RemotePeerIndex(MC()), 0u);
    EXPECT_FALSE(M().remote->fullMergeActive);
    EXPECT_TRUE(M().remote->fullMergePending);
    // Until a message from the remote has been handled, the clock difference and the highest id
    // the remote is known to hold both stand at -1.
    EXPECT_EQ(MC().GetTimeDiff(), -1);
    EXPECT_EQ(Access::RemotePeersKnownMaxId(MC()), -1);
    EXPECT_EQ(Access::HashLength(MC()), 20u);
    EXPECT_FALSE(Access::HasActivity(MC()));

    // With hashing 2 the hashes grow from 20 to 32 bytes, both for the tree and for the
    // availability list. The folders are built anew, so the monitor has to be attached to the new
    // files object and before the controllers are made.
    MakeFolders(2);
    auto monitor = std::make_shared<JobActivityMonitor>(60, true);
    M().files->SetMonitor(monitor);
    MakeControllers();
    EXPECT_EQ(Access::HashLength(MC()), 32u);
    EXPECT_EQ(Access::AvailabilityHashLength(MC()), 32u);
    EXPECT_TRUE(Access::HasActivity(MC()));
    // The monitor was given to the master's files alone, so the slave's controller must not report
    // an activity.
    EXPECT_FALSE(Access::HasActivity(SC()));
}

// Checks what the master puts in "get_root" for both hash lengths and on both sides of the version
// cut-off.
TEST_F(MergeControllerTest, OpeningRequestByVersionAndHashLength) {
    struct Row {
        int hashing;
        uint32_t version;
        size_t hashLength;
        bool tableKeys;
    };
    // The rows vary hashing and version separately: the first two differ in hash length alone, and
    // the last keeps hashing 1 but drops below version 3, where the table keys disappear and the
    // rest of the request stays.
    for (const Row& row : {Row{1, kHandshakeVersion3, 20, true}, Row{2, kHandshakeVersion3, 32, true}, Row{1, kHandshakeBelow3, 20, false}}) {
        SCOPED_TRACE(testing::Message() << "hashing " << row.hashing << " version " << std::hex << row.version);
        MakeFolders(row.hashing);
        SetVersions(row.version, row.version);
        MakeControllers();
        MC().SetForceFullMerge(true);
        const BencodedDict request = OpeningRequest();
        EXPECT_EQ(HandshakeText(request, "m"), "get_root");
        // An empty tree has no hash: it goes out as zeros of the folder's length.
        EXPECT_EQ(HandshakeText(request, "hash"), std::string(row.hashLength, '\0'));
        EXPECT_EQ(request.GetInt64("time"), kWallNow);
        EXPECT_EQ(request.GetInt64("force_full_merge"), 1);
        // Presence is compared with the flag in both directions, so a table key sent to an older
        // remote fails just as a missing one does for a newer remote.
        for (const std::string& key : kHandshakeTableStateKeys) EXPECT_EQ(request.Get(key) != nullptr, row.tableKeys) << key;
        if (row.tableKeys) {
            // The master has cached nothing of the slave's tables yet, and an empty cache is sent
            // as -1. The same value stands for its own ACL table below, which has no entries and
            // so no highest id.
            EXPECT_EQ(request.GetInt64("your_peers_max_id"), -1);
            EXPECT_EQ(request.GetInt64("your_fs_acl_max_id"), -1);
            // The master's table: itself and the slave.
            EXPECT_EQ(request.GetInt64("my_peers_max_id"), 1);
            EXPECT_EQ(request.GetInt64("my_fs_acl_max_id"), -1);
            EXPECT_EQ(HandshakeText(request, "my_peers_hash").size(), row.hashLength);
        }
        const std::string sett = HandshakeText(request, "sett");
        bool ok = false;
        // The settings travel as a bencoded dictionary packed into a string value, so they need a
        // second decoding step after the request itself.
        const BencodedDict settings = Bencoding::DecodeDict(sett.data(), sett.size(), &ok);
        ASSERT_TRUE(ok);
        // The whole key list is compared, so adding a setting that both sides must agree on means
        // extending this list in alphabetical order.
        EXPECT_EQ(HandshakeKeys(settings),
                  (std::vector<std::string>{"merge_full_availability", "normalize_unicode_paths",
                                            "posix_fs_acl_mode", "transfer_job_force_owner_to_hash_file",
                                            "transfer_job_hashing_algo", "transfer_job_sign_files",
                                            "windows_fs_acl_mode"}));
        EXPECT_EQ(settings.GetInt64("transfer_job_hashing_algo"), row.hashing);
    }
}

// ---- clocks

TEST_F(MergeControllerTest, ClockDifferenceAgainstTheAllowedMaximum) {
    struct Row {
        int32_t limit;
        int64_t slaveAhead;
        bool accepted;
    };
    // The limit is inclusive and works in both directions: 600 and -600 pass, 601 and -601 do not.
    // A limit of zero or below turns the check off, so even a difference of 100000 seconds is
    // accepted.
    const std::vector<Row> rows = {{600, 600, true},   {600, 601, false}, {600, -601, false},
                                   {600, -600, true},  {0, 100000, true}, {-1, -100000, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "limit " << row.limit << " slave ahead " << row.slaveAhead);
        g_coreSettings.sync_max_time_diff = row.limit;
        MakeControllers();
        // Both sides read the same global clock, so it is set to the master's time while the
        // request is built, moved to the slave's time while the slave answers, and moved back
        // before the master handles the reply.
        CoreWallNow = kWallNow;
        const BencodedDict opening = OpeningRequest();
        CoreWallNow = kWallNow + row.slaveAhead;
        const auto root = Run(SC(), opening);
        CoreWallNow = kWallNow;
        // The difference is the own clock minus the remote's. With the slave 601 seconds ahead the
        // slave computes 601, and the master computes -601 from the "time" in the reply; both
        // exceed 600 in size.
        EXPECT_EQ(SC().GetTimeDiff(), row.slaveAhead);
        EXPECT_EQ(root->result, row.accepted);
        // The slave answers "root" either way, so that the master learns it.
        ASSERT_EQ(HandshakeText(root->reply, "m"), "root");
        // The slave returns the master's time from the request as "your_time", next to its own
        // reading in "time".
        EXPECT_EQ(root->reply.GetInt64("your_time"), kWallNow);
        EXPECT_EQ(root->reply.GetInt64("time"), kWallNow + row.slaveAhead);

        const auto answer = Run(MC(), OverTheWire(root->reply));
        EXPECT_EQ(MC().GetTimeDiff(), -row.slaveAhead);
        if (row.accepted) {
            EXPECT_EQ(SC().GetErrorCode(), 0);
            EXPECT_EQ(MC().GetErrorCode(), 0);
            continue;
        }
        // A refused merge gets no fast-merge offer. The master then reaches the same refusal by
        // its own check of the clocks and sends nothing further.
        EXPECT_EQ(root->reply.Get("owner_times"), nullptr);
        EXPECT_EQ(SC().GetErrorCode(), SE_MC_EXCESSIVE_TIME_DIFF);
        EXPECT_EQ(SC().GetErrorMessage(), "Rezo stopped: device time difference more than 600 seconds");
        EXPECT_FALSE(answer->result);
        EXPECT_EQ(answer->reply.Get("m"), nullptr);
        EXPECT_EQ(MC().GetErrorCode(), SE_MC_EXCESSIVE_TIME_DIFF);
    }
}

// Pins down the exact contents of a refusing "root": enough for the master to find the reason by
// itself, but neither owner times nor table contents.
TEST_F(MergeControllerTest, ARefusingSlaveAnswersOnlyTheRootKeys) {
    // The master's peer table holds a peer the slave has not seen: an
    // accepting slave would ask for nothing, but would offer its owner times.
    S().AddFile("a", S().own, 5);
    MakeControllers();
    const BencodedDict opening = OpeningRequest();
    // The test sets no limit of its own, so an hour must stay above the limit in force for the
    // slave to refuse.
    CoreWallNow = kWallNow + 3600;
    const auto root = Run(SC(), opening);
    CoreWallNow = kWallNow;
    std::vector<std::string> expected = {"force_full_merge", "hash", "m", "sett", "time", "your_time"};
    // The table state keys are still sent on refusal, because they only describe the tables. They
    // are appended and then sorted, since the keys of the reply are listed in alphabetical order.
    expected.insert(expected.end(), kHandshakeTableStateKeys.begin(), kHandshakeTableStateKeys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(HandshakeKeys(root->reply), expected);

    // Accepted, the same slave offers its owner times and its peer table.
    MakeControllers();
    const auto accepted = Run(SC(), OpeningRequest());
    EXPECT_TRUE(accepted->result);
    EXPECT_NE(accepted->reply.Get("owner_times"), nullptr);
    EXPECT_NE(accepted->reply.Get("peer_ids"), nullptr);
}

// ---- settings

TEST_F(MergeControllerTest, SettingsFingerprintsCompared) {
    // Builds a fingerprint in the form used on the wire, so a row can state the remote's settings
    // as plain name and value pairs.
    auto sett = [](std::initializer_list<std::pair<const char*, int>> values) {
        BencodedDict d;
        for (const auto& [name, value] : values) d.InsertInt(name, value);
        const ByteVector bytes = d.SerializeToByteVector();
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string defaults = sett({{"merge_full_availability", 0},
                                       {"normalize_unicode_paths", 1},
                                       {"posix_fs_acl_mode", 0},
                                       {"transfer_job_force_owner_to_hash_file", 1},
                                       {"transfer_job_hashing_algo", 1},
                                       {"transfer_job_sign_files", 0},
                                       {"windows_fs_acl_mode", 0}});
    struct Row {
        const char* what;
        std::string remote;
        bool accepted;
        SYNC_ERROR code;
        const char* text;
        const char* log;
    };
    // Just the names that both sides have are compared, and the local value is printed first. In
    // the row with two differences the local 1 meets 0 and the local 0 meets 2, so both are
    // listed, while windows_fs_acl_mode is 0 on both sides and stays out. A value of another type
    // counts as different even if its text looks the same: 0 against "0".
    const std::vector<Row> rows = {
        {"the same bytes", defaults, true, 0, "", nullptr},
        {"none sent", std::string(), true, 0, "", nullptr},
        {"names on one side only", sett({{"posix_fs_acl_mode", 0}, {"some_new_setting", 7}}), true, 0, "", nullptr},
        {"two differ", sett({{"normalize_unicode_paths", 0}, {"posix_fs_acl_mode", 2}, {"windows_fs_acl_mode", 0}}),
         false, SE_MC_INCOMPATIBLE_SETTINGS,
         "Rezo stopped: incompatible settings. normalize_unicode_paths: 1 != 0, posix_fs_acl_mode: 0 != 2",
         "setting \"posix_fs_acl_mode\" mismatch: 0 != 2"},
        {"one differs in kind", "d17:posix_fs_acl_mode1:0e", false, SE_MC_INCOMPATIBLE_SETTINGS,
         "Rezo stopped: incompatible settings. posix_fs_acl_mode: 0 != \"0\"",
         "setting \"posix_fs_acl_mode\" mismatch: 0 != \"0\""},
        {"unreadable", "d17:posix_fs_acl_mode", false, SE_MC_INCOMPATIBLE_SETTINGS,
         "Rezo stopped: incompatible settings.", "can't parse settings from remote: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MakeControllers();
        BencodedDict opening = OpeningRequest();
        // The real fingerprint is taken out first, so the row's bytes are the sole value under the
        // key. When the row has none the key stays missing, which is accepted.
        opening.Erase("sett");
        if (!row.remote.empty()) opening.InsertString("sett", row.remote.data(), static_cast<int64_t>(row.remote.size()));
        TakeNewLogTexts();
        const auto root = Run(SC(), opening);
        EXPECT_EQ(root->result, row.accepted);
        // Refused or not, the slave answers "root", so the master gets the message it needs to
        // find the mismatch itself.
        EXPECT_EQ(HandshakeText(root->reply, "m"), "root");
        EXPECT_EQ(SC().GetErrorCode(), row.code);
        EXPECT_EQ(SC().GetErrorMessage(), row.text);
        if (row.log != nullptr) {
            EXPECT_TRUE(HandshakeLogHas(TakeNewLogTexts(), row.log));
        }

        // The master checks the slave's fingerprint the same way.
        BencodedDict reply = OverTheWire(root->reply);
        reply.Erase("sett");
        if (!row.remote.empty()) reply.InsertString("sett", row.remote.data(), static_cast<int64_t>(row.remote.size()));
        const auto answer = Run(MC(), reply);
        EXPECT_EQ(MC().GetErrorCode(), row.code);
        // Read together, these two lines demand that the result equals row.accepted: the first
        // fails when an accepted row is refused, the second when a refused row is accepted.
        EXPECT_TRUE(answer->result || !row.accepted);
        EXPECT_FALSE(answer->result && !row.accepted);
    }
}

// The byte comparison has to come before any decoding. If the order were turned round, this
// fingerprint would end in the refusal for settings that cannot be parsed.
TEST_F(MergeControllerTest, IdenticalFingerprintBytesAreNeverDecoded) {
    // Bytes no decoder accepts pass as long as both sides hold the same.
    const std::string odd = "not bencoding at all";
    // The bytes are placed in the slave folder's context, where the fingerprint is kept, and the
    // same bytes are then put into the request in place of the master's own.
    S().ctx->settingsFingerprint = ByteVector(odd);
    MakeControllers();
    BencodedDict opening = OpeningRequest();
    opening.Erase("sett");
    opening.InsertString("sett", odd.data(), static_cast<int64_t>(odd.size()));
    const auto root = Run(SC(), opening);
    EXPECT_TRUE(root->result);
    EXPECT_EQ(HandshakeText(root->reply, "sett"), odd);
}

// The slave's values are changed before its controller is made, and the message shows them on the
// left because the slave is the side comparing. Boolean settings are printed as numbers, so true
// appears as 1.
TEST_F(MergeControllerTest, FingerprintFollowsTheFolderValuesAndIsKeptPerFolder) {
    S().settings->Set<int>(tsid::posix_fs_acl_mode, 2);
    S().settings->Set<bool>(tsid::merge_full_availability, true);
    MakeControllers();
    const auto root = SlaveAnswersOpening();
    EXPECT_FALSE(root->result);
    EXPECT_EQ(SC().GetErrorMessage(),
              "Rezo stopped: incompatible settings. merge_full_availability: 1 != 0, posix_fs_acl_mode: 2 != 0");
    // The fingerprint kept in the folder's context must equal one computed afresh from the
    // settings, and it is also what the reply carries.
    EXPECT_EQ(S().ctx->settingsFingerprint, MustAgreeSettingsFingerprint(*S().settings));
    EXPECT_EQ(HandshakeText(root->reply, "sett"), HashText(S().ctx->settingsFingerprint));
}

// ---- tree hashes

TEST_F(MergeControllerTest, EqualTreesEndTheMergeAfterRoot) {
    // The same paths, owners and times go into both folders so that the tree hashes agree,
    // although each side numbers the two owners differently in its own peer table.
    for (Folder* f : {&M(), &S()}) {
        f->AddFolder("docs", M().own, 1);
        f->AddFile("docs/a.txt", S().own, 2, 7);
    }
    ASSERT_EQ(M().TreeHash(), S().TreeHash());
    const Conversation c = Converse();
    EXPECT_EQ(c.Names(), "M:get_root S:root");
    EXPECT_TRUE(c.endedOnMaster);
    EXPECT_FALSE(c.failed);
    EXPECT_TRUE(MC().AreTreesEqual());
    EXPECT_EQ(MC().GetRemoteHash(), S().TreeHash());
    EXPECT_EQ(MC().GetStartHash(), M().TreeHash());
    EXPECT_EQ(MC().GetErrorCode(), 0);

    // Empty trees (no hash at all, sent as zeros) are equal too.
    MakeFolders(2);
    // With equal hashes the master has nothing to ask for and stops after "root", so neither
    // "conv_table" nor a merge follows.
    EXPECT_EQ(Converse().Names(), "M:get_root S:root");
    EXPECT_TRUE(MC().AreTreesEqual());
}

// A marker for a hash that is out of date says nothing about the contents, so two such markers
// must not count as equal trees. Otherwise a merge would end after "root" with differences left
// undiscovered.
TEST_F(MergeControllerTest, NullHashesAreNeverEqual) {
    for (Folder* f : {&M(), &S()}) {
        // Hashing on demand has to be off before the file is added, so that the change leaves the
        // marker in place; the assertion below makes sure that this is what the tree holds.
        f->tree->SetHashOnDemand(false);
        f->AddFile("a", M().own, 1);
        ASSERT_TRUE(f->tree->IsStaleMarker(f->tree->GetTreeHash(false)));
    }
    MakeControllers();
    const BencodedDict opening = OpeningRequest();
    // The marker is sent as it is, so the receiver has to recognise it by its value, as no other
    // key announces it.
    EXPECT_EQ(HandshakeText(opening, "hash"), HashText(M().tree->GetTreeHash(false)));
    const auto root = Run(SC(), opening);
    ASSERT_TRUE(root->result);
    EXPECT_EQ(HandshakeText(root->reply, "hash"), HashText(S().tree->GetTreeHash(false)));
    const auto answer = Run(MC(), OverTheWire(root->reply));
    EXPECT_TRUE(answer->result);
    EXPECT_FALSE(MC().AreTreesEqual());
    // The merge goes on to the tables and the merge proper.
    EXPECT_EQ(HandshakeText(answer->reply, "m"), "conv_table");
}

// The tree hash is required in "root", unlike "sett", which may be missing without ending the
// merge.
TEST_F(MergeControllerTest, RootWithoutAHashIsInvalid) {
    MakeControllers();
    const auto root = SlaveAnswersOpening();
    BencodedDict reply = OverTheWire(root->reply);
    reply.Erase("hash");
    const auto answer = Run(MC(), reply);
    EXPECT_FALSE(answer->result);
    EXPECT_EQ(MC().GetErrorCode(), SE_MC_INVALID_MESSAGE);
    EXPECT_EQ(MC().GetErrorMessage(), "Failed to process message 'root'.");
}

TEST_F(MergeControllerTest, ForceFullMergeIsCombinedFromBothSides) {
    struct Row {
        bool master, slave, answered;
    };
    // Either side can ask for a full merge. The master's wish reaches the slave in the opening
    // request, the slave joins it with its own and answers with the result, and the master takes
    // that over. With false and true, the master starts without the wish and ends with it.
    for (const Row& row : {Row{false, false, false}, Row{true, false, true}, Row{false, true, true}}) {
        MakeControllers();
        MC().SetForceFullMerge(row.master);
        SC().SetForceFullMerge(row.slave);
        SC().SetForceFullMerge(false);  // never goes back
        const auto root = SlaveAnswersOpening();
        EXPECT_EQ(root->reply.GetInt64("force_full_merge"), row.answered ? 1 : 0);
        EXPECT_EQ(Access::ForceFullMerge(SC()), row.answered);
        Run(MC(), OverTheWire(root->reply));
        EXPECT_EQ(Access::ForceFullMerge(MC()), row.answered);
    }
}

// ---- the fast-merge offer in "root" and "start_full_merge"

TEST_F(MergeControllerTest, SlaveOffersOwnerTimesByTheMergeKindSetting) {
    // The slave's own id is index 0 of its table, so the offer is a list with the single time 9.
    S().AddFile("a", S().own, 9);
    struct Row {
        int mergeFull;
        bool pending;
        bool forced;
        bool offered;
    };
    // With merge_full 0 the offer depends on whether a full merge is pending or forced. With 1
    // there is no offer in "root", and with 2 there is one even if a full merge is pending or
    // forced.
    for (const Row& row : {Row{0, false, false, true}, Row{0, true, false, false}, Row{1, false, false, false},
                           Row{2, true, false, true}, Row{0, false, true, false}, Row{2, false, true, true}}) {
        SCOPED_TRACE(testing::Message() << "merge_full " << row.mergeFull << " pending " << row.pending << " forced "
                                        << row.forced);
        // Setting and flag must be in place before the controllers are built. Building them also
        // clears the active mark, so a mark left by the previous row does not carry over.
        S().settings->Set<int>(tsid::merge_full, row.mergeFull);
        S().remote->fullMergePending = row.pending;
        MakeControllers();
        // The master asks for a full merge in its opening request.
        MC().SetForceFullMerge(row.forced);
        const auto root = SlaveAnswersOpening();
        ASSERT_TRUE(root->result);
        const BencEntity* times = root->reply.Get("owner_times");
        ASSERT_EQ(times != nullptr, row.offered);
        if (times != nullptr) {
            const auto& list = static_cast<const BencodedList&>(*times);
            ASSERT_EQ(list.GetCount(), 1u);
            EXPECT_EQ(list.GetInt64(0), 9);
        }
        // Only the choice made because of a pending or forced full merge
        // marks one active.
        const bool consumed = row.mergeFull == 0 && (row.pending || row.forced);
        EXPECT_EQ(S().remote->fullMergeActive, consumed);
        EXPECT_EQ(S().remote->fullMergePending, row.pending && !consumed);

        // "start_full_merge" repeats the offer unless a full merge is active.
        const auto start = Run(SC(), Named("conv_table"));
        EXPECT_TRUE(start->result);
        EXPECT_EQ(HandshakeText(start->reply, "m"), "start_full_merge");
        // This condition differs from the one for "root". With merge_full 1 the "root" carried no
        // owner times, but no full merge was marked active either, so "start_full_merge" does
        // carry them.
        EXPECT_EQ(start->reply.Get("owner_times") != nullptr, !consumed);
        EXPECT_EQ(HandshakeText(start->reply, "hash"), HashText(S().TreeHash()));
    }
}

// ---- peer and ACL tables

TEST_F(MergeControllerTest, PeerTablesAreExchangedOnceAndVerified) {
    const PeerID third = MakePeer(0xA0);
    S().AddFile("a", third, 3);
    MakeControllers();  // the slave's table: itself, the third, the master
    // The highest id is one less than the number of entries: 2 means the ids 0, 1 and 2. The order
    // of the ids in the reply below depends on this numbering.
    ASSERT_EQ(S().ctx->peerIds->GetTableInfo().first, 2u);

    const auto root = SlaveAnswersOpening();
    ASSERT_TRUE(root->result);
    const BencodedDict& r = root->reply;
    // The master's cache of the slave's table is empty: the whole table.
    EXPECT_EQ(r.GetInt64("first_peer_id"), 0);
    ASSERT_NE(r.Get("peer_ids"), nullptr);
    const auto& ids = static_cast<const BencodedList&>(*r.Get("peer_ids"));
    ASSERT_EQ(ids.GetCount(), 3u);
    EXPECT_EQ(ids.GetStringCopy(0), IdBytes(S().own));
    EXPECT_EQ(ids.GetStringCopy(1), IdBytes(third));
    EXPECT_EQ(ids.GetStringCopy(2), IdBytes(M().own));
    EXPECT_EQ(HandshakeText(r, "my_peers_hash"), HashText(S().ctx->peerIds->GetTableInfo().second));

    const auto answer = Run(MC(), OverTheWire(r));
    ASSERT_TRUE(answer->result) << MC().GetErrorMessage();
    // The master now reads the slave's owner ids as its own.
    ConversionTableStorage& masterTables = *M().ctx->conversionTables;
    // The remote's index in the master's own table selects which remote's conversion table is
    // meant.
    const uint32_t slot = Access::RemotePeerIndex(MC());
    // The lookup turns a remote id into a local one. Remote 0 is the slave and gives its index at
    // the master, remote 1 is the third peer and gives the index it received on arrival, and
    // remote 2 is the master itself and gives 0.
    EXPECT_EQ(masterTables.Get(ConversionTableStorage::kOwnerIds, 0, slot), Access::RemotePeerIndex(MC()));
    EXPECT_EQ(masterTables.Get(ConversionTableStorage::kOwnerIds, 1, slot), M().ctx->peerIds->Find(third));
    EXPECT_EQ(masterTables.Get(ConversionTableStorage::kOwnerIds, 2, slot), 0u);
    // The hash of the slave's table is stored with the cached ids, so the next opening request can
    // show which state of the table the master holds.
    EXPECT_EQ(masterTables.GetInfo(ConversionTableStorage::kOwnerIds, slot).second,
              S().ctx->peerIds->GetTableInfo().second);
    // And sends its own table, which the slave's cache lacks.
    ASSERT_EQ(HandshakeText(answer->reply, "m"), "conv_table");
    EXPECT_EQ(answer->reply.GetInt64("first_peer_id"), 0);
    const auto start = Run(SC(), OverTheWire(answer->reply));
    ASSERT_TRUE(start->result) << SC().GetErrorMessage();
    EXPECT_EQ(HandshakeText(start->reply, "m"), "start_full_merge");

    // The next merge finds both caches current: no table travels again.
    MakeControllers();
    const auto again = SlaveAnswersOpening();
    EXPECT_EQ(again->reply.Get("peer_ids"), nullptr);
    // The slave's cache of the master's table was filled by "conv_table" in the first merge, so it
    // now reports the master's highest id where it would otherwise report -1.
    EXPECT_EQ(again->reply.GetInt64("your_peers_max_id"), M().ctx->peerIds->GetTableInfo().first);
    const auto next = Run(MC(), OverTheWire(again->reply));
    ASSERT_TRUE(next->result);
    EXPECT_EQ(next->reply.Get("peer_ids"), nullptr);

    // A peer added on the slave since then goes out alone.
    S().AddFile("b", MakePeer(0xC0), 4);
    MakeControllers();
    const auto grown = SlaveAnswersOpening();
    // The master holds the ids 0 to 2, so the group starts at 3 and contains the one new peer. The
    // hash sent with it still has to match the whole table after the new id is added.
    EXPECT_EQ(grown->reply.GetInt64("first_peer_id"), 3);
    EXPECT_EQ(static_cast<const BencodedList*>(grown->reply.Get("peer_ids"))->GetCount(), 1u);
    EXPECT_TRUE(Run(MC(), OverTheWire(grown->reply))->result) << MC().GetErrorMessage();
}

// The rows start from a correct id and table hash and spoil one thing each, so a refusal can be
// put down to that one thing.
TEST_F(MergeControllerTest, MalformedPeerGroupsAreInvalid) {
    MakeControllers();
    const std::string own = IdBytes(S().own);
    // Taken after the controllers are made, because making them adds the remote to the table and
    // so changes its hash.
    const std::string hash = HashText(S().ctx->peerIds->GetTableInfo().second);
    struct Row {
        const char* what;
        BencodedDict message;
        const char* log;
    };
    // The ids are sent as one string instead of a list; the first id and the hash are present, so
    // the type is the one thing out of order.
    BencodedDict notAList = Named("conv_table");
    notAList.InsertInt("first_peer_id", 0);
    notAList.InsertString("my_peers_hash", hash.data(), static_cast<int64_t>(hash.size()));
    notAList.InsertString("peer_ids", own.data(), static_cast<int64_t>(own.size()));
    BencodedDict negative = WithPeers("conv_table", 0, {own}, hash);
    negative.Erase("first_peer_id");
    negative.InsertInt("first_peer_id", -1);
    // The last row is well formed and so passes the checks on shape. It fails because the slave
    // has no cached ids, and a group that starts at 5 would leave 0 to 4 undefined; hence the
    // different log text.
    const std::vector<Row> rows = {
        {"19-byte id", WithPeers("conv_table", 0, {own.substr(0, 19)}, hash), "bad 'conv_table' message"},
        {"21-byte id", WithPeers("conv_table", 0, {own + "x"}, hash), "bad 'conv_table' message"},
        {"empty list", WithPeers("conv_table", 0, {}, hash), "bad 'conv_table' message"},
        {"no table hash", WithPeers("conv_table", 0, {own}, ""), "bad 'conv_table' message"},
        {"ids not a list", notAList, "bad 'conv_table' message"},
        {"negative first id", negative, "bad 'conv_table' message"},
        {"a gap after the cached ids", WithPeers("conv_table", 5, {own}, hash), "got unexpected first_peer_id 5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MakeControllers();
        // Counted after the controllers are made, since they add peers themselves. The count must
        // be the same at the end, so a refused group may not leave entries behind in either table.
        const size_t peersBefore = M().ctx->peerIds->Size() + S().ctx->peerIds->Size();
        TakeNewLogTexts();
        const auto request = Run(SC(), row.message);
        EXPECT_FALSE(request->result);
        EXPECT_EQ(request->reply.Get("m"), nullptr);
        EXPECT_EQ(SC().GetErrorCode(), SE_MC_INVALID_MESSAGE);
        EXPECT_EQ(SC().GetErrorMessage(), "Failed to process message 'conv_table'.");
        EXPECT_TRUE(HandshakeLogHas(TakeNewLogTexts(), row.log));
        EXPECT_EQ(M().ctx->peerIds->Size() + S().ctx->peerIds->Size(), peersBefore);
    }
}

TEST_F(MergeControllerTest, APeerTableThatDoesNotVerifyFailsAndStartsOverNextTime) {
    S().AddFile("a", S().own, 1);  // trees that differ: the tables are read
    MakeControllers();
    const auto root = SlaveAnswersOpening();
    BencodedDict reply = OverTheWire(root->reply);
    std::string wrong = HandshakeText(reply, "my_peers_hash");
    // Flipping bits with a mask that is not zero changes the byte whatever its value, so the hash
    // is sure to differ from the real one while keeping its length.
    wrong[0] = static_cast<char>(wrong[0] ^ 0x55);
    reply.Erase("my_peers_hash");
    reply.InsertString("my_peers_hash", wrong.data(), static_cast<int64_t>(wrong.size()));
    TakeNewLogTexts();
    const auto answer = Run(MC(), reply);
    EXPECT_FALSE(answer->result);
    EXPECT_EQ(MC().GetErrorCode(), SE_MC_INVALID_MESSAGE);
    EXPECT_TRUE(HandshakeLogHas(TakeNewLogTexts(),
                            "peer_id table doesn't match after merge, will reset cache and start over next time"));
    const uint32_t slot = Access::RemotePeerIndex(MC());
    // The cached ids are dropped as a whole and not kept up to the point of failure, because a
    // partly right table would turn remote owner ids into the wrong peers.
    EXPECT_EQ(M().ctx->conversionTables->GetInfo(ConversionTableStorage::kOwnerIds, slot).first,
              ConversionTableStorage::kNoId);

    // The next merge asks for the whole table again and takes it.
    MakeControllers();
    const BencodedDict opening = OpeningRequest();
    // The emptied cache is announced as -1, which makes the slave begin again at id 0. The retry
    // needs no other repair and succeeds with the unaltered hash.
    EXPECT_EQ(opening.GetInt64("your_peers_max_id"), -1);
    const auto retry = Run(SC(), opening);
    EXPECT_EQ(retry->reply.GetInt64("first_peer_id"), 0);
    EXPECT_TRUE(Run(MC(), OverTheWire(retry->reply))->result) << MC().GetErrorMessage();
}

TEST_F(MergeControllerTest, AStaleCachedTableHashBringsTheWholeTable) {
    S().AddFile("a", MakePeer(0xA0), 1);
    MakeControllers();
    // A first exchange fills the master's cache, so the second opening request really does state a
    // table.
    Run(MC(), OverTheWire(SlaveAnswersOpening()->reply));
    // The slave claims the master's max id with a hash of another table.
    MakeControllers();
    BencodedDict opening = OpeningRequest();
    // The message being edited is the master's request. It keeps the slave's true highest id but
    // pairs it with a foreign hash, so a slave that looked at the id alone would find nothing new
    // and send no table. The hash must decide.
    opening.Erase("your_peers_hash");
    const std::string other(20, '\x42');
    opening.InsertString("your_peers_hash", other.data(), 20);
    opening.Erase("your_peers_max_id");
    opening.InsertInt64("your_peers_max_id", static_cast<int64_t>(S().ctx->peerIds->GetTableInfo().first));
    TakeNewLogTexts();
    const auto root = Run(SC(), opening);
    EXPECT_EQ(root->reply.GetInt64("first_peer_id"), 0);
    EXPECT_EQ(static_cast<const BencodedList*>(root->reply.Get("peer_ids"))->GetCount(),
              S().ctx->peerIds->Size());
    EXPECT_TRUE(HandshakeLogHas(TakeNewLogTexts(), "got unexpected peer_id table hash/size ("));
}

TEST_F(MergeControllerTest, AclTablesTravelAsDictionariesAndAreValidated) {
    for (Folder* f : {&M(), &S()}) {
        // Both folders need the mode and a bridge for the same storage type before the controllers
        // are made, so that ACLs are exchanged and can be read on arrival.
        f->ctx->posixAclMode = 1;
        f->ctx->bridge = CreateFSBridgeForType(StorageType::Posix);
    }
    std::unique_ptr<FSAclBase> alice = std::make_unique<FSAclPosix>(1000, 100, 0640, "alice", "staff");
    std::unique_ptr<FSAclBase> bob = std::make_unique<FSAclPosix>(1001, 100, 0600, "bob", "staff");
    // The order of interning sets the ids: alice gets 0 and bob gets 1, which is why the lookup
    // for remote id 1 below has to find bob.
    S().ctx->acls->Intern(alice);
    S().ctx->acls->Intern(bob);
    S().AddFile("a", S().own, 1);
    MakeControllers();
    const auto root = SlaveAnswersOpening();
    ASSERT_TRUE(root->result);
    EXPECT_EQ(root->reply.GetInt64("first_fs_acl_id"), 0);
    ASSERT_NE(root->reply.Get("fs_acls"), nullptr);
    EXPECT_EQ(static_cast<const BencodedList*>(root->reply.Get("fs_acls"))->GetCount(), 2u);
    const auto answer = Run(MC(), OverTheWire(root->reply));
    ASSERT_TRUE(answer->result) << MC().GetErrorMessage();
    // The master began without ACLs, so both entries were added by the exchange. As with the owner
    // ids, the conversion table then leads from the slave's id to the master's own.
    EXPECT_EQ(M().ctx->acls->Size(), 2u);
    const uint32_t slot = Access::RemotePeerIndex(MC());
    EXPECT_EQ(M().ctx->conversionTables->Get(ConversionTableStorage::kAclIds, 1, slot),
              M().ctx->acls->Find(FSAclPosix(1001, 100, 0600, "bob", "staff")));

    struct Row {
        const char* what;
        BencodedDict element;
        bool dict;
    };
    BencodedDict unknownKind;
    unknownKind.InsertInt("uid", 5);
    // The first row puts a number into the list, the second a dictionary that does not say which
    // kind of ACL it is. Its empty element goes unused, because the dict flag is false.
    for (const Row& row : {Row{"not a dictionary", BencodedDict(), false}, Row{"no kind", unknownKind, true}}) {
        SCOPED_TRACE(row.what);
        MakeControllers();
        BencodedDict message = Named("conv_table");
        message.InsertInt("first_fs_acl_id", 0);
        // The hash has the proper length, so the message gets past that check and is refused
        // because of the element.
        const std::string hash(20, '\x01');
        message.InsertString("my_fs_acl_hash", hash.data(), 20);
        BencodedList& list = message.InsertList("fs_acls");
        if (row.dict) {
            list.Append(BencodedDict(row.element));
        } else {
            list.AppendInt(3);
        }
        TakeNewLogTexts();
        const auto request = Run(SC(), message);
        EXPECT_FALSE(request->result);
        EXPECT_EQ(SC().GetErrorCode(), SE_MC_INVALID_MESSAGE);
        // Just the dictionary gets as far as the ACL parser and its log line; a number is refused
        // before that.
        EXPECT_EQ(HandshakeLogHas(TakeNewLogTexts(), "can't parse acl: "), row.dict);
    }
}

TEST_F(MergeControllerTest, TablesBeforeFileBatchesSendWhatTheRemoteLacks) {
    // The controllers come first, so the slave's table holds itself as 0 and the master as 1, and
    // the two owners added afterwards get 2 and 3. This is the case of a table that grows after
    // the handshake.
    MakeControllers();
    S().AddFile("a", MakePeer(0xA0), 1);
    S().AddFile("b", MakePeer(0xA3), 1);  // the slave's table: ids 0 to 3
    struct Row {
        int32_t known;
        int64_t first;  // -1: nothing sent
        int32_t knownAfter;
    };
    // Sending starts one above the highest known id: -1 gives all 4 entries from 0, 1 gives the 2
    // entries from id 2, and 3 gives nothing, as the remote already holds the last id.
    for (const Row& row : {Row{-1, 0, 3}, Row{1, 2, 3}, Row{3, -1, 3}}) {
        SCOPED_TRACE(row.known);
        Access::RemotePeersKnownMaxId(SC()) = row.known;
        BencodedDict reply;
        SC().SendConvTables(reply);
        EXPECT_EQ(reply.Get("first_peer_id") != nullptr, row.first >= 0);
        if (row.first >= 0) {
            EXPECT_EQ(reply.GetInt64("first_peer_id"), row.first);
            EXPECT_EQ(static_cast<const BencodedList*>(reply.Get("peer_ids"))->GetCount(),
                      static_cast<size_t>(4 - row.first));
        }
        // No ACLs exist: no ACL group, however little the remote knows.
        EXPECT_EQ(reply.Get("first_fs_acl_id"), nullptr);
        // The known id moves up to the end of the table as part of sending, so a following batch
        // does not repeat the same peers.
        EXPECT_EQ(Access::RemotePeersKnownMaxId(SC()), row.knownAfter);
        EXPECT_EQ(Access::RemoteAclsKnownMaxId(SC()), -1);
    }
}

// For a remote below version 3 the tables are left out in both directions: not announced, not sent
// and not read.
TEST_F(MergeControllerTest, AgentsBelowThreeKnowNoTables) {
    S().AddFile("a", MakePeer(0xA0), 1);
    SetVersions(kHandshakeBelow3, kHandshakeBelow3);
    MakeControllers();
    const auto root = SlaveAnswersOpening();
    ASSERT_TRUE(root->result);
    for (const std::string& key : kHandshakeTableStateKeys) EXPECT_EQ(root->reply.Get(key), nullptr) << key;
    EXPECT_EQ(root->reply.Get("peer_ids"), nullptr);
    BencodedDict files;
    SC().SendConvTables(files);
    EXPECT_TRUE(files.GetDictMap().empty());

    // Received table keys are ignored, even malformed ones.
    const std::string own = IdBytes(S().own);
    // The same 19-byte id ends the merge for a newer remote. Here it has no effect, which shows
    // that the keys are not looked at, and the merge goes on to "start_full_merge".
    const auto request = Run(SC(), WithPeers("conv_table", 0, {own.substr(0, 19)}, "x"));
    EXPECT_TRUE(request->result);
    EXPECT_EQ(HandshakeText(request->reply, "m"), "start_full_merge");
    EXPECT_EQ(SC().GetErrorCode(), 0);
}

// ---- availability exchange

TEST_F(MergeControllerTest, AvailabilityIsExchangedWhenTheTreesAreEqual) {
    // Equal trees are needed first, because here the availability exchange takes the place that
    // the end of the merge would otherwise have after "root".
    for (Folder* f : {&M(), &S()}) f->AddFile("a", M().own, 1);
    MakeControllers(true);
    const Conversation c = Converse();
    // Neither side knew the other's list: the slave sends its own, and the
    // master answers with its own since the slave's "prev_hash" is not it.
    EXPECT_EQ(c.Names(), "M:get_root S:root M:get_have_pieces S:have_pieces M:have_pieces");
    EXPECT_FALSE(c.failed);
    EXPECT_FALSE(c.endedOnMaster);
    // The turns are counted from 0 in the order of the names above, so 2 is "get_have_pieces" from
    // the master and 3 is the slave's "have_pieces".
    const BencodedDict& ask = c.turns[2].message;
    // A side that knows nothing of the other's list sends zeros of the hash length as "prev_hash",
    // in the same way as an empty tree is sent.
    EXPECT_EQ(HandshakeText(ask, "prev_hash"), std::string(20, '\0'));
    const BencodedDict& slaveHas = c.turns[3].message;
    const ByteVector& slaveHash = S().tree->GetHavePiecesHash(merge_fixture::kCurrentVersion);
    EXPECT_EQ(HandshakeText(slaveHas, "hash"), HashText(slaveHash));
    EXPECT_EQ(HandshakeText(slaveHas, "prev_hash"), std::string(20, '\0'));
    const ByteVector& slaveBits = S().tree->GetAvailabilityData(merge_fixture::kCurrentVersion);
    // The bits are left out when the list is empty, so a missing "bitlist" does not by itself mean
    // that the remote's list is already known.
    EXPECT_EQ(slaveHas.Get("bitlist") != nullptr, !slaveBits.empty());
    EXPECT_TRUE(MC().IsHavePiecesReceived());
    EXPECT_EQ(MC().GetRemoteHavePieces(), slaveBits);
    EXPECT_TRUE(SC().IsHavePiecesReceived());
    EXPECT_EQ(SC().GetErrorCode(), 0);

    // Each side already holds the other's current hash: nothing travels.
    const ByteVector masterHash = M().tree->GetHavePiecesHash(merge_fixture::kCurrentVersion);
    // The last argument is the hash of the other side's list, as remembered from before. The
    // master's question then names the slave's current hash, so no bits come back, and the slave's
    // "prev_hash" names the master's, so the master need not answer and the conversation ends
    // there.
    masterController = MakeController(M(), true, true, slaveHash);
    slaveController = MakeController(S(), false, true, masterHash);
    const Conversation known = Converse();
    EXPECT_EQ(known.Names(), "M:get_root S:root M:get_have_pieces S:have_pieces");
    EXPECT_EQ(known.turns[3].message.Get("bitlist"), nullptr);
    EXPECT_TRUE(known.endedOnMaster);
    EXPECT_FALSE(known.failed);
}

// Without "prev_hash" the master cannot tell that the slave lacks its list, so it sends nothing in
// return. The slave, which has the last word in this exchange, stops there as well; both still
// keep the received bits.
TEST_F(MergeControllerTest, HavePiecesEndsOnTheMasterWithoutPrevHashAndOnTheSlave) {
    MakeControllers(true);
    BencodedDict message = Named("have_pieces");
    const std::string bits = "\x80";
    message.InsertString("bitlist", bits.data(), 1);
    for (SyncFolderMergeController* c : {&MC(), &SC()}) {
        const auto request = Run(*c, message);
        EXPECT_TRUE(request->result);
        EXPECT_EQ(request->reply.Get("m"), nullptr);
        EXPECT_TRUE(c->IsHavePiecesReceived());
        EXPECT_EQ(c->GetRemoteHavePieces(), ByteVector(bits));
    }
}

TEST_F(MergeControllerTest, ATreeChangedDuringTheExchangeCancelsIt) {
    for (Folder* f : {&M(), &S()}) f->AddFile("a", M().own, 1);
    MakeControllers(true);
    const auto root = SlaveAnswersOpening();
    const auto ask = Run(MC(), OverTheWire(root->reply));
    ASSERT_EQ(HandshakeText(ask->reply, "m"), "get_have_pieces");
    // The change falls between "root", where the trees were found equal, and the master's
    // question. The bits describe a particular tree, so the slave has to compare its hash again
    // before answering.
    S().AddFile("b", S().own, 2);
    TakeNewLogTexts();
    const auto answer = Run(SC(), OverTheWire(ask->reply));
    EXPECT_FALSE(answer->result);
    EXPECT_EQ(answer->reply.Get("m"), nullptr);
    EXPECT_EQ(SC().GetErrorCode(), SE_MC_HASH_CHANGED_DURING_MERGE);
    EXPECT_EQ(SC().GetErrorMessage(), "Cancel request. Hash was changed during merge");
    EXPECT_TRUE(HandshakeLogHas(TakeNewLogTexts(), "tree hash changed while merging, cancelling get_have_pieces request"));

    M().AddFile("b", S().own, 2);
    // A "have_pieces" with no more than its name would do for this check: the previous change to
    // the master's tree is what ends it, and the code is the one for a changed hash and not for an
    // invalid message.
    const auto late = Run(MC(), Named("have_pieces"));
    EXPECT_FALSE(late->result);
    EXPECT_EQ(MC().GetErrorCode(), SE_MC_HASH_CHANGED_DURING_MERGE);
}

}  // namespace
