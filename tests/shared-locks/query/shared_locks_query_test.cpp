// The console's "where" clauses over shared locks: the columns, the values
// each accepts, case handling, the clock of "duration", and hostile patterns.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/EntityQueryOperations.h"
#include "shared-locks/query/SharedLocksQueryComparator.h"
#include "logging/DebugOptions.h"
#include "logging/LogTestLines.h"
#include "shared-locks/LockEntry.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"

namespace shared_locks_query_test {

// One repeated byte is enough to make ids that differ from each other and from the unset id.
PeerID SharedLocksPeer(uint8_t fill) {
    PeerID id;
    id.bytes.fill(fill);
    return id;
}

// Three locks taken at CoreNow 1000, 1100 and 1190; at 1200 they have been
// held 200, 100 and 10 seconds.
std::vector<LockEntry> SharedLocksFixture() {
    // Lock A carries both a stored user name and a user record. The record wins, so "bob" must
    // find nothing while "CORP\alice" finds A.
    LockEntry a;
    a.SetFileName("Report.docx");
    a.SetPath("projects/q1");
    a.SetProcessName("WINWORD.EXE");
    a.SetUserName("bob");
    a.SetUser(std::make_shared<SharedLocksUserInfo>(SharedLocksUserInfo{"alice", "CORP"}));
    a.SetExclusiveOwner(SharedLocksPeer(0x11));
    a.SetExclusiveOwnerName("server-1");
    a.SetAccess(3);
    a.SetShareAccess(1);
    a.SetAquiryTime(1000);

    // Lock B differs from A's file name only in letter case, which lets one clause show both case
    // modes. It has no path, so its joined name is the file name alone, and no user record, so its
    // stored "carol" is what the query sees.
    LockEntry b;
    b.SetFileName("report.DOCX");
    b.SetProcessName("excel");
    b.SetUserName("carol");
    b.SetLockOwner(SharedLocksPeer(0x22));
    b.SetLockOwnerName("server-2");
    b.SetAccess(7);
    b.SetAquiryTime(1100);

    // Access is left unset here and reads as 0, the only lock of the three with that mask. The
    // process name stays empty too, which matters for the empty-needle cases.
    LockEntry c;
    c.SetFileName("notes.txt");
    // The line break shows that ^ and $ bind to the whole text and not to each line: "^projects"
    // and "line1$" would otherwise both match this path.
    c.SetPath("line1\nprojects");
    c.SetUser(std::make_shared<SharedLocksUserInfo>(SharedLocksUserInfo{"dave", ""}));
    // The name is set without an exclusive owner id, so this lock still counts as one with no
    // exclusiveOwner.
    c.SetExclusiveOwnerName("\xC3\x84rger");  // "Ärger"
    c.SetAquiryTime(1190);
    // The order fixes the letters A, B and C that the expectations use.
    return {a, b, c};
}

constexpr int64_t kSharedLocksNow = 1200;

// The letters of the fixture's locks that the query keeps ("A" the first).
std::string SharedLocksMatches(const SharedLocksQuery& query) {
    // Letters come out in fixture order, so a plain string comparison checks the whole set of
    // matches. A query that keeps nothing gives the empty string.
    std::string out;
    const std::vector<LockEntry> locks = SharedLocksFixture();
    for (size_t i = 0; i < locks.size(); ++i)
        if (query.Execute(locks[i]).IsMatched()) out += char('A' + i);
    return out;
}

// The value is pasted in as raw JSON, so a text has to bring its own quotes while a number goes in
// bare. With "=", "access" and "3" the result is
// {"operator":"=","operands":{"column":"access","value":3}}. Nothing is escaped here; a backslash
// in a value must already be doubled for JSON.
std::string SharedLocksCmp(const std::string& op, const std::string& column, const std::string& value) {
    return R"({"operator":")" + op + R"(","operands":{"column":")" + column + R"(","value":)" + value + "}}";
}

class SharedLocksQueryTest : public ::testing::Test {
protected:
    // The full mask keeps log lines from being filtered out. Taking the texts and dropping the
    // result empties what earlier tests logged, so that a test counts only its own lines.
    void SetUp() override {
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0xFFFFFFFF);
        TakeNewLogTexts();
    }
};

