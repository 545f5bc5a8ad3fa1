// One-off files-controller jobs made from callbacks: what each kind of
// builder runs, where it runs, its name, and what its on-destroy callback hears.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file-policy/FCJobBuilder.h"
#include "core/file-policy/FilePolicyFakeController.h"

namespace fc_job_builder_test {

using file_policy_fake::PolicyFilesController;

// Builds jobs from callbacks and plays the controller's part by hand: the fake keeps queued jobs
// in files->jobs, and the test calls StepState, Perform and Complete on them itself.
struct FCJobBuilderTest : ::testing::Test {
    tree_fixture::Tree t;
    std::shared_ptr<PolicyFilesController> files = std::make_shared<PolicyFilesController>(t);
    std::vector<std::string> calls;
    // Members are destroyed in reverse order, so calls would go before files. Destroying a job
    // writes to calls through onDestroy, hence the jobs are cleared while it still exists.
    ~FCJobBuilderTest() override { files->jobs.clear(); }

    // The callbacks capture the fixture, not the builder, so the returned copy works as well as
    // the original.
    FCJobBuilder<NoContext> Recording() {
        FCJobBuilder<NoContext> b;
        b.onDestroy = [this](bool notRun) { calls.push_back(notRun ? "destroyed unrun" : "destroyed"); };
        b.complete = [this] { calls.push_back("complete"); };
        return b;
    }
    // Takes the builder as const and leaves it unchanged, so one builder can queue several jobs.
    void Queue(const FCJobBuilder<NoContext>& b) {
        QueueJobParams params;
        params.flags[2] = QueueJobParams::kModeDeferred;
        b.Queue(files, params);
    }
};

TEST_F(FCJobBuilderTest, StateStepDecidesWhetherAWorkerRuns) {
    struct Case {
        const char* name;
        bool stateStep, perform;
        int expectedState;
        std::vector<std::string> calls;
    } cases[] = {
        {"state step answering 4", true, false, BaseEntryJob::kCompleteNow,
         {"step", "complete", "destroyed"}},
        {"neither callback", false, false, BaseEntryJob::kCompleteNow, {"complete", "destroyed"}},
        {"perform only", false, true, BaseEntryJob::kPerformOnWorker, {"perform", "complete", "destroyed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        FCJobBuilder<NoContext> b = Recording();
        if (c.stateStep)
            b.stateStep = [this] {
                calls.push_back("step");
                return static_cast<int>(BaseEntryJob::kCompleteNow);
            };
        if (c.perform) b.perform = [this] { calls.push_back("perform"); };
        Queue(b);
        ASSERT_EQ(files->jobs.size(), 1u);
        // The builder was given no queue index, so this is its default.
        EXPECT_EQ(files->jobs.front()->GetQueueIndex(), 3);
        EXPECT_EQ(files->jobs.front()->StepState(), c.expectedState);
        // A worker step is due just when the state step asked for one. With perform alone set, the
        // job answers kPerformOnWorker and the calls read perform, complete, destroyed.
        if (c.expectedState == BaseEntryJob::kPerformOnWorker) files->jobs.front()->Perform();
        files->jobs.front()->Complete();
        // Destroying the job adds the last entry, "destroyed", so this has to come before the
        // comparison.
        files->jobs.clear();
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(FCJobBuilderTest, NameBindingAndDestroyWithoutRunning) {
    SyncFileEntry* docs = t.Add(&t.root(), "docs");
    FCJobBuilder<NoContext> b = Recording();
    b.queueIndex = 5;
    // Queued with neither name, entry nor path, to show the defaults: "AnonJob" on the root.
    Queue(b);
    b.name = "Named";
    b.entry = docs;
    b.targetPath = PathVectorT<std::string>("docs/new", '/');
    Queue(b);
    // With the entry and target path emptied, the job falls back to path: "a/b" gives a target of
    // two parts and is no longer for the root.
    b.entry = nullptr;
    b.path = "a/b";
    b.targetPath = PathVectorT<std::string>();
    Queue(b);
    ASSERT_EQ(files->jobs.size(), 3u);
    EXPECT_STREQ(files->jobs[0]->GetName(), "AnonJob");
    EXPECT_TRUE(files->jobs[0]->IsForRoot());
    EXPECT_EQ(files->jobs[0]->GetQueueIndex(), 5);
    EXPECT_STREQ(files->jobs[1]->GetName(), "Named");
    EXPECT_EQ(files->jobs[1]->GetEntry(), docs);
    EXPECT_EQ(files->jobs[1]->GetTargetPath().Size(), 2u);
    EXPECT_FALSE(files->jobs[2]->IsForRoot());
    EXPECT_EQ(files->jobs[2]->GetTargetPath().Size(), 2u);
    int resolved = 0;
    // The entry-resolved hook reaches its callback.
    b.entryResolved = [&resolved](SyncFileEntry*) { ++resolved; };
    Queue(b);
    files->jobs.back()->OnEntryResolved(docs);
    EXPECT_EQ(resolved, 1);
    // A job dropped before its turn (refused or outdated) says so.
    files->jobs.clear();
    // Three jobs from above plus the one with the resolve hook; none was completed, so the four
    // report that they never ran.
    EXPECT_EQ(calls, std::vector<std::string>(4, "destroyed unrun"));
    calls.clear();
    files->refuseJobs = true;
    // A refused job is destroyed within the call, so its callback has already been heard when
    // Queue returns.
    Queue(b);
    EXPECT_EQ(calls, std::vector<std::string>{"destroyed unrun"});
}

TEST_F(FCJobBuilderTest, PerformWithoutCallbackRaises) {
    FCJobBuilder<NoContext> b;
    // Sends the job to a worker although perform is empty; calling an empty std::function throws
    // std::bad_function_call.
    b.stateStep = [] { return static_cast<int>(BaseEntryJob::kPerformOnWorker); };
    Queue(b);
    ASSERT_EQ(files->jobs.size(), 1u);
    EXPECT_EQ(files->jobs.front()->StepState(), BaseEntryJob::kPerformOnWorker);
    EXPECT_THROW(files->jobs.front()->Perform(), std::bad_function_call);
}

}  // namespace fc_job_builder_test
