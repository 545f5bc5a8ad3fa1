// A real synchronised folder on the real core owns its events log: made with
// the folder, told its id, key id text, name and level, flushed by the
// folder's tick.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/agent/FileSync.h"
#include "errors/SyncErrors.h"
#include "events/AsyncCoreListeners.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/Secrets.h"
#include "crypto/SyncSecret.h"
#include "jqv/EventsArchiveRecorder.h"
#include "jqv/HistoryReporter.h"
#include "jqv/TransferEventHandler.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/archive/ZipArchive.h"
#include "util/memory/DataSource.h"
#include "util/time/CoreClock.h"

namespace transfer_events_log_owner_test {

using testsupport::EventsArchiveRecorder;

// Runs a core with history reporting and events logging installed and one folder added, whose log
// the tests reach through the folder itself. The order matters: the hooks and the setting are in
// place before the core starts, and TearDown stops the core before it takes them away again.
// Background work is awaited by polling, with the core lock taken inside each check and not around
// the wait.
class TransferEventsLogOwnerTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        HistoryReporting::Install();
        TransferEventsLogging::Install();
        savedEnabled_ = g_coreSettings.enable_history_reporter;
        g_coreSettings.enable_history_reporter = 1;
        StartCore();
        // Start-up's agent events are delivered before the folder exists.
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            CoreLockGuard lock;
            return core_->GetAsyncListeners()->QueuedCount() == 0 && core_->GetAsyncListeners()->JobsInFlight() == 0;
        }));
        // Taken only now, since the check above takes the same lock on each try.
        CoreLockGuard lock;
        std::string error;
        ASSERT_EQ(core_->AddFolder(folder_.path(), Secrets::String(secret_), false, true, &error), SE_NO_ERROR)
            << error;
        // The folder just added is the only one, so the front entry is it. The pointer is borrowed
        // from the core and is of no use after StopCore.
        transfer_ = core_->GetTransfers().front();
    }
    void TearDown() override {
        StopCore();
        TransferEventsLogging::Uninstall();
        HistoryReporting::Uninstall();
        // The setting is global to the process, so the value found in SetUp goes back for later
        // tests.
        g_coreSettings.enable_history_reporter = savedEnabled_;
        CoreFoldersFixture::TearDown();
    }

    testsupport::TempDir folder_{"events_log_owner_"};
    std::string secret_{GenerateSyncSecret().GetUnprotected()};
    BaseTransfer* transfer_ = nullptr;
    uint8_t savedEnabled_ = 0;
};

