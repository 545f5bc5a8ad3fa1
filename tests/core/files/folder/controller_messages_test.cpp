// The controller's messages: a key change that keeps the access changes
// nothing; a switch to read-only aborts the live scans, drops deferred
// folder scans, holds the strategy-change count while the message lives and
// rebuilds the strategy; a moved root asks for the "Job path change" scan;
// conflict notices and the attribute-writing activity scope.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/files/folder/FilesControllerMessages.h"
#include "core/files/folder/ScanContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace fc_messages_test {

// Both overrides record calls in plain members that a test reads afterwards. Renames are kept as
// entry paths, in the order they arrive.
class MessagesListener final : public FilesControllerListenerStub {
public:
    std::vector<std::string> renamed;
    int downloadRequests = 0;
    void OnFileNameChanged(SyncFileEntry* e) override { renamed.push_back(e->GetPath()); }
    void RequestEntryDownload(SyncFileEntry* e) override {
        // A call that names an entry is ignored. The read-only test therefore counts requests made
        // with a null entry and expects exactly one.
        if (e == nullptr) ++downloadRequests;
    }
};

// Turns the controller's outgoing calls into records. Messages are captured instead of run, so a
// test can check the state before and after RunFirstMessage, and a scan request leaves just its
// reason, so no scan starts from it.
class MessagesController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    std::vector<std::unique_ptr<BaseEntryJob>> messages;
    std::vector<std::string> jobs;
    std::vector<std::string> scanRequests;

    // Takes ownership of the job. A message is moved into the list and stays alive there, which
    // keeps its effect on the pending count. For another job just the name is copied, and the job
    // is destroyed on return.
    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        if (dynamic_cast<BaseEntryMessage*>(job.get()) != nullptr) messages.push_back(std::move(job));
        else jobs.emplace_back(job->GetName());
    }
    void StartPeriodicScanNoContext(bool, const std::string& reason) override { scanRequests.push_back(reason); }
    void Ready(const std::string& folderPath) {
        SetPath(folderPath);
        CreateTrees();
    }
    // Builds an empty-file entry under the root and returns a pointer the caller must not delete,
    // since the memory comes from the tree's allocator. A refused insert, such as a duplicate
    // name, fails the test but does not stop it.
    SyncFileEntry* AddFile(const std::string& name) {
        BaseAllocator& alloc = tree->GetAllocator();
        auto* entry = new (alloc.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(&tree->Root(), name, alloc);
        EXPECT_TRUE(tree->Root().AddChild(entry)) << name;
        entry->SetTypeRaw(FT_EMPTY_FILE);
        entry->SetStateRaw(SyncFileEntry::kCreated);
        entry->SetFlag(SyncFileEntry::selected, true);
        return entry;
    }
    void SetStrategy(std::shared_ptr<FilesControllerStrategy> s) { strategy = std::move(s); }
    // Processes and deletes the first queued message.
    void RunFirstMessage() {
        // The message leaves the list before it runs, so a job queued from inside Process cannot
        // disturb it. It is destroyed when this method returns, and that releases the
        // strategy-change count. The list must not be empty, so callers assert its size first.
        std::unique_ptr<BaseEntryJob> m = std::move(messages.front());
        messages.erase(messages.begin());
        // The static cast holds because QueueJob puts a job in this list after its dynamic_cast to
        // BaseEntryMessage has succeeded.
        static_cast<BaseEntryMessage*>(m.get())->Process(this);
    }

    using DeferredFolderScans = FolderScans::DeferredFolderScans;
    // These references alias the controller's own scan lists, so what a test pushes here is what
    // the messages work on. They can be bound here because the base class is fully constructed
    // before these members.
    std::list<DeferredFolderScans>& deferredScans = Scans().Deferred();
    std::vector<std::weak_ptr<SharedScanState>>& liveScans = Scans().Live();
};

