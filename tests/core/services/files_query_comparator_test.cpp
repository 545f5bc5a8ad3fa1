// Files queries over a small folder tree of real entry records: which entries
// each query selects, the detail texts of the matches, the values refused
// when the query is built, and the columns that need a folder answering
// not matched without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/services/FilesQueryColumns.h"
#include "core/services/FilesQueryComparator.h"
#include "core/status/FolderState.h"
#include "core/NullTransfer.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/TreeFilesController.h"
#include "core/status/TransferErrorKinds.h"
#include "query/EntityQueryOperations.h"
#include "events/PeerID.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSAclStorage.h"
#include "fs/LineCapture.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/TreeFixture.h"
#include "torrent/FileEntryError.h"
#include "util/bencode/BencRender.h"
#include "util/time/CoreClock.h"

namespace files_query_comparator_test {

using F = SyncFileEntry;
using Operation = FilesQueryComparator::Operation;

using QueryController = testsupport::TreeFilesController;

class QueryTransfer : public NullTransfer {
public:
    const FolderState* GetFolderState() const override { return state.get(); }
    std::unique_ptr<FolderState> state;
};

constexpr uint64_t kHighBit = uint64_t{1} << 63;
constexpr char kRefused[] = "refused";

// The tree:
//   docs/            folder
//   docs/a.txt       file with content, inode 7, mtime 100, remote mtime 50
//   docs/b.txt       empty file, deleted, unselected, ignored
//   big.bin          inode and owner time at or above 2^63, owned by peer 0xAA
//   conflict.txt     name on disk, error statuses 1 and 3, POSIX ACL uid 501
//   raw/             folder with the invalidated bit
//   raw/deep/x.dat   selected file two levels below the invalidated folder
struct FilesQueryComparatorTest : ::testing::Test {
    tree_fixture::Tree t;
    std::shared_ptr<QueryController> controller = std::make_shared<QueryController>(t);
    QueryTransfer transfer;
    SyncFileEntry* docs;
    SyncFileEntry* a;
    SyncFileEntry* b;
    SyncFileEntry* big;
    SyncFileEntry* conflict;
    SyncFileEntry* raw;
    SyncFileEntry* deep;
    SyncFileEntry* x;

    FilesQueryComparatorTest() {
        t.ctx->peerIds = std::make_shared<PeerIDStorage>(nullptr);
        t.ctx->acls = std::make_shared<FSAclStorage>();
        transfer.controller = controller;
        docs = t.Add(&t.root(), "docs");
        docs->SetFlag(F::exists, true);
        a = t.Add(docs, "a.txt", FT_FILE);
        a->SetSizeRaw(10);
        a->SetTotalPiecesRaw(1);
        a->SetHavePiecesRaw(1);
        a->SetInode(7);
        a->SetMTimeRaw(100);
        a->SetRMTime(50);
        b = t.Add(docs, "b.txt", FT_FILE);
        b->SetStateRaw(F::kDeleted);
        b->SetFlag(F::selected, false);
        b->SetFlag(F::ignored, true);
        big = t.Add(&t.root(), "big.bin", FT_FILE);
        big->SetSizeRaw(5);
        big->SetInode(kHighBit | 5);
        big->SetOwnerTimeRaw(kHighBit);
        // Id 0 is the first peer of the table: owner of every entry without one.
        PeerID self;
        self.bytes.fill(0x11);
        t.ctx->peerIds->GetOrAdd(self);
        PeerID owner;
        owner.bytes.fill(0xAA);
        big->SetOwnerIDRaw(t.ctx->peerIds->GetOrAdd(owner).first);
        conflict = t.Add(&t.root(), "conflict.txt", FT_FILE);
        conflict->SetNameOnDisk("conflict (1).txt");
        conflict->AddErrorStatus(F::ErrorStatus(1));
        conflict->AddErrorStatus(F::ErrorStatus(3));
        BencodedDict posix;
        posix.InsertInt("type", FSAclBase::kPosix);
        posix.InsertInt64("uid", 501);
        posix.InsertInt64("gid", 20);
        posix.InsertInt64("perm", 0644);
        FSAclSet acls;
        acls[FSAclBase::kPosix] = FSAclBase::FromDict(posix);
        conflict->SetAcls(acls, *t.ctx, true);
        raw = t.Add(&t.root(), "raw");
        raw->SetFlag(F::invalidated, true);
        deep = t.Add(raw, "deep");
        deep->SetFlag(F::invalidated, true);
        x = t.Add(deep, "x.dat", FT_FILE);
    }

