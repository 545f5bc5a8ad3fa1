// The tree walk in slices and the files query task on it: paging, the
// errors the callback receives, the folder's service entries, and a tree
// that changes between two slices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/CoTask.h"
#include "core/services/FilesQueryTask.h"
#include "core/NullTransfer.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/TreeFilesController.h"
#include "core/files/folder/TreeScanTask.h"
#include "fs/LineCapture.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/tree/TreeFixture.h"
#include "util/bencode/BencRender.h"

namespace files_query_task_test {

using F = SyncFileEntry;

using TaskController = testsupport::TreeFilesController;

// Holds what the callback received as plain strings, so a test can compare it after the entries
// have gone.
struct Delivery {
    std::vector<std::string> paths;
    std::string error;
};

struct FilesQueryTaskTest : ::testing::Test {
    tree_fixture::Tree t;
    std::shared_ptr<TaskController> controller = std::make_shared<TaskController>(t);
    NullTransfer transfer;
    // The old host is read here, before the constructor body sets it to null, so the destructor
    // can put it back for tests that run later.
    TaskHost* savedHost = GetTaskHost();
    // Stays empty until the callback runs, which tells "no answer yet" apart from an answer with
    // no matches.
    std::optional<Delivery> delivered;
    int deliveries = 0;

    FilesQueryTaskTest() {
        transfer.controller = controller;
        // The tasks are driven by hand, not by the message thread.
        SetTaskHost(nullptr);
    }
    ~FilesQueryTaskTest() override { SetTaskHost(savedHost); }

    // Folders d00.. with `files` files f000.. each.
    void Populate(int folders, int files) {
        // The one buffer serves folder and file names in turn. The padded numbers make name order
        // equal creation order, as long as folders stay below 100 and files below 1000.
        char name[16];
        for (int d = 0; d < folders; ++d) {
            std::snprintf(name, sizeof name, "d%02d", d);
            SyncFileEntry* folder = t.Add(&t.root(), name);
            for (int f = 0; f < files; ++f) {
                std::snprintf(name, sizeof name, "f%03d", f);
                SyncFileEntry* file = t.Add(folder, name, FT_FILE);
                file->SetSizeRaw(1);
            }
        }
    }

    std::unique_ptr<FilesQueryTask> Task(const std::string& json, uint64_t limit, uint64_t offset) {
        // An invalid query fails the test but does not stop it. The query is moved into the task,
        // so it has to be checked first.
        FilesQuery query(BencodedDictFromJson(json), &transfer, limit, offset, false);
        EXPECT_TRUE(query.IsValid()) << json;
        return std::make_unique<FilesQueryTask>(std::move(query), &transfer,
                                                [this](std::vector<FilesQueryMatch>&& matches, std::string_view error) {
                                                    Delivery d;
                                                    for (auto& [weak, result] : matches) {
                                                        EXPECT_TRUE(result.IsMatched());
                                                        // Matches arrive as weak references. An entry
                                                        // deleted before delivery comes out as "<gone>",
                                                        // which still counts as a path and so shows up in
                                                        // the size and content checks.
                                                        SyncFileEntry* e = weak.Get();
                                                        d.paths.push_back(e ? e->GetPath() : "<gone>");
                                                    }
                                                    d.error = std::string(error);
                                                    delivered = d;
                                                    // A second call would overwrite delivered unnoticed;
                                                    // the counter is what reveals it.
                                                    ++deliveries;
                                                });
    }

    // One slice; false once the walk has ended.
    static bool Slice(TreeScanTask& task) {
        // A task that is not active has to be invoked once before InvokeCoTask can drive it. A
        // true result means the walk yielded with work left.
        if (!task.IsActive()) task.InvokeImmediately();
        return task.InvokeCoTask();
    }
    static void RunToEnd(TreeScanTask& task) {
        while (Slice(task)) {
        }
    }

