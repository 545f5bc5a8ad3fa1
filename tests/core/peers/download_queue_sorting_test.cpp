// The order a folder downloads in: the filename rules and what they give a
// path, their errors, the priority kept in each entry, the queue sorted by
// name or time; switched by download_priority and file_download_priority,
// forced by a file policy, a bad rule reported as the folder's error while
// the installed order stays, and the reset of every entry's download
// priority once the database is loaded.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/peers/DownloadQueueSorting.h"
#include "core/status/ErrorHandler.h"
#include "core/peers/SyncPeer.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/codec/ShareWeights.h"
#include "crypto/FolderKey.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/TreeFixture.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "support/TreeEntries.h"
#include "util/print/LogPrint.h"

namespace download_queue_sorting_test {

// The folder's error reporter: what it holds, by scope and code.
class HeldErrors final : public ErrorHandler {
public:
    // Keeps arrival order and holds repeats: AddError appends without looking for an equal error,
    // so a count of one in a test speaks for the caller and not for this reporter.
    std::vector<std::shared_ptr<TransferError>> errors;

    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        // An error of another kind under BaseTransferError fails the cast and is dropped silently,
        // so a test that expects one here would see an empty list.
        if (auto plain = std::dynamic_pointer_cast<TransferError>(error)) errors.push_back(plain);
    }
    void ResetError(ErrorScope scope, SYNC_ERROR code) override {
        // Both scope and code must match, and all matching errors go at once; an error of the same
        // scope with another code stays.
        std::erase_if(errors, [&](const auto& e) { return e->error_scope == scope && e->error == code; });
    }
    void ResetErrorsScope(ErrorScope scope) override {
        std::erase_if(errors, [&](const auto& e) { return e->error_scope == scope; });
    }
    void RemoveErrorsIf(const ErrorPredicate& predicate) override {
        std::erase_if(errors, [&](const auto& e) { return predicate(e.get()); });
    }
    // Returns the code of the oldest held error in the scope, since the list is searched in
    // arrival order, and 0 when the scope holds none.
    SYNC_ERROR GetScopeErrorCode(ErrorScope scope) const override {
        for (const auto& e : errors)
            if (e->error_scope == scope) return e->error;
        return 0;
    }
};

// Runs the tasks a test schedules: one pass of each per cycle.
class CycleHost final : public TaskHost {
public:
    // Raw pointers that the host does not own: a task has to be removed before it is destroyed, or
    // the next Cycle would call into freed memory.
    std::vector<BaseTask*> tasks;
    std::vector<BaseTask*> coTasks;

    // The clock stands still at 1000, so work advances by calls of Cycle and not by elapsed time.
    int64_t CoreNow() const override { return 1000; }
    void Wake() override {}
    void AddTask(BaseTask* t) override { tasks.push_back(t); }
    void RemoveTask(BaseTask* t) override { std::erase(tasks, t); }
    void AddCoTask(BaseTask* t) override { coTasks.push_back(t); }
    void RemoveCoTask(BaseTask* t) override { std::erase(coTasks, t); }
    // Both loops walk a copy, because a task may add or remove tasks while it runs and that would
    // invalidate iterators of the live list. The second copy is taken after the first loop has
    // ended, so a co-task registered by an ordinary task runs in the same cycle, while an ordinary
    // task added by another one waits for the next.
    void Cycle() {
        for (BaseTask* t : std::vector<BaseTask*>(tasks)) t->InvokeImmediately();
        for (BaseTask* t : std::vector<BaseTask*>(coTasks)) t->InvokeCoTask();
    }
};

// Offers the few steps a test needs to bring a files controller up by hand: a path and trees, an
// error reporter, a loaded database and entries in the tree.
class SortingController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    void Ready(const std::string& folderPath) {
        SetPath(folderPath);
        CreateTrees();
    }
    // The controller gets a weak reference, so the test decides how long the reporter lives:
    // dropping the last shared pointer takes it away without telling the controller.
    void SetErrorSource(std::weak_ptr<ErrorHandler> source) { errorSource = std::move(source); }
    // A folder without a database reads as loaded at once.
    void SetDbLoaded() {
        // Read needs a list to fill; its content is not looked at. The assertion below returns
        // from this helper alone, so on failure the calling test is marked failed but runs on.
        std::vector<SyncFileEntry*> statuses;
        ASSERT_TRUE(Database().Read(*tree, statuses));
    }
    SyncFileEntry* AddFile(SyncFileEntry* parent, const std::string& name, FileType type) {
        return testsupport::AddCreatedEntry(*tree, parent, name, type);
    }
};

// Builds one side of a setting change. An absent optional becomes a null pointer, which is a
// different input from a present 0 or a present empty string, and the tests use both forms.
template <class T>
std::unique_ptr<TransferSettings::BaseVal> Val(uint64_t id, std::optional<T> value) {
    if (!value) return nullptr;
    return std::make_unique<TransferSettings::TypedVal<T>>(id, "value", 0, std::move(*value));
}