    std::shared_ptr<Operation> Parse(const std::string& json, bool caseInsensitive = false,
                                     BaseTransfer* forTransfer = nullptr) {
        auto comparator =
            std::make_shared<FilesQueryComparator>(forTransfer ? forTransfer : &transfer, caseInsensitive);
        auto root = Operation::Deserialize(BencodedDictFromJson(json), comparator);
        return root && root->IsValid() ? root : nullptr;
    }

    // The names of the matching entries in walk order, or kRefused.
    std::string Select(const std::string& json, bool caseInsensitive = false, BaseTransfer* forTransfer = nullptr) {
        auto root = Parse(json, caseInsensitive, forTransfer);
        if (!root) return kRefused;
        std::string names;
        for (F::d_iterator it(&t.root()); it != F::d_end(); ++it) {
            if (!root->Execute(**it).IsMatched()) continue;
            if (!names.empty()) names += ",";
            names += (*it)->GetNameString();
        }
        return names;
    }

    // The detail texts of one entry's match; "no match" when it does not match.
    std::vector<std::string> Details(const std::string& json, const SyncFileEntry& entry) {
        auto root = Parse(json);
        EXPECT_NE(root, nullptr) << json;
        if (!root) return {};
        FilesQueryComparatorResult r = root->Execute(entry);
        if (!r.IsMatched()) return {"no match"};
        std::vector<std::string> out;
        for (size_t i = 0; i < r.Info().GetCount(); ++i) out.push_back(r.Info().GetString(i));
        return out;
    }