// The matches field is compared only where valid is true; in the refused rows its empty text
// carries no meaning.
struct SharedLocksCase {
    const char* what;
    // An absent clause reaches the query as a null pointer and "{}" as an empty dictionary. They
    // are separate cases because both must keep every lock.
    std::optional<std::string> where;  // JSON; none: no "where" at all
    bool caseInsensitive;
    bool valid;
    const char* matches;
};

TEST_F(SharedLocksQueryTest, WhereClausesOverTheColumns) {
    const std::string base32A = SharedLocksPeer(0x11).ToBase32();
    const std::string base32B = SharedLocksPeer(0x22).ToBase32();
    // Validity and matching are separate answers: "=" with a number on an unknown column is
    // refused, while LIKE there is valid and finds nothing. Masks accept 0 to 7 and times nothing
    // below 0. The value 8589934592 is 2^33; cut to 32 bits it would become 0, and "<" would then
    // keep none of the locks. An empty needle matches an empty process name with case, but
    // ignoring case it does not, hence "ABC" against "AB".
    const SharedLocksCase cases[] = {
        {"no where", std::nullopt, true, true, "ABC"},
        {"empty where", "{}", true, true, "ABC"},
        {"unknown column with a value", SharedLocksCmp("=", "size", "1"), true, false, ""},
        {"LIKE on an unknown column", SharedLocksCmp("LIKE", "size", R"("x")"), true, true, ""},
        {"LIKE anywhere in the path", SharedLocksCmp("LIKE", "path", R"("projects")"), false, true, "AC"},
        {"LIKE anchored at the path's start", SharedLocksCmp("LIKE", "path", R"("^projects")"), false, true, "A"},
        {"LIKE anchored at the path's end", SharedLocksCmp("LIKE", "path", R"("line1$")"), false, true, ""},
        {"LIKE takes the comparator's case", SharedLocksCmp("LIKE", "fileName", R"("^report\\.docx$")"), true,
         true, "AB"},
        {"LIKE case-sensitive", SharedLocksCmp("LIKE", "fileName", R"("^report\\.docx$")"), false, true, ""},
        {"LIKE on a mask column", SharedLocksCmp("LIKE", "access", R"(".*")"), true, true, ""},
        {"SUBSTRING on a mask column with text", SharedLocksCmp("SUBSTRING", "access", R"("1")"), true, false, ""},
        {"SUBSTRING on a mask column with a mask", SharedLocksCmp("SUBSTRING", "access", "1"), true, true, ""},
        {"= ignoring case", SharedLocksCmp("=", "fileName", R"("REPORT.docx")"), true, true, "AB"},
        {"= with case", SharedLocksCmp("=", "fileName", R"("REPORT.docx")"), false, true, ""},
        {"= exact with case", SharedLocksCmp("=", "fileName", R"("Report.docx")"), false, true, "A"},
        {"< orders texts by bytes", SharedLocksCmp("<", "fileName", R"("o")"), false, true, "AC"},
        {"= on a text column with a number", SharedLocksCmp("=", "fileName", "1"), true, false, ""},
        {"IN ignoring case", SharedLocksCmp("IN", "processName", R"(["winword.exe","EXCEL"])"), true, true, "AB"},
        {"NOT IN", SharedLocksCmp("NOT IN", "processName", R"(["excel"])"), false, true, "AC"},
        {"access 8 refused", SharedLocksCmp("=", "access", "8"), true, false, ""},
        {"access -1 refused", SharedLocksCmp("=", "access", "-1"), true, false, ""},
        {"access as text refused", SharedLocksCmp("=", "access", R"("3")"), true, false, ""},
        {"access 3", SharedLocksCmp("=", "access", "3"), true, true, "A"},
        {"access >= 3", SharedLocksCmp(">=", "access", "3"), true, true, "AB"},
        {"shareAccess 1", SharedLocksCmp("=", "shareAccess", "1"), true, true, "A"},
        {"shareAccess 9 refused", SharedLocksCmp("=", "shareAccess", "9"), true, false, ""},
        {"lockAquiryTime -1 refused", SharedLocksCmp(">", "lockAquiryTime", "-1"), true, false, ""},
        {"duration -1 refused", SharedLocksCmp(">", "duration", "-1"), true, false, ""},
        {"duration > 60", SharedLocksCmp(">", "duration", "60"), true, true, "AB"},
        {"duration beyond 2^32", SharedLocksCmp("<", "duration", "8589934592"), true, true, "ABC"},
        {"userName with a domain", SharedLocksCmp("=", "userName", R"("CORP\\alice")"), false, true, "A"},
        {"userName the record hides", SharedLocksCmp("=", "userName", R"("bob")"), false, true, ""},
        {"userName stored", SharedLocksCmp("=", "userName", R"("carol")"), false, true, "B"},
        {"userName without a domain", SharedLocksCmp("=", "userName", R"("dave")"), false, true, "C"},
        {"pathAndFileName", SharedLocksCmp("=", "pathAndFileName", R"("projects/q1/Report.docx")"), false, true,
         "A"},
        {"pathAndFileName without a path", SharedLocksCmp("=", "pathAndFileName", R"("report.DOCX")"), false, true,
         "B"},
        {"exclusiveOwner", SharedLocksCmp("=", "exclusiveOwner", "\"" + base32A + "\""), false, true, "A"},
        {"no exclusiveOwner", SharedLocksCmp("=", "exclusiveOwner", R"("")"), false, true, "BC"},
        {"lockOwner", SharedLocksCmp("=", "lockOwner", "\"" + base32B + "\""), false, true, "B"},
        {"= ignoring case beyond ASCII", SharedLocksCmp("=", "exclusiveOwnerName", "\"\xC3\xA4RGER\""), true,
         true, "C"},
        {"= with case beyond ASCII", SharedLocksCmp("=", "exclusiveOwnerName", "\"\xC3\xA4rger\""), false, true,
         ""},
        {"exclusiveOwnerName", SharedLocksCmp("SUBSTRING", "exclusiveOwnerName", R"("SERVER")"), true, true, "A"},
        {"lockOwnerName", SharedLocksCmp("SUBSTRING", "lockOwnerName", R"("SERVER")"), false, true, ""},
        {"empty needle with case", SharedLocksCmp("SUBSTRING", "processName", R"("")"), false, true, "ABC"},
        {"empty needle ignoring case", SharedLocksCmp("SUBSTRING", "processName", R"("")"), true, true, "AB"},
        {"needle ignoring case", SharedLocksCmp("SUBSTRING", "processName", R"("word")"), true, true, "A"},
        {"needle with case", SharedLocksCmp("SUBSTRING", "processName", R"("word")"), false, true, ""},
        {"column names are case-sensitive", SharedLocksCmp("=", "FileName", R"("notes.txt")"), true, false, ""},
        {"AND of columns",
         R"({"operator":"AND","operands":[)" + SharedLocksCmp(">", "duration", "60") + "," +
             SharedLocksCmp("=", "access", "7") + "]}",
         true, true, "B"},
        {"NOT of a column", R"({"operator":"NOT","operands":)" + SharedLocksCmp("=", "access", "7") + "}", true,
         true, "AC"},
    };
    // Each clause gets its own query, so no case inherits state from the one before.
    for (const SharedLocksCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<BencodedDict> where;
        // The dictionary is declared outside the query and outlives it, because Create takes it by
        // pointer.
        if (c.where) where = BencodedDictFromJson(*c.where);
        const SharedLocksQuery query =
            SharedLocksQuery::Create(nullptr, where ? &*where : nullptr, kSharedLocksNow, c.caseInsensitive);
        // Validity is checked first and on its own, so a refused clause is told apart from a valid
        // one that happens to match nothing.
        EXPECT_EQ(query.IsValid(), c.valid);
        if (c.valid) {
            EXPECT_EQ(SharedLocksMatches(query), c.matches);
        }
    }
}