class FcMessagesTest : public ::testing::Test {
protected:
    // The order matters: the task host is taken away first, the settings are registered before the
    // context and controller use them, and the strategy comes last because it needs a pointer to
    // the finished controller.
    FcMessagesTest() {
        savedHost_ = GetTaskHost();
        SetTaskHost(nullptr);
        RegisterTransferSettings(*settings_);
        ctx_->SetKeyAndSettings(key_, settings_);
        fc_ = std::make_shared<MessagesController>(settings_, ctx_);
        fc_->SetListener(&listener_);
        fc_->Ready(dir_.path());
        fc_->SetStrategy(std::make_shared<ReadWriteStrategy>(fc_.get()));
    }
    // Undoes the setup from the inside out. Queued messages and the strategy were built with a raw
    // pointer to the controller, so both go before it does. The task host returns last, so none of
    // this teardown runs with a host set.
    ~FcMessagesTest() override {
        fc_->messages.clear();
        fc_->SetStrategy(nullptr);
        fc_.reset();
        SetTaskHost(savedHost_);
    }

    // Declared first, so it is constructed before and destroyed after the other members; the core
    // lock is held while they are built and torn down.
    CoreLockGuard lock_;
    TaskHost* savedHost_ = nullptr;
    testsupport::TempDir dir_{"fc_messages_"};
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx_ = std::make_shared<ShareContext>();
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(5, testsupport::CountingPeer(2));
    MessagesListener listener_;
    std::shared_ptr<MessagesController> fc_;
};

TEST_F(FcMessagesTest, AKeyWithTheSameAccessChangesNothing) {
    // The key is a new object made from the same arguments as key_, so the comparison has to be
    // about the access it gives, not about pointer identity.
    fc_->StrategyChanges().ChangeKey(testsupport::TestFolderKey(5, testsupport::CountingPeer(2)));
    EXPECT_TRUE(fc_->messages.empty());
    EXPECT_EQ(fc_->StrategyChanges().GetPending(), 0u);
    // A message whose key keeps the access does nothing when it runs.
    ChangeKeyMessage same(fc_.get(), testsupport::TestFolderKey(5, testsupport::CountingPeer(2)));
    // Runs the message directly, since ChangeKey queued none. This reaches the message's own check
    // of the access, which is separate from the one made before queueing.
    same.Process(fc_.get());
    EXPECT_TRUE(fc_->scanRequests.empty());
    EXPECT_FALSE(fc_->Scans().IsRestartPending());
    EXPECT_EQ(fc_->GetStrategy()->GetStrategy(), 0) << "the strategy stays";
}

TEST_F(FcMessagesTest, SwitchingToReadOnlyAbortsScansAndRebuildsTheStrategy) {
    // The controller's list holds weak pointers. This local owner keeps the scan alive, so the
    // abort can find it and the test can read its status afterwards.
    auto scan = std::make_shared<SharedScanState>();
    scan->SetStatus(SharedScanState::kRunning);
    fc_->liveScans.push_back(scan);
    SyncFileEntry* parked = fc_->AddFile("parked");
    // The flag and the deferred list describe the same waiting scan, so a message that drops the
    // list has to clear the flag too. Both are checked below.
    parked->SetFlag(SyncFileEntry::pendingFolderScan, true);
    MessagesController::DeferredFolderScans deferred;
    deferred.folders.push_back({"parked", fc_->GetFullPath("parked")});
    fc_->deferredScans.push_back(std::move(deferred));

    fc_->StrategyChanges().ChangeKey(key_->CreateReadOnlyCopy());
    ASSERT_EQ(fc_->messages.size(), 1u);
    EXPECT_EQ(std::string(fc_->messages[0]->GetName()), "ChangeKeyMessage");
    EXPECT_EQ(fc_->StrategyChanges().GetPending(), 1u) << "remote batches wait from the decision on";
    EXPECT_EQ(fc_->GetStrategy()->GetStrategy(), 0) << "nothing changes before the message runs";

    // Processes the message and then destroys it. The count of 1 seen above falls to 0 through the
    // destruction, as the next test shows without running Process at all.
    fc_->RunFirstMessage();
    EXPECT_EQ(scan->GetStatus(), SharedScanState::kAborted);
    EXPECT_EQ(scan->abort_reason, "Aborted by Job permissions change");
    EXPECT_FALSE(parked->HasFlag(SyncFileEntry::pendingFolderScan));
    EXPECT_TRUE(fc_->deferredScans.empty());
    ASSERT_NE(fc_->GetStrategy(), nullptr);
    EXPECT_EQ(fc_->GetStrategy()->GetStrategy(), 1);
    EXPECT_FALSE(fc_->GetStrategy()->CanModifyFiles());
    EXPECT_TRUE(fc_->Scans().IsRestartPending());
    EXPECT_EQ(listener_.downloadRequests, 1);
    EXPECT_EQ(fc_->scanRequests, std::vector<std::string>{"Job permissions change"});
    EXPECT_EQ(fc_->StrategyChanges().GetPending(), 0u) << "released with the message";
}