    static std::string Q(const std::string& column, const std::string& op, const std::string& value) {
        return R"({"operator":")" + op + R"(","operands":{"column":")" + column + R"(","value":)" + value + "}}";
    }
};

struct SelectCase {
    const char* what;
    std::string query;
    std::string expected;
};

TEST_F(FilesQueryComparatorTest, QueriesSelectTheEntriesTheirColumnsDescribe) {
    const std::string upper(40, 'A');
    const std::string lower(40, 'a');
    const SelectCase cases[] = {
        {"count", Q("size", ">", "0"), "big.bin,a.txt"},
        {"flag as boolean", Q("remoteEntryNotInserted", "=", "true"), "big.bin,conflict.txt,docs,a.txt,b.txt,raw,deep,x.dat"},
        {"flag as integer", Q("hasRemoteCopy", "=", "0"), "big.bin,conflict.txt,docs,a.txt,b.txt,raw,deep,x.dat"},
        {"a count takes no boolean", Q("size", "=", "true"), kRefused},
        {"a count takes no negative", Q("size", "=", "-1"), kRefused},
        {"a number takes a negative", Q("rmtime", "=", "-1"), "big.bin,conflict.txt,docs,b.txt,raw,deep,x.dat"},
        {"remote mtime", Q("rmtime", "=", "50"), "a.txt"},
        {"inode at 2^63 is negative", Q("inode", "<", "0"), "big.bin"},
        {"otime at 2^63 is negative", Q("otime", "<", "0"), "big.bin"},
        {"inode above", Q("inode", ">", "6"), "a.txt"},
        {"mtime", Q("mtime", "IN", "[100, 200]"), "a.txt"},
        {"mtime not in", Q("mtime", "NOT IN", "[-1]"), "a.txt"},
        {"folders never completed a scan unless flagged", Q("folderScanCompleted", "=", "true"), "docs,raw,deep"},
        {"owner upper case", Q("owner", "=", "\"" + upper + "\""), "big.bin"},
        {"owner lower case", Q("owner", "=", "\"" + lower + "\""), "big.bin"},
        {"owner with 39 digits", Q("owner", "=", "\"" + lower.substr(1) + "\""), kRefused},
        {"owner not hexadecimal", Q("owner", "=", "\"" + std::string(40, 'g') + "\""), kRefused},
        {"path with backslashes", Q("path", "=", R"("docs\\a.txt")"), "a.txt"},
        {"absolute path", Q("path", "=", R"("/srv/f/docs/a.txt")"), "a.txt"},
        {"the root path is the empty path", Q("path", "=", R"("/srv/f")"), ""},
        {"another absolute path stays", Q("path", "=", R"("/srv/g/docs")"), ""},
        {"a root that is only a prefix of a name stays", Q("path", "=", R"("/srv/fxdocs")"), ""},
        {"a root that is only a prefix of a name stays absolute", Q("path", "=", R"("/srv/f.docs/a.txt")"), ""},
        {"path order", Q("path", "<", R"("c")"), "big.bin"},
        {"anchored like", Q("path", "LIKE", R"("^d")"), "docs,a.txt,b.txt"},
        {"unanchored like", Q("path", "LIKE", R"("deep")"), "deep,x.dat"},
        {"anchored deeper", Q("path", "LIKE", R"("^deep")"), ""},
        {"like with escaped backslashes", Q("path", "LIKE", R"("^docs\\\\a")"), "a.txt"},
        {"like on another column", Q("size", "LIKE", R"("1")"), ""},
        {"substring on any column", Q("path", "SUBSTRING", R"("docs")"), ""},
        {"unknown column", Q("name", "=", R"("a.txt")"), kRefused},
        {"fsError none", Q("fsError", "=", R"("ERROR_NONE")"), "big.bin,docs,a.txt,b.txt,raw,deep,x.dat"},
        {"fsError any", Q("fsError", "!=", R"("ERROR_NONE")"), "conflict.txt"},
        {"fsError by name", Q("fsError", "=", R"("ERROR_WRITE_ACL")"), "conflict.txt"},
        {"fsError not carried", Q("fsError", "=", R"("ERROR_READ_ACL")"), ""},
        {"fsError unknown name", Q("fsError", "=", R"("ERROR_NOT_A_STATUS")"), kRefused},
        {"feError unknown name", Q("feError", "=", R"("ERROR_NOT_AN_ERROR")"), kRefused},
        {"posix acl", Q("posixAcl", "=", R"({"uid": 501})"), "conflict.txt"},
        {"posix acl two keys", Q("posixAcl", "=", R"({"uid": 501, "gid": 21})"), ""},
        {"posix acl absent", Q("posixAcl", "=", R"({"uid": 0})"), ""},
        {"posix acl differs", Q("posixAcl", "!=", R"({"uid": 0})"), "big.bin,conflict.txt,docs,a.txt,b.txt,raw,deep,x.dat"},
        {"posix acl unknown key", Q("posixAcl", "=", R"({"mode": 1})"), kRefused},
        {"posix acl empty", Q("posixAcl", "=", R"({})"), kRefused},
        {"windows acl on no windows acl", Q("windowsAcl", "=", R"({"sddl": "x"})"), ""},
        {"windows acl value kind", Q("windowsAcl", "=", R"({"sddl": 1})"), kRefused},
        {"ignored read as a flag", Q("ignored", "=", "7"), "b.txt"},
        {"not selected, created entries only", Q("selectedForDownload", "=", "false"), ""},
        {"conflict names", Q("hasConflictName", "=", "true"), "conflict.txt"},
        {"invalidated", Q("invalidated", "=", "true"), "raw,deep"},
        {"parent unavailable", Q("isParentAvailable", "=", "false"), "x.dat"},
        {"and", R"({"operator":"AND","operands":[)" + Q("size", ">", "0") + "," + Q("inode", ">", "0") + "]}",
         "a.txt"},
    };
    for (const SelectCase& c : cases) EXPECT_EQ(Select(c.query), c.expected) << c.what << ": " << c.query;
    EXPECT_EQ(filesquery::ColumnCount(), 53u);
}

TEST_F(FilesQueryComparatorTest, CaseInsensitiveQueriesFoldPathsAndPatterns) {
    EXPECT_EQ(Select(Q("path", "=", R"("DOCS/A.TXT")")), "");
    EXPECT_EQ(Select(Q("path", "=", R"("DOCS/A.TXT")"), true), "a.txt");
    EXPECT_EQ(Select(Q("path", "LIKE", R"("^DOCS/A")"), true), "a.txt");
}

TEST_F(FilesQueryComparatorTest, AbsentValuesPassValidationAndActAsEmpty) {
    FilesQueryComparator comparator(&transfer, false);
    const BencEntity absent;
    EXPECT_TRUE(comparator.IsValidValue("no such column", absent));
    EXPECT_TRUE(comparator.IsValidValue("posixAcl", absent));
    EXPECT_FALSE(comparator.IsValidValue("no such column", BencodedDict()));
    // An absent ACL value is an empty dictionary, which every entry equals.
    auto eq = std::make_shared<EntityQuery::CompareOperation<SyncFileEntry, FilesQueryComparatorResult>>(
        "=", std::make_shared<FilesQueryComparator>(&transfer, false), "posixAcl", BencEntity(), BencodedDict());
    ASSERT_TRUE(eq->IsValid());
    EXPECT_TRUE(eq->Execute(*a).IsMatched());
    EXPECT_TRUE(eq->Execute(*conflict).IsMatched());
    // Error names without text look up nothing and match no record.
    auto fs = std::make_shared<EntityQuery::CompareOperation<SyncFileEntry, FilesQueryComparatorResult>>(
        "=", std::make_shared<FilesQueryComparator>(&transfer, false), "fsError", BencEntity(), BencodedDict());
    ASSERT_TRUE(fs->IsValid());
    EXPECT_TRUE(fs->Execute(*a).IsMatched());
    EXPECT_FALSE(fs->Execute(*conflict).IsMatched());
}

TEST_F(FilesQueryComparatorTest, ColumnsThatNeedTheFolderDoNotMatchWithoutOne) {
    // No files controller and no error registry.
    struct BareTransfer : NullTransfer {
        const FolderState* GetFolderState() const override { return nullptr; }
    } bare;
    for (const char* op : {"=", "!="}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(Select(Q("owner", op, "\"" + std::string(40, 'a') + "\""), false, &bare), "");
        EXPECT_EQ(Select(Q("path", op, R"("docs")"), false, &bare), "");
        EXPECT_EQ(Select(Q("isNonDeleting", op, "true"), false, &bare), "");
        EXPECT_EQ(Select(Q("shouldDownload", op, "true"), false, &bare), "");
        EXPECT_EQ(Select(Q("lastSeen", op, "5"), false, &bare), "");
        EXPECT_EQ(Select(Q("waitingFullIndexFromRemote", op, "true"), false, &bare), "");
        EXPECT_EQ(Select(Q("posixAcl", op, R"({"uid": 1})"), false, &bare), "");
        EXPECT_EQ(Select(Q("feError", op, R"("ERROR_FILE_CHANGED")"), false, &bare), "");
    }
    EXPECT_EQ(Select(Q("path", "LIKE", R"("docs")"), false, &bare), "");
    // Entry columns still answer.
    EXPECT_EQ(Select(Q("size", ">", "5"), false, &bare), "a.txt");
    // And a comparator built without any transfer.
    auto comparator = std::make_shared<FilesQueryComparator>(nullptr, false);
    auto root = Operation::Deserialize(BencodedDictFromJson(Q("owner", "=", "\"" + std::string(40, 'a') + "\"")),
                                       comparator);
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(root->Execute(*big).IsMatched());
}

TEST_F(FilesQueryComparatorTest, ErrorStatusDetailsListEachCodeOnceAndUnknownCodesByNumber) {
    conflict->AddErrorStatus(F::ErrorStatus(999));
    const std::vector<std::string> any = Details(Q("fsError", "!=", R"("ERROR_NONE")"), *conflict);
    ASSERT_EQ(any.size(), 3u);
    EXPECT_NE(any[0].find("conflict.txt"), std::string::npos) << any[0];
    EXPECT_NE(any[0], any[1]);
    EXPECT_EQ(any[2], "Error status 999");
    const std::vector<std::string> one = Details(Q("fsError", "=", R"("ERROR_WRITE_ACL")"), *conflict);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], any[1]);
    EXPECT_EQ(Details(Q("fsError", "=", R"("ERROR_NONE")"), *a), std::vector<std::string>());
}

