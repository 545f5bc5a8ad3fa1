/*
 * Exercises the error records kept on a file entry, the consistency check that reports damaged
 * entries, and the making of a record from an error. The records live in one extra field of the
 * entry, so the tests look at both the list calls and whether that field is present. The
 * consistency tests damage a copy of an entry and match the line number logged by the failing
 * check, which also pins the order of the checks. They depend on the peer table the fixture
 * installs, where index 1 is known and index 2 is not. The last test checks which errors reach the
 * context's error store and how their index there becomes the record's detail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "errors/ErrorInfo.h"
#include "fs/ErrorStorage.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/TreeFixture.h"
#include "LineCapture.h"
#include "storage/StorageTestDb.h"
#include "support/TestFolderKey.h"

namespace entry_errors_test {

using F = SyncFileEntry;
using S = SyncFileEntry::ErrorStatus;
using tree_fixture::Tree;

// These numbers address the entry's extra fields directly, letting tests see or damage stored data
// without going through the entry's own setters.
constexpr uint32_t kErrorStatusField = 17;
constexpr uint32_t kAclField = 5;
constexpr uint32_t kRenameField = 7;

// This agent is peer 0 of the folder's peer table, another agent peer 1.
struct EntryErrors : ::testing::Test {
    // Declared before e, whose initializer already adds to this tree; members are initialized in
    // declaration order.
    Tree t;
    F* e = t.Add(&t.root(), "a.txt", FT_FILE);
    std::shared_ptr<FolderKey> key = testsupport::TestFolderKey(9, testsupport::CountingPeer(0xA0));
    const PeerID other = testsupport::CountingPeer(0x40);

    void SetUp() override {
        ASSERT_TRUE(key);
        t.ctx->peerIds = std::make_shared<PeerIDStorage>(key);
        // Owner 1 being valid and owner 2 being out of range in the tests below both rest on this
        // index.
        ASSERT_EQ(t.ctx->peerIds->GetOrAdd(other).first, 1u);
    }

    // Called before an operation so that IsModified afterwards speaks for that operation alone.
    void ClearModified() { e->SetFlag(F::modified, false); }
};

TEST_F(EntryErrors, AddKeepsFirstOrderAndReplacesDetailInPlace) {
    struct Step {
        S add;
        bool changed;
        std::vector<S> after;
    };
    // Each step builds on the list left by the one before. S(3) carries detail -1; adding S(3, 9)
    // later changes the detail in the first slot instead of appending, and repeating an identical
    // pair reports no change and leaves the entry unmodified.
    const Step steps[] = {
        {S(3), true, {S(3, -1)}},
        {S(3), false, {S(3, -1)}},
        {S(1, 7), true, {S(3, -1), S(1, 7)}},
        {S(3, 9), true, {S(3, 9), S(1, 7)}},
        {S(1, 7), false, {S(3, 9), S(1, 7)}},
        {S(static_cast<int32_t>(0x80000002), 2), true, {S(3, 9), S(1, 7), S(static_cast<int32_t>(0x80000002), 2)}},
    };
    for (const Step& step : steps) {
        ClearModified();
        EXPECT_EQ(e->AddErrorStatus(step.add), step.changed) << step.add.code;
        EXPECT_EQ(e->IsModified(), step.changed) << step.add.code;
        EXPECT_EQ(e->GetErrorStatusList(), step.after) << step.add.code;
    }
    EXPECT_EQ(e->FindErrorStatus(1), S(1, 7));
    // A code that is not in the list comes back as code 0 with detail -1.
    EXPECT_EQ(e->FindErrorStatus(4), S(0, -1));
}

TEST_F(EntryErrors, HasAndRemove) {
    // Code 0 asks whether there is any record at all, so it is false on a fresh entry.
    EXPECT_FALSE(e->HasErrorStatus(0u));
    EXPECT_FALSE(e->RemoveErrorStatusCode(0));
    EXPECT_FALSE(e->RemoveErrorStatusCode(3));

    e->AddErrorStatus(S(1));
    e->AddErrorStatus(S(3, 4));
    EXPECT_TRUE(e->HasErrorStatus(0u));
    EXPECT_TRUE(e->HasErrorStatus(3u));
    EXPECT_FALSE(e->HasErrorStatus(2u));
    EXPECT_TRUE(e->HasErrorStatus());

    // Code 0 answers whether there is a record and removes nothing.
    EXPECT_TRUE(e->RemoveErrorStatusCode(0));
    EXPECT_EQ(e->GetErrorStatusList().size(), 2u);
    EXPECT_FALSE(e->RemoveErrorStatusCode(2));
    EXPECT_TRUE(e->RemoveErrorStatusCode(1));
    EXPECT_EQ(e->GetErrorStatusList(), std::vector<S>{S(3, 4)});
    EXPECT_TRUE(e->RemoveErrorStatusCode(3));
    // Removing the last record drops the extra field too, rather than leaving an empty list
    // stored.
    EXPECT_FALSE(FileEntryExtra(e).Has(kErrorStatusField));
}

// Codes with the top bit set are negative as int32_t. The call without an argument ignores them,
// while asking for the exact code or for code 0 still finds them.
TEST_F(EntryErrors, OnlyNegativeCodesDoNotCountAsAnError) {
    e->AddErrorStatus(S(static_cast<int32_t>(0x80000001)));
    EXPECT_FALSE(e->HasErrorStatus());
    EXPECT_TRUE(e->HasErrorStatus(0x80000001u));
    EXPECT_TRUE(e->HasErrorStatus(0u));
}

TEST_F(EntryErrors, FullListRefusesANewCodeButTakesANewDetail) {
    for (int32_t code = 1; code <= static_cast<int32_t>(F::kMaxErrorStatuses); ++code)
        ASSERT_TRUE(e->AddErrorStatus(S(code)));
    const std::vector<S> full = e->GetErrorStatusList();
    ClearModified();
    // Code 100 is new and there is no slot left, so the call fails and leaves both the list and
    // the modified flag alone.
    EXPECT_FALSE(e->AddErrorStatus(S(100, 1)));
    EXPECT_FALSE(e->IsModified());
    EXPECT_EQ(e->GetErrorStatusList(), full);
    // Code 31 is already listed, so only its detail changes and no slot is needed. This relies on
    // kMaxErrorStatuses being at least 31.
    EXPECT_TRUE(e->AddErrorStatus(S(31, 5)));
    EXPECT_EQ(e->FindErrorStatus(31), S(31, 5));
}

TEST_F(EntryErrors, ClearAndCopy) {
    F* other = t.Add(&t.root(), "b.txt", FT_FILE);
    e->AddErrorStatus(S(2, 1));
    e->AddErrorStatus(S(5));
    other->CopyErrorStatuses(*e);
    EXPECT_EQ(other->GetErrorStatusList(), e->GetErrorStatusList());
    e->ClearErrorStatuses();
    EXPECT_FALSE(FileEntryExtra(e).Has(kErrorStatusField));
    // Copying replaces and does not merge: an empty source removes the target's field. Here other
    // is the local entry, hiding the fixture's peer id of that name.
    other->CopyErrorStatuses(*e);
    EXPECT_FALSE(FileEntryExtra(other).Has(kErrorStatusField));
}

TEST(EntryErrorNames, NamesAndCodes) {
    struct Case {
        uint32_t code;
        const char* name;
    };
    const Case cases[] = {
        {0, "ERROR_NONE"},
        {5, "ERROR_SET_MODIFICATION_TIME"},
        {23, "ERROR_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE"},
        {0x80000003, "ERROR_MOVE_FILE_IN_PLACE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(F::ErrorStatusName(static_cast<int32_t>(c.code)), c.name);
        EXPECT_EQ(static_cast<uint32_t>(F::ErrorStatusCodeFromName(c.name)), c.code);
    }
    // The lookup wants the exact text: a prefix, a trailing space or another letter case gives -1,
    // as does an empty string.
    for (const char* text : {"", "ERROR_LOCK", "ERROR_LOCK_BUSY ", "error_lock_busy"})
        EXPECT_EQ(F::ErrorStatusCodeFromName(text), -1) << text;
    EXPECT_EQ(F::ErrorStatusName(24), "Unknown error type");
    EXPECT_EQ(F::ErrorStatusName(-1), "Unknown error type");
}

TEST_F(EntryErrors, UnknownCodeHasEmptyNameInList) {
    e->AddErrorStatus(S(4));
    e->AddErrorStatus(S(77));
    EXPECT_EQ(F::ErrorStatusName(77), "Unknown error type");
    // In the list an unknown code yields an empty string, keeping names aligned with records,
    // whereas the direct lookup yields a fixed phrase.
    EXPECT_EQ(e->GetErrorStatusNames(), (std::vector<std::string>{"ERROR_READ_ACL", ""}));
    // Asked again after the list was built, since that must not leave an empty name registered for
    // 77.
    EXPECT_EQ(F::ErrorStatusName(77), "Unknown error type");
}

TEST_F(EntryErrors, CheckConsistencyReportsFirstFailure) {
    LineCapture log;
    EXPECT_TRUE(e->CheckConsistency(*t.ctx));
    EXPECT_FALSE(log.Saw("assert failed"));

    // The line field is the number expected in the logged assertion, so it identifies which check
    // failed. The lambdas capture nothing and therefore convert to the plain function pointer.
    struct Case {
        const char* what;
        void (*damage)(F*);
        int line;
    };
    const Case cases[] = {
        {"unknown state without name",
         [](F* x) {
             x->SetStateRaw(F::kUnknown);
             FileEntryExtra(x).Remove(0);
         },
         3006},
        {"a type no entry kind has", [](F* x) { x->SetTypeRaw(static_cast<FileType>(7)); }, 3009},
        {"the largest four-bit type", [](F* x) { x->SetTypeRaw(static_cast<FileType>(15)); }, 3009},
        {"no name", [](F* x) { FileEntryExtra(x).Remove(0); }, 3013},
        {"unknown ACL id",
         [](F* x) {
             const uint8_t id[4] = {2, 0, 0, 0};
             FileEntryExtra(x).Set(kAclField, id, 4, 4);
         },
         3030},
        {"owner id beyond the peer table", [](F* x) { x->SetOwnerIDRaw(2); }, 3019},
        {"unknown ACL before the owner check",
         [](F* x) {
             // Both the owner and the ACL are bad here. The expected number is the one for the
             // owner alone, which proves that the owner is checked before the ACL.
             x->SetOwnerIDRaw(2);
             const uint8_t id[4] = {2, 0, 0, 0};
             FileEntryExtra(x).Set(kAclField, id, 4, 4);
         },
         3019},
        {"all-zero rename record",
         [](F* x) {
             const uint8_t zero[16] = {};
             FileEntryExtra(x).Set(kRenameField, zero, 16, 16);
         },
         3051},
        {"rename by an agent the peer table does not know",
         [](F* x) {
             // The first eight bytes are the renaming agent's short key, lowest byte first. It is
             // non-zero, so the all-zero check passes and the failure comes from the peer lookup.
             const uint8_t record[16] = {1, 2, 3, 4, 5, 6, 7, 8, 1};
             FileEntryExtra(x).Set(kRenameField, record, 16, 16);
         },
         3056},
    };
    for (const Case& c : cases) {
        // Damage goes into a fresh copy, so no case inherits the faults of the one before.
        F copy(*e);
        c.damage(&copy);
        // Taken after the damage, so the comparison below shows that the check itself neither adds
        // nor removes extra fields.
        const F before(copy);
        log.Take();
        EXPECT_FALSE(copy.CheckConsistency(*t.ctx)) << c.what;
        const std::vector<std::string> lines = log.Take();
        // Exactly one line means the check stops at the first failure.
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_NE(lines[0].find("assert failed sync/fs/SyncFileEntry:" + std::to_string(c.line)), std::string::npos)
            << lines[0];
        EXPECT_EQ(copy.GetExtraPresence(), before.GetExtraPresence()) << c.what;
    }

    // The owner and the renaming agent known to the table pass.
    e->SetOwnerIDRaw(1);
    uint8_t record[16] = {};
    const uint64_t shortKey = other.GetShortKey();
    // The shift by 8 * i puts the lowest byte of the key at index 0, whatever the machine's byte
    // order.
    for (int i = 0; i < 8; ++i) record[i] = static_cast<uint8_t>(shortKey >> (8 * i));
    e->SetRenameRecord(record);
    log.Take();
    EXPECT_TRUE(e->CheckConsistency(*t.ctx));
    EXPECT_TRUE(log.Take().empty());
}

// A load that drops the ids above a hole leaves entries naming them
// inconsistent, so they are repaired before the ids are given out again.
TEST_F(EntryErrors, IdsDroppedByALoadFailTheCheck) {
    testsupport::StorageTestDb files;
    const PeerID third = testsupport::CountingPeer(0x60);
    const PeerID fourth = testsupport::CountingPeer(0x70);
    {
        auto db = files.Open();
        PeerIDStorage peers(key);
        peers.SetDb(db.get());
        ASSERT_EQ(peers.GetOrAdd(other).first, 1u);
        ASSERT_EQ(peers.GetOrAdd(third).first, 2u);
        ASSERT_EQ(peers.GetOrAdd(fourth).first, 3u);
        // The ids must reach the file before this scope closes the database, because the row is
        // deleted and the table loaded again from that file.
        ASSERT_TRUE(testsupport::StorageTestDb::Flush(*db));
    }
    // The key is the index as four little-endian bytes, so this removes index 2 and leaves a hole
    // below index 3.
    ASSERT_EQ(files.Shell("DELETE FROM peer_id WHERE key=X'02000000';"), "");
    auto db = files.Open();
    t.ctx->peerIds = std::make_shared<PeerIDStorage>(key);
    t.ctx->peerIds->SetDb(db.get());
    ASSERT_TRUE(t.ctx->peerIds->Load());
    // Only indexes 0 and 1 remain: fourth is dropped although its own row was not deleted, because
    // it sits above the hole.
    ASSERT_EQ(t.ctx->peerIds->Size(), 2u);

    LineCapture log;
    struct Case {
        const char* what;
        uint32_t owner;
        uint64_t renamedBy;  // 0: no rename record
        int line;            // 0: consistent
    };
    // Owner 3 was valid before the reload and now fails the owner check. A rename names its agent
    // by short key instead of index, so the dropped agent fails at the later rename check even
    // with a good owner.
    const Case cases[] = {
        {"owner kept", 1, 0, 0},
        {"owner dropped", 3, 0, 3019},
        {"renamed by a kept agent", 1, other.GetShortKey(), 0},
        {"renamed by a dropped agent", 1, fourth.GetShortKey(), 3056},
    };
    for (const Case& c : cases) {
        F copy(*e);
        copy.SetOwnerIDRaw(c.owner);
        if (c.renamedBy != 0) {
            uint8_t record[16] = {};
            for (int i = 0; i < 8; ++i) record[i] = static_cast<uint8_t>(c.renamedBy >> (8 * i));
            copy.SetRenameRecord(record);
        }
        log.Take();
        EXPECT_EQ(copy.CheckConsistency(*t.ctx), c.line == 0) << c.what;
        bool sawLine = false;
        for (const std::string& line : log.Take())
            sawLine = sawLine || line.find("sync/fs/SyncFileEntry:" + std::to_string(c.line)) != std::string::npos;
        EXPECT_EQ(sawLine, c.line != 0) << c.what;
    }
}

TEST_F(EntryErrors, MakeEntersOnlyRealErrors) {
    t.ctx->errors = std::make_shared<ErrorStorage>("t");
    auto http = [](int32_t status) {
        ErrorInfo error;
        error.http_status = status;
        error.message = "status " + std::to_string(status);
        return error;
    };
    struct Case {
        const char* what;
        ErrorInfo error;
        int32_t detail;
    };
    // Order matters, as the detail is the error's index in the store. The two success statuses get
    // -1 and are not stored, the repeated 404 reuses index 0, and the system error and the error
    // code take 1 and 2, which leaves three stored errors.
    const Case cases[] = {
        {"HTTP 200 alone", http(200), -1},
        {"HTTP 204 alone", http(204), -1},
        {"HTTP 404", http(404), 0},
        {"the same 404 again", http(404), 0},
        {"a system error", ErrorInfo(13, "denied"), 1},
        {"an error code", ErrorInfo(SYNC_ERROR{7}, "code"), 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S::Make(*t.ctx, 5, c.error), S(5, c.detail)) << c.what;
    EXPECT_EQ(t.ctx->errors->Size(), 3u);
    EXPECT_EQ(t.ctx->errors->Get(0)->http_status, 404);
}

}  // namespace entry_errors_test
