/*
 * Checks how transfer errors and warnings are built, saved, rebuilt, reported, compared and
 * worded. Most tests are tables of rows run through one loop, with a trace text naming the failing
 * row. The central path is a round trip: an object is saved to bencoded bytes, these are parsed
 * into a dictionary, and CreateTransferError picks a class from the stored keys or returns null.
 * The fixture supplies fixed clock values and collects raised asserts, which TakeAsserts hands
 * over and clears, so that each check counts only its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/ErrorTestSupport.h"
#include "core/NullTransfer.h"
#include "core/status/TransferError.h"
#include "core/status/TransferErrorKinds.h"
#include "core/status/TransferWarningFiles.h"
#include "core/status/TransferWarningInvalidatedFiles.h"
#include "core/status/TransferWarningPeerTimeDiff.h"
#include "core/WarningFakes.h"
#include "errors/ErrorInfo.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace transfer_errors_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// This is 2^53 - 1. Up to here a reader that holds JSON numbers as doubles can tell every integer
// from its neighbours, so drawn ids stay between 1 and this value.
constexpr uint64_t kLargestId = 9007199254740991ULL;

// A warning kind with no behaviour of its own, for the base classes' rules.
class BareWarning : public TransferWarning {
public:
    // Only stores the number, so a test can also build kinds outside the valid range, such as 0
    // and 36, and leave the verdict to IsValid.
    explicit BareWarning(int32_t kind) { warning_type = kind; }
    int Recheck(BaseTransfer&, bool) override { return 1; }
    // A fixed value other than the 1 that a plain error reports, which lets the report test see
    // that "size" comes from this override.
    uint64_t GetSize() const override { return 3; }
    // Echoes the item bound it was handed. Serialize with a bound of 2 must therefore yield
    // max_items 2 inside "data", which proves that the bound is passed through.
    void SerializeData(BencodedDict& data, BaseTransfer*, uint64_t maxItems) const override {
        data.InsertInt64("max_items", static_cast<int64_t>(maxItems));
    }
};

// The persistent form as the folder state writes it: "d", Save, "e".
std::string SavedBytes(const BaseTransferError& e) {
    // Save emits bare keys and values. The raw "d" and "e" around it turn them into a dictionary
    // that Decode can parse.
    BencodeWriter out;
    out.WriteRaw("d");
    e.Save(out);
    out.WriteRaw("e");
    const ByteVector& bytes = out.Bytes();
    return std::string(bytes.begin(), bytes.end());
}

BencodedDict Decode(const std::string& bytes) { return BencodedDict(ByteVector(bytes)); }

// Goes through real bytes and not through an in-memory dictionary, so key names, number encoding
// and parsing all take part in the round trip.
std::shared_ptr<BaseTransferError> Rebuild(const BaseTransferError& e) {
    return CreateTransferError(Decode(SavedBytes(e)));
}

class TransferErrorObjects : public ErrorObjectFixture {};

TEST_F(TransferErrorObjects, DrawnIdsAreExactJsonNumbers) {
    // Draws are random, so the bounds are sampled many times. ASSERT ends the test at the first
    // bad id instead of reporting up to 100000 failures.
    for (int i = 0; i < 100000; ++i) {
        const uint64_t id = BaseTransferError::GenerateId();
        ASSERT_GE(id, 1u);
        ASSERT_LE(id, kLargestId);
    }
    // The defaults of a new error: a drawn id that is not 0, the fixture's wall time, a limit of
    // 100 listed items and every flag bit set, which includes kShownFlag.
    TransferError fresh(kErrorScopeJobs, SE_CLEANUP_FAILED, "");
    EXPECT_NE(fresh.id, 0u);
    EXPECT_EQ(fresh.last_updated, kWallStart);
    EXPECT_EQ(fresh.limit, 100u);
    EXPECT_EQ(fresh.flags, ~0u);
}

// The mapping is draw % kLargestId + 1. The modulo gives 0 to kLargestId - 1 and the added 1 keeps
// 0 out, since a stored id of 0 is treated like a missing one.
TEST(TransferErrorIds, DrawsMapIntoTheExactJsonRange) {
    struct Row {
        uint64_t draw;
        uint64_t id;
    };
    // For the largest draw, 2^64 leaves 2^11 = 2048 modulo 2^53 - 1, so 2^64 - 1 leaves 2047 and
    // the id is 2048. In the same way 2^63 leaves 1024 and gives 1025.
    const Row rows[] = {
        {0, 1},
        {kLargestId, 1},
        {kLargestId - 1, kLargestId},
        {~uint64_t{0}, 2048},
        {uint64_t{1} << 63, (uint64_t{1} << 63) % kLargestId + 1},
    };
    for (const Row& r : rows) EXPECT_EQ(BaseTransferError::IdFromDraw(r.draw), r.id) << r.draw;
}

// The upper bound holds for new draws only. An id already on disk is kept even above 2^53 - 1, as
// with 2^60, so that a saved object keeps its identity after loading.
TEST_F(TransferErrorObjects, StoredIdIsKeptAndAbsentOrZeroDrawsANewOne) {
    struct Row {
        const char* what;
        bool present;
        int64_t stored;
        uint64_t kept;  // 0: a fresh draw
    };
    const Row rows[] = {
        {"small", true, 77, 77},
        {"above 2^53 - 1", true, int64_t{1} << 60, uint64_t{1} << 60},
        {"zero", true, 0, 0},
        {"absent", false, 0, 0},
    };
    for (const Row& r : rows) {
        BencodedDict stored;
        // "absent" leaves the key out while "zero" writes it with value 0; both must end in a
        // fresh draw.
        if (r.present) stored.InsertInt64("id", r.stored);
        stored.InsertInt("type", 1);
        stored.InsertInt64("last_updated", 5);
        stored.InsertInt("error_scope", 7);
        stored.InsertString("error", "SE_CLEANUP_FAILED");
        const uint64_t id = TransferError(stored).id;
        if (r.kept != 0) {
            EXPECT_EQ(id, r.kept) << r.what;
        } else {
            EXPECT_GE(id, 1u) << r.what;
            EXPECT_LE(id, kLargestId) << r.what;
        }
    }
}

// Compares whole byte strings because the order of the keys is part of the format. They come in
// writing order, with "id" before "type" and "last_updated", and are not sorted by name.
TEST_F(TransferErrorObjects, PersistentFormKeepsItsKeyOrder) {
    TransferErrorCleanupFailed e("disk gone");
    e.id = 42;
    e.last_updated = 1700000000;
    EXPECT_EQ(SavedBytes(e),
              "d2:idi42e4:typei1e12:last_updatedi1700000000e11:error_scopei7e5:error17:SE_CLEANUP_FAILED"
              "11:description9:disk gonee");

    BareWarning w(3);
    w.id = 9;
    w.last_updated = 1700000000;
    // There is no stored "shown" value: the cleared flag is written inverted, as "ignored" with
    // integer 1.
    w.SetFlags(BaseTransferError::kShownFlag, false);
    EXPECT_EQ(SavedBytes(w), "d2:idi9e4:typei2e12:last_updatedi1700000000e12:warning_typei3e7:ignoredi1ee");
}

TEST_F(TransferErrorObjects, LastUpdatedKeepsAll64Bits) {
    // Past 2106: a 32-bit field would wrap.
    constexpr int64_t kLate = 5000000000;
    TransferError e(kErrorScopeJobs, SE_OPERATION_ABORTED, "x");
    e.last_updated = kLate;
    // 5000000000 is above 2^32 = 4294967296, so a field cut to 32 bits would hold 705032704 and
    // this search would fail.
    EXPECT_NE(SavedBytes(e).find("12:last_updatedi5000000000e"), std::string::npos);
    std::shared_ptr<BaseTransferError> back = Rebuild(e);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->last_updated, kLate);
}

struct RebuildCase {
    const char* what;
    std::shared_ptr<BaseTransferError> saved;
    bool persistent;
    // What CreateTransferError makes of the saved form; null: nothing.
    const std::type_info* rebuiltAs;
};

// Builds a warning with one file and an empty ErrorInfo. The path is split at '/', so "a/b.txt"
// becomes two parts and "c" one.
template <class Kind>
std::shared_ptr<Kind> FileWarning(const char* path, bool ignored) {
    auto w = std::make_shared<Kind>();
    w->AddFile(PathVectorT<std::string>(std::string(path), '/'), ErrorInfo());
    // Set explicitly for both values, because whether a file warning is persistent depends on it:
    // ignored ones are kept, shown ones are not.
    w->SetFlags(BaseTransferError::kShownFlag, !ignored);
    return w;
}

// Covers two separate questions per kind: does the object call itself persistent, and what does
// the factory make of its bytes. They can differ, since Rebuild calls Save without asking
// IsPersistent; a plain error of scope 3 is not persistent yet still rebuilds.
TEST_F(TransferErrorObjects, SaveAndRebuildByKind) {
    auto critical7 = std::make_shared<TransferCriticalError>(kErrorScopeJobs, SE_OPERATION_ABORTED, "stop");
    auto critical14 = std::make_shared<TransferCriticalError>(kErrorScopeNonBlocking, SE_OPERATION_ABORTED, "x");
    auto cleanup = std::make_shared<TransferErrorCleanupFailed>("no room");
    auto plain7 = std::make_shared<TransferError>(kErrorScopeJobs, SE_MOVE_FILES_INPLACE_FAILED, "");
    auto plain3 = std::make_shared<TransferError>(ErrorScope(3), SE_FS_NO_FOLDER, "");
    auto throttled = std::make_shared<TransferWarningBeingThrottled>();
    PeerID peer;
    peer.bytes[3] = 7;
    auto peerClock = std::make_shared<TransferWarningPeerTimeDiff>(peer);
    warning_fakes::Folder folder;
    SyncFileEntry* changed = folder.At("d/f");
    // The flag is set before the entry goes into the update, so that Update meets an entry already
    // marked as invalidated.
    changed->SetFlag(SyncFileEntry::invalidated, true);
    InvalidatedFilesUpdate update(nullptr, nullptr);
    update.Update(changed);
    std::shared_ptr<TransferWarningInvalidatedFiles> invalidated = update.Finish();
    // Finish may give null, and the loop below dereferences every saved object, so the test stops
    // here rather than crash there.
    ASSERT_NE(invalidated, nullptr);

    // For errors the scope decides: scope 7 is persistent, 3 and 14 are not. A critical error
    // returns as its own class with scope 7 but as a plain one with scope 14. File warnings need
    // the ignored state to persist, except the invalid Unicode kind, which is not persistent even
    // then.
    const std::vector<RebuildCase> cases = {
        {"critical, scope 7", critical7, true, &typeid(TransferCriticalError)},
        {"critical, scope 14 comes back plain", critical14, false, &typeid(TransferError)},
        {"clean-up failed comes back plain", cleanup, true, &typeid(TransferError)},
        {"plain, scope 7", plain7, true, &typeid(TransferError)},
        {"plain, scope 3", plain3, false, &typeid(TransferError)},
        {"file locked, ignored", FileWarning<TransferWarningFileLocked>("a/b.txt", true), true,
         &typeid(TransferWarningFileLocked)},
        {"file locked, shown", FileWarning<TransferWarningFileLocked>("a/b.txt", false), false,
         &typeid(TransferWarningFileLocked)},
        {"conflict, ignored", FileWarning<TransferWarningConflict>("c", true), true, &typeid(TransferWarningConflict)},
        {"file modified, ignored", FileWarning<TransferWarningFileModified>("c", true), true,
         &typeid(TransferWarningFileModified)},
        {"write ACL, ignored", FileWarning<TransferWarningWriteACL>("c", true), true, &typeid(TransferWarningWriteACL)},
        {"read ACL, ignored", FileWarning<TransferWarningReadACL>("c", true), true, &typeid(TransferWarningReadACL)},
        {"permissions, ignored", FileWarning<TransferWarningFilePermissions>("c", true), true,
         &typeid(TransferWarningFilePermissions)},
        {"modification time (11): written, no factory", FileWarning<TransferWarningSetModificationTime>("c", true),
         true, nullptr},
        {"invalid Unicode (17): never written", FileWarning<TransferWarningInvalidUnicodeInFileName>("c", true), false,
         nullptr},
        {"peer clock", peerClock, true, &typeid(TransferWarningPeerTimeDiff)},
        {"invalidated files", invalidated, true, &typeid(TransferWarningInvalidatedFiles)},
        {"throttling (29): written, no factory", throttled, true, nullptr},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.saved->IsPersistent(), c.persistent);
        std::shared_ptr<BaseTransferError> back = Rebuild(*c.saved);
        // Null is the expected result for kinds without a factory, so presence is compared first
        // and those rows then skip the member checks.
        ASSERT_EQ(back != nullptr, c.rebuiltAs != nullptr);
        if (!back) continue;
        // typeid of the dereferenced pointer gives the dynamic class, which is what the factory
        // chose. The static type would be BaseTransferError for every row.
        EXPECT_EQ(typeid(*back), *c.rebuiltAs);
        EXPECT_EQ(back->id, c.saved->id);
        EXPECT_EQ(back->type, c.saved->type);
        EXPECT_EQ(back->last_updated, c.saved->last_updated);
        EXPECT_EQ(back->GetSize(), c.saved->GetSize());
        EXPECT_EQ(back->IsCritical(), c.saved->IsCritical());
        EXPECT_EQ(back->IsPersistent(), c.saved->IsPersistent());
        EXPECT_EQ(back->flags & BaseTransferError::kShownFlag, c.saved->flags & BaseTransferError::kShownFlag);
        EXPECT_EQ(back->GetDescription(), c.saved->GetDescription());
        // Equality does not need the same C++ class: a TransferErrorCleanupFailed comes back as a
        // plain TransferError and must still equal the saved object.
        EXPECT_TRUE(back->IsEqual(c.saved));
        // Built with one shared allocation: the branch pointers work.
        EXPECT_EQ(back->GetError() != nullptr, back->type == BaseError::kError);
        EXPECT_EQ(back->GetWarning() != nullptr, back->type == BaseError::kWarning);
    }
    // The key is left out entirely for an error that is not critical, rather than written as 0,
    // and the rebuild relies on its presence to choose the critical class.
    EXPECT_EQ(SavedBytes(*cleanup).find("is_critical"), std::string::npos);
    EXPECT_NE(SavedBytes(*critical7).find("11:is_criticali1e"), std::string::npos);
}

// Refusal means a null result. Only the out-of-range scope also raises an assert; the other rows,
// such as a missing key or a kind that has no factory, are turned down silently.
TEST_F(TransferErrorObjects, StoredFormsThatAreRefused) {
    struct Row {
        const char* what;
        std::string bytes;
        int asserts;
    };
    const std::vector<Row> rows = {
        {"warning kind 11 has no factory",
         "d2:idi1e4:typei2e12:last_updatedi5e12:warning_typei11e7:ignoredi1ee", 0},
        {"warning kind 29 has no factory",
         "d2:idi1e4:typei2e12:last_updatedi5e12:warning_typei29e7:ignoredi0e9:last_timei3e5:counti2ee", 0},
        {"no last_updated", "d2:idi1e4:typei1e11:error_scopei7e5:error17:SE_CLEANUP_FAILEDe", 0},
        {"scope out of range", "d2:idi1e4:typei1e12:last_updatedi5e11:error_scopei15e5:error17:SE_CLEANUP_FAILEDe",
         1},
        {"critical with an unknown type",
         "d2:idi1e4:typei3e12:last_updatedi5e11:error_scopei7e5:error17:SE_CLEANUP_FAILED11:is_criticali1ee", 0},
        {"error without a scope key", "d2:idi1e4:typei1e12:last_updatedi5e5:error17:SE_CLEANUP_FAILEDe", 0},
        {"empty dictionary", "de", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(CreateTransferError(Decode(row.bytes)), nullptr);
        // Taking the asserts in each round clears them, so the one raised by the scope row is not
        // counted again for the rows after it.
        EXPECT_THAT(TakeAsserts(), SizeIs(row.asserts));
    }
}

// An error name that is not known does not cost the whole record: the code falls back to
// SE_INVALID_ERROR while the stored description survives.
TEST_F(TransferErrorObjects, UnknownCodeNameRebuildsAsInvalidErrorCode) {
    std::shared_ptr<BaseTransferError> back = CreateTransferError(
        Decode("d2:idi1e4:typei1e12:last_updatedi5e11:error_scopei7e5:error12:SE_NOT_A_ONE11:description1:de"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetError()->error, SE_INVALID_ERROR);
    EXPECT_EQ(back->GetError()->description, "d");

    // A boolean "is_critical" counts as well.
    std::shared_ptr<BaseTransferError> critical = CreateTransferError(
        Decode("d2:idi1e4:typei1e12:last_updatedi5e11:error_scopei7e5:error17:SE_CLEANUP_FAILED11:is_criticali1ee"));
    ASSERT_NE(critical, nullptr);
    EXPECT_TRUE(critical->IsCritical());
}

// The report differs from the persistent form. It nests scope, code and description under "data",
// adds "size", and gives the code as a number where the saved bytes carry its name.
TEST_F(TransferErrorObjects, ReportFormPutsTheErrorInData) {
    TransferError e(ErrorScope(3), SE_FS_NO_FOLDER, "");
    BencodedDict report;
    e.Serialize(report, nullptr, true, 0);
    EXPECT_EQ(report.GetInt64("id", 0), static_cast<int64_t>(e.id));
    EXPECT_EQ(report.GetInt64("type", 0), 1);
    EXPECT_EQ(report.GetInt64("last_updated", 0), kWallStart);
    EXPECT_EQ(report.GetInt64("size", 0), 1);
    // In the saved form the scope is a top-level key; in the report it must appear only inside
    // "data".
    EXPECT_EQ(report.Get("error_scope"), nullptr);
    const BencEntity* data = report.Get("data");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->GetType(), BENC_DICT);
    const auto& dataDict = static_cast<const BencodedDict&>(*data);
    EXPECT_EQ(dataDict.GetInt("error_scope", 0), 3);
    EXPECT_EQ(dataDict.GetInt64("error", 0), SE_FS_NO_FOLDER);
    // The error was built with an empty description, so the report carries the general message of
    // its code instead of an empty text.
    EXPECT_EQ(dataDict.GetString("description"), SyncErrorMessage(SE_FS_NO_FOLDER));

    BencodedDict bare;
    // With the third argument false the report has no "data" key at all, not an empty dictionary.
    e.Serialize(bare, nullptr, false, 0);
    EXPECT_EQ(bare.Get("data"), nullptr);

    BareWarning w(9);
    w.SetFlags(BaseTransferError::kShownFlag, false);
    BencodedDict warning;
    w.Serialize(warning, nullptr, true, 2);
    // Warnings keep their kind and ignored state at the top level; only what SerializeData writes
    // goes into "data".
    EXPECT_EQ(warning.GetInt64("warning_type", 0), 9);
    EXPECT_EQ(warning.GetInt64("ignored", 0), 1);
    EXPECT_EQ(warning.GetInt64("size", 0), 3);
    EXPECT_EQ(static_cast<const BencodedDict*>(warning.Get("data"))->GetInt64("max_items", 0), 2);
}

// A count equal to the limit is already over it, so 100 of 100 is over and 99 is not. A limit of 0
// means no limit, whatever the count.
TEST_F(TransferErrorObjects, LimitBoundsTheListedItems) {
    struct Row {
        uint64_t limit;
        uint64_t count;
        bool over;
    };
    const std::vector<Row> rows = {{100, 100, true}, {100, 99, false}, {0, 0, false}, {0, 1000000, false},
                                   {2, 2, true}};
    for (const Row& row : rows) {
        BareWarning w(1);
        w.SetLimit(row.limit);
        EXPECT_EQ(w.IsOverLimit(row.count), row.over) << row.limit << " " << row.count;
    }
}

// The plural form names one file and counts the rest, so a count of 3 reads "and 2 more". Counts
// of 0 and 1 both use the singular form.
TEST_F(TransferErrorObjects, CountMessages) {
    const MessagePair formats{"File '%w' is locked", "File '%w' and %z more are locked"};
    ErrorInfo sys(static_cast<int32_t>(EACCES));
    // An ErrorInfo with only a message adds nothing to the text. The bracketed suffix appears for
    // a system code or an HTTP status.
    ErrorInfo messageOnly;
    messageOnly.message = "just words";
    ErrorInfo http;
    http.http_status = 503;
    struct Row {
        std::string name;
        uint64_t count;
        const ErrorInfo* error;
        std::string text;
    };
    const ErrorInfo none;
    // An empty name gives an empty text even with a count of 5 and an error set, so no message
    // with a blank file name is ever built.
    const std::vector<Row> rows = {
        {"", 5, &sys, ""},
        {"a.txt", 0, &none, "File 'a.txt' is locked"},
        {"a.txt", 1, &none, "File 'a.txt' is locked"},
        {"a.txt", 2, &none, "File 'a.txt' and 1 more are locked"},
        {"a.txt", 1, &messageOnly, "File 'a.txt' is locked"},
        {"a.txt", 1, &sys, "File 'a.txt' is locked. (" + sys.Format(true) + ")"},
        {"a.txt", 3, &http, "File 'a.txt' and 2 more are locked. (http code: 503)"},
    };
    for (const Row& row : rows) EXPECT_EQ(FormatCountMessage(row.name, *row.error, row.count, formats), row.text);
}

// A transfer that is whatever the row says.
class PathTransfer : public NullTransfer {
public:
    PathTransfer(Kind kind, bool syncFolder, std::optional<std::string> jobPath)
        : kind_(kind), syncFolder_(syncFolder), jobPath_(std::move(jobPath)) {}
    // Returned by reference, so the text has to live in a member. It differs from every job path
    // in the table, which shows which of the two getters was used.
    const std::string& GetPath() const override { return path_; }
    // Only compared with null by the code under test.
    SyncFolder* AsSyncFolder() override { return syncFolder_ ? reinterpret_cast<SyncFolder*>(this) : nullptr; }
    Kind GetTransferKind() const override { return kind_; }
    std::optional<std::string> GetJobPath() const override { return jobPath_; }

private:
    Kind kind_;
    bool syncFolder_;
    std::optional<std::string> jobPath_;
    std::string path_ = "/data/folder";
};

// A synchronised folder yields its own path and a master job its job path, or an empty text if it
// has none.
TEST_F(TransferErrorObjects, TransferPathText) {
    struct Row {
        const char* what;
        std::shared_ptr<PathTransfer> transfer;
        std::string text;
        size_t asserts;
    };
    // The first and fourth rows share a kind and differ only in AsSyncFolder, so the kind alone is
    // not enough. The remote-function row has a job path but still gives an empty text and an
    // assert, because its kind is not covered.
    std::vector<Row> rows = {
        {"synchronised folder", std::make_shared<PathTransfer>(BaseTransfer::kSyncFolderKind, true, std::nullopt), "/data/folder", 0},
        {"master job with a path", std::make_shared<PathTransfer>(BaseTransfer::kTransferJobKind, false, "/jobs/out"), "/jobs/out", 0},
        {"master job without a path", std::make_shared<PathTransfer>(BaseTransfer::kTransferJobKind, false, std::nullopt), "", 0},
        {"folder that is no synchronised folder", std::make_shared<PathTransfer>(BaseTransfer::kSyncFolderKind, false, std::nullopt),
         "", 1},
        {"remote-function job", std::make_shared<PathTransfer>(BaseTransfer::kRemoteFunctionJobKind, false, "/x"), "", 1},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(GetTransferPathText(*row.transfer), row.text);
        EXPECT_THAT(TakeAsserts(), SizeIs(row.asserts));
    }
}

// Equality looks at the contents, so a second object with the same scope, code and text is equal
// although its id is another.
TEST_F(TransferErrorObjects, ErrorEqualityAndUpdate) {
    auto held = std::make_shared<TransferError>(ErrorScope(3), SE_FS_NO_FOLDER, "a");
    auto same = std::make_shared<TransferError>(ErrorScope(3), SE_FS_NO_FOLDER, "a");
    auto otherText = std::make_shared<TransferError>(ErrorScope(3), SE_FS_NO_FOLDER, "b");
    auto otherScope = std::make_shared<TransferError>(ErrorScope(6), SE_FS_NO_FOLDER, "a");
    std::shared_ptr<BaseTransferError> warning = std::make_shared<BareWarning>(1);

    EXPECT_TRUE(held->IsEqual(held));
    EXPECT_TRUE(held->IsEqual(same));
    EXPECT_FALSE(held->IsEqual(otherText));
    EXPECT_FALSE(held->IsEqual(otherScope));
    EXPECT_FALSE(held->IsEqual(warning));
    EXPECT_FALSE(held->IsEqual(nullptr));

    // Update answers 2 when given the object itself, 0 when the other one does not fit (a warning,
    // another scope or null), and 1 when its contents were taken over.
    EXPECT_EQ(held->Update(held), 2);
    EXPECT_EQ(held->Update(warning), 0);
    EXPECT_EQ(held->Update(otherScope), 0);
    EXPECT_EQ(held->Update(nullptr), 0);
    // Same scope but another code and text: the scope is what makes this an update of the held
    // error, which then takes over code, description and time.
    auto newer = std::make_shared<TransferError>(ErrorScope(3), SE_FS_NOT_ENOUGH_FREE_SPACE, "full");
    newer->last_updated = kWallStart + 30;
    EXPECT_EQ(held->Update(newer), 1);
    EXPECT_EQ(held->error, SE_FS_NOT_ENOUGH_FREE_SPACE);
    EXPECT_EQ(held->description, "full");
    EXPECT_EQ(held->last_updated, kWallStart + 30);
}

// GetDescription prefers the stored text and falls back to the message of the code. GetText starts
// with the message and adds the stored text in brackets only when there is one.
TEST_F(TransferErrorObjects, TextsOfErrorsAndWarnings) {
    TransferError described(ErrorScope(3), SE_FS_NO_FOLDER, "gone");
    TransferError bare(ErrorScope(3), SE_FS_NO_FOLDER, "");
    const std::string message = SyncErrorMessage(SE_FS_NO_FOLDER);
    EXPECT_EQ(described.GetDescription(), "gone");
    EXPECT_EQ(described.GetText(), message + " (gone)");
    EXPECT_EQ(bare.GetDescription(), message);
    EXPECT_EQ(bare.GetText(), message);
    described.active = false;
    EXPECT_EQ(described.ToString(), "error=SE_FS_NO_FOLDER, scope=3, active=0, description=\"gone\"");

    BareWarning w(9);
    w.SetFlags(BaseTransferError::kShownFlag, false);
    // ToString prints the ignored state, the inverse of the shown flag cleared above.
    EXPECT_EQ(w.ToString(), "warning=9, ignored=1, active=1");
    EXPECT_EQ(w.GetDescription(), "");
    EXPECT_EQ(w.GetExtraInfo().GetType(), BENC_EMPTY);
    // A kind without a code of its own.
    EXPECT_EQ(w.GetErrorCode(), 0);
    // Taken once at the end, so it covers the whole test: GetErrorCode on a kind without a code
    // raises the single assert, and the text getters raise none.
    EXPECT_THAT(TakeAsserts(), SizeIs(1));
}

// The valid ranges are inclusive: scopes 1 to 14 and warning kinds 1 to 35. An error also needs a
// code other than 0 and a time other than 0.
TEST_F(TransferErrorObjects, ValidityOfErrorsAndWarnings) {
    struct Row {
        const char* what;
        std::shared_ptr<BaseTransferError> e;
        bool valid;
    };
    auto noTime = std::make_shared<TransferError>(ErrorScope(3), SE_FS_NO_FOLDER, "");
    noTime->last_updated = 0;
    auto expired = std::make_shared<BareWarning>(5);
    expired->expiring = true;
    // Expiry is strict: a warning that expires exactly at the current steady time is no longer
    // valid, while one second later still is.
    expired->expires_at = kSteadyStart;
    auto expiresLater = std::make_shared<BareWarning>(5);
    expiresLater->expiring = true;
    expiresLater->expires_at = kSteadyStart + 1;
    const std::vector<Row> rows = {
        {"scope 1", std::make_shared<TransferError>(ErrorScope(1), SE_FS_NO_FOLDER, ""), true},
        {"scope 14", std::make_shared<TransferError>(ErrorScope(14), SE_FS_NO_FOLDER, ""), true},
        {"scope 0", std::make_shared<TransferError>(ErrorScope(0), SE_FS_NO_FOLDER, ""), false},
        {"scope 15", std::make_shared<TransferError>(ErrorScope(15), SE_FS_NO_FOLDER, ""), false},
        {"code 0", std::make_shared<TransferError>(ErrorScope(3), 0, ""), false},
        {"no time", noTime, false},
        {"warning kind 35", std::make_shared<BareWarning>(35), true},
        {"warning kind 36", std::make_shared<BareWarning>(36), false},
        {"warning kind 0", std::make_shared<BareWarning>(0), false},
        {"expiring now", expired, false},
        {"expiring in a second", expiresLater, true},
    };
    for (const Row& row : rows) EXPECT_EQ(row.e->IsValid(), row.valid) << row.what;
}

// GetError and GetWarning give a shared pointer to the same object, typed for its branch, and null
// for the other branch.
TEST_F(TransferErrorObjects, BranchPointers) {
    std::shared_ptr<BaseTransferError> error = std::make_shared<TransferError>(ErrorScope(3), SE_FS_NO_FOLDER, "");
    std::shared_ptr<BaseTransferError> warning = std::make_shared<BareWarning>(2);
    EXPECT_EQ(error->GetError().get(), error.get());
    EXPECT_EQ(error->GetWarning(), nullptr);
    EXPECT_EQ(warning->GetWarning().get(), warning.get());
    EXPECT_EQ(warning->GetError(), nullptr);

    // An object on the stack has no shared owner to join, so asking it for a shared pointer to
    // itself throws. Code that calls these getters must hold the object in a shared_ptr.
    TransferError unowned(ErrorScope(3), SE_FS_NO_FOLDER, "");
    EXPECT_THROW(unowned.GetError(), std::bad_weak_ptr);
}

// Goes through the factory, so the flag is read the way a stored record is read. Any integer but 0
// means ignored, and 7 counts like 1.
TEST_F(TransferErrorObjects, StoredIgnoredFlagOfWarnings) {
    struct Row {
        const char* what;
        std::optional<BencEntity> ignored;
        bool shown;
    };
    auto integer = [](int64_t v) {
        BencEntity e;
        e.SetInt64(v);
        return e;
    };
    // Set directly on the entity because bencoded text has integers but no booleans; such a value
    // can only reach the reader through an in-memory dictionary.
    BencEntity boolean;
    boolean.SetBool(true);
    const std::vector<Row> rows = {
        {"integer 1", integer(1), false},
        {"integer 7", integer(7), false},
        {"integer 0", integer(0), true},
        {"boolean true is no integer", boolean, true},
        {"missing", std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BencodedDict stored;
        stored.InsertInt("type", 2);
        stored.InsertInt64("last_updated", 5);
        stored.InsertInt("warning_type", 2);
        stored.InsertList("files").AppendList().AppendString("a.txt", 5);
        if (row.ignored) stored.Insert("ignored", *row.ignored);
        std::shared_ptr<BaseTransferError> back = CreateTransferError(stored);
        ASSERT_NE(back, nullptr);
        std::shared_ptr<TransferWarning> w = back->GetWarning();
        ASSERT_NE(w, nullptr);
        // With no usable "ignored" value the warning counts as shown, so a missing or wrongly
        // typed key does not hide it.
        EXPECT_EQ(w->IsIgnored(), !row.shown);
        EXPECT_EQ(w->warning_type, 2);
    }
}

}  // namespace transfer_errors_test