// What the file-name rule parser says of a rule without its slashes.
constexpr const char* kParserMessage =
    "regex must be wrapped by forward slashes as delimiter with optional \"i\" modifier in the end";

// Runs a controller on a hand-driven task host. ByTime and ByName call OnSettingChanged directly
// with an old and a new value and do not write them to settings_; the outcome is read back from
// the sorting kept in ctx_, from errors_ and from captured log lines.
class DownloadQueueSortingTest : public ::testing::Test {
protected:
    DownloadQueueSortingTest() {
        // The test's host goes in before the controller is built, and the previous one is
        // remembered because the host is global to the process and other tests rely on it.
        savedHost_ = GetTaskHost();
        SetTaskHost(&host_);
        RegisterTransferSettings(*root_);
        // The context has its key and settings before the controller receives it, so the
        // constructor below already finds a filled context.
        ctx_->SetKeyAndSettings(key_, settings_);
        fc_ = std::make_shared<SortingController>(settings_, ctx_);
        fc_->Ready(dir_.path());
        fc_->SetErrorSource(errors_);
    }
    ~DownloadQueueSortingTest() override {
        // The order matters: tasks stop first, then the controller goes, and the old host returns
        // last. A task that is removed during the teardown is thus still taken off host_, where it
        // was added, and not off the restored host.
        fc_->StopTasks();
        fc_.reset();
        SetTaskHost(savedHost_);
    }

    // The locals n and o own the values, and the controller gets raw pointers that are valid for
    // the duration of the call.
    void ByTime(std::optional<int> now, std::optional<int> old) {
        const auto n = Val<int>(tsid::download_priority, now);
        const auto o = Val<int>(tsid::download_priority, old);
        fc_->OnSettingChanged(tsid::download_priority, n.get(), o.get());
    }
    // An empty string means the rule is switched off, while nullopt means that there is no value
    // on that side of the change.
    void ByName(std::optional<std::string> now, std::optional<std::string> old) {
        const auto n = Val<std::string>(tsid::file_download_priority, std::move(now));
        const auto o = Val<std::string>(tsid::file_download_priority, std::move(old));
        fc_->OnSettingChanged(tsid::file_download_priority, n.get(), o.get());
    }
    // A borrowed pointer: the context owns the sorting, and replacing it may free the object.
    // Tests compare it to tell an untouched order from one rebuilt with the same content.
    const DownloadQueueSorting* Installed() const { return ctx_->downloadQueueSorting.get(); }
    // -1 without a time order, else the order it keeps: 1 newest first, 2
    // oldest first.
    int TimeMode() {
        const DownloadQueueSorting* sorting = Installed();
        // A file-name order gives -1 as well, so -1 alone does not prove that no sorting is
        // installed.
        if (sorting == nullptr || sorting->GetType() != DownloadQueueSorting::kByTime) return -1;
        // The two probe files are made at the first need and reused afterwards, so repeated calls
        // do not add more entries to the tree.
        if (older_ == nullptr) {
            older_ = fc_->AddFile(nullptr, "older", FT_EMPTY_FILE);
            older_->SetMTimeRaw(100);
            newer_ = fc_->AddFile(nullptr, "newer", FT_EMPTY_FILE);
            newer_->SetMTimeRaw(200);
        }
        // The mode is found by behaviour: with times 200 and 100, newest first puts newer_ before
        // older_ and gives 1; oldest first answers false and gives 2.
        return sorting->GetQueueComparator()(newer_, older_) ? 1 : 2;
    }

    // Members are built from top to bottom and destroyed in reverse, so with the lock at the top
    // it is held while all the others are made and torn down. For the same reason host_ and dir_
    // outlive fc_.
    CoreLockGuard lock_;
    CycleHost host_;
    TaskHost* savedHost_ = nullptr;
    testsupport::TempDir dir_{"download_sorting_"};
    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    // The initializer dereferences root_, which therefore has to stay declared above this member.
    std::shared_ptr<TransferSettings> settings_ = TransferSettings::CreateChild(*root_);
    std::shared_ptr<ShareContext> ctx_ = std::make_shared<ShareContext>();
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(5, testsupport::CountingPeer(2));
    std::shared_ptr<HeldErrors> errors_ = std::make_shared<HeldErrors>();
    std::shared_ptr<SortingController> fc_;
    SyncFileEntry* older_ = nullptr;
    SyncFileEntry* newer_ = nullptr;
};

