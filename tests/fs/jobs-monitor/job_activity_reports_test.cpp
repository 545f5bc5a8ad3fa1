/*
 * Checks the two report formats built from a monitor: the console list, which has a fixed set of
 * rows, and the API dictionary, which holds only what there is to tell. The first tests feed the
 * serializers by hand through AddPending, AddJob and AddStuckJob; the later ones go through a real
 * monitor, with detectors checked by hand. Results are compared as JSON text, so order and spacing
 * count.
 */
#include "fs/jobs-monitor/ApiJobActivityMonitorSerializer.h"
#include "fs/jobs-monitor/MCJobActivityMonitorSerializer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "JobTestSupport.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs-monitor/StuckJobDetector.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"

namespace job_activity_reports_test {

using jobtest::HeldCoreThread;
using jobtest::InfoJob;
using jobtest::TestClock;

constexpr int kScript = 5;
constexpr int kHashing = 6;
constexpr int kTransferring = 9;

std::string Json(const BencEntity& value) { return BencToJson(value); }

std::string ConsoleJson(const MCJobActivityMonitorSerializer& report) {
    BencEntity out;
    report.Serialize(out);
    return Json(out);
}

// The console row of an activity as JSON.
std::string Row(int id, const std::string& info, const std::string& queue) {
    // The keys stand in sorted order, as in a bencoded dictionary, because whole texts are
    // compared. Nothing is escaped, so info and queue must not contain quotes or backslashes.
    return StrFormat(R"({"info":"%s","name":"%s","q":"%s"})", info.c_str(), JobActivityMonitor::FindActivityName(id).text,
                     queue.c_str());
}

std::string ConsoleList(const std::map<int, std::pair<std::string, std::string>>& filled) {
    std::string json = "[";
    // Rows 1 to 14 are present even when nothing happens, with a dash in both columns; a test
    // names only the rows that differ.
    for (int id = 1; id <= 14; ++id) {
        auto it = filled.find(id);
        if (id > 1) json += ",";
        json += it == filled.end() ? Row(id, "-", "-") : Row(id, it->second.first, it->second.second);
    }
    return json + "]";
}

TEST(JobActivityReportsTest, EmptyReports) {
    MCJobActivityMonitorSerializer console(1000);
    // An empty console report still prints its 14 rows, so IsEmpty() is the way to learn that
    // there is nothing in it.
    EXPECT_TRUE(console.IsEmpty());
    EXPECT_EQ(ConsoleJson(console), ConsoleList({}));
    ApiJobActivityMonitorSerializer api(1000);
    BencEntity out;
    api.Serialize(out);
    EXPECT_EQ(Json(out), "{}");
}

TEST(JobActivityReportsTest, PendingCountsTakeTheActivitysQueueFormat) {
    MCJobActivityMonitorSerializer console(1000);
    ApiJobActivityMonitorSerializer api(1000);
    // The casts give both list elements one type; from two different derived pointers the loop
    // could not deduce the element type.
    for (BaseJobActivityMonitorSerializer* s : {static_cast<BaseJobActivityMonitorSerializer*>(&console),
                                                static_cast<BaseJobActivityMonitorSerializer*>(&api)}) {
        s->AddPending(kTransferring, 3);
        s->AddPending(kHashing, 3);
        s->AddPending(7, -2);  // reported as it is
        s->AddPending(15, 4);  // never listed
    }
    EXPECT_FALSE(console.IsEmpty());
    EXPECT_EQ(ConsoleJson(console),
              ConsoleList({{kHashing, {"-", "pending: 3"}},
                           {7, {"-", "pending: -2"}},
                           {kTransferring, {"-", StrFormat("in queue: %Z", uint64_t{3})}}}));
    // The API keeps plain numbers under the activity's key, sorted by key, and also passes on the
    // negative count.
    BencEntity out;
    api.Serialize(out);
    EXPECT_EQ(Json(out), R"({"pending":{"hashing":3,"read_from_disk":-2,"transferring":3}})");
}

TEST(JobActivityReportsTest, StuckTextReplacesARowAndScriptsAreNeverStuck) {
    MCJobActivityMonitorSerializer console(1100);
    // The first info given for a row is kept, so "second" does not show up.
    console.AddJob(kHashing, "first");
    console.AddJob(kHashing, "second");
    // An empty info leaves the row's dash in place.
    console.AddJob(3, "");
    console.AddStuckJob(kScript, 1000, "run.sh");
    // Stuck since 1000 with the report made at 1100 gives 100 secs, and the running job added
    // afterwards does not replace this text.
    console.AddStuckJob(2, 1000, "copy");
    console.AddJob(2, "later");
    EXPECT_EQ(ConsoleJson(console),
              ConsoleList({{2, {"copy, works too long (100 secs)", "-"}}, {kHashing, {"first", "-"}}}));
}

class MonitorReportsTest : public ::testing::Test {
protected:
    // Declared ahead of the monitor, which receives its address: members are built in this order
    // and destroyed in reverse.
    TestClock clock;
    HeldCoreThread core;
    std::shared_ptr<JobActivityMonitor> monitor = std::make_shared<JobActivityMonitor>(3, false, &clock);
};

TEST_F(MonitorReportsTest, TwoRunningJobsOfOneActivity) {
    monitor->AddViewer();
    // The infos run against the order of starting, so the API list can only match if it is sorted.
    InfoJob a(kHashing, monitor, "b.bin"), b(kHashing, monitor, "a.bin");
    monitor->OnJobQueued(&a);
    monitor->OnJobQueued(&b);
    monitor->OnJobStarted(&a);
    monitor->OnJobStarted(&b);
    // The console has room for one info and shows that of the job at the lower address. Where the
    // two locals lie is up to the compiler, so the expected text is chosen at run time.
    const InfoJob& lower = &a < &b ? a : b;

    BencEntity api = ApiJobActivityMonitorSerializer::MakeReport(*monitor);
    EXPECT_EQ(Json(api), R"({"active":{"hashing":["a.bin","b.bin"]}})") << "in byte order";
    MCJobActivityMonitorSerializer console(clock.now);
    monitor->Collect(console);
    EXPECT_EQ(ConsoleJson(console), ConsoleList({{kHashing, {lower.info, "-"}}}));
    monitor->OnJobFinished(&a);
    monitor->OnJobFinished(&b);
}

TEST_F(MonitorReportsTest, StuckScriptIsListedNeitherStuckNorRunning) {
    monitor->AddViewer();
    InfoJob script(kScript, monitor, "run.sh");
    StuckJobDetector detector;
    script.AttachDetector(&detector);
    detector.Start(&script);
    monitor->OnJobStarted(&script);
    for (int i = 0; i < 5; ++i) {
        clock.now = clock.now + 1;
        detector.Check();
    }
    // The monitor does count the script as stuck, which takes it off the running jobs; the
    // serializers then leave stuck scripts out, so only the pending count remains.
    ASSERT_TRUE(monitor->HasStuckJobs());
    BencEntity api = ApiJobActivityMonitorSerializer::MakeReport(*monitor);
    EXPECT_EQ(Json(api), R"({"pending":{"running_script":-1}})");
    MCJobActivityMonitorSerializer console(clock.now);
    monitor->Collect(console);
    EXPECT_EQ(ConsoleJson(console), ConsoleList({{kScript, {"-", "pending: -1"}}}));
    // Ending a stuck job leaves its cleanup to the core thread, so the task is run before the
    // script and its detector go out of scope.
    script.EndActivity();
    core.RunTasks();
}

TEST_F(MonitorReportsTest, StuckJobShowsHowLongItWorks) {
    InfoJob job(kHashing, monitor, "big.iso");
    StuckJobDetector detector;
    job.AttachDetector(&detector);
    monitor->OnJobQueued(&job);
    detector.Start(&job);
    monitor->OnJobStarted(&job);
    for (int i = 0; i < 4; ++i) {
        clock.now = clock.now + 1;
        detector.Check();
    }
    BencEntity api = ApiJobActivityMonitorSerializer::MakeReport(*monitor);
    // The raw string needs the delimiter j because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain one. No viewer was added: stuck jobs are listed
    // without one.
    EXPECT_EQ(Json(api), R"j({"stuck":{"hashing":["big.iso, works too long (4 secs)"]}})j");
    job.EndActivity();
    core.RunTasks();
    EXPECT_EQ(Json(ApiJobActivityMonitorSerializer::MakeReport(*monitor)), "{}");
}

}  // namespace job_activity_reports_test