    // Selects files and passes over folders: with ten files in d00, offset 3 lands on f003, so the
    // folder itself uses up no offset.
    static constexpr char kFiles[] = R"({"operator":"=","operands":{"column":"type","value":1}})";
};

TEST_F(FilesQueryTaskTest, OffsetAndLimitPageThroughTheMatchesInWalkOrder) {
    Populate(1, 10);
    // Limit 2 and offset 3 skip f000 to f002 and take f003 and f004. Reaching a limit above zero
    // is a normal end with an empty error.
    auto task = Task(kFiles, 2, 3);
    RunToEnd(*task);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->paths, (std::vector<std::string>{"d00/f003", "d00/f004"}));
    EXPECT_EQ(delivered->error, "");
    EXPECT_TRUE(task->IsFinished());
    EXPECT_EQ(deliveries, 1);
}

TEST_F(FilesQueryTaskTest, EndsAndErrorsAreReportedOnce) {
    Populate(1, 3);
    struct Case {
        const char* what;
        const char* query;
        uint64_t limit;
        bool loaded;
        // The number of paths expected in the one delivery. An empty result alone does not mean
        // failure: the size query finds nothing and still reports no error.
        size_t matches;
        const char* error;
    };
    const Case cases[] = {
        {"limit 0 stops at the first entry", kFiles, 0, true, 0, "Cancelled"},
        {"no match on a loaded folder", R"({"operator":"=","operands":{"column":"size","value":7}})", 5, true, 0, ""},
        {"files not loaded", kFiles, 5, false, 0, "Files are not loaded"},
        {"all", kFiles, 5, true, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        controller->loaded = c.loaded;
        // Without this reset the previous case's delivery would satisfy the ASSERT_TRUE below even
        // if the callback did not run.
        delivered.reset();
        deliveries = 0;
        auto task = Task(c.query, c.limit, 0);
        RunToEnd(*task);
        ASSERT_TRUE(delivered);
        EXPECT_EQ(deliveries, 1);
        EXPECT_EQ(delivered->paths.size(), c.matches);
        EXPECT_EQ(delivered->error, c.error);
    }
}

TEST_F(FilesQueryTaskTest, ALimitAboveTheCapReturnsTenThousandAcrossSlices) {
    Populate(21, 500);  // 10,500 files, more than one slice
    FilesQuery query(BencodedDictFromJson(kFiles), &transfer, 50000, 0, false);
    // The limit is lowered when the query is built, not during the walk: 50000 becomes kMaxLimit,
    // and 10,000 of the 10,500 files are delivered.
    EXPECT_EQ(query.GetLimit(), FilesQuery::kMaxLimit);
    auto task = Task(kFiles, 50000, 0);
    int slices = 0;
    while (Slice(*task)) ++slices;
    // Only slices that yielded are counted, since the last one returns false. One is therefore
    // enough to show that the matches were carried across a yield.
    EXPECT_GE(slices, 1);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->paths.size(), 10000u);
    EXPECT_EQ(delivered->error, "");
}

TEST_F(FilesQueryTaskTest, ShuttingDownBetweenSlicesDropsTheMatches) {
    Populate(20, 500);
    auto task = Task(kFiles, 10000, 0);
    // The walk must still be under way here; if it had ended, setting the flag below would test
    // nothing.
    ASSERT_TRUE(Slice(*task));
    controller->shuttingDown = true;
    RunToEnd(*task);
    ASSERT_TRUE(delivered);
    // Matches collected in the first slice are thrown away, so a caller gets either an error or
    // paths, not a partial list with an error.
    EXPECT_TRUE(delivered->paths.empty());
    EXPECT_EQ(delivered->error, "Transfer is shutting down");
}

TEST_F(FilesQueryTaskTest, ServiceNamesAreSkippedOnlyDirectlyUnderTheRoot) {
    for (const char* name : {"root_acl_entry", "transfer_job_commit", "transfer_job_prefs.!sync", "plain"})
        t.Add(&t.root(), name, FT_FILE);
    SyncFileEntry* sub = t.Add(&t.root(), "sub");
    t.Add(sub, "transfer_job_commit", FT_FILE);
    auto task = Task(kFiles, 100, 0);
    RunToEnd(*task);
    ASSERT_TRUE(delivered);
    // The same name, transfer_job_commit, is left out under the root and returned under sub, so
    // the filter depends on the parent as well as the name.
    EXPECT_EQ(delivered->paths, (std::vector<std::string>{"plain", "sub/transfer_job_commit"}));
}