TEST_F(FilesQueryComparatorTest, FileStateColumnsGiveTheirReasons) {
    using V = std::vector<std::string>;
    // A created, unselected, not ignored entry of a folder without selective sync.
    a->SetFlag(F::selected, false);
    EXPECT_EQ(Details(Q("isNonDeleting", "=", "true"), *a), V{"File deletion is not propagated to other Agents"});
    EXPECT_EQ(Details(Q("selectedForDownload", "=", "false"), *a),
              V{"File is in TSS folder, is not selected for download"});
    // Deleted or ignored: not through these two.
    EXPECT_EQ(Details(Q("isNonDeleting", "=", "true"), *b), V{"no match"});
    EXPECT_EQ(Details(Q("selectedForDownload", "=", "false"), *b), V{"no match"});
    EXPECT_EQ(Details(Q("isNonDeleting", "=", "false"), *big), V());
    controller->selectiveSync = true;
    EXPECT_EQ(Details(Q("isNonDeleting", "=", "true"), *a), V{"no match"});

    EXPECT_EQ(Details(Q("ignored", "=", "true"), *b), V{"Ignored by IgnoreList"});
    EXPECT_EQ(Details(Q("hasConflictName", "=", "true"), *conflict), V{"Conflict file: conflict (1).txt"});
    EXPECT_EQ(Details(Q("invalidated", "=", "true"), *deep),
              V{"File 'raw/deep' was changed on Read-Only agent, it won't be synced"});
    EXPECT_EQ(Details(Q("isParentAvailable", "=", "false"), *x), V{"Parent directory `raw` has a problem syncing"});
    // A direct child of the root always has its parent.
    EXPECT_EQ(Details(Q("isParentAvailable", "=", "true"), *big), V());
    big->SetFlag(F::modificationIgnored, true);
    EXPECT_EQ(Details(Q("ignoredModified", "=", "1"), *big), V{"File was changed"});
}

