#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/TreeFixture.h"
#include "LineCapture.h"

namespace entry_errors_test {

using F = SyncFileEntry;
using S = SyncFileEntry::ErrorStatus;
using tree_fixture::Tree;

constexpr uint32_t kErrorStatusField = 17;
constexpr uint32_t kAclField = 5;
constexpr uint32_t kRenameField = 7;

struct EntryErrors : ::testing::Test {
    Tree t;
    F* e = t.Add(&t.root(), "a.txt", FT_FILE);

    void ClearModified() { e->SetFlag(F::modified, false); }
};

TEST_F(EntryErrors, AddKeepsFirstOrderAndReplacesDetailInPlace) {
    struct Step {
        S add;
        bool changed;
        std::vector<S> after;
    };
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
    EXPECT_EQ(e->FindErrorStatus(4), S(0, -1));
}

TEST_F(EntryErrors, HasAndRemove) {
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
    EXPECT_FALSE(FileEntryExtra(e).Has(kErrorStatusField));
}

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
    EXPECT_FALSE(e->AddErrorStatus(S(100, 1)));
    EXPECT_FALSE(e->IsModified());
    EXPECT_EQ(e->GetErrorStatusList(), full);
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
    for (const char* text : {"", "ERROR_LOCK", "ERROR_LOCK_BUSY ", "error_lock_busy"})
        EXPECT_EQ(F::ErrorStatusCodeFromName(text), -1) << text;
    EXPECT_EQ(F::ErrorStatusName(24), "Unknown error type");
    EXPECT_EQ(F::ErrorStatusName(-1), "Unknown error type");
}

TEST_F(EntryErrors, UnknownCodeHasEmptyNameInList) {
    e->AddErrorStatus(S(4));
    e->AddErrorStatus(S(77));
    EXPECT_EQ(F::ErrorStatusName(77), "Unknown error type");
    EXPECT_EQ(e->GetErrorStatusNames(), (std::vector<std::string>{"ERROR_READ_ACL", ""}));
    EXPECT_EQ(F::ErrorStatusName(77), "Unknown error type");
}

TEST_F(EntryErrors, CheckConsistencyReportsFirstFailure) {
    LineCapture log;
    EXPECT_TRUE(e->CheckConsistency(*t.ctx));
    EXPECT_FALSE(log.Saw("assert failed"));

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
        {"no name", [](F* x) { FileEntryExtra(x).Remove(0); }, 3013},
        {"unknown ACL id",
         [](F* x) {
             const uint8_t id[4] = {2, 0, 0, 0};
             FileEntryExtra(x).Set(kAclField, id, 4, 4);
         },
         3030},
        {"all-zero rename record",
         [](F* x) {
             const uint8_t zero[16] = {};
             FileEntryExtra(x).Set(kRenameField, zero, 16, 16);
         },
         3051},
    };
    for (const Case& c : cases) {
        F copy(*e);
        c.damage(&copy);
        const F before(copy);
        log.Take();
        EXPECT_FALSE(copy.CheckConsistency(*t.ctx)) << c.what;
        const std::vector<std::string> lines = log.Take();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_NE(lines[0].find("assert failed sync/fs/SyncFileEntry:" + std::to_string(c.line)), std::string::npos)
            << lines[0];
        EXPECT_EQ(copy.GetExtraPresence(), before.GetExtraPresence()) << c.what;
    }
}

}  // namespace entry_errors_test