// Every entry of the tree in walk order, by path.
std::vector<std::string> WalkOrder(SyncFileEntry& root) {
    // Paths are copied as strings, so the list remains a valid record of the order after entries
    // have been removed from the tree.
    std::vector<std::string> out;
    for (F::d_iterator it(&root); it != F::d_end(); ++it) out.push_back((*it)->GetPath());
    return out;
}

TEST_F(FilesQueryTaskTest, AWalkResumesSafelyWhenEntriesWentAwayDuringAYield) {
    struct Case {
        const char* what;
        // Which entries to remove at the first yield, by their distance from
        // the next entry to visit in walk order.
        std::vector<int> removeAfter;
        // Removes the parent of the next entry with everything below it, so the walk loses both
        // its position and the level it would climb back to.
        bool removeFolderOfNext;
    };
    const Case cases[] = {
        {"the next entry", {0}, false},
        {"the next entry and the two after it", {0, 1, 2}, false},
        {"the folder holding the next entry", {}, true},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree_fixture::Tree fresh;
        // The fixture's tree is rebuilt per case.
        t.tree.reset();
        // The controller was made from t, so the new context and tree are moved into t instead of
        // using the fresh fixture directly.
        t.ctx = fresh.ctx;
        t.tree = std::move(fresh.tree);
        Populate(20, 500);
        const std::vector<std::string> before = WalkOrder(t.root());

        std::vector<std::string> visited;
        TreeScanTask task(controller, [&visited](SyncFileEntry* e) { visited.push_back(e->GetPath()); }, "walk",
                          true);
        ASSERT_TRUE(Slice(task));
        // One slice visits exactly kSliceMask + 1 entries. The indexes below rely on this count.
        ASSERT_EQ(visited.size(), TreeScanTask::kSliceMask + 1);
        ASSERT_LT(visited.size(), before.size());
        // The visited entries have indexes 0 to visited.size() - 1 in the recorded order, so this
        // index names the first one not yet visited.
        const std::string next = before[visited.size()];

        std::vector<std::string> removed;
        if (c.removeFolderOfNext) {
            SyncFileEntry* folder = t.tree->FindByPath(next)->GetParent();
            // The slash limits the match to entries below the folder: "d05/" covers "d05/f001" but
            // not a sibling whose name merely starts with d05.
            const std::string prefix = folder->GetPath() + "/";
            for (const std::string& p : before)
                if (p == folder->GetPath() || p.rfind(prefix, 0) == 0) removed.push_back(p);
            t.tree->RemoveEntry(folder);
        }
        // Distances count in the recorded order, not in the shrinking tree, so removing entry 0
        // does not shift which entries 1 and 2 mean.
        for (int k : c.removeAfter) {
            const std::string path = before[visited.size() + static_cast<size_t>(k)];
            removed.push_back(path);
            t.tree->RemoveEntry(t.tree->FindByPath(path));
        }
        RunToEnd(task);
        EXPECT_TRUE(task.IsFinished());

        std::vector<std::string> expected;
        for (const std::string& p : before)
            if (std::find(removed.begin(), removed.end(), p) == removed.end()) expected.push_back(p);
        // The part walked before the yield may hold entries removed later
        // (the folder of the next entry): compare the rest.
        std::vector<std::string> rest(visited.begin() + static_cast<long>(TreeScanTask::kSliceMask + 1), visited.end());
        // What the rest of the walk must visit: the recorded order from the yield onwards without
        // the removed paths. With {0, 1, 2} it begins at index kSliceMask + 4, so nothing is
        // skipped or visited twice.
        std::vector<std::string> expectedRest;
        for (size_t i = TreeScanTask::kSliceMask + 1; i < before.size(); ++i)
            if (std::find(removed.begin(), removed.end(), before[i]) == removed.end())
                expectedRest.push_back(before[i]);
        EXPECT_EQ(rest, expectedRest);
    }
}