TEST_F(FilesQueryComparatorTest, LastSeenComparesWithTheQueryOrTheWaveAndGoTimeout) {
    a->SetLastSeen(900);
    big->SetLastSeen(5000);
    EXPECT_EQ(Select(Q("lastSeen", "<", "1000")), "a.txt");
    EXPECT_EQ(Details(Q("lastSeen", "<", "1000"), *a), std::vector<std::string>{"No source to download the file"});
    // Never seen reads as the largest time.
    EXPECT_EQ(Select(Q("lastSeen", ">", "5000")), "conflict.txt,docs,b.txt,raw,deep,x.dat");

    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    auto settings = TransferSettings::CreateChild(*root);
    settings->Set<int>(tsid::wave_and_go_timeout, 10);
    t.ctx->settings = settings;
    CoreWallNow = 1500;  // threshold 900
    EXPECT_EQ(Select(Q("lastSeen", "<", "1000000")), "");
    CoreWallNow = 1501;  // threshold 901
    EXPECT_EQ(Select(Q("lastSeen", "<", "0")), "a.txt");
}

TEST_F(FilesQueryComparatorTest, WaitingForFullIndexReadsBooleansAsFlags) {
    a->SetFlag(F::waitingFullIndex, true);
    EXPECT_EQ(Select(Q("waitingFullIndexFromRemote", "=", "true")), "a.txt");
    EXPECT_EQ(Select(Q("waitingFullIndexFromRemote", "=", "1")), "a.txt");
    EXPECT_EQ(Select(Q("waitingFullIndexFromRemote", "=", "false")), "big.bin,conflict.txt,docs,b.txt,raw,deep,x.dat");
}