// A time order keeps no per-file priorities: nothing asks for their reset
// (which, before the database is loaded, would log its skip).
TEST_F(DownloadQueueSortingTest, DownloadPriorityChanges) {
    LineCapture capture(LOG_FILES);
    // A row's installed order is put in place directly, apart from the old value reported to the
    // controller. A null line demands that nothing about applying a sorting is logged, as for 0 to
    // 0, where the order is off before and after.
    struct Row {
        const char* name;
        std::optional<int> installedBefore;  // by time, before the change
        std::optional<int> now;
        std::optional<int> old;
        int modeAfter;  // -1: no sorting
        const char* line;
    } rows[] = {
        {"0 to 0", std::nullopt, 0, 0, -1, nullptr},
        {"2 to 0", 2, 0, 2, -1, "Download queue sorting by \"time\" applied: ON -> OFF"},
        {"0 to 1", std::nullopt, 1, 0, 1, "Download queue sorting by \"time\" applied: OFF -> ON"},
        {"1 to 2 replaces", 1, 2, 1, 2, "Download queue sorting by \"time\" applied: ON -> ON"},
        {"no old value, 0", std::nullopt, 0, std::nullopt, -1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Writes to the context behind the controller's back, so the order left by the previous
        // row cannot influence this one.
        ctx_->downloadQueueSorting.reset();
        if (row.installedBefore)
            ctx_->downloadQueueSorting = std::make_shared<const DownloadQueueSortingByTime>(*row.installedBefore);
        capture.Clear();
        ByTime(row.now, row.old);
        EXPECT_EQ(TimeMode(), row.modeAfter);
        const std::vector<std::string> lines = capture.Take();
        // Searches for the general phrase first: a row that expects silence must fail on an
        // applied line of whatever wording, not just on one particular text.
        const bool applied = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Download queue sorting") != std::string::npos;
        });
        EXPECT_EQ(applied, row.line != nullptr);
        if (row.line != nullptr) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.find(row.line) != std::string::npos; }));
        }
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("skip reset files download priority") != std::string::npos;
        }));
    }
}

TEST_F(DownloadQueueSortingTest, ABadRuleKeepsTheOrderAndBecomesTheFolderError) {
    // A valid order has to be in place first; without it the test could not tell "kept" from
    // "nothing was installed".
    ByTime(1, 0);
    const DownloadQueueSorting* before = Installed();
    ASSERT_NE(before, nullptr);
    // The rule is wrapped in a function because the constructor throws. Apply calls it and can
    // turn the exception into the folder's error; a sorting built here would throw straight into
    // the test. In "3 a" the priority is fine, but the expression lacks its slashes.
    const auto badRule = [] { return std::make_shared<const DownloadQueueSortingByFilename>("3 a"); };
    fc_->DownloadOrder().Apply(badRule, "filename (regex)");
    EXPECT_EQ(Installed(), before);
    ASSERT_EQ(errors_->errors.size(), 1u);
    const TransferError& error = *errors_->errors.front();
    EXPECT_EQ(error.error_scope, kErrorScopeJobs);
    EXPECT_EQ(error.error, SE_FILENAME_PRIORITY_ERROR);
    EXPECT_EQ(error.description,
              std::string("The file priority rule for this job has a wrong syntax. Please check the Job profile and "
                          "correct the syntax settings, message=") +
                  kParserMessage);

    // The same rule again raises one error, not two; a good one clears it.
    fc_->DownloadOrder().Apply(badRule, "filename (regex)");
    // HeldErrors does not filter repeats, so a single error here shows that the controller itself
    // avoids the second one.
    EXPECT_EQ(errors_->errors.size(), 1u);
    // One valid change has to do two things: clear the reported error and replace the time order
    // from the start of the test with the file-name order.
    ByName(std::string("9 /\\.iso$/"), std::string());
    EXPECT_TRUE(errors_->errors.empty());
    ASSERT_NE(Installed(), nullptr);
    EXPECT_EQ(Installed()->GetType(), DownloadQueueSorting::kByFilename);

    // Without a reporter the message goes to the log.
    errors_.reset();
    // The fixture held the strong reference to the reporter, and the controller's weak one has now
    // expired. The capture starts here, so the line found below comes from the Apply that follows.
    LineCapture capture(LOG_FILES);
    fc_->DownloadOrder().Apply(badRule, "filename (regex)");
    EXPECT_TRUE(capture.Saw(std::string("Failed to apply download queue sorting: The file priority rule")));
}