TEST_F(FcMessagesTest, AStrategyChangeDroppedUnrunStillReleasesItsCount) {
    {
        // Constructing the message raises the count from 0 to 1, and leaving the block brings it
        // back to 0. A message thrown away from a queue therefore cannot leave the count raised.
        auto message = std::make_unique<ChangeKeyMessage>(fc_.get(), key_->CreateReadOnlyCopy());
        EXPECT_TRUE(message->GetMessageFlag()) << "kept when the queues are emptied";
        EXPECT_EQ(fc_->StrategyChanges().GetPending(), 1u);
    }
    EXPECT_EQ(fc_->StrategyChanges().GetPending(), 0u);
}

TEST_F(FcMessagesTest, MovingTheRootRequestsThePathChangeScan) {
    testsupport::TempDir moved{"fc_messages_moved_"};
    EXPECT_TRUE(fc_->StrategyChanges().ChangeRootFolder(moved.path()));
    ASSERT_EQ(fc_->messages.size(), 1u);
    EXPECT_EQ(fc_->GetPath(), dir_.path()) << "the move waits for its message";
    fc_->RunFirstMessage();
    EXPECT_EQ(fc_->GetPath(), moved.path());
    EXPECT_TRUE(fc_->IsStarted()) << "no mutex file holds the folder back";
    EXPECT_EQ(fc_->scanRequests, std::vector<std::string>{"Job path change"});
}

TEST_F(FcMessagesTest, AConflictNoticeSkipsAnEntryStillNamedAsOnDisk) {
    SyncFileEntry* plain = fc_->AddFile("report.txt");
    SyncFileEntry* absolute = fc_->AddFile("kept.txt");
    absolute->SetNameOnDisk("/elsewhere/kept.txt");
    ASSERT_TRUE(absolute->HasAbsoluteNameOnDisk());
    for (SyncFileEntry* e : {plain, absolute}) {
        // The message is given a path, not an entry pointer, so the entry is looked up when the
        // message runs. Of the three notices in this test one reaches the listener: the entry with
        // an absolute name on disk is skipped, and the missing path finds no entry.
        NotifyConflictNameMessage message(fc_.get(), e->GetFullPath());
        message.Process(fc_.get());
    }
    NotifyConflictNameMessage gone(fc_.get(), fc_->GetFullPath("missing.txt"));
    gone.Process(fc_.get());
    EXPECT_EQ(listener_.renamed, std::vector<std::string>{"report.txt"});
}

TEST(FileAttributesActivityScope, InfoNamesTheAclWrite) {
    // The last argument selects the text: 0 gives the bare path, 1 puts "Write ACL on" before it.
    // The scope has to accept a null first argument.
    FileAttributesActivityScope plain(nullptr, "/f/a.txt", "Write", 0);
    EXPECT_EQ(plain.GetActivityInfo(), "/f/a.txt");
    FileAttributesActivityScope acl(nullptr, "/f/a.txt", "Write", 1);
    EXPECT_EQ(acl.GetActivityInfo(), "Write ACL on /f/a.txt");
    // The callback must be callable although the scope was built with a null first argument.
    // Returning without a crash is the whole check.
    acl.GetApplyAclProgressCallback()();
}

}  // namespace fc_messages_test
