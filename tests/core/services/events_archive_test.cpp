#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/services/TransferEventsArchive.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "support/TestFiles.h"
#include "util/threads/PosixThread.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Exists;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using Archive = TransferEventsArchiveController;

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;
constexpr int64_t kNow = 1000 * kDay + 5 * kHour + 17;  // the injected wall clock

TEST(EventsArchiveNamesTest, TakesIdAndTimeFromTheWholeName) {
    struct Case {
        const char* name;
        std::string id;
        int64_t time;
    } events[] = {
        {"events_log_abc123_7300.txt.9000.zip", "abc123", 7300},
        {"events_log_abc123_7300.zip", "abc123", 7300},
        {"events_log__7300.zip", "", 0},
        {"events_log_ab-c_7300.zip", "", 0},
        {"events_log_abc_x7300.zip", "abc", 0},
        {"events_log_abc_99999999999999999999.zip", "abc", 0},  // does not parse
        {"xevents_log_abc_7300.zip", "", 0},
    }, legacy[] = {
        {"transfer_job_log_7f.txt.5000.zip", "7f", 5000},
        {"transfer_job_log_7f.log.5000.zip", "7f", 0},
        {"transfer_job_log_7f.txt.5000.zip.bak", "7f", 0},
        {"transfer_job_log_.txt.5000.zip", "", 0},
    };
    for (const Case& c : events) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Archive::EventsArchiveId(c.name), c.id);
        EXPECT_EQ(Archive::EventsArchiveTime(c.name), c.time);
    }
    for (const Case& c : legacy) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Archive::LegacyLogId(c.name), c.id);
        EXPECT_EQ(Archive::LegacyLogTime(c.name), c.time);
    }
}

TEST(EventsArchiveNamesTest, ExpiresOneHourAfterTheRetentionDays) {
    struct Case {
        int64_t age;
        bool expired;
    } cases[] = {
        {30 * kDay + kHour - 1, false},
        {30 * kDay + kHour, true},
        {30 * kDay + 30 * 60, false},
        {30 * kDay + 2 * kHour, true},
        {0, false},
        {-40 * kDay, false},  // the future never expires
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        EXPECT_EQ(Archive::IsExpired(kNow - c.age, kNow, 30), c.expired);
    }
}

class EventsArchiveTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        savedLimit_ = g_coreSettings.history_time_limit;
        g_coreSettings.history_time_limit = 30;
        ASSERT_EQ(::mkdir(events_.c_str(), 0755), 0);
        context_ = std::make_shared<RunContext>(diskIo_, workers_);
        ASSERT_TRUE(SyncMessageThread::Get().Start(thread_, context_));
        ASSERT_TRUE(WaitUntil([] { return SyncMessageThread::Get().GetLoopThread() != 0; }));
        archive_ = std::make_shared<Archive>(events_, diskIo_, [this] { return now_.load(); });
    }
    void TearDown() override {
        SyncMessageThread::Get().Stop(thread_);
        workers_->Stop();
        diskIo_->StopServiceThreads();
        g_coreSettings.history_time_limit = savedLimit_;
        MessageThreadFixture::TearDown();
    }

    // An archive of the given age in a subfolder of the events folder.
    std::string Put(const std::string& folder, const std::string& name) {
        const std::string dir = events_ + "/" + folder;
        ::mkdir(dir.c_str(), 0755);
        EXPECT_TRUE(WriteFile(dir + "/" + name, "zip"));
        return dir + "/" + name;
    }
    static std::string EventsName(const std::string& id, int64_t time) {
        return "events_log_" + id + "_" + std::to_string(time) + ".txt.1.zip";
    }
    void ScanAndWait() {
        {
            CoreLockGuard lock;
            archive_->StartScan();
        }
        ASSERT_TRUE(WaitUntil([&] {
            CoreLockGuard lock;
            return archive_->IsReady();
        }));
    }

    TempDir dir_{"events_archive"};
    std::string events_ = dir_ / "events";
    std::atomic<int64_t> now_{kNow};
    std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("workers", 1, false);
    std::shared_ptr<DiskIO> diskIo_ = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> context_;
    PosixThread thread_;
    std::shared_ptr<Archive> archive_;
    int64_t savedLimit_ = 0;
};

