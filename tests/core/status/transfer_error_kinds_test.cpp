/*
 * Checks the concrete kinds of transfer errors and warnings: how each merges a new report, ages,
 * describes itself and is saved. Most tests hold one object, feed it reports through Update and
 * then ask Recheck. Update answers 0 when the report belongs to something else, 1 when it was
 * taken in and 2 when it brought nothing new; Recheck answers 0 when the error should go, 1 when
 * it stands and 2 when it stands but changed. Many tables run their rows on the same held object,
 * so the order of the rows is part of the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/ErrorTestSupport.h"
#include "core/NullTransfer.h"
#include "core/status/TransferError.h"
#include "core/status/TransferErrorKinds.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "torrent/FileEntryError.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace transfer_error_kinds_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Save writes bare keys and values, so the dictionary marks are added around it. Expected endings
// therefore carry one more "e" than the last value needs.
std::string SaveToText(const BaseTransferError& e) {
    BencodeWriter out;
    out.WriteRaw("d");
    e.Save(out);
    out.WriteRaw("e");
    return std::string(out.Bytes().begin(), out.Bytes().end());
}

// A job of an activity with a fixed info text, for the monitor's stuck table.
class InfoJob final : public Worker::Job {
public:
    // Only ties the job to an activity and its monitor. The tests never run the job; they report
    // it stuck by hand.
    InfoJob(int activity, std::shared_ptr<JobActivityMonitor> monitor, std::string text) : info(std::move(text)) {
        SetActivity(activity, std::move(monitor));
    }
    bool Perform() override { return true; }
    bool Complete() override { return true; }
    std::string GetActivityInfo() const override { return info; }
    std::string info;
};

constexpr int kHashing = 6;
constexpr int kReading = 7;

// A file entry error whose answers the test sets.
class ScriptedFileError : public BaseFileEntryError {
public:
    // The code goes to the base class, where the wrapping error reads it; everything else is
    // answered from the public fields, which a test may change at any time after wrapping.
    explicit ScriptedFileError(int32_t code) : BaseFileEntryError(code, ErrorInfo()) {}
    bool IsEqual(const std::shared_ptr<BaseFileEntryError>&) const override { return equal; }
    bool Contains(const std::shared_ptr<BaseFileEntryError>&) const override { return contains; }
    bool Revalidate() override { return stillFailing; }
    std::string GetMessage() const override { return message; }
    int Merge(const std::shared_ptr<BaseFileEntryError>& other) override {
        // Keeps the bare pointer just to compare identity later. The test must keep the merged
        // error alive if it wants to look at it.
        merged.push_back(other.get());
        return mergeResult;
    }
    uint64_t GetCount() const override { return count; }

    bool equal = false;
    bool contains = false;
    bool stillFailing = true;
    int mergeResult = 1;
    uint64_t count = 1;
    std::string message = "Cannot write a.txt";
    std::vector<const BaseFileEntryError*> merged;
};

class TransferErrorKinds : public ErrorObjectFixture {
protected:
    // Moves only the steady clock, on which the expiry of the restart error and the throttling
    // warning depends. The wall time in last_updated is not touched.
    void AdvanceSteady(int64_t seconds) { CoreNow = CoreNow.load() + seconds; }
    // Recheck needs a transfer as argument, but the outcomes tested here come from the state of
    // the error itself.
    NullTransfer transfer;
};

// The flag is derived from the scope and saved as a bencoded integer: "11:is_critical" is a key of
// 11 bytes, and "i1e" or "i0e" is its value.
TEST_F(TransferErrorKinds, CriticalUnlessScope14) {
    struct Row {
        int32_t scope;
        bool critical;
        const char* savedFlag;
    };
    for (const Row& row : std::vector<Row>{{7, true, "11:is_criticali1e"},
                                           {1, true, "11:is_criticali1e"},
                                           {14, false, "11:is_criticali0e"}}) {
        TransferCriticalError e(ErrorScope(row.scope), SE_OPERATION_ABORTED, "x");
        EXPECT_EQ(e.IsCritical(), row.critical) << row.scope;
        const std::string saved = SaveToText(e);
        // Written last, after the keys of every error.
        EXPECT_TRUE(saved.ends_with(std::string(row.savedFlag) + "e")) << saved;
    }
}

// Which side is asked matters. A critical error accepts only another critical one, while a plain
// error compares the shared content and does not look at criticality.
TEST_F(TransferErrorKinds, CriticalAndPlainEqualityIsOneSided) {
    auto critical = std::make_shared<TransferCriticalError>(ErrorScope(3), SE_FS_NO_FOLDER, "d");
    auto plain = std::make_shared<TransferError>(ErrorScope(3), SE_FS_NO_FOLDER, "d");
    auto otherCritical = std::make_shared<TransferCriticalError>(ErrorScope(3), SE_FS_NO_FOLDER, "d");
    auto nonBlocking = std::make_shared<TransferCriticalError>(ErrorScope(14), SE_FS_NO_FOLDER, "d");
    EXPECT_FALSE(critical->IsEqual(plain));
    EXPECT_TRUE(plain->IsEqual(critical));
    EXPECT_TRUE(critical->IsEqual(otherCritical));
    EXPECT_TRUE(critical->IsEqual(critical));
    // A twin of scope 14 is not critical, so it is not equal; the object itself is.
    auto nonBlockingTwin = std::make_shared<TransferCriticalError>(ErrorScope(14), SE_FS_NO_FOLDER, "d");
    EXPECT_FALSE(nonBlocking->IsEqual(nonBlockingTwin));
    // Holds only because the same object is recognised before criticality is looked at.
    EXPECT_TRUE(nonBlocking->IsEqual(nonBlocking));
}

TEST_F(TransferErrorKinds, CleanupFailedIsAlwaysValid) {
    TransferErrorCleanupFailed e("archive locked");
    // The oldest possible stamp shows that validity does not depend on age.
    e.last_updated = 0;
    EXPECT_TRUE(e.IsValid());
    EXPECT_EQ(e.error_scope, 7);
    EXPECT_EQ(e.error, SE_CLEANUP_FAILED);
    EXPECT_EQ(e.description, "archive locked");
    EXPECT_TRUE(e.IsPersistent());
}

TEST_F(TransferErrorKinds, FuseRestartTexts) {
    struct Row {
        std::set<std::string> apps;
        std::string text;
    };
    // One app takes the singular sentence, several the plural. The names come from a sorted set,
    // so B and A are printed as 'A', 'B' whatever order they were given in.
    const std::vector<Row> rows = {
        {{"App"}, "'App' is preventing the job from restarting on the Agent"},
        {{"B", "A"}, "'A', 'B' are preventing the job from restarting on the Agent"},
        {{"Finder", "Preview", "Mail"}, "'Finder', 'Mail', 'Preview' are preventing the job from restarting on the Agent"},
    };
    for (const Row& row : rows) {
        TransferErrorFuseRestart e("job", row.apps);
        EXPECT_EQ(e.GetDescription(), row.text);
        EXPECT_EQ(e.GetText(), row.text);
        EXPECT_EQ(e.error_scope, 11);
        EXPECT_EQ(e.error, SE_FUSE_APPS_PREVENT_UNMOUNT);
    }
}

TEST_F(TransferErrorKinds, FuseRestartUpdateComparesTheLists) {
    auto held = std::make_shared<TransferErrorFuseRestart>("job-1", std::set<std::string>{"A", "B"});
    EXPECT_EQ(held->Recheck(transfer, false), 1);

    struct Row {
        const char* what;
        std::string key;
        std::set<std::string> apps;
        int update;
        int recheck;
    };
    // The rows build on each other: the held list goes from A, B to A, C and then to A, C, D. The
    // second row has the same length as the list before it, so comparing sizes would not be
    // enough. The last row has another key and must leave the list alone.
    const std::vector<Row> rows = {
        {"same list", "job-1", {"A", "B"}, 2, 1},
        {"another list of the same length", "job-1", {"A", "C"}, 1, 2},
        {"a longer list", "job-1", {"A", "C", "D"}, 1, 2},
        {"another key", "job-2", {"X"}, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto report = std::make_shared<TransferErrorFuseRestart>(row.key, row.apps);
        EXPECT_EQ(held->Update(report), row.update);
        // After a refused report the held list is still that of the previous row, so there is
        // nothing to compare with this row.
        if (row.update != 0) {
            EXPECT_EQ(held->GetApps(), row.apps);
        }
        EXPECT_EQ(held->Recheck(transfer, false), row.recheck);
        // The change is told once.
        EXPECT_EQ(held->Recheck(transfer, false), 1);
    }
}

TEST_F(TransferErrorKinds, FuseRestartStandsSixtySecondsAfterTheLastReport) {
    TransferErrorFuseRestart e("job", {"App"});
    // The limit is inclusive: at 60 seconds the error stands, at 61 it goes.
    AdvanceSteady(60);
    EXPECT_EQ(e.Recheck(transfer, false), 1);
    AdvanceSteady(1);
    EXPECT_EQ(e.Recheck(transfer, false), 0);

    auto renewed = std::make_shared<TransferErrorFuseRestart>("job", std::set<std::string>{"App"});
    AdvanceSteady(50);
    // The same list answers 2, yet it still renews the time. At the next recheck 100 seconds have
    // passed since creation but only 50 since this report, so the error stands.
    EXPECT_EQ(renewed->Update(std::make_shared<TransferErrorFuseRestart>("job", std::set<std::string>{"App"})), 2);
    AdvanceSteady(50);
    EXPECT_EQ(renewed->Recheck(transfer, false), 1);

    // With no app in the way there is nothing to report, even without any time passing.
    TransferErrorFuseRestart none("job", {});
    EXPECT_EQ(none.Recheck(transfer, false), 0);
}

TEST_F(TransferErrorKinds, LostNotificationsCollectFourPathsAndNameThree) {
    auto held = std::make_shared<TransferErrorLostFSNotifications>("/a");
    EXPECT_EQ(held->description, "Filesystem notifications lost for '/a'");
    struct Row {
        std::string path;
        std::string description;
        size_t kept;
    };
    // Paths add up over the rows until four are held; the text names three and turns the fourth
    // into "and others". "/e" comes too late to be kept. "/0" would sort before "/a", so the
    // unchanged text shows that a full set takes no new path, wherever it would sort.
    const std::vector<Row> rows = {
        {"/b", "Filesystem notifications lost for '/a', '/b'", 2},
        {"/c", "Filesystem notifications lost for '/a', '/b', '/c'", 3},
        {"/d", "Filesystem notifications lost for '/a', '/b', '/c' and others", 4},
        {"/e", "Filesystem notifications lost for '/a', '/b', '/c' and others", 4},
        {"/0", "Filesystem notifications lost for '/a', '/b', '/c' and others", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // Answers 1 even when the path is dropped: the report was still taken in by this error.
        EXPECT_EQ(held->Update(std::make_shared<TransferErrorLostFSNotifications>(row.path)), 1);
        EXPECT_EQ(held->description, row.description);
        EXPECT_THAT(held->GetPaths(), SizeIs(row.kept));
    }
    EXPECT_EQ(held->GetPaths().count("/e"), 0u);
    // Reaching the limit is normal operation and must not raise an assert.
    EXPECT_THAT(TakeAsserts(), IsEmpty());
}

TEST_F(TransferErrorKinds, LostNotificationsUpdateAndEquality) {
    auto held = std::make_shared<TransferErrorLostFSNotifications>("/a");
    auto later = std::make_shared<TransferErrorLostFSNotifications>("/a");
    later->last_updated = kWallStart + 100;
    EXPECT_EQ(held->Update(later), 1);
    EXPECT_EQ(held->last_updated, kWallStart + 100);
    auto earlier = std::make_shared<TransferErrorLostFSNotifications>("/b");
    // An older report is still merged, but it must not move the time back from +100 to -100.
    earlier->last_updated = kWallStart - 100;
    EXPECT_EQ(held->Update(earlier), 1);
    EXPECT_EQ(held->last_updated, kWallStart + 100);

    // A report must match in both code and scope: the first has another code, the second has the
    // right code under scope 3.
    EXPECT_EQ(held->Update(std::make_shared<TransferError>(ErrorScope(12), SE_FS_NO_FOLDER, "")), 0);
    EXPECT_EQ(held->Update(std::make_shared<TransferError>(ErrorScope(3), SE_FS_NOTIFICATIONS_LOST, "")), 0);

    auto twin = std::make_shared<TransferErrorLostFSNotifications>("/a");
    auto single = std::make_shared<TransferErrorLostFSNotifications>("/a");
    EXPECT_TRUE(single->IsEqual(twin));
    // The time is part of equality, so one second of difference is enough to tell two errors with
    // the same path apart.
    twin->last_updated += 1;
    EXPECT_FALSE(single->IsEqual(twin));
    EXPECT_FALSE(single->IsEqual(held));
    EXPECT_TRUE(held->IsEqual(held));
}

TEST_F(TransferErrorKinds, ThrottlingCountsReportsAndQuietens) {
    auto w = std::make_shared<TransferWarningBeingThrottled>();
    // A new warning already counts one request, so a single Touch makes it 2.
    w->Touch();
    EXPECT_EQ(w->GetCount(), 2u);
    EXPECT_EQ(w->GetDescription(),
              "Current number of requests (2) to Sharepoint Online exceeded the possible limit, Orvanti Agent will be "
              "temporarily throttled.");
    EXPECT_EQ(w->GetErrorCode(), SE_FS_CLOUD_AGENT_BEING_THROTTLED);
    EXPECT_EQ(w->warning_type, 29);
    EXPECT_TRUE(w->IsValid());

    // The limit is exclusive here: the warning stands at 299 seconds and is gone at 300.
    AdvanceSteady(299);
    EXPECT_EQ(w->Recheck(transfer, false), 1);
    AdvanceSteady(1);
    EXPECT_EQ(w->Recheck(transfer, false), 0);
    // The recheck that answered 0 also left the warning invalid; it stays a usable object and can
    // still take reports.
    EXPECT_FALSE(w->IsValid());

    // A report merged after it went quiet brings it back; the recheck tells the change.
    auto report = std::make_shared<TransferWarningBeingThrottled>();
    report->Touch();
    EXPECT_EQ(w->Update(report), 1);
    // Coming back from quiet to valid is a change, so the first recheck says 2 and the next one
    // only 1.
    EXPECT_EQ(w->Recheck(transfer, false), 2);
    EXPECT_TRUE(w->IsValid());
    EXPECT_EQ(w->Recheck(transfer, false), 1);
}

TEST_F(TransferErrorKinds, ThrottlingMergesAndSavesItsCounters) {
    auto held = std::make_shared<TransferWarningBeingThrottled>();
    held->Touch();
    AdvanceSteady(40);
    auto report = std::make_shared<TransferWarningBeingThrottled>();
    report->Touch();
    EXPECT_EQ(held->Update(report), 1);
    // Counts are added, 2 held and 2 reported, instead of the larger one being kept.
    EXPECT_EQ(held->GetCount(), 4u);
    // The later report counts: 299 seconds after it the warning still stands.
    AdvanceSteady(299);
    EXPECT_EQ(held->Recheck(transfer, false), 1);

    auto otherKind = std::make_shared<TransferWarningBeingThrottled>();
    // The same class with another warning type is a different warning and is refused.
    otherKind->warning_type = 3;
    EXPECT_EQ(held->Update(otherKind), 0);
    EXPECT_EQ(held->Update(std::make_shared<TransferError>(ErrorScope(3), SE_FS_NO_FOLDER, "")), 0);

    const std::string saved = SaveToText(*held);
    // The saved time is the steady clock of the report, start plus 40, next to the summed count.
    // The final "e" closes the dictionary opened by SaveToText.
    EXPECT_TRUE(saved.ends_with("12:warning_typei29e7:ignoredi0e9:last_timei" + std::to_string(kSteadyStart + 40) +
                                "e5:counti4ee"))
        << saved;
    BencodedDict report2;
    held->Serialize(report2, nullptr, true, 0);
    const BencEntity* data = report2.Get("data");
    ASSERT_NE(data, nullptr);
    // The counters are saved but not put into the serialized data, and the size stays 1 although
    // the count is 4.
    EXPECT_THAT(data->GetDictMap(), IsEmpty());
    EXPECT_EQ(report2.GetInt64("size", 0), 1);
    EXPECT_TRUE(held->IsPersistent());
}

TEST_F(TransferErrorKinds, StuckJobsFollowTheMonitor) {
    auto monitor = std::make_shared<JobActivityMonitor>(300, false);
    InfoJob first(kHashing, monitor, "a.txt");
    InfoJob second(kReading, monitor, "b.txt");
    // The error keeps no job list of its own; it asks the monitor, so what the test does to the
    // monitor shows up in the error directly.
    auto e = std::make_shared<TransferErrorStuckJobs>(monitor);
    EXPECT_FALSE(e->IsValid()) << "nothing stuck";
    EXPECT_EQ(e->Recheck(transfer, true), 0);

    // Table order is job address order.
    InfoJob* low = &first < &second ? &first : &second;
    InfoJob* high = low == &first ? &second : &first;
    monitor->OnJobStuck(low, 10);
    EXPECT_TRUE(e->IsValid());
    EXPECT_EQ(e->Recheck(transfer, true), 2) << "the stuck set changed";
    // The set seen by the last recheck is remembered; only a difference from it answers 2.
    EXPECT_EQ(e->Recheck(transfer, true), 1);
    monitor->OnJobStuck(high, 10);
    EXPECT_EQ(e->Recheck(transfer, true), 2);
    const auto line = [](const InfoJob* job) { return job->GetActivityName() + ": " + job->info; };
    EXPECT_EQ(e->GetDescription(),
              SyncErrorMessage(SE_STUCK_JOBS_ACTIVITY_ERROR) + ": \n" + line(low) + "\n" + line(high));

    // With detection off the error goes, although neither job has been reported free yet.
    monitor->SetStuckDetectionEnabled(false);
    EXPECT_FALSE(e->IsValid());
    EXPECT_EQ(e->Recheck(transfer, true), 0);
    monitor->SetStuckDetectionEnabled(true);
    // With detection on again the jobs are released one by one, and an empty table leaves the
    // error invalid.
    monitor->OnJobNoLongerStuck(low);
    monitor->OnJobNoLongerStuck(high);
    EXPECT_FALSE(e->IsValid());
}

TEST_F(TransferErrorKinds, StuckJobsAreEqualForTheSameMonitor) {
    auto monitor = std::make_shared<JobActivityMonitor>(300, false);
    auto e = std::make_shared<TransferErrorStuckJobs>(monitor);
    auto same = std::make_shared<TransferErrorStuckJobs>(monitor);
    // Built with the same arguments on purpose: what counts is the identity of the monitor, not
    // its settings.
    auto other = std::make_shared<TransferErrorStuckJobs>(std::make_shared<JobActivityMonitor>(300, false));
    EXPECT_TRUE(e->IsEqual(same));
    EXPECT_FALSE(e->IsEqual(other));
    EXPECT_EQ(e->Update(same), 2);
    EXPECT_EQ(e->Update(other), 0);
    EXPECT_EQ(e->error_scope, 9);
    EXPECT_EQ(e->description, "");
}

TEST_F(TransferErrorKinds, FileEntryErrorTakesCodeAndVisibilityFromTheWrappedError) {
    struct Row {
        const char* what;
        std::shared_ptr<BaseFileEntryError> wrapped;
        SYNC_ERROR code;
        uint32_t flags;
    };
    // A wrapped error either maps to a code of its own and keeps every flag bit, or falls back to
    // SE_FILE_ENTRY with no flags. The shutdown row gets there through its ErrorInfo. Rows without
    // flags are still expected to be valid, so being hidden does not end an error.
    const std::vector<Row> rows = {
        {"write to disk", std::make_shared<FileEntryError>(FileEntryErrorCode::WriteToDisk, ErrorInfo()), SE_WRITE_FILE,
         ~0u},
        {"bad piece hash", std::make_shared<FileEntryError>(FileEntryErrorCode::BadPieceHash, ErrorInfo()),
         SE_RECHECK_SUFFIX_FILE, ~0u},
        {"ignorable code", std::make_shared<FileEntryError>(FileEntryErrorCode::Ignorable, ErrorInfo()),
         SE_FILE_ENTRY, 0u},
        {"shutting down", std::make_shared<FileEntryError>(FileEntryErrorCode::FileChanged, ErrorInfo(SE_SHUTTING_DOWN)),
         SE_FILE_ENTRY, 0u},
        {"source problem", std::make_shared<SourceFileEntryError>(), SE_FILE_ENTRY, 0u},
        {"inactive download", std::make_shared<TimeoutTorrentError>(), SE_INACTIVE_TORRENT_TIMEOUT, ~0u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TransferErrorFileEntry e(row.wrapped);
        EXPECT_EQ(e.error, row.code);
        EXPECT_EQ(e.error_scope, 8);
        EXPECT_EQ(e.description, "");
        EXPECT_EQ(e.flags, row.flags);
        EXPECT_TRUE(e.IsValid());
        EXPECT_FALSE(e.IsPersistent());
    }
}

TEST_F(TransferErrorKinds, FileEntryErrorAsksTheWrappedError) {
    auto wrapped = std::make_shared<ScriptedFileError>(FileEntryErrorCode::WriteToDisk);
    TransferErrorFileEntry e(wrapped);
    // Set after wrapping, so a count copied in the constructor would fail the check.
    wrapped->count = 7;
    EXPECT_EQ(e.GetSize(), 7u);
    EXPECT_EQ(e.GetDescription(), "Cannot write a.txt");
    EXPECT_EQ(e.GetText(), "Cannot write a.txt");
    EXPECT_EQ(e.Recheck(transfer, false), 1);
    // Recheck follows Revalidate of the wrapped error: it stands while that still fails and goes
    // once it does not.
    wrapped->stillFailing = false;
    EXPECT_EQ(e.Recheck(transfer, true), 0);

    // The limit is stored in both objects, because the wrapped error builds the message and the
    // size. Zero has to be passed on as well, not skipped as unset.
    e.SetLimit(3);
    EXPECT_EQ(e.limit, 3u);
    EXPECT_EQ(wrapped->limit, 3u);
    e.SetLimit(0);
    EXPECT_EQ(wrapped->limit, 0u);
}

TEST_F(TransferErrorKinds, FileEntryErrorUpdateMergesWhatIsNotContained) {
    auto wrapped = std::make_shared<ScriptedFileError>(FileEntryErrorCode::WriteToDisk);
    auto held = std::make_shared<TransferErrorFileEntry>(wrapped);
    auto reportWrapped = std::make_shared<ScriptedFileError>(FileEntryErrorCode::WriteToDisk);
    auto report = std::make_shared<TransferErrorFileEntry>(reportWrapped);
    auto otherCode =
        std::make_shared<TransferErrorFileEntry>(std::make_shared<ScriptedFileError>(FileEntryErrorCode::Recheck));
    auto plain = std::make_shared<TransferError>(kErrorScopeFileEntries, SE_WRITE_FILE, "");

    struct Row {
        const char* what;
        std::shared_ptr<BaseTransferError> other;
        bool contains;
        int mergeResult;
        int update;
        size_t merges;
    };
    // Shows the order of the checks. Another code or a plain error is refused before anything is
    // merged; a contained report answers 2 without a merge; only then is Merge called, and its 0
    // or 1 becomes the answer.
    const std::vector<Row> rows = {
        {"another code", otherCode, false, 1, 0, 0},
        {"a plain error of the scope", plain, false, 1, 0, 0},
        {"already contained", report, true, 1, 2, 0},
        {"new entries", report, false, 1, 1, 1},
        {"refused merge", report, false, 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        wrapped->contains = row.contains;
        wrapped->mergeResult = row.mergeResult;
        // All rows share the wrapped error, so merges recorded by an earlier row would be counted
        // again.
        wrapped->merged.clear();
        EXPECT_EQ(held->Update(row.other), row.update);
        ASSERT_THAT(wrapped->merged, SizeIs(row.merges));
        if (row.merges != 0) {
            // Merge must receive the wrapped error of the report, not the outer one.
            EXPECT_EQ(wrapped->merged[0], reportWrapped.get());
        }
    }
}

TEST_F(TransferErrorKinds, FileEntryErrorEquality) {
    auto wrapped = std::make_shared<ScriptedFileError>(FileEntryErrorCode::WriteToDisk);
    auto held = std::make_shared<TransferErrorFileEntry>(wrapped);
    auto report = std::make_shared<TransferErrorFileEntry>(std::make_shared<ScriptedFileError>(FileEntryErrorCode::WriteToDisk));
    // The scripted answer is false at this point, so this holds only because an object equals
    // itself without asking the wrapped error.
    EXPECT_TRUE(held->IsEqual(held));
    wrapped->equal = false;
    EXPECT_FALSE(held->IsEqual(report));
    // Only the held side is switched; the error wrapped in the report still says false, so the
    // side that is asked decides.
    wrapped->equal = true;
    EXPECT_TRUE(held->IsEqual(report));
    // Scope and code match and the wrapped error would agree, but a plain error has no wrapped
    // error to compare with.
    EXPECT_FALSE(held->IsEqual(std::make_shared<TransferError>(kErrorScopeFileEntries, SE_WRITE_FILE, "")));
}

}  // namespace transfer_error_kinds_test