TEST_F(DownloadQueueSortingTest, APolicyRulePinsBothSettingsOff) {
    // Both settings first get values that differ from the ones checked later. Reading 0 and an
    // empty string afterwards then proves that the policy overwrote the user's choice, not that
    // defaults were left alone. Mode 2 here against the policy's 1 also shows which order wins.
    settings_->Set<int>(tsid::download_priority, 2);
    settings_->Set<std::string>(tsid::file_download_priority, "1 /a/");
    fc_->ForceDownloadQueueSorting(std::make_shared<const DownloadQueueSortingByTime>(1), "FilePolicy");
    EXPECT_EQ(TimeMode(), 1);
    for (uint64_t id : {uint64_t{tsid::download_priority}, uint64_t{tsid::file_download_priority}}) {
        SCOPED_TRACE(id);
        const TransferSettings::BaseVal* value = settings_->GetEffective(id);
        ASSERT_NE(value, nullptr);
        // A non-zero ro marks the value as read-only; this is what makes the user's Set further
        // down return false.
        EXPECT_NE(value->ro, 0);
    }
    EXPECT_EQ(settings_->Get<int>(tsid::download_priority), 0);
    EXPECT_EQ(settings_->Get<std::string>(tsid::file_download_priority), "");
    EXPECT_FALSE(settings_->Set<int>(tsid::download_priority, 2)) << "the user cannot override the policy";

    // A second policy rule, then none: the settings stay pinned.
    fc_->ForceDownloadQueueSorting(std::make_shared<const DownloadQueueSortingByTime>(2), "FilePolicy");
    // The read-only mark stops the user's Set but not the policy, which can still replace its own
    // order.
    EXPECT_EQ(TimeMode(), 2);
    fc_->ForceDownloadQueueSorting(nullptr, "FilePolicy");
    EXPECT_EQ(Installed(), nullptr);
    // A null sorting removes the order but does not hand the settings back: they remain read-only.
    EXPECT_NE(settings_->GetEffective(tsid::download_priority)->ro, 0);
}

// A file-name rule keeps per-file priorities: they are reset once the
// database is loaded, every entry of the tree, over several turns.
TEST_F(DownloadQueueSortingTest, AFileNameRuleResetsEveryPriorityOnceLoaded) {
    LineCapture capture(LOG_FILES);
    // The database is not loaded yet, so the rule is installed while the reset is skipped, and the
    // skip is logged.
    ByName(std::string("9 /\\.iso$/"), std::nullopt);
    EXPECT_TRUE(capture.Saw("skip reset files download priority - latest policy is just loaded"));

    SyncFileEntry* folder = fc_->AddFile(&fc_->GetTree()->Root(), "d", FT_DIRECTORY);
    // Holds 41 entries: the folder itself, 20 files inside it for even numbers and 20 at the root
    // for odd ones. A reset that missed folders or did not descend into them would leave a 7
    // behind.
    std::vector<SyncFileEntry*> entries{folder};
    for (int i = 0; i < 40; ++i)
        entries.push_back(fc_->AddFile(i % 2 == 0 ? folder : &fc_->GetTree()->Root(), "f" + std::to_string(i),
                                       FT_EMPTY_FILE));
    // 7 is a marker: neither rule in this test gives it, and it differs from -1, the value of an
    // entry without a kept priority.
    for (SyncFileEntry* e : entries) e->SetCachedPriority(7);
    // The database must read as loaded and the tasks must be running before the rule changes;
    // otherwise the change would be skipped as above or its reset would have nothing to run it.
    fc_->SetDbLoaded();
    fc_->InitTasks();
    ByName(std::string("3 /\\.txt$/"), std::string("9 /\\.iso$/"));
    // 100 is a generous bound and not the exact number of turns the reset takes over these
    // entries.
    for (int cycle = 0; cycle < 100; ++cycle) host_.Cycle();
    for (SyncFileEntry* e : entries) EXPECT_EQ(e->GetCachedPriority(), -1) << e->GetPath();
    // Switching the rule off leaves the priorities alone.
    for (SyncFileEntry* e : entries) e->SetCachedPriority(7);
    // The cycles after this change give a reset that was wrongly scheduled the chance to run and
    // show itself.
    ByName(std::string(), std::string("3 /\\.txt$/"));
    for (int cycle = 0; cycle < 10; ++cycle) host_.Cycle();
    EXPECT_EQ(Installed(), nullptr);
    for (SyncFileEntry* e : entries) EXPECT_EQ(e->GetCachedPriority(), 7) << e->GetPath();
}

// Entries of a folder tree by their paths, folders made on the way.
class PathTree {
public:
    // Cuts the path at each slash and creates the folders that are still unknown. For "docs/b.pdf"
    // the slash is at 4, so folder "docs" is added, start becomes 5, no further slash is found and
    // "b.pdf" is added below it. Files are not remembered as folders are, so a path should be
    // asked for once per tree.
    SyncFileEntry* File(const std::string& path) {
        SyncFileEntry* parent = &tree_.root();
        size_t start = 0;
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
            // The key is the whole prefix and not the folder's own name, which keeps "a/x" and
            // "b/x" apart. The lookup inserts a null on the first visit, and the reference lets
            // the next line fill that slot in place.
            SyncFileEntry*& folder = folders_[path.substr(0, slash)];
            if (folder == nullptr) folder = tree_.Add(parent, path.substr(start, slash - start), FT_DIRECTORY);
            parent = folder;
            start = slash + 1;
        }
        return tree_.Add(parent, path.substr(start), FT_FILE);
    }

private:
    tree_fixture::Tree tree_;
    std::map<std::string, SyncFileEntry*> folders_;
};