// Every mask from 0 to 7 is a valid "access" value; each selects exactly the
// locks with that mask.
TEST_F(SharedLocksQueryTest, MasksZeroToSevenAreAccepted) {
    // The index is the mask asked for: 0 finds C, whose access was never set, 3 finds A and 7
    // finds B. The empty entries show that "=" compares the whole mask and not shared bits, since
    // 1 does not find A's 3.
    const char* expected[] = {"C", "", "", "A", "", "", "", "B"};
    for (int mask = 0; mask <= 7; ++mask) {
        SCOPED_TRACE(mask);
        const BencodedDict where = BencodedDictFromJson(SharedLocksCmp("=", "access", std::to_string(mask)));
        const SharedLocksQuery query = SharedLocksQuery::Create(nullptr, &where, kSharedLocksNow, true);
        // A refused mask ends the test here, as the matches of an invalid query would say nothing
        // about the mask.
        ASSERT_TRUE(query.IsValid());
        EXPECT_EQ(SharedLocksMatches(query), expected[mask]);
    }
}

// The console re-times the query to its lock snapshot: "duration" reads the
// comparator's clock at every evaluation.
TEST_F(SharedLocksQueryTest, DurationFollowsSetNow) {
    const BencodedDict where = BencodedDictFromJson(SharedLocksCmp(">", "duration", "60"));
    SharedLocksQuery query = SharedLocksQuery::Create(nullptr, &where, kSharedLocksNow, true);
    ASSERT_TRUE(query.IsValid());
    // At 1200 the locks have been held 200, 100 and 10 seconds, so C stays below the limit.
    EXPECT_EQ(SharedLocksMatches(query), "AB");
    // The same query object is moved to 1300, without parsing the clause again. The durations
    // become 300, 200 and 110 and all three pass 60.
    query.SetNow(kSharedLocksNow + 100);
    EXPECT_EQ(SharedLocksMatches(query), "ABC");
    // Before a lock was taken it has been held for 0 seconds, not less.
    const BencodedDict zero = BencodedDictFromJson(SharedLocksCmp("=", "duration", "0"));
    // With the clock at 0 the plain differences would run from -1000 to -1190. They are raised to
    // 0, so "= 0" keeps all three.
    SharedLocksQuery atZero = SharedLocksQuery::Create(nullptr, &zero, 0, true);
    EXPECT_EQ(SharedLocksMatches(atZero), "ABC");
}

