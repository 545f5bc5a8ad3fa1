// The order a folder downloads in: switched by download_priority and
// file_download_priority, forced by a file policy, a bad rule reported as the
// folder's error while the installed order stays, and the reset of every
// entry's download priority once the database is loaded.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/CoTask.h"
#include "core/CoreLock.h"
#include "core/DownloadQueueSorting.h"
#include "core/ErrorHandler.h"
#include "core/SyncFilesController.h"
#include "core/TransferError.h"
#include "core/errors/SyncErrors.h"
#include "core/settings/TransferSettings.h"
#include "core/settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "support/TreeEntries.h"
#include "util/print/LogPrint.h"

namespace download_queue_sorting_test {

// The folder's error reporter: what it holds, by scope and code.
class HeldErrors final : public ErrorHandler {
public:
    // Holds plain TransferError objects; AddError drops an error of another kind, so a size check
    // in a test counts just these.
    std::vector<std::shared_ptr<TransferError>> errors;

    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        if (auto plain = std::dynamic_pointer_cast<TransferError>(error)) errors.push_back(plain);
    }
    // Both scope and code have to match; an error that shares one of the two stays.
    void ResetError(ErrorScope scope, SYNC_ERROR code) override {
        std::erase_if(errors, [&](const auto& e) { return e->error_scope == scope && e->error == code; });
    }
    void ResetErrorsScope(ErrorScope scope) override {
        std::erase_if(errors, [&](const auto& e) { return e->error_scope == scope; });
    }
    void RemoveErrorsIf(const ErrorPredicate& predicate) override {
        std::erase_if(errors, [&](const auto& e) { return predicate(e.get()); });
    }
    // Returns the code of the earliest error still held for the scope, since AddError appends; 0
    // stands for none.
    SYNC_ERROR GetScopeErrorCode(ErrorScope scope) const override {
        for (const auto& e : errors)
            if (e->error_scope == scope) return e->error;
        return 0;
    }
};

// Runs the tasks a test schedules: one pass of each per cycle.
class CycleHost final : public TaskHost {
public:
    // Borrowed pointers: a task has to leave through RemoveTask before it is destroyed, or the
    // next Cycle would call into freed memory.
    std::vector<BaseTask*> tasks;
    std::vector<BaseTask*> coTasks;

    // The clock stands still, so what a task gets done depends on the number of Cycle calls and
    // not on time read from this host.
    int64_t CoreNow() const override { return 1000; }
    void Wake() override {}
    void AddTask(BaseTask* t) override { tasks.push_back(t); }
    void RemoveTask(BaseTask* t) override { std::erase(tasks, t); }
    void AddCoTask(BaseTask* t) override { coTasks.push_back(t); }
    void RemoveCoTask(BaseTask* t) override { std::erase(coTasks, t); }
    // Walks copies of the lists, because a task that adds or removes itself while it runs would
    // otherwise invalidate the loop's iterators. The second copy is made after the first loop, so
    // a co-task registered by a plain task still gets its turn in the same cycle.
    void Cycle() {
        for (BaseTask* t : std::vector<BaseTask*>(tasks)) t->InvokeImmediately();
        for (BaseTask* t : std::vector<BaseTask*>(coTasks)) t->InvokeCoTask();
    }
};

// Opens the controller's inner state to the tests. Ready has to come before AddFile, which
// dereferences the tree.
class SortingController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    void Ready(const std::string& folderPath) {
        SetPath(folderPath);
        CreateTrees();
    }
    // Kept as a weak pointer: once the test drops the last owner, the controller is left without a
    // reporter.
    void SetErrorSource(std::weak_ptr<ErrorHandler> source) { errorSource = std::move(source); }
    // Sets the flag and nothing more; no reset starts from here, a later rule change has to ask
    // for it.
    void SetDbLoaded() { dbLoaded = true; }
    SyncFileEntry* AddFile(SyncFileEntry* parent, const std::string& name, FileType type) {
        return testsupport::AddCreatedEntry(*tree, parent, name, type);
    }
};

// Builds one side of a setting change. An empty optional becomes a null pointer, which tells
// OnSettingChanged that there was no value, as opposed to a value of 0 or "".
template <class T>
std::unique_ptr<TransferSettings::BaseVal> Val(uint64_t id, std::optional<T> value) {
    if (!value) return nullptr;
    return std::make_unique<TransferSettings::TypedVal<T>>(id, "value", 0, std::move(*value));
}

// What the file-name rule parser says of a rule without its slashes.
constexpr const char* kParserMessage =
    "regex must be wrapped by forward slashes as delimiter with optional \"i\" modifier in the end";