TEST_F(EventsArchiveTest, ScanIndexesByHourDeletesExpiredAndNeverFollowsLinks) {
    const int64_t fresh = kNow - 30 * kDay - 30 * 60;
    const int64_t old = kNow - 30 * kDay - 2 * kHour;
    const std::string kept = Put("folders", EventsName("abc123", fresh));
    const std::string gone = Put("folders", EventsName("abc123", old));
    const std::string noId = Put("folders", "events_log__" + std::to_string(old) + ".zip");
    const std::string legacy = Put(Archive::kLegacyFolderName, "transfer_job_log_7f.txt." + std::to_string(fresh) + ".zip");
    const std::string legacyHere = Put("folders", "transfer_job_log_7f.txt." + std::to_string(fresh) + ".zip");
    ASSERT_TRUE(WriteFile(events_ + "/" + EventsName("top", fresh), "zip"));  // not in a subfolder
    // Outside the events folder, reached only through links.
    const std::string outside = dir_ / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(outside + "/" + EventsName("linked", old), "zip"));
    ASSERT_TRUE(WriteFile(outside + "/" + EventsName("linked", fresh), "zip"));
    ASSERT_EQ(::symlink(outside.c_str(), (events_ + "/linkdir").c_str()), 0);
    const std::string fileLink = events_ + "/folders/" + EventsName("viafile", old);
    ASSERT_EQ(::symlink((outside + "/" + EventsName("linked", old)).c_str(), fileLink.c_str()), 0);

    std::atomic<int> firstRuns{0}, secondRuns{0}, otherRuns{0};
    archive_->WhenReady("abc123", [&] { ++firstRuns; });
    archive_->WhenReady("abc123", [&] { ++secondRuns; });  // replaces the first
    archive_->WhenReady("7f", [&] { ++otherRuns; });
    {
        CoreLockGuard lock;
        EXPECT_EQ(archive_->AddArchive("abc123", dir_ / EventsName("abc123", kNow - 7300)), nullptr);  // queued
        EXPECT_EQ(archive_->AddArchive("abc123", dir_ / "events_log_abc123_.zip"), nullptr);         // no time
    }
    ScanAndWait();

    EXPECT_EQ(firstRuns.load(), 0);
    EXPECT_EQ(secondRuns.load(), 1);
    EXPECT_EQ(otherRuns.load(), 1);
    EXPECT_TRUE(Exists(kept));
    EXPECT_FALSE(Exists(gone));
    EXPECT_TRUE(Exists(noId));
    EXPECT_TRUE(Exists(outside + "/" + EventsName("linked", old)));
    EXPECT_EQ(testsupport::Lstat(fileLink).st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK));

    CoreLockGuard lock;
    // Keys at scan are hours; the queued archive keeps its exact time.
    EXPECT_THAT(archive_->GetArchives("abc123", fresh - fresh % kHour, fresh - fresh % kHour), ElementsAre(kept));
    EXPECT_THAT(archive_->GetArchives("abc123", kNow - 7300, kNow - 7300),
                ElementsAre(dir_ / EventsName("abc123", kNow - 7300)));
    EXPECT_THAT(archive_->GetAllArchives("abc123"), ElementsAre(kept, dir_ / EventsName("abc123", kNow - 7300)));
    EXPECT_THAT(archive_->GetAllArchives("7f"), ElementsAre(legacy));
    for (const char* id : {"top", "linked", "viafile", ""}) EXPECT_THAT(archive_->GetAllArchives(id), IsEmpty()) << id;
    EXPECT_TRUE(Exists(legacyHere));  // legacy logs count only in their own folder

    // After readiness an archive is indexed at once under its exact time.
    const std::string* stored = archive_->AddArchive("abc123", dir_ / EventsName("abc123", kNow - 7300 + 5));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, dir_ / EventsName("abc123", kNow - 7300 + 5));
    std::atomic<int> late{0};
    archive_->WhenReady("abc123", [&] { ++late; });
    EXPECT_EQ(late.load(), 1);
}