TEST_F(TransferEventsLogOwnerTest, TheFolderNamesItsLogAndItsTickWritesIt) {
    TransferEventHandler* log = nullptr;
    std::string keyId;
    uint64_t id = 0;
    {
        CoreLockGuard lock;
        log = dynamic_cast<TransferEventHandler*>(transfer_->GetEventsLog());
        ASSERT_NE(log, nullptr);
        // The slash would split the log's directory in two, so the log's folder name has an
        // underscore instead. The events below carry their own source text, which keeps the slash
        // in the written line.
        transfer_->SetName("Docs/2030");
        keyId = transfer_->GetKeyIdText();
        id = transfer_->GetKey();
        EXPECT_EQ(log->GetFolderName(), "Docs_2030");
        // The folder setting's default, 6, logs every type.
        EXPECT_EQ(log->GetLevel(), TransferEventHandler::kDefaultLevel);
        // The log follows the folder's setting at once, without a tick. Level 2 lets the error
        // event below through and leaves out the trace one.
        transfer_->GetSettings()->Set<int>(tsid::transfer_events_logging_level, 2);
        EXPECT_EQ(log->GetLevel(), 2);
    }
    ASSERT_FALSE(keyId.empty());
    // Naming the log sets off a scan for older files, and a flush is held back while the log is
    // busy. The single tick below must therefore come after it.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        return !log->IsBusy();
    }));
    const int64_t now = CoreWallNow.load();
    HistoryReporter* reporter = core_->GetHistoryReporter();
    reporter->Report(MakeHistoryEvent(17, kHistoryError, 0, "broken", "Docs/2030", {}), id);
    reporter->Report(MakeHistoryEvent(27, kHistoryTrace, 2, "above the level", "Docs/2030", {}), id);
    {
        // Both events are already reported when the tick runs, so the missing trace line at the
        // end means it was filtered and not merely late.
        CoreLockGuard lock;
        transfer_->SecondsTick();
    }
    // The file is named after the start of its hour: a clock at 7300 gives 7300 - 100 = 7200.
    const std::string path = log->GetLogPath(now);
    EXPECT_EQ(path, TransferEventHandler::GetEventsRoot() + "/Docs_2030/events_log_" + keyId + "_" +
                        std::to_string(now - now % 3600) + ".txt");
    // The tick only starts the write, which finishes in the background, so the file may not exist
    // yet.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !testsupport::ReadFile(path).empty(); }));
    const std::string text = testsupport::ReadFile(path);
    EXPECT_NE(text.find(" | ERR | Docs/2030 |  | broken | {}\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("above the level"), std::string::npos) << text;
}

// A job whose run completes writes out what it took, takes nothing more and
// archives every file of its log; the core still knows it, so the archive is
// announced.
TEST_F(TransferEventsLogOwnerTest, AJobsEndArchivesItsWholeLog) {
    EventsArchiveRecorder recorder;
    // Registered before the job exists, so that no archive of its log can go unheard.
    SyncManager::AddListener(CoreListener{&recorder, "ArchiveRecorder"});
    const std::string path = folder_.path() + "/job";
    std::filesystem::create_directories(path);
    BaseTransfer::MCInfo info;
    info.jid = 3;
    info.jrid = 3;
    JobCreationParams params;
    params.runContext = core_->GetRunContext();
    params.jobType = 0;
    params.folderKey = testsupport::TestFolderKey(3, testsupport::CountingPeer(3));
    params.path = path;
    params.mcInfo = &info;
    TransferJob* job = nullptr;
    TransferEventHandler* log = nullptr;
    {
        CoreLockGuard lock;
        job = TransferJob::Create(params);
        ASSERT_NE(job, nullptr);
        // Makes the job known to the core. An archive of a folder the core does not know is zipped
        // but not announced, and the recorder would stay empty.
        core_->AddLoadedJob(job);
        job->SetName("Nightly");
        log = dynamic_cast<TransferEventHandler*>(job->GetEventsLog());
        ASSERT_NE(log, nullptr);
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        CoreLockGuard lock;
        return !log->IsBusy();
    }));
    const std::string keyId = job->GetKeyIdText();
    // No tick is run by hand here, so this event can simply be pending when the job ends, and the
    // end itself has to write it out.
    core_->GetHistoryReporter()->Report(MakeHistoryEvent(18, kHistoryTrace, 4, "Start script", "Nightly", {}),
                                        job->GetKey());
    {
        CoreLockGuard lock;
        // Completing the job switches its log off within this call, which is why the next check
        // needs no wait.
        job->SetState(JobState::COMPLETED);
        EXPECT_FALSE(log->IsEnabled());
    }
    // Uses the same key and a type the log accepts, so only the switched-off log can keep this
    // event out.
    core_->GetHistoryReporter()->Report(MakeHistoryEvent(19, kHistoryTrace, 4, "Finish script", "Nightly", {}),
                                        job->GetKey());
    // Zero covers both events: the first has left the queue for the file, the second never entered
    // it.
    EXPECT_EQ(log->PendingCount(), 0u);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !recorder.Archives().empty(); }));
    // A copy, so the checks below no longer depend on the recorder once it is removed.
    const auto archives = recorder.Archives();
    SyncManager::RemoveListener(&recorder);
    ASSERT_EQ(archives.size(), 1u);
    // Each recorded pair holds the key id text first and the path of the zip second.
    EXPECT_EQ(archives[0].first, keyId);
    ZipReader reader;
    reader.Open(std::make_shared<FileData>(archives[0].second));
    // One archive holds one log file, here the text file with the job's lines.
    ASSERT_EQ(reader.names.size(), 1u);
    ByteVector out;
    ASSERT_TRUE(reader.ReadFile(reader.names[0], out, true));
    const std::string text(out.begin(), out.end());
    EXPECT_NE(text.find(" | TRC | Nightly |  | Start script | {}\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Finish script"), std::string::npos) << text;
}

}  // namespace transfer_events_log_owner_test