// Drives one controller by calling its setting-change handler directly and then looking at the
// sorting installed in the share context. Tasks the controller schedules land in host_ and advance
// when a test calls Cycle.
class DownloadQueueSortingTest : public ::testing::Test {
protected:
    DownloadQueueSortingTest() {
        // The task host is global to the process, so the previous one is kept for the destructor
        // to put back.
        savedHost_ = GetTaskHost();
        // Installed before the controller exists, so that whatever the controller schedules goes
        // to this host.
        SetTaskHost(&host_);
        RegisterTransferSettings(*root_);
        ctx_->SetKeyAndSettings(key_, settings_);
        fc_ = std::make_shared<SortingController>(settings_, ctx_);
        fc_->Ready(dir_.path());
        fc_->SetErrorSource(errors_);
    }
    ~DownloadQueueSortingTest() override {
        // The order matters: tasks are stopped and the controller destroyed while host_ is still
        // the installed host, so their removal reaches the lists that hold them. The former host
        // comes back last.
        fc_->StopTasks();
        fc_.reset();
        SetTaskHost(savedHost_);
    }

    // Reports a change without storing it: settings_ keeps its values, and the two value objects
    // live just for the call.
    void ByTime(std::optional<int> now, std::optional<int> old) {
        const auto n = Val<int>(tsid::download_priority, now);
        const auto o = Val<int>(tsid::download_priority, old);
        fc_->OnSettingChanged(tsid::download_priority, n.get(), o.get());
    }
    void ByName(std::optional<std::string> now, std::optional<std::string> old) {
        const auto n = Val<std::string>(tsid::file_download_priority, std::move(now));
        const auto o = Val<std::string>(tsid::file_download_priority, std::move(old));
        fc_->OnSettingChanged(tsid::file_download_priority, n.get(), o.get());
    }
    // A borrowed pointer, good while the context keeps that sorting. Null means the default order.
    const DownloadQueueSorting* Installed() const { return ctx_->downloadQueueSorting.get(); }
    // Answers -1 both for no sorting and for one of another kind, such as by file name; a test
    // that must tell them apart looks at Installed.
    int TimeMode() const {
        auto* byTime = dynamic_cast<const DownloadQueueSortingByTime*>(Installed());
        return byTime != nullptr ? byTime->GetMode() : -1;
    }

    // Declared first, so the core lock is taken before the other members are built and released
    // after they are gone.
    CoreLockGuard lock_;
    CycleHost host_;
    TaskHost* savedHost_ = nullptr;
    testsupport::TempDir dir_{"download_sorting_"};
    // Has to stay above settings_, whose initialiser dereferences it to create the child.
    std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<TransferSettings> settings_ = TransferSettings::CreateChild(*root_);
    std::shared_ptr<ShareContext> ctx_ = std::make_shared<ShareContext>();
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(5, testsupport::CountingPeer(2));
    // The fixture holds the owning reference and the controller a weak one, so resetting this
    // member takes the reporter away.
    std::shared_ptr<HeldErrors> errors_ = std::make_shared<HeldErrors>();
    std::shared_ptr<SortingController> fc_;
};

// A time order keeps no per-file priorities: nothing asks for their reset
// (which, before the database is loaded, would log its skip).
TEST_F(DownloadQueueSortingTest, DownloadPriorityChanges) {
    // With the database not marked as loaded, a reset request would leave a log line, which makes
    // its absence something the rows can check.
    LineCapture capture(LOG_FILES);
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
        // Each row starts from its own installed order, not from what the previous row left
        // behind.
        ctx_->downloadQueueSorting.reset();
        if (row.installedBefore)
            ctx_->downloadQueueSorting = std::make_shared<const DownloadQueueSortingByTime>(*row.installedBefore);
        // Drops lines logged before this change, so the checks below see just what ByTime caused.
        capture.Clear();
        ByTime(row.now, row.old);
        EXPECT_EQ(TimeMode(), row.modeAfter);
        const std::vector<std::string> lines = capture.Take();
        const bool applied = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Download queue sorting") != std::string::npos;
        });
        // A null line in the row means that no sorting message may appear at all. For "2 to 0" the
        // mode goes from 2 to -1 and the ON -> OFF line is expected; for "0 to 0" nothing is
        // logged.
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
    ByTime(1, 0);
    // Compared by address later: the same object has to stay installed, not an equal one built
    // again.
    const DownloadQueueSorting* before = Installed();
    ASSERT_NE(before, nullptr);
    // The parser throws for a rule it cannot read.
    const auto badRule = []() -> std::shared_ptr<const DownloadQueueSorting> {
        throw std::invalid_argument(kParserMessage);
    };
    fc_->ApplyDownloadQueueSorting(badRule, "filename (regex)");
    EXPECT_EQ(Installed(), before);
    // Stops the test here if the list is empty, because front() on an empty vector is undefined.
    ASSERT_EQ(errors_->errors.size(), 1u);
    const TransferError& error = *errors_->errors.front();
    EXPECT_EQ(error.error_scope, kErrorScopeJobs);
    EXPECT_EQ(error.error, SE_FILENAME_PRIORITY_ERROR);
    // The text the user sees is a fixed sentence followed by the message of the exception the rule
    // threw.
    EXPECT_EQ(error.description,
              std::string("The file priority rule for this job has a wrong syntax. Please check the Job profile and "
                          "correct the syntax settings, message=") +
                  kParserMessage);

    // The same rule again raises one error, not two; a good one clears it.
    fc_->ApplyDownloadQueueSorting(badRule, "filename (regex)");
    EXPECT_EQ(errors_->errors.size(), 1u);
    // After C++ unescaping the rule reads /\.iso$/ 9: a pattern between slashes, then its
    // priority.
    ByName(std::string("/\\.iso$/ 9"), std::string());
    EXPECT_TRUE(errors_->errors.empty());
    EXPECT_NE(dynamic_cast<const DownloadQueueSortingByFilename*>(Installed()), nullptr);

    // Without a reporter the message goes to the log.
    errors_.reset();
    LineCapture capture(LOG_FILES);
    fc_->ApplyDownloadQueueSorting(badRule, "filename (regex)");
    EXPECT_TRUE(capture.Saw(std::string("Failed to apply download queue sorting: The file priority rule")));
}

