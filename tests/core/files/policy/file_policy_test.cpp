// A file policy from the console's dictionary: what is refused and how it is
// reported, the folder-level effects of an accepted one, how conditions are
// compiled (case, separators, engine limits) and how entries are classified.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/peers/DownloadQueueSorting.h"
#include "core/files/policy/FilePolicy.h"
#include "core/files/policy/FilePolicyCacheController.h"
#include "core/files/policy/FilePolicyFakeController.h"
#include "fs/LineCapture.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"

namespace file_policy_test {

using file_policy_fake::PolicyFilesController;

// On a value of another type the test fails with the text shown, and the caller gets an empty
// dictionary, which avoids a wrong cast.
BencodedDict Json(const std::string& text) {
    BencEntity value = BencJson::FromJson(text);
    EXPECT_EQ(value.GetType(), BENC_DICT) << text;
    if (value.GetType() != BENC_DICT) return BencodedDict();
    return static_cast<const BencodedDict&>(value);
}

// The lists given, an absolute limit and the rest as the caller adds.
std::string Policy(const std::string& lists, const std::string& extra = "") {
    // The extra text has to bring its own leading comma, since it is pasted straight in before the
    // closing brace.
    return "{" + lists + R"(, "sizeLimit": {"type": "absolute", "value": 1000})" + extra + "}";
}

// All three keys are present though empty, because a dictionary that lacks one of them is refused.
const std::string kEmptyLists = R"("pinning": [], "hydration": [], "exclusion": [])";

struct FilePolicyParseTest : ::testing::Test {
    tree_fixture::Tree t;
    std::shared_ptr<PolicyFilesController> files = std::make_shared<PolicyFilesController>(t);
    LineCapture lines{2};
    FilePolicy policy;