TEST_F(FilesQueryComparatorTest, FileErrorsOfTheTransferConcernTheirEntries) {
    transfer.state = std::make_unique<FolderState>(&transfer);
    auto changed = std::make_shared<FileEntryError>(FileEntryErrorCode::FileChanged, ErrorInfo());
    changed->AddEntry(FileEntryWeakPtr(a), ErrorInfo());
    auto hash = std::make_shared<FileEntryError>(FileEntryErrorCode::BadFileHash, ErrorInfo());
    hash->AddEntry(FileEntryWeakPtr(a), ErrorInfo());
    hash->AddEntry(FileEntryWeakPtr(big), ErrorInfo());
    transfer.state->AddErrorEntry(std::make_shared<TransferErrorFileEntry>(changed));
    transfer.state->AddErrorEntry(std::make_shared<TransferErrorFileEntry>(hash));

    EXPECT_EQ(Select(Q("feError", "=", R"("ERROR_FILE_CHANGED")")), "a.txt");
    EXPECT_EQ(Select(Q("feError", "=", R"("ERROR_BAD_FILE_HASH")")), "big.bin,a.txt");
    EXPECT_EQ(Select(Q("feError", "=", R"("ERROR_RECHECK")")), "");
    EXPECT_EQ(Select(Q("feError", "=", R"("ERROR_NO_ERROR")")), "conflict.txt,docs,b.txt,raw,deep,x.dat");
    EXPECT_EQ(Select(Q("feError", "!=", R"("ERROR_NO_ERROR")")), "big.bin,a.txt");
    const std::vector<std::string> texts = Details(Q("feError", "!=", R"("ERROR_NO_ERROR")"), *a);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("/srv/f/docs/a.txt"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("/srv/f/docs/a.txt"), std::string::npos) << texts[1];
    EXPECT_EQ(Details(Q("feError", "=", R"("ERROR_FILE_CHANGED")"), *a), std::vector<std::string>{texts[0]});
}

TEST_F(FilesQueryComparatorTest, PathologicalPatternMatchesNothingAndLogsOnce) {
    const std::string name = std::string(64, 'a') + "!";
    t.Add(docs, name, FT_FILE);
    t.Add(raw, name, FT_FILE);
    LineCapture capture;
    EXPECT_EQ(Select(Q("path", "LIKE", R"("(a+)+$")")), "");
    int limitLines = 0;
    for (const std::string& line : capture.Take()) limitLines += line.find("tregex_search error") != std::string::npos;
    EXPECT_EQ(limitLines, 1);
    // Patterns beyond the length cap are refused when the query is built.
    EXPECT_EQ(Select(Q("path", "LIKE", "\"" + std::string(EntityQuery::QueryRegex::kMaxPatternLength + 1, 'a') + "\"")),
              kRefused);
}

TEST(FilesQueryPathSeparators, ConvertForTheFolderDelimiter) {
    EXPECT_EQ(ConvertPathSeparators("a/b\\c", '/'), "a/b/c");
    EXPECT_EQ(ConvertPathSeparators("a/b\\c", '\\'), "a\\b\\c");
    EXPECT_EQ(ConvertPatternPathSeparators("^a/b", '\\'), "^a\\\\b");
    EXPECT_EQ(ConvertPatternPathSeparators("^a\\\\b\\.c", '/'), "^a/b\\.c");
}

}  // namespace files_query_comparator_test