TEST_F(DownloadQueueSortingTest, APolicyRulePinsBothSettingsOff) {
    // Real values are stored first, so the 0 and the empty string read back below can come from
    // nothing but the policy.
    settings_->Set<int>(tsid::download_priority, 2);
    settings_->Set<std::string>(tsid::file_download_priority, "/a/ 1");
    fc_->ForceDownloadQueueSorting(std::make_shared<const DownloadQueueSortingByTime>(1), "FilePolicy");
    EXPECT_EQ(TimeMode(), 1);
    for (uint64_t id : {uint64_t{tsid::download_priority}, uint64_t{tsid::file_download_priority}}) {
        SCOPED_TRACE(id);
        const TransferSettings::BaseVal* value = settings_->GetEffective(id);
        ASSERT_NE(value, nullptr);
        // A nonzero ro marks the effective value as read-only, which is why the Set further down
        // is refused.
        EXPECT_NE(value->ro, 0);
    }
    EXPECT_EQ(settings_->Get<int>(tsid::download_priority), 0);
    EXPECT_EQ(settings_->Get<std::string>(tsid::file_download_priority), "");
    EXPECT_FALSE(settings_->Set<int>(tsid::download_priority, 2)) << "the user cannot override the policy";

    // A second policy rule, then none: the settings stay pinned.
    fc_->ForceDownloadQueueSorting(std::make_shared<const DownloadQueueSortingByTime>(2), "FilePolicy");
    EXPECT_EQ(TimeMode(), 2);
    // A null sorting uninstalls the order but does not hand the two settings back to the user.
    fc_->ForceDownloadQueueSorting(nullptr, "FilePolicy");
    EXPECT_EQ(Installed(), nullptr);
    EXPECT_NE(settings_->GetEffective(tsid::download_priority)->ro, 0);
}

// A file-name rule keeps per-file priorities: they are reset once the
// database is loaded, every entry of the tree, over several turns.
TEST_F(DownloadQueueSortingTest, AFileNameRuleResetsEveryPriorityOnceLoaded) {
    LineCapture capture(LOG_FILES);
    // The database does not count as loaded yet, so the rule is installed while the reset is
    // skipped with a log line.
    ByName(std::string("/\\.iso$/ 9"), std::nullopt);
    EXPECT_TRUE(capture.Saw("skip reset files download priority - latest policy is just loaded"));

    SyncFileEntry* folder = fc_->AddFile(&fc_->GetTree()->Root(), "d", FT_DIRECTORY);
    // Collects 41 entries: the folder, 20 files inside it (even i) and 20 beside it (odd i), so
    // the reset has to reach nested entries as well as top-level ones.
    std::vector<SyncFileEntry*> entries{folder};
    for (int i = 0; i < 40; ++i)
        entries.push_back(fc_->AddFile(i % 2 == 0 ? folder : &fc_->GetTree()->Root(), "f" + std::to_string(i),
                                       FT_EMPTY_FILE));
    // A rank of 7 differs from the reset value 0xFFFFFFFF, so an entry the walk missed would show.
    for (SyncFileEntry* e : entries) e->SetDownloadQueueRank(7);
    fc_->SetDbLoaded();
    fc_->InitTasks();
    // A changed rule asks for the reset again, and this time the flag lets it through.
    ByName(std::string("/\\.txt$/ 3"), std::string("/\\.iso$/ 9"));
    // A fixed number of turns stands in for waiting: the reset is spread over cycles, and 100 of
    // them have to be enough for 41 entries.
    for (int cycle = 0; cycle < 100; ++cycle) host_.Cycle();
    for (SyncFileEntry* e : entries) EXPECT_EQ(e->GetDownloadQueueRank(), 0xFFFFFFFFu) << e->GetPath();
    // Switching the rule off leaves the priorities alone.
    for (SyncFileEntry* e : entries) e->SetDownloadQueueRank(7);
    ByName(std::string(), std::string("/\\.txt$/ 3"));
    // Gives a reset that was started by mistake time to show itself before the ranks are compared
    // with 7.
    for (int cycle = 0; cycle < 10; ++cycle) host_.Cycle();
    EXPECT_EQ(Installed(), nullptr);
    for (SyncFileEntry* e : entries) EXPECT_EQ(e->GetDownloadQueueRank(), 7u) << e->GetPath();
}

}  // namespace download_queue_sorting_test
