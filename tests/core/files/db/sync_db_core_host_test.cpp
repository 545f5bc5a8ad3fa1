/*
 * Runs a SyncDb with SyncDbCoreHost against a live message thread and checks which error states
 * reach the handler and what deletion leaves on disk. The test thread drives the database, while
 * reports are posted to the message thread and written to a journal there. To read it, a test
 * queues an empty task behind the reports, waits for it, and takes the lines collected so far. The
 * wall clock is held at a fixed value meanwhile.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/status/ErrorHandler.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/base/RunContext.h"
#include "core/files/db/SyncDbCoreHost.h"
#include "core/status/TransferErrorKinds.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/storage/SyncDb.h"
#include "support/TestFiles.h"
#include "util/time/CoreClock.h"

namespace sync_db_host_test {

using testsupport::ListDir;
using testsupport::TempDir;
using testsupport::WaitUntil;

// "add <scope>:<code>" or "reset <scope>", in the order the handler heard them.
class DbErrorJournal : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        // ASSERT returns from this void function on failure, so an error of another type fails the
        // test without the null pointer being used below.
        const auto* critical = dynamic_cast<const TransferCriticalError*>(error.get());
        ASSERT_NE(critical, nullptr);
        Record("add " + std::to_string(critical->error_scope) + ":" + std::to_string(critical->error));
    }
    void ResetErrorsScope(ErrorScope scope) override { Record("reset " + std::to_string(scope)); }
    // The host is expected to clear errors by whole scope, so a call to this or to RemoveErrorsIf
    // fails the test.
    void ResetError(ErrorScope, SYNC_ERROR) override { ADD_FAILURE(); }
    void RemoveErrorsIf(const ErrorPredicate&) override { ADD_FAILURE(); }
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return 0; }

    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leaves the list empty, so the next call returns just what arrived since.
        return std::exchange(lines_, {});
    }

private:
    void Record(std::string line) {
        // Reports are recorded on the message thread while the test thread takes them, hence the
        // lock on both sides.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace sync_db_host_test

using namespace sync_db_host_test;

class SyncDbCoreHostTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        savedWallNow_ = CoreWallNow.load();
        CoreWallNow = 1700000000;
        ASSERT_TRUE(mt.Start(thread_, context_));
        // Waits until the loop has published its thread, so that nothing is posted before it runs.
        ASSERT_TRUE(WaitUntil([this] { return mt.GetLoopThread() != 0; }));
        RegisterTransferSettings(*settings_);
    }
    void TearDown() override {
        // The thread is stopped before the clock is restored, so the loop does not see the time
        // jump.
        mt.Stop(thread_);
        CoreWallNow = savedWallNow_;
        MessageThreadFixture::TearDown();
    }
    // What reached the handler once everything posted before has run.
    std::vector<std::string> Delivered() {
        // Relies on tasks running in the order they were posted; the limit of 60 seconds turns a
        // stuck loop into a failure instead of a hang.
        std::future<void> done = mt.RunAsync<void>([] {});
        EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return handler_->Take();
    }

    int64_t savedWallNow_ = 0;
    std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
    PosixThread thread_;
    std::shared_ptr<DbErrorJournal> handler_ = std::make_shared<DbErrorJournal>();
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
    TempDir dir_{"sync_db_host_"};
};

TEST_F(SyncDbCoreHostTest, DatabaseStateReachesTheFolderAsItsScope) {
    const std::string add = "add 4:" + std::to_string(SE_FS_DATABASE_ERROR);
    // The folder "later" does not exist yet, which makes the first Open fail. Once it is created
    // below, the same object can be reopened.
    SyncDb db(dir_ / "later/abc.db", nullptr, std::make_shared<SyncDbCoreHost>());
    db.Open(*settings_, 0);
    ASSERT_NE(db.GetErrorCode(), 0);
    // Setting the handler hands on the current error by itself, which accounts for the single
    // "add" expected.
    db.SetErrorHandler(handler_);
    db.ReportError();  // unchanged: not handed on again
    EXPECT_EQ(Delivered(), (std::vector<std::string>{add}));

    ASSERT_EQ(::mkdir((dir_ / "later").c_str(), 0700), 0);
    db.Close();
    db.Open(*settings_, 0);
    ASSERT_EQ(db.GetErrorCode(), 0);
    db.ReportError();
    db.ReportError();
    // A new handler hears the clean state too, though it was reported before.
    db.SetErrorHandler(handler_);
    EXPECT_EQ(Delivered(), (std::vector<std::string>{"reset 4", "reset 4"}));
}

// Without a running core's disk pool the files go at once.
TEST_F(SyncDbCoreHostTest, DeletionWithoutDiskPoolRunsAtOnce) {
    ASSERT_EQ(SyncManager::syncManager, nullptr);
    {
        SyncDb db(dir_ / "abc.db", nullptr, std::make_shared<SyncDbCoreHost>());
        db.Open(*settings_, 0);
        // Makes sure the database really opened, as an empty folder after a failed open would
        // prove nothing.
        ASSERT_EQ(db.GetErrorCode(), 0);
        db.SetDeleteOnDestruction(true);
    }
    // The block above has ended, so the destructor has run; the listing follows without any wait,
    // which is what "at once" means here.
    EXPECT_EQ(ListDir(dir_.path()), std::set<std::string>{});
}