// File order decides, not size: on "docs/b.pdf" the rule worth 3 comes first and beats the later
// one worth 7.
TEST(DownloadQueueRules, TheFirstMatchingRuleGivesThePriority) {
    const struct Row {
        const char* rules;
        const char* path;
        // 0 is the result when no rule matches, as for lines that a leading # turns off. In the
        // wrapping row, 4294967306 less 4294967296 (2 to the power of 32) leaves 10.
        int32_t priority;
    } rows[] = {
        {"10 /\\.pdf$/i", "A.PDF", 10},
        {"10 /\\.pdf$/i", "docs/b.pdf", 10},
        {"10 /\\.pdf$/i", "c.txt", 0},
        {"5 /taxi/", "taxis.txt", 5},
        {"5 /taxi/", "taxs.txt", 0},
        // The whole relative path is searched, folders included.
        {"4 /^docs\\//", "docs/b.pdf", 4},
        {"3 /doc/\n7 /\\.pdf$/", "docs/b.pdf", 3},
        {"3 /doc/\n7 /\\.pdf$/", "x.pdf", 7},
        // The same expression once with the modifier, once without.
        {"1 /a/\n2 /a/i", "a", 1},
        {"1 /a/\n2 /a/i", "A", 2},
        {"\n# 9 /pdf/\n   \n\t4 /pdf/\r\n  #6 /txt/\n", "a.pdf", 4},
        {"\n# 9 /pdf/\n   \n\t4 /pdf/\r\n  #6 /txt/\n", "c.txt", 0},
        {"  12    /b\\.pdf$/  ", "docs/b.pdf", 12},
        // Escapes as ECMAScript reads them.
        {"6 /^\\u0041/", "A.txt", 6},
        // Digits beyond 32 bits wrap rather than fail.
        {"4294967306 /x/", "x", 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.rules) + " on " + row.path);
        // A new tree for each row, since several rows use the same path.
        PathTree tree;
        SyncFileEntry* entry = tree.File(row.path);
        // Rules search the entry's path, so a wrongly built path must stop the test before it is
        // mistaken for a matching error.
        ASSERT_EQ(entry->GetPath(), row.path);
        const DownloadQueueSortingByFilename sorting(row.rules);
        EXPECT_EQ(sorting.GetFilePriority(entry), row.priority);
    }
}

// The messages also fix the order of the checks. In "x1 /a/" followed by "/b/ 2" the first line
// has a bad priority, yet the missing priority of the second is reported, since the shape of all
// lines is checked first. In "x1 //" the bad priority is reported ahead of the empty body.
TEST(DownloadQueueRules, BadRulesSayWhatIsWrong) {
    const struct Row {
        std::string rules;
        std::string message;
    } rows[] = {
        {"/x/ 3", "there is no priority. error string: /x/ 3"},
        {"/x/", "there is no priority. error string: /x/"},
        {"7", "there is missing regex after priority. error string: 7"},
        {"1 /a/\n  7\r", "there is missing regex after priority. error string: 7"},
        {"x1 /a/", "only numbers are allowed as a priority"},
        {"-1 /a/", "only numbers are allowed as a priority"},
        {"1 /a/\n2 /a/", "duplicated regexes not allowed"},
        {"3 a", kParserMessage},
        {"3 /a", kParserMessage},
        {"3 /i", kParserMessage},
        {"3 /a/I", kParserMessage},
        {"3 //", "regex body is empty"},
        {"3 //i", "regex body is empty"},
        {"", "rules string is empty after normalization"},
        {"# 3 /a/\n\n \t \n#", "rules string is empty after normalization"},
        {"3 /(a/", "invalid regex: /(a/ regex error: missing closing parenthesis"},
        {"3 /a{2,1}/i", "invalid regex: /a{2,1}/i regex error: numbers out of order in {} quantifier"},
        {"3 /" + std::string(5000, 'a') + "/",
         "invalid regex: /" + std::string(5000, 'a') + "/ regex error: pattern string is longer than the limit set by "
                                                       "the application"},
        // Every line is read before any priority or expression is judged.
        {"x1 /a/\n/b/ 2", "there is no priority. error string: /b/ 2"},
        {"x1 //\n1 //", "only numbers are allowed as a priority"},
    };
    for (const Row& row : rows) {
        // Cuts the trace to 40 characters, because one of the rules is over 5000 long.
        SCOPED_TRACE(row.rules.substr(0, 40));
        try {
            // Parsing and compiling happen in the constructor, so a bad rule cannot yield an
            // object; reaching the next line is the failure.
            DownloadQueueSortingByFilename sorting(row.rules);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), row.message);
        }
    }
    try {
        // 0 is the setting's value for "off", so no time order can be built from it; code that
        // reads the setting has to treat 0 before constructing one.
        DownloadQueueSortingByTime sorting(0);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        // Both sides are C strings here, so the comparison has to be by content; EXPECT_EQ would
        // compare the two pointers.
        EXPECT_STREQ(error.what(), "time priority is not set for sorting");
    }
}

