// One-off files-controller jobs made from callbacks: what each kind of
// builder runs, where it runs, its name and path, the context value its
// callbacks share, and what its on-destroy callback hears.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/files/policy/FCJobBuilder.h"
#include "core/files/policy/FilePolicyFakeController.h"

namespace fc_job_builder_test {

using file_policy_fake::PolicyFilesController;

struct FCJobBuilderTest : ::testing::Test {
    tree_fixture::Tree t;
    std::shared_ptr<PolicyFilesController> files = std::make_shared<PolicyFilesController>(t);
    std::vector<std::string> calls;
    // Callbacks of jobs still queued write to calls, which is destroyed before files. Dropping the
    // jobs here keeps that vector alive while they report.
    ~FCJobBuilderTest() override { files->jobs.clear(); }

    // Leaves prepare and perform unset, so that each test adds just the step it is about.
    FCJobBuilder<NoContext> Recording() {
        FCJobBuilder<NoContext> b;
        b.onDestroy = [this](bool notSetUp) { calls.push_back(notSetUp ? "destroyed unrun" : "destroyed"); };
        b.complete = [this] { calls.push_back("complete"); };
        return b;
    }
    template <class B>
    void Queue(const B& b) {
        QueueJobParams params;
        params.mode = QueueJobParams::kModeDeferred;
        // Queue works on a const builder, so one builder can be queued repeatedly and changed in
        // between.
        b.Queue(files.get(), params);
    }
};

TEST_F(FCJobBuilderTest, PrepareDecidesWhetherTheDiskPoolRuns) {
    struct Case {
        const char* name;
        bool prepare, perform;
        EntryJobState expectedState;
        std::vector<std::string> calls;
    } cases[] = {
        {"prepare answering complete", true, false, EntryJobState::Complete, {"prepare", "complete", "destroyed"}},
        {"neither callback", false, false, EntryJobState::Complete, {"complete", "destroyed"}},
        {"perform only", false, true, EntryJobState::PerformDisk, {"perform", "complete", "destroyed"}},
    };
    // The job is stepped by hand instead of through RunOneTurn, so that its priority and the state
    // it answers can be checked. With no prepare, the presence of perform decides: PerformDisk
    // with it, Complete without.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        FCJobBuilder<NoContext> b = Recording();
        if (c.prepare)
            b.prepare = [this] {
                calls.push_back("prepare");
                return EntryJobState::Complete;
            };
        if (c.perform) b.perform = [this] { calls.push_back("perform"); };
        Queue(b);
        ASSERT_EQ(files->jobs.size(), 1u);
        EXPECT_EQ(files->jobs.front()->GetPriority(), FCPriority::Normal);
        EXPECT_EQ(files->jobs.front()->GetNextState(files.get()), c.expectedState);
        if (c.expectedState == EntryJobState::PerformDisk) files->jobs.front()->Perform();
        files->jobs.front()->Complete();
        // Destroying the job fires the last callback, so this has to come before the comparison,
        // which expects "destroyed" at the end.
        files->jobs.clear();
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(FCJobBuilderTest, NameBindingAndDestroyWithoutSetUp) {
    SyncFileEntry* docs = t.Add(&t.root(), "docs");
    FCJobBuilder<NoContext> b = Recording();
    b.priority = FCPriority::Urgent;
    // Each job keeps the builder's values from the moment it was queued: this one still answers
    // "AnonJob" after the builder is given a name below.
    Queue(b);
    b.name = "Named";
    b.entry = docs;
    // The lock path wins over the bound entry's own path: the effective path is "docs/new", not
    // "docs".
    b.lockPath = PathVectorT<std::string>("docs/new", '/');
    Queue(b);
    // With neither an entry nor a lock path left, the plain path is what remains to answer "a/b".
    b.entry = nullptr;
    b.path = "a/b";
    b.lockPath = PathVectorT<std::string>();
    Queue(b);
    ASSERT_EQ(files->jobs.size(), 3u);
    EXPECT_STREQ(files->jobs[0]->GetName(), "AnonJob");
    EXPECT_TRUE(files->jobs[0]->GetEffectivePath().IsEmpty());
    EXPECT_EQ(files->jobs[0]->GetPriority(), FCPriority::Urgent);
    EXPECT_STREQ(files->jobs[1]->GetName(), "Named");
    EXPECT_EQ(files->jobs[1]->GetEntry(), docs);
    EXPECT_EQ(files->jobs[1]->GetEffectivePath().GetPath(), "docs/new");
    EXPECT_EQ(files->jobs[2]->GetEffectivePath().GetPath(), "a/b");
    int outdated = 0;
    b.onOutdated = [&outdated] { ++outdated; };
    Queue(b);
    files->jobs.back()->OnEntryResolved(files.get());
    EXPECT_EQ(outdated, 1);
    // A job dropped before its turn (refused or outdated) says so.
    files->jobs.clear();
    // None of the four jobs had its state step, so all of them report that they were not set up.
    EXPECT_EQ(calls, std::vector<std::string>(4, "destroyed unrun"));
    calls.clear();
    files->refuseJobs = true;
    // The refused job dies inside this call, so its callback has been heard by the next line.
    Queue(b);
    EXPECT_EQ(calls, std::vector<std::string>{"destroyed unrun"});
}

TEST_F(FCJobBuilderTest, EveryCallbackSharesTheJobsContext) {
    FCJobBuilder<std::string> text;
    text.context = "ctx";
    text.prepare = [this](std::string& c) {
        calls.push_back("prepare " + c);
        // Changes the job's context in place: later callbacks see "ctx+", while the builder still
        // holds "ctx".
        c += "+";
        return EntryJobState::PerformDisk;
    };
    text.perform = [this](std::string& c) { calls.push_back("perform " + c); };
    text.complete = [this](std::string& c) { calls.push_back("complete " + c); };
    text.onDestroy = [this](std::string& c, bool notSetUp) {
        calls.push_back("destroyed " + c + (notSetUp ? " unrun" : ""));
    };
    Queue(text);
    // Has no callback but the last one. Its turn still passes through the state step, which is
    // enough for it not to count as unrun.
    FCJobBuilder<bool> flag;
    flag.context = true;
    flag.onDestroy = [this](bool& c, bool notSetUp) {
        calls.push_back(std::string("flag ") + (c ? "true" : "false") + (notSetUp ? " unrun" : ""));
    };
    Queue(flag);
    ASSERT_TRUE(files->RunAll());
    EXPECT_EQ(calls, (std::vector<std::string>{"prepare ctx", "perform ctx+", "complete ctx+", "destroyed ctx+",
                                               "flag true"}));
    // The builder keeps its own context.
    EXPECT_EQ(text.context, "ctx");
}

TEST_F(FCJobBuilderTest, PerformWithoutCallbackRaises) {
    FCJobBuilder<NoContext> b;
    // Promises a disk step although perform is unset. Calling an empty std::function throws
    // std::bad_function_call, and the job lets that through to its caller.
    b.prepare = [] { return EntryJobState::PerformDisk; };
    Queue(b);
    ASSERT_EQ(files->jobs.size(), 1u);
    EXPECT_EQ(files->jobs.front()->GetNextState(files.get()), EntryJobState::PerformDisk);
    EXPECT_THROW(files->jobs.front()->Perform(), std::bad_function_call);
}

}  // namespace fc_job_builder_test