TEST_F(SharedLocksQueryTest, OnlyAskedFiltersAreBuilt) {
    const BencodedDict empty;
    // No clause and an empty clause both give an empty optional, so a caller can skip filtering
    // altogether; Create would return a valid query that keeps everything.
    EXPECT_FALSE(SharedLocksQuery::CreateIfFiltered(nullptr, nullptr, kSharedLocksNow, true));
    EXPECT_FALSE(SharedLocksQuery::CreateIfFiltered(nullptr, &empty, kSharedLocksNow, true));
    const BencodedDict where = BencodedDictFromJson(SharedLocksCmp("=", "access", "7"));
    const std::optional<SharedLocksQuery> filtered =
        SharedLocksQuery::CreateIfFiltered(nullptr, &where, kSharedLocksNow, true);
    ASSERT_TRUE(filtered);
    EXPECT_EQ(SharedLocksMatches(*filtered), "B");

    const SharedLocksQuery all = SharedLocksQuery::CreateMatchAll(nullptr);
    EXPECT_TRUE(all.IsValid());
    // A query made without a clause has no caller to choose the case mode, and it ignores case.
    EXPECT_TRUE(all.GetComparator()->IsCaseInsensitive());
    EXPECT_EQ(SharedLocksMatches(all), "ABC");

    // A clause that could not be read matches nothing rather than faulting.
    const BencodedDict broken = BencodedDictFromJson(R"({"operator":"AND","operands":[]})");
    // An AND without operands yields no tree. That is the opposite of an empty clause: both hold
    // no condition, but this one is invalid and keeps nothing, so a damaged filter cannot widen
    // the result to all locks.
    const SharedLocksQuery unread = SharedLocksQuery::Create(nullptr, &broken, kSharedLocksNow, true);
    EXPECT_FALSE(unread.GetTree());
    EXPECT_FALSE(unread.IsValid());
    EXPECT_EQ(SharedLocksMatches(unread), "");
}