// Rules come from settings and policies: a search that runs away is cut
// off, taken as no match, and logged once however often it happens.
TEST(DownloadQueueRules, ARuleThatRunsIntoItsLimitMatchesNothing) {
    LineCapture capture;
    PathTree tree;
    // The nested repetition can split 40 letters in 2 to the power of 39 ways, and the closing "b"
    // makes all of them fail at the end anchor. The second rule matches that "b", so a result of 2
    // shows that the search went on to the next rule after the cut-off.
    const DownloadQueueSortingByFilename sorting("1 /(a+)+$/\n2 /b$/");
    // Two different files run into the limit, which is what gives the single log line below its
    // meaning.
    for (size_t length : {40, 41}) {
        SyncFileEntry* entry = tree.File(std::string(length, 'a') + "b");
        EXPECT_EQ(sorting.GetFilePriority(entry), 2);
    }
    SyncFileEntry* plain = tree.File("aaa");
    // The same rule still works on a path it can finish: reaching the limit once does not disable
    // it.
    EXPECT_EQ(sorting.GetFilePriority(plain), 1);
    const std::vector<std::string> lines = capture.Take();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("reached its limit") != std::string::npos; }),
              1);
}

// The priority is computed once and kept in the entry; the comparator puts
// higher priorities first and leaves equal ones unordered.
TEST(DownloadQueueRules, PrioritiesAreKeptInTheEntry) {
    PathTree tree;
    const DownloadQueueSortingByFilename sorting("10 /\\.pdf$/i\n5 /taxi/");
    EXPECT_EQ(sorting.GetType(), DownloadQueueSorting::kByFilename);
    SyncFileEntry* pdf = tree.File("a.pdf");
    SyncFileEntry* taxi = tree.File("taxi");
    SyncFileEntry* other = tree.File("other.pdf");
    EXPECT_EQ(pdf->GetCachedPriority(), -1);
    EXPECT_EQ(sorting.GetCachedFilePriority(pdf), 10);
    EXPECT_EQ(pdf->GetCachedPriority(), 10);
    // A kept value stands until the files controller resets it.
    taxi->SetCachedPriority(20);
    // The planted 20 differs from the 5 that the rule gives, so the two calls show which one reads
    // the kept value and which computes afresh. GetFilePriority must not store its result either:
    // the comparison below needs taxi to remain at 20, above the 10 of pdf.
    EXPECT_EQ(sorting.GetCachedFilePriority(taxi), 20);
    EXPECT_EQ(sorting.GetFilePriority(taxi), 5);

    const DownloadQueueSorting::Comparator before = sorting.GetQueueComparator();
    EXPECT_TRUE(before(taxi, pdf));
    EXPECT_FALSE(before(pdf, taxi));
    // Two entries of priority 10 must give false both ways. A comparator that claimed each comes
    // before the other would break the strict ordering that standard sorting requires.
    EXPECT_FALSE(before(pdf, other));
    EXPECT_FALSE(before(other, pdf));
    // Nothing asked for this entry's priority directly, so the comparator itself computed and
    // stored it.
    EXPECT_EQ(other->GetCachedPriority(), 10);
}

// An order that gives no comparator.
class NoComparator final : public DownloadQueueSorting {
public:
    NoComparator() : DownloadQueueSorting(kByTime) {}
    // An empty comparator cannot be called, so the sorter has to test for it before use.
    Comparator GetQueueComparator() const override { return {}; }
};