TEST_F(FilesQueryTaskTest, EntriesDeletedBetweenSlicesDoNotAppearInTheMatches) {
    Populate(20, 500);
    auto task = Task(kFiles, 10000, 0);
    ASSERT_TRUE(Slice(*task));
    // The last folder has not been walked yet.
    SyncFileEntry* last = t.tree->FindByPath("d19");
    ASSERT_NE(last, nullptr);
    // With the folder go its 500 files, which leaves 19 * 500 = 9,500 of the 10,000 matches. The
    // exact count also shows that the first slice's matches survive the change.
    t.tree->RemoveEntry(last);
    RunToEnd(*task);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->paths.size(), 19u * 500u);
    for (const std::string& p : delivered->paths) EXPECT_NE(p.rfind("d19/", 0), 0u) << p;
}

TEST_F(FilesQueryTaskTest, TheTaskListKeepsTasksUntilTheyFinish) {
    Populate(1, 2);
    TreeScanTaskList list;
    int seen = 0;
    auto task = std::make_shared<TreeScanTask>(controller, [&seen](SyncFileEntry*) { ++seen; }, "walk", false);
    std::weak_ptr<TreeScanTask> weak = list.Register(task);
    // The list is now the sole owner. The weak pointer staying alive proves that Register took a
    // share of the task.
    task.reset();
    ASSERT_FALSE(weak.expired());
    list.Tick();
    EXPECT_EQ(list.Size(), 1u);
    // This extra reference is needed to drive the task by hand. It must be dropped before the last
    // Tick, or the weak pointer could not expire.
    std::shared_ptr<TreeScanTask> held = weak.lock();
    held->InvokeImmediately();
    while (held->InvokeCoTask()) {
    }
    held.reset();
    list.Tick();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_TRUE(weak.expired());
    // The folder d00 and its two files; the walk does not visit the root.
    EXPECT_EQ(seen, 3);
}

// Counts its end; every way a walk ends says why and still reaches it.
class FilesQueryCountingWalk final : public TreeScanTask {
public:
    using TreeScanTask::TreeScanTask;
    void OnFinished() override { ++finished; }
    int finished = 0;
};

TEST_F(FilesQueryTaskTest, WalkEndsWithItsReasonAndStillFinishes) {
    Populate(20, 500);
    struct Case {
        const char* why;
        bool loaded;
        bool shutDownAfterSlice;
        bool cancelAfterSlice;
        const char* line;
    };
    for (const Case& c : {Case{"not loaded", false, false, false, "walk[]: Files are not loaded"},
                          Case{"cancelled", true, false, true, "walk[]: Cancelled"},
                          Case{"shutting down", true, true, false, "walk[]: Transfer is shutting down"}}) {
        SCOPED_TRACE(c.why);
        LineCapture capture;
        controller->loaded = c.loaded;
        controller->shuttingDown = false;
        int visited = 0;
        FilesQueryCountingWalk walk(controller, [&visited](SyncFileEntry*) { ++visited; }, "walk", true);
        // The result is ignored on purpose: with files not loaded the walk may end here already,
        // while the other two cases go on to be stopped between slices.
        Slice(walk);
        if (c.cancelAfterSlice) walk.Cancel();
        controller->shuttingDown = c.shutDownAfterSlice;
        RunToEnd(walk);
        EXPECT_TRUE(walk.IsFinished());
        // Exactly one, even if RunToEnd drives a walk that had already ended in the first slice.
        EXPECT_EQ(walk.finished, 1);
        EXPECT_TRUE(capture.Has(c.line));
        // A cancelled walk or one stopped by shutdown visits nothing beyond its first slice, and
        // an unloaded folder yields no visit at all.
        EXPECT_EQ(visited, c.loaded ? int(TreeScanTask::kSliceMask + 1) : 0);
    }
    controller->loaded = true;
    controller->shuttingDown = false;
}

}  // namespace files_query_task_test