// A node with no value at all (the empty tag) passes validation for any
// name: on a name that is no column it never matches; on a text column it
// compares with the empty text.
TEST_F(SharedLocksQueryTest, AValueWithNoTypeIsValidForAnyName) {
    using Node = EntityQuery::CompareOperation<LockEntry, EntityQuery::ComparatorResult>;
    // The nodes are built by hand here, with a default BencEntity as the value, so the comparator
    // and its clock have to be supplied as well. The comparator is shared by both nodes.
    auto comparator = std::make_shared<SharedLocksQueryComparator>(nullptr, false, kSharedLocksNow);
    const std::vector<LockEntry> locks = SharedLocksFixture();
    const Node unknown("=", comparator, "size", BencEntity(), BencodedDict());
    EXPECT_TRUE(unknown.IsValid());
    // A typed value on an unknown column is refused in the table above, so validity here comes
    // from the missing type. The empty text equals the exclusive owner of B and C, which have
    // none; A has one and is left out.
    const Node noOwner("=", comparator, "exclusiveOwner", BencEntity(), BencodedDict());
    EXPECT_TRUE(noOwner.IsValid());
    std::string unknownMatches, noOwnerMatches;
    for (size_t i = 0; i < locks.size(); ++i) {
        if (unknown.Execute(locks[i]).IsMatched()) unknownMatches += char('A' + i);
        if (noOwner.Execute(locks[i]).IsMatched()) noOwnerMatches += char('A' + i);
    }
    EXPECT_EQ(unknownMatches, "");
    EXPECT_EQ(noOwnerMatches, "BC");
}

// Patterns come from the console: one that makes the engine give up answers
// no match, logs once for the query however many locks it meets, and the
// same query still matches the locks it can decide.
TEST_F(SharedLocksQueryTest, APathologicalPatternIsNoMatchWithOneLogLine) {
    // The nested stars can split a run of "a" in exponentially many ways. With no "b" to end on, a
    // backtracking engine tries them until it gives up.
    const BencodedDict where = BencodedDictFromJson(SharedLocksCmp("LIKE", "path", R"("(a*)*b")"));
    const SharedLocksQuery query = SharedLocksQuery::Create(nullptr, &where, kSharedLocksNow, false);
    ASSERT_TRUE(query.IsValid());
    LockEntry hostile;
    hostile.SetPath(std::string(4096, 'a'));
    LockEntry plain;
    // The short path is matched by the query that has already failed twice, which shows that a
    // failure does not disable the pattern.
    plain.SetPath("ab");
    // Anything logged while the clause was read is dropped here, so the count below covers the
    // evaluations alone.
    TakeNewLogTexts();
    EXPECT_FALSE(query.Execute(hostile).IsMatched());
    // The second evaluation is what proves the single log line: it fails in the same way but must
    // add no message.
    EXPECT_FALSE(query.Execute(hostile).IsMatched());
    EXPECT_TRUE(query.Execute(plain).IsMatched());
    int errors = 0;
    // Lines without the marker are ignored, so other logging under the full mask does not disturb
    // the count.
    for (const std::string& line : TakeNewLogTexts())
        if (line.find("tregex_search error") != std::string::npos) ++errors;
    EXPECT_EQ(errors, 1);
}

}  // namespace shared_locks_query_test