TEST(DownloadQueueRules, SortingOrdersTheQueueAndDropsRepeats) {
    PathTree tree;
    std::map<std::string, SyncFileEntry*> entries;
    const std::pair<const char*, int64_t> files[] = {{"A.PDF", 300}, {"docs/b.pdf", 200}, {"c.txt", 100}, {"none", -1}};
    for (const auto& [path, mtime] : files) {
        SyncFileEntry* entry = tree.File(path);
        // The raw field is unsigned: -1 goes in as 4294967295 and has to read back as -1, which
        // the next line confirms. Read as a large positive time, the file would come out as the
        // newest instead of the one without a time.
        entry->SetMTimeRaw(static_cast<uint32_t>(mtime));
        ASSERT_EQ(entry->GetMTime(), mtime);
        entries[path] = entry;
    }
    // Gives 10 to the two PDF files, 5 to "c.txt" and 0 to "none".
    const DownloadQueueSortingByFilename byName("10 /\\.pdf$/i\n5 /^c/");
    const DownloadQueueSortingByTime newest(DownloadQueueSortingByTime::kNewestFirst);
    const DownloadQueueSortingByTime oldest(DownloadQueueSortingByTime::kOldestFirst);
    const DownloadQueueSortingByTime other(7);
    EXPECT_EQ(newest.GetType(), DownloadQueueSorting::kByTime);
    const NoComparator none;
    const struct Row {
        const char* name;
        // A reference to one of the sortings above, which have to outlive the table.
        const DownloadQueueSorting& sorting;
        std::vector<std::string> queue;
        std::vector<std::string> sorted;
        bool result;
    } rows[] = {
        {"by name", byName, {"none", "c.txt", "A.PDF"}, {"A.PDF", "c.txt", "none"}, true},
        {"a repeat meets its twin", byName, {"c.txt", "A.PDF", "c.txt"}, {"A.PDF", "c.txt"}, true},
        {"the same entry twice in a row", byName, {"none", "none"}, {"none"}, true},
        {"newest first, no time last", newest, {"c.txt", "none", "A.PDF", "docs/b.pdf"},
         {"A.PDF", "docs/b.pdf", "c.txt", "none"}, true},
        {"oldest first", oldest, {"c.txt", "none", "A.PDF", "docs/b.pdf", "A.PDF"},
         {"none", "c.txt", "docs/b.pdf", "A.PDF"}, true},
        {"any other order is oldest first", other, {"A.PDF", "c.txt"}, {"c.txt", "A.PDF"}, true},
        {"no comparator leaves the queue", none, {"c.txt", "A.PDF", "A.PDF"}, {"c.txt", "A.PDF", "A.PDF"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PeerEntryQueue queue(16);
        // The list is filled directly, so repeats are certain to be in it when sorting starts. In
        // the row "c.txt", "A.PDF", "c.txt" the two equal entries are apart at first and become
        // neighbours by sorting.
        for (const std::string& path : row.queue) queue.items.push_back(entries.at(path));
        // The result tells whether an order was applied. Without a comparator it is false, and the
        // queue keeps its repeats as well as its sequence.
        EXPECT_EQ(SortDownloadQueue(row.sorting, queue), row.result);
        std::vector<std::string> sorted;
        for (SyncFileEntry* entry : queue.items) sorted.push_back(entry->GetPath());
        EXPECT_EQ(sorted, row.sorted);
        EXPECT_EQ(queue.Size(), row.sorted.size());
    }
}

// Without a sorting each seed gives its own order of the same entries; one
// seed keeps its order however the entries arrive, and a repeat goes.
TEST(DownloadQueueRules, SpreadingGivesEachSeedItsOwnOrder) {
    PathTree tree;
    std::vector<SyncFileEntry*> entries;
    for (int i = 0; i < 200; ++i) entries.push_back(tree.File("f" + std::to_string(i)));
    // Works on a queue of its own for each call, so no order is carried over from an earlier
    // spread, and returns the result as a plain list.
    const auto spread = [&](uint64_t seed, std::vector<SyncFileEntry*> items) {
        PeerEntryQueue queue(1000);
        for (SyncFileEntry* entry : items) queue.items.push_back(entry);
        SpreadDownloadQueue(seed, queue);
        return std::vector<SyncFileEntry*>(queue.items.begin(), queue.items.end());
    };
    const std::vector<SyncFileEntry*> first = spread(1, entries);
    ASSERT_EQ(first.size(), entries.size());
    // Equal length together with as many distinct entries means that none was lost and none
    // doubled.
    EXPECT_EQ(std::set<SyncFileEntry*>(first.begin(), first.end()).size(), entries.size());
    EXPECT_NE(first, entries);
    // Feeds the same files in reverse with entry 7 three times in all: 202 items go in, and the
    // same 200 have to come out in the order of the first run.
    std::vector<SyncFileEntry*> backwards(entries.rbegin(), entries.rend());
    backwards.push_back(entries[7]);
    backwards.push_back(entries[7]);
    EXPECT_EQ(spread(1, backwards), first);
    // Other seeds lead with other files: agents start apart.
    std::set<SyncFileEntry*> leaders;
    for (uint64_t seed = 2; seed < 10; ++seed) {
        const std::vector<SyncFileEntry*> order = spread(seed, entries);
        EXPECT_NE(order, first);
        leaders.insert(order.front());
    }
    // Eight seeds are tried, and two may share a leader with others without failing the test.
    EXPECT_GE(leaders.size(), 6u);
    PeerEntryQueue empty(4);
    SpreadDownloadQueue(3, empty);
    EXPECT_TRUE(empty.IsEmpty());
    // A file queued twice in a row stays once.
    PeerEntryQueue twice(4);
    twice.items = {entries[0], entries[0]};
    SpreadDownloadQueue(3, twice);
    EXPECT_EQ(twice.Size(), 1u);
}

// A queue spread before and then changed gives the order a fresh spread of
// the same entries gives.
TEST(DownloadQueueRules, SpreadingAChangedQueueGivesTheOrderOfAFreshSpread) {
    PathTree tree;
    // Entries 3k, 3k+1 and 3k+2 are file k in the folders d0, d1 and d2. Number 250 is "d1/f83",
    // so the first file appended later shares its name with 249, "d0/f83", which is in the queue
    // from the start.
    std::vector<SyncFileEntry*> entries;
    // Names repeat in other folders: equal weights, told apart by the entry.
    for (int i = 0; i < 300; ++i) entries.push_back(tree.File("d" + std::to_string(i % 3) + "/f" + std::to_string(i / 3)));
    const std::vector<uint64_t> others = {share_weights::Fnv1a({reinterpret_cast<const uint8_t*>("b"), 1})};
    const uint64_t own = share_weights::Fnv1a({reinterpret_cast<const uint8_t*>("a"), 1});
    // popped counts entries taken from the front after the first spread; appended holds indexes
    // into entries. The queue starts with 0 to 249, so an index from 250 up is a new file and a
    // lower one is a possible repeat.
    struct Row {
        const char* name;
        size_t popped;
        std::vector<size_t> appended;
    };
    const Row rows[] = {
        {"unchanged", 0, {}},
        {"new files behind", 0, {250, 251, 252, 299}},
        {"front taken, new files behind", 40, {260, 3, 261}},
        {"repeats of queued files", 10, {20, 20, 270, 30}},
        {"one new file", 0, {280}},
        {"a new file twice", 0, {281, 281}},
    };
    // More new files than go in one by one, a repeat among them.
    std::vector<size_t> many;
    for (size_t i = 250; i < 290; ++i) many.push_back(i);
    many.push_back(5);
    const Row longTail{"many new files behind", 5, many};
    // The queue's own pops keep its record of the ordered front; pops of
    // its items past it leave a record the next spread must not trust.
    for (const bool ownPops : {false, true})
    for (const bool spreadOut : {false, true}) {
        // Seven cases run under both ways of popping and both forms of spreading, 28 runs in all.
        std::vector<Row> all(std::begin(rows), std::end(rows));
        all.push_back(longTail);
        for (const Row& row : all) {
            SCOPED_TRACE(std::string(row.name) + (spreadOut ? ", with other agents" : ", alone") +
                         (ownPops ? ", taken by the queue" : ", taken from its items"));
            const auto spread = [&](PeerEntryQueue& queue) {
                if (spreadOut) SpreadDownloadQueue(5, queue, own, others);
                else SpreadDownloadQueue(5, queue);
            };
            PeerEntryQueue queue(1000);
            for (size_t i = 0; i < 250; ++i) queue.items.push_back(entries[i]);
            // This first spread sets up the state under test: an ordered queue that is then
            // changed and spread again.
            spread(queue);
            for (size_t i = 0; i < row.popped; ++i) {
                if (ownPops) queue.PopFront();
                else queue.items.pop_front();
            }
            for (size_t i : row.appended) queue.items.push_back(entries[i]);
            PeerEntryQueue fresh(1000);
            // Has to be copied before the second spread, while the queue still holds its changed
            // and unsorted content. The copy is reversed so that an equal result cannot come from
            // the same order of arrival.
            for (auto it = queue.items.rbegin(); it != queue.items.rend(); ++it) fresh.items.push_back(*it);
            spread(queue);
            spread(fresh);
            EXPECT_EQ(std::vector<SyncFileEntry*>(queue.items.begin(), queue.items.end()),
                      std::vector<SyncFileEntry*>(fresh.items.begin(), fresh.items.end()));
            EXPECT_EQ(std::set<SyncFileEntry*>(queue.items.begin(), queue.items.end()).size(), queue.Size());
        }
    }
    // Another agent comes or goes: the queue takes the order of the new
    // set of agents, though it is the same queue.
    const std::vector<uint64_t> more = {others[0], share_weights::Fnv1a({reinterpret_cast<const uint8_t*>("c"), 1})};
    // Goes from no other agent to one, to two and back again, so both additions and removals are
    // met by a queue ordered for a different set.
    const std::vector<std::vector<uint64_t>> agents = {{}, others, more, others, {}};
    PeerEntryQueue queue(1000);
    for (size_t i = 0; i < 250; ++i) queue.items.push_back(entries[i]);
    for (size_t step = 0; step < agents.size(); ++step) {
        SCOPED_TRACE("agents, step " + std::to_string(step));
        const std::vector<uint64_t>& now = agents[step];
        // One entry leaves and one new one arrives in each step, so the size stays at 250 and the
        // steps use up entries 250 to 254. In step 0 the queue has not been spread yet, so the one
        // that leaves is simply the first entry.
        queue.PopFront();
        queue.items.push_back(entries[250 + step]);
        if (now.empty()) SpreadDownloadQueue(5, queue);
        else SpreadDownloadQueue(5, queue, own, now);
        PeerEntryQueue fresh(1000);
        for (auto it = queue.items.rbegin(); it != queue.items.rend(); ++it) fresh.items.push_back(*it);
        if (now.empty()) SpreadDownloadQueue(5, fresh);
        else SpreadDownloadQueue(5, fresh, own, now);
        // The long-lived queue must agree with one that has no past; an order left over from the
        // previous set of agents would show up here.
        EXPECT_EQ(std::vector<SyncFileEntry*>(queue.items.begin(), queue.items.end()),
                  std::vector<SyncFileEntry*>(fresh.items.begin(), fresh.items.end()));
    }
}

}  // namespace download_queue_sorting_test