TEST_F(EventsArchiveTest, ListsArchivesByRangeAndByHourOfDay) {
    ScanAndWait();
    CoreLockGuard lock;
    EXPECT_THAT(archive_->GetArchives("a", 3601, 10800), IsEmpty());  // empty index
    for (int64_t t : {int64_t{3599}, int64_t{3600}, int64_t{7300}, int64_t{10800}, int64_t{10801}, kDay, kDay + 2 * kHour, kDay + 2 * kHour + 1})
        ASSERT_NE(archive_->AddArchive("a", "/e/" + EventsName("a", t)), nullptr);
    ASSERT_NE(archive_->AddArchive("b", "/e/" + EventsName("b", 7200)), nullptr);

    EXPECT_THAT(archive_->GetArchives("a", 3601, 10800),
                ElementsAre("/e/" + EventsName("a", 3600), "/e/" + EventsName("a", 7300), "/e/" + EventsName("a", 10800)));
    EXPECT_THAT(archive_->GetArchives("a", 10800, 3601), IsEmpty());
    EXPECT_THAT(archive_->GetArchives("a", 0, 10800), IsEmpty());
    EXPECT_THAT(archive_->GetArchives("nobody", 1, 10800), IsEmpty());
    // Hours of the day that holds the given time; only exact hour keys.
    EXPECT_THAT(archive_->GetArchivesByHours("a", kDay + 500, 1), ElementsAre("/e/" + EventsName("a", kDay)));
    EXPECT_THAT(archive_->GetArchivesByHours("a", kDay + 500, 0b101),
                ElementsAre("/e/" + EventsName("a", kDay), "/e/" + EventsName("a", kDay + 2 * kHour)));
    EXPECT_THAT(archive_->GetArchivesByHours("a", kDay, 0), IsEmpty());
}

TEST_F(EventsArchiveTest, DailyRemovalDeletesKeysOneHourAfterTheRetention) {
    const int64_t hourKey = kNow - 20 * kDay - (kNow - 20 * kDay) % kHour;
    const std::string early = Put("f", EventsName("x", hourKey));
    const std::string later = Put("f", EventsName("x", hourKey + kHour));
    ScanAndWait();
    {
        CoreLockGuard lock;
        ASSERT_THAT(archive_->GetAllArchives("x"), ElementsAre(early, later));
        // Ten days on, exactly one hour after 30 days of the first key; the
        // daily clock has not come round yet.
        now_ = hourKey + 30 * kDay + kHour;
        archive_->RemoveExpired();
        EXPECT_THAT(archive_->GetAllArchives("x"), ElementsAre(early, later));
        CoreNow = CoreNow + kDay;
        archive_->RemoveExpired();
        EXPECT_THAT(archive_->GetAllArchives("x"), ElementsAre(later));
    }
    EXPECT_TRUE(WaitUntil([&] { return !Exists(early); }));
    EXPECT_TRUE(Exists(later));
}

TEST_F(EventsArchiveTest, MigratesOnlyLiveRegularLegacyLogs) {
    const int64_t fresh = kNow - kDay;
    const std::string moved = dir_ / ("transfer_job_log_7f.txt." + std::to_string(fresh) + ".zip");
    const std::string expired = dir_ / ("transfer_job_log_7f.txt." + std::to_string(kNow - 40 * kDay) + ".zip");
    const std::string noTime = dir_ / "transfer_job_log_7f.txt.zip";
    const std::string target = dir_ / ("transfer_job_log_8a.txt." + std::to_string(fresh) + ".zip");
    const std::string link = dir_ / ("transfer_job_log_9b.txt." + std::to_string(fresh) + ".zip");
    for (const std::string& path : {moved, expired, noTime, target}) ASSERT_TRUE(WriteFile(path, "zip"));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string folder = events_ + "/" + Archive::kLegacyFolderName;
    ASSERT_FALSE(Exists(folder));
    {
        CoreLockGuard lock;
        archive_->MigrateLegacyScriptLogs({moved, expired, noTime, link, dir_ / "transfer_job_log_0.txt.5.zip"});
    }
    ASSERT_TRUE(WaitUntil([&] { return !Exists(moved); }));
    EXPECT_THAT(testsupport::ListDir(folder), ElementsAre("transfer_job_log_7f.txt." + std::to_string(fresh) + ".zip"));
    EXPECT_TRUE(Exists(expired));
    EXPECT_TRUE(Exists(noTime));
    EXPECT_TRUE(Exists(target));
    EXPECT_EQ(testsupport::Lstat(link).st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK));
}

TEST_F(EventsArchiveTest, ScanNeedsASharedOwnerAndCancelDropsCallbacks) {
    Archive unowned(events_, diskIo_);
    EXPECT_THROW(unowned.StartScan(), std::bad_weak_ptr);
    std::atomic<int> runs{0};
    archive_->WhenReady("a", [&] { ++runs; });
    archive_->WhenReady("b", [&] { ++runs; });
    archive_->CancelWhenReady("a");
    archive_->WhenReady("c", [&] { ++runs; });
    archive_->CancelWhenReady("");
    archive_->WhenReady("d", [&] { ++runs; });
    ScanAndWait();
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