    // Every call parses into the same policy object, which lets a test see what a refused
    // dictionary leaves behind.
    bool Parse(const std::string& json) { return policy.Parse(*files, Json(json)); }
};

TEST_F(FilePolicyParseTest, RefusedDictionariesSayWhyAndChangeNothing) {
    ASSERT_TRUE(Parse(Policy(R"("pinning": ["keep"], "hydration": [], "exclusion": [])")));
    lines.Clear();
    // The accepted dictionary above has already set the download order once; counting from zero
    // shows that no refused one touches it.
    files->sortingCalls = 0;
    struct Case {
        const char* name;
        std::string json;
        // Start of the one line logged; empty: nothing logged.
        std::string line;
    } cases[] = {
        {"no hydration", R"({"pinning": [], "exclusion": [], "sizeLimit": {"type": "absolute", "value": 5}})",
         "FilePolicy[null]: no policy hydration, dict="},
        {"list is a text", Policy(R"("pinning": "x", "hydration": [], "exclusion": [])"),
         "FilePolicy[null]: pinning must be list, dict="},
        {"bad expression", Policy(R"("pinning": [], "hydration": ["ok", "(open"], "exclusion": [])"),
         "FilePolicy[null]: invalid condition: (open, error: "},
        {"absolute 0", "{" + kEmptyLists + R"(, "sizeLimit": {"type": "absolute", "value": 0}})",
         "FilePolicy[null]: null size limit"},
        {"no size limit", "{" + kEmptyLists + "}", "FilePolicy[null]: null size limit"},
        {"percent 0", "{" + kEmptyLists + R"(, "sizeLimit": {"type": "percent", "value": 0}})",
         "FilePolicy[null]: null size limit, path: /nonexistent/policy-folder"},
        {"percent 101", "{" + kEmptyLists + R"(, "sizeLimit": {"type": "percent", "value": 101}})",
         "FilePolicy[null]: null size limit, path: /nonexistent/policy-folder"},
        // The folder's drive is unknown: refused, never an unlimited cache.
        {"percent, drive unknown", "{" + kEmptyLists + R"(, "sizeLimit": {"type": "percent", "value": 50}})",
         "FilePolicy[null]: null size limit, path: /nonexistent/policy-folder"},
        {"priority 3", Policy(kEmptyLists, R"(, "priority": {"type": "download_priority", "value": 3})"),
         R"(FilePolicy[null]: invalid priority {"type":"download_priority","value":3})"},
        {"priority type", Policy(kEmptyLists, R"(, "priority": {"type": "size"})"),
         "FilePolicy[null]: invalid priority "},
        {"bad name rules", Policy(kEmptyLists, R"(, "priority": {"type": "file_download_priority", "value": "3 //"})"),
         R"(FilePolicy[null]: invalid priority {"type":"file_download_priority","value":"3 //"}: regex body is empty)"},
        {"until above when", Policy(kEmptyLists, R"(, "clearCache": {"when": 80, "until": 90})"), ""},
        {"when above 100", Policy(kEmptyLists, R"(, "clearCache": {"when": 101, "until": 90})"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Parse(c.json));
        // Take empties the capture, so each case sees just its own lines.
        const std::vector<std::string> logged = lines.Take();
        if (c.line.empty()) {
            EXPECT_TRUE(logged.empty());
        } else {
            ASSERT_EQ(logged.size(), 1u);
            // Searching backwards from position 0 can only find a match at the very start, which
            // makes this a "starts with" test.
            EXPECT_EQ(logged[0].rfind(c.line, 0), 0u) << logged[0];
            // This text is also the beginning of the percent message, which goes on with the path.
            // The exact comparison keeps that longer line from passing for an absolute or missing
            // limit.
            if (c.line == "FilePolicy[null]: null size limit") {
                EXPECT_EQ(logged[0], c.line);
            }
        }
        // The earlier policy stands.
        EXPECT_TRUE(policy.IsValid());
        // The limit of 1000 and the one pinning condition come from the dictionary accepted at the
        // start of the test.
        EXPECT_EQ(policy.GetSizeLimit(), 1000u);
        EXPECT_EQ(policy.GetPinning().size(), 1u);
        EXPECT_EQ(files->sortingCalls, 0);
    }
}

TEST_F(FilePolicyParseTest, AcceptedDictionariesSetOrderAndWatermarks) {
    // An empty text or a number is skipped with a line; the rest stands.
    EXPECT_TRUE(Parse(Policy(R"("pinning": ["", 7, "a"], "hydration": [], "exclusion": [])")));
    // The empty text and the number 7 each give this same line, and only "a" is left to count as a
    // condition.
    EXPECT_EQ(lines.Matching("FilePolicy[null]: condition can't be empty, policy=pinning").size(), 2u);
    EXPECT_EQ(policy.GetPinning().size(), 1u);
    EXPECT_TRUE(policy.GetHydration().empty());
    EXPECT_EQ(files->sortingLabel, "FilePolicy");
    // The label shows that the call was made; passing null is how a policy without a priority
    // drops any earlier order.
    EXPECT_EQ(files->sorting, nullptr);
    // A dictionary without "clearCache" still sets the watermarks, to zeros, so values from an
    // earlier policy do not linger.
    EXPECT_EQ(files->watermarks, std::make_pair(0, 0));

    struct Case {
        const char* name;
        std::string extra;
        int sortingMode;  // -1: none; 0: by filename
        std::pair<int32_t, int32_t> watermarks;
    } cases[] = {
        {"newest first", R"(, "priority": {"type": "download_priority", "value": 1})", 1, {0, 0}},
        {"oldest first", R"(, "priority": {"type": "download_priority", "value": 2})", 2, {0, 0}},
        {"default order", R"(, "priority": {"type": "download_priority", "value": 0})", -1, {0, 0}},
        {"empty priority", R"(, "priority": {})", -1, {0, 0}},
        {"by name", R"(, "priority": {"type": "file_download_priority", "value": "1 /\\.doc$/"})", 0, {0, 0}},
        {"empty name order", R"(, "priority": {"type": "file_download_priority", "value": ""})", -1, {0, 0}},
        {"watermarks", R"(, "clearCache": {"when": 90, "until": 70})", -1, {90, 70}},
        {"empty clear cache", R"(, "clearCache": {})", -1, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset to a pair that no case expects, so a result of zeros proves that the dictionary
        // set them.
        files->watermarks = {-1, -1};
        ASSERT_TRUE(Parse(Policy(kEmptyLists, c.extra)));
        EXPECT_EQ(files->watermarks, c.watermarks);
        if (c.sortingMode < 0) {
            EXPECT_EQ(files->sorting, nullptr);
        } else if (c.sortingMode == 0) {
            auto* byName = dynamic_cast<const DownloadQueueSortingByFilename*>(files->sorting.get());
            ASSERT_NE(byName, nullptr);
            // In the raw literal the JSON text holds a doubled backslash, so the expression
            // becomes \.doc$ and this file gets the priority 1 written in front of it.
            SyncFileEntry* doc = t.Add(&t.root(), "a.doc", FT_FILE);
            EXPECT_EQ(byName->GetFilePriority(doc), 1);
        } else {
            ASSERT_NE(files->sorting, nullptr);
            EXPECT_EQ(files->sorting->GetType(), DownloadQueueSorting::kByTime);
            // The tree lives through all the cases, so the mode is added to the names to keep the
            // two time orders from using the same entry names.
            SyncFileEntry* older = t.Add(&t.root(), "older" + std::to_string(c.sortingMode), FT_FILE);
            SyncFileEntry* newer = t.Add(&t.root(), "newer" + std::to_string(c.sortingMode), FT_FILE);
            older->SetMTimeRaw(100);
            newer->SetMTimeRaw(200);
            // The comparator answers whether its first argument goes ahead. With times 200 and
            // 100, newest first gives true and oldest first gives false.
            EXPECT_EQ(files->sorting->GetQueueComparator()(newer, older), c.sortingMode == 1);
        }
    }
}

TEST_F(FilePolicyParseTest, PercentLimitComesFromTheFolderDrive) {
    // A percentage needs a drive that can be queried, so the default path, which does not exist,
    // is replaced by a real directory.
    files->folderPath = ::testing::TempDir();
    struct statvfs info {};
    ASSERT_EQ(statvfs(files->folderPath.c_str(), &info), 0);
    // statvfs counts f_blocks in units of f_frsize, so the product is the size of the whole drive,
    // not the free space.
    const uint64_t capacity = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    ASSERT_TRUE(Parse("{" + kEmptyLists + R"(, "sizeLimit": {"type": "percent", "value": 37}})"));
    // The sum is done in doubles and in this order, dividing first, because a different order
    // could round differently and miss by one after truncation. For a capacity of 1000 it gives 37
    // * 10 = 370.
    EXPECT_EQ(policy.GetSizeLimit(), static_cast<uint64_t>(37.0 * (static_cast<double>(capacity) / 100.0)));
    EXPECT_LT(policy.GetSizeLimit(), capacity);
    EXPECT_EQ(GetFolderDriveCapacity(*files), capacity);
    files->folderPath = "/nonexistent/policy-folder";
    // An unknown drive gives an empty optional rather than 0, so callers can tell it from a real
    // size.
    EXPECT_FALSE(GetFolderDriveCapacity(*files).has_value());
}

bool MatchesPath(const FilePolicy& p, const FilePolicy::Conditions& list, const std::string& path) {
    return p.Matches(list, path.data(), path.size());
}

TEST_F(FilePolicyParseTest, ConditionsFollowCaseAndTheFolderSeparator) {
    struct Case {
        const char* name;
        char delimiter;
        // Being JSON text, it loses one level of backslashes before it is compiled: \\.PDF$
        // becomes \.PDF$, and ^docs\\\\a becomes ^docs\\a, which names one literal backslash.
        std::string condition;  // JSON text
        std::string caseFlag;
        std::string path;
        bool matches;
    } cases[] = {
        {"caseless by default", '/', R"(\\.PDF$)", "", "docs/a.pdf", true},
        {"caseless as an integer", '/', R"(\\.PDF$)", R"(, "caseInsensitive": 1)", "docs/a.pdf", true},
        {"case kept", '/', R"(\\.PDF$)", R"(, "caseInsensitive": false)", "docs/a.pdf", false},
        {"case kept as 0", '/', R"(\\.PDF$)", R"(, "caseInsensitive": 0)", "docs/a.PDF", true},
        {"slash on a backslash folder", '\\', "^docs/a", "", "docs\\a.txt", true},
        {"slash stays literal there", '\\', "^docs/a", "", "docs/a.txt", false},
        {"doubled backslash on a slash folder", '/', R"(^docs\\\\a)", "", "docs/a.txt", true},
        {"unanchored", '/', "a", "", "zzz/bab", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Matches is not given the controller, so the separator has to be in place when Parse
        // compiles the conditions. On a backslash folder "^docs/a" then matches "docs\a.txt" and
        // no longer "docs/a.txt".
        files->delimiter = c.delimiter;
        ASSERT_TRUE(Parse(Policy(R"("pinning": [], "hydration": [], "exclusion": [")" + c.condition + "\"]",
                                 c.caseFlag)));
        EXPECT_EQ(MatchesPath(policy, policy.GetExclusion(), c.path), c.matches);
        // The pinning list is empty in every case, and an empty list matches nothing.
        EXPECT_FALSE(MatchesPath(policy, policy.GetPinning(), c.path));
    }
    FilePolicy empty;
    // The list itself would match this path; it is the record it is asked through that has never
    // been parsed.
    EXPECT_FALSE(MatchesPath(empty, policy.GetExclusion(), "zzz/bab")) << "a record that is not valid matches nothing";
}

TEST_F(FilePolicyParseTest, RunawayConditionIsNoMatchWithOneLine) {
    LineCapture all;
    // The nested repetition lets a run of a's be split in exponentially many ways, and the final
    // "b" in the path makes each of them fail. The engine gives up at its limit, which counts as
    // no match.
    ASSERT_TRUE(Parse(Policy(R"("pinning": [], "hydration": [], "exclusion": ["^(a+)+$"])")));
    const std::string path = std::string(4000, 'a') + "b";
    // Repeated so that the count below shows the limit is reported once and not on each match.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(MatchesPath(policy, policy.GetExclusion(), path));
    size_t limitLines = 0;
    for (const std::string& line : all.Lines())
        if (line.find("reached its limit") != std::string::npos) ++limitLines;
    EXPECT_EQ(limitLines, 1u);
    // Reaching the limit does not disable the condition: a short path still matches.
    EXPECT_TRUE(MatchesPath(policy, policy.GetExclusion(), "aaaa"));
}

// ---- Classification

struct FilePolicyClassifyTest : ::testing::Test {
    tree_fixture::Tree t;
    std::shared_ptr<PolicyFilesController> files = std::make_shared<PolicyFilesController>(t);
    std::unique_ptr<FilePolicyCacheController> controller;

    FilePolicyClassifyTest() {
        // The ignore list is in place before the controller is built, so nothing is classified
        // without it.
        files->ignoreList = std::make_shared<SyncIgnoreList>();
        files->ignoreList->AddPattern("*.tmp");
        controller = std::make_unique<FilePolicyCacheController>(
            files, Json(Policy(R"("pinning": ["keep", "both"], "hydration": ["hyd"], "exclusion": ["both", "^ex"])")));
    }
    // The apply job queued by the constructor never gets a turn and is dropped here, so entries
    // keep exactly the flags the test gave them.
    ~FilePolicyClassifyTest() override { files->jobs.clear(); }

    SyncFileEntry* File(SyncFileEntry* parent, const char* name, bool selected = false) {
        SyncFileEntry* e = t.Add(parent, name, FT_FILE);
        e->SetFlag(SyncFileEntry::selected, selected);
        return e;
    }
};

TEST_F(FilePolicyClassifyTest, ListsAreTriedInTheirOrder) {
    SyncFileEntry* docs = t.Add(&t.root(), "docs");
    SyncFileEntry* dehydrated = File(docs, "hyd-d.bin");
    // The name matches the hydration condition, but a file marked dehydrated is not offered for
    // hydration again and counts as simple.
    dehydrated->SetFlag(SyncFileEntry::dehydrated, true);
    SyncFileEntry* ignoredFolder = t.Add(&t.root(), "ex-folder");
    // Folders come under the policy only while they are ignored: this one stays excluded because
    // "^ex" matches, "plain-folder" is up for release as simple, and "ex-open", never ignored, is
    // invalid despite its name.
    ignoredFolder->SetFlag(SyncFileEntry::ignored, true);
    SyncFileEntry* releasedFolder = t.Add(&t.root(), "plain-folder");
    releasedFolder->SetFlag(SyncFileEntry::ignored, true);
    // An empty file has a type of its own and still has to be treated as a file here.
    SyncFileEntry* empty = t.Add(docs, "keep-empty", FT_EMPTY_FILE);
    // The first two cases settle the order: "both.txt" is on the exclusion and pinning lists and
    // is excluded, and "keep.tmp" matches a pinning condition but the folder's ignore list wins.
    struct Case {
        SyncFileEntry* entry;
        FilePolicyType type;
    } cases[] = {
        {File(docs, "both.txt"), FPT_EXCLUSION},
        {File(docs, "keep.tmp"), FPT_IGNORE_LIST},
        {File(docs, "keep.txt"), FPT_PINNING},
        {empty, FPT_PINNING},
        {File(docs, "hyd.txt"), FPT_HYDRATION},
        {File(docs, "hyd-selected.txt", true), FPT_SIMPLE},
        {dehydrated, FPT_SIMPLE},
        {File(docs, "other.txt"), FPT_SIMPLE},
        {t.Add(&t.root(), "ex-open"), FPT_INVALID},
        {ignoredFolder, FPT_EXCLUSION},
        {releasedFolder, FPT_SIMPLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry->GetPath());
        // Asks for the classification alone; no entry is changed, so the cases do not affect each
        // other.
        EXPECT_EQ(controller->GetPolicyType(*c.entry), c.type);
    }
}

TEST(FilePolicyTypeNameTest, NamesAndUnknownValue) {
    EXPECT_STREQ(FilePolicyTypeName(FPT_INVALID), "Invalid");
    EXPECT_STREQ(FilePolicyTypeName(FPT_SIMPLE), "Simple");
    EXPECT_STREQ(FilePolicyTypeName(FPT_IGNORE_LIST), "IgnoreList");
    EXPECT_STREQ(FilePolicyTypeName(FPT_EXCLUSION), "Exclusion");
    EXPECT_STREQ(FilePolicyTypeName(FPT_PINNING), "Pinning");
    EXPECT_STREQ(FilePolicyTypeName(FPT_HYDRATION), "Hydration");
    // A value without a name ends the process instead of giving a fallback text. EXPECT_DEATH runs
    // the call in a child process, so the test program itself goes on.
    EXPECT_DEATH(FilePolicyTypeName(static_cast<FilePolicyType>(3)), "");
}

}  // namespace file_policy_test
