// A running folder's reactions to its changed settings: what gets queued,
// which change asks for the next scan and with what reason, the tree sort
// on leaving the always-full merge, and the archive switch.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "support/TreeEntries.h"
#include "util/print/LogPrint.h"

namespace setting_reactions_test {

// Replaces the job queue with a list of names, so a test sees which jobs a setting asks for
// without running them. It also opens up the protected parts the tests need: trees, strategy, the
// initialized flag and the pending scan reason.
class ReactionsController : public SyncFilesController {
public:
    using SyncFilesController::SyncFilesController;

    std::vector<std::string> queued;

    void QueueJob(int32_t, std::unique_ptr<BaseEntryJob> job, const QueueJobParams&) override {
        // Only the name is kept. The job itself is destroyed when this call returns, without
        // having run.
        queued.emplace_back(job->GetName());
    }
    // Turns a bare controller into one with a tree. The path is set first, so it is in place when
    // the trees are created.
    void Ready(const std::string& folderPath) {
        SetPath(folderPath);
        CreateTrees();
    }
    void SetStrategy(std::shared_ptr<FilesControllerStrategy> s) { strategy = std::move(s); }
    void SetInitialized(bool value) { initialized = value; }
    // An empty reason stands for no scan asked for. Rows of a table clear it first, so that none
    // passes on the reason of the row before.
    void ClearScanReason() { Scans().SetPendingReason(std::string()); }
    SyncFileEntry* AddFile(const std::string& name) {
        return testsupport::AddCreatedEntry(*tree, nullptr, name, FT_EMPTY_FILE);
    }
};

template <class T>
std::unique_ptr<TransferSettings::BaseVal> Val(uint64_t id, T value) {
    // Name and third argument are the same for all values made here, so the tests differ only in
    // id and value.
    return std::make_unique<TransferSettings::TypedVal<T>>(id, "value", 0, std::move(value));
}

// A value, or none for a notification without an old value.
template <class T>
std::unique_ptr<TransferSettings::BaseVal> MaybeVal(uint64_t id, std::optional<T> value) {
    // Gives a null pointer for a missing value, which is how the controller is told that there is
    // no old one.
    return value ? Val<T>(id, *value) : nullptr;
}

// Holds a controller over real settings and a share context but calls its reaction directly,
// without a running core. The core lock is held for the whole test.
class SettingReactionsTest : public ::testing::Test {
protected:
    SettingReactionsTest() {
        savedHost_ = GetTaskHost();
        // No task host is set while the test runs; the earlier one is put back in the destructor.
        SetTaskHost(nullptr);
        RegisterTransferSettings(*settings_);
        // The context gets its key and settings before the controller is built on it.
        ctx_->SetKeyAndSettings(key_, settings_);
        fc_ = std::make_shared<ReactionsController>(settings_, ctx_);
        fc_->SetStrategy(std::make_shared<ReadWriteStrategy>(fc_.get()));
    }
    ~SettingReactionsTest() override {
        // The strategy holds a plain pointer to the controller, so it is dropped first, while the
        // controller is still whole.
        fc_->SetStrategy(nullptr);
        fc_.reset();
        SetTaskHost(savedHost_);
    }

    template <class T>
    void Change(uint64_t id, T now, std::optional<T> old) {
        // Delivers a notification without storing the new value in settings_. A test whose
        // reaction reads the stored setting has to call Set() itself beforehand. Both values live
        // until the call returns.
        const auto nowVal = Val<T>(id, std::move(now));
        const auto oldVal = MaybeVal<T>(id, std::move(old));
        fc_->OnSettingChanged(id, nowVal.get(), oldVal.get());
    }

    // First member, so the lock is taken before the other members are built and released after
    // they are gone.
    CoreLockGuard lock_;
    TaskHost* savedHost_ = nullptr;
    testsupport::TempDir dir_{"setting_reactions_"};
    std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> ctx_ = std::make_shared<ShareContext>();
    std::shared_ptr<FolderKey> key_ = testsupport::TestFolderKey(5, testsupport::CountingPeer(2));
    std::shared_ptr<ReactionsController> fc_;
};

// The overwrite mode goes to the strategy only once there is a tree; the
// watch follows a notification switch only when the change had an old value.
TEST_F(SettingReactionsTest, WhatAChangeQueues) {
    // The last argument is an old value of 0, not a missing one; a missing one is std::nullopt. So
    // the lack of a tree is the sole reason for the empty queue.
    Change<int>(tsid::overwrite_changes, 2, 0);
    EXPECT_TRUE(fc_->queued.empty()) << "no tree yet";

    fc_->Ready(dir_.path());
    struct Row {
        const char* name;
        uint64_t id;
        bool withOld;
        std::vector<std::string> queued;
    } rows[] = {
        {"overwrite mode with a tree", tsid::overwrite_changes, true, {"ChangeOverwriteModeMessage"}},
        {"notifications without old value", tsid::enable_file_system_notifications, false, {}},
        {"notifications with old value", tsid::enable_file_system_notifications, true, {"EnableDisableFSNotificationsJob"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fc_->queued.clear();
        if (row.id == tsid::overwrite_changes) {
            Change<int>(row.id, 1, row.withOld ? std::optional<int>(0) : std::nullopt);
        } else {
            Change<bool>(row.id, false, row.withOld ? std::optional<bool>(true) : std::nullopt);
        }
        EXPECT_EQ(fc_->queued, row.queued);
    }
}

TEST_F(SettingReactionsTest, WhichChangesAskForTheNextScan) {
    fc_->Ready(dir_.path());
    // Checked first, because the rows that expect no reason would pass for nothing if periodic
    // scans were not allowed at all.
    ASSERT_TRUE(fc_->IsPeriodicScanAllowed());
    struct Row {
        const char* name;
        uint64_t id;
        bool now;  // for the boolean setting
        bool withOld;
        std::string reason;
    } rows[] = {
        {"min age with old value", tsid::scanner_min_file_age, false, true,
         "Profile parameter change: scanner_min_file_age"},
        {"min age without old value", tsid::scanner_min_file_age, false, false, ""},
        {"max age with old value", tsid::scanner_max_file_age, false, true,
         "Profile parameter change: scanner_max_file_age"},
        {"max age without old value", tsid::scanner_max_file_age, false, false, ""},
        {"file ids turned on", tsid::fs_query_file_id, true, true, "Profile parameter change: fs_query_file_id"},
        {"file ids turned off", tsid::fs_query_file_id, false, true, ""},
        {"file ids without old value", tsid::fs_query_file_id, true, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fc_->ClearScanReason();
        if (row.id == tsid::fs_query_file_id) {
            // The value is stored before the notification goes out, so the settings and the
            // announced value agree. The old value is simply the opposite of the new one.
            settings_->Set<bool>(tsid::fs_query_file_id, row.now);
            Change<bool>(row.id, row.now, row.withOld ? std::optional<bool>(!row.now) : std::nullopt);
            EXPECT_EQ(ctx_->tracksFileIds, row.now) << "the folder's tracking follows either way";
        } else {
            // The age goes from 0 to 30, or to 30 from nothing. Only the first asks for a scan.
            Change<int>(row.id, 30, row.withOld ? std::optional<int>(0) : std::nullopt);
        }
        EXPECT_EQ(fc_->Scans().GetPendingReason(), row.reason);
    }
}

// Past 1,024 children new ones wait in a pending part of their folder; only
// leaving the always-full merge puts every folder back in one sorted run.
TEST_F(SettingReactionsTest, LeavingAlwaysFullMergeSortsTheTree) {
    fc_->Ready(dir_.path());
    // Eight files more than the threshold. From f99999 on the names come in falling order, f99998,
    // f99997 and so on, so insertion order and sorted order differ and the last check can tell
    // them apart.
    for (int i = 0; i < static_cast<int>(FileEntryArray::kPendingThreshold) + 8; ++i)
        fc_->AddFile("f" + std::to_string(100000 - i));
    const FileEntryArray* children = fc_->GetTree()->Root().GetChildrenArray();
    ASSERT_NE(children, nullptr);
    // Without a pending part there would be nothing to sort, and the rows could not show a
    // difference.
    ASSERT_GT(children->PendingCount(), 0u);
    LineCapture capture(LOG_FILES);
    struct Row {
        const char* name;
        std::optional<int> from;
        int to;
        bool sorts;
    } rows[] = {
        {"0 to 2", 0, 2, false},
        {"no old value", std::nullopt, 0, false},
        {"1 to 0", 1, 0, true},
    };
    // The sorting row comes last: once it has emptied the pending part, the other two could no
    // longer show that they leave it alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.Clear();
        Change<int>(tsid::merge_full, row.to, row.from);
        // Checks both directions: the pending part must be gone when the row sorts and still be
        // there when it doesn't.
        EXPECT_EQ(children->PendingCount() == 0, row.sorts);
        EXPECT_EQ(capture.Saw("switching merge from always full to 0, need to recalc fast merge list"), row.sorts);
    }
    // Still every child, in order.
    ASSERT_EQ(children->Size(), FileEntryArray::kPendingThreshold + 8);
    for (size_t i = 1; i < children->Size(); ++i)
        EXPECT_LT(children->At(i - 1)->GetName(), children->At(i)->GetName()) << i;
}

TEST_F(SettingReactionsTest, TheArchiveSwitchLogsAMissingOldValueAsOn) {
    fc_->Ready(dir_.path());
    LineCapture capture(LOG_FILES);
    // The controller has a tree but no trash folder yet, so the change passes without a log line.
    Change<bool>(tsid::use_synctrash_folder, false, true);
    EXPECT_TRUE(capture.Lines().empty()) << "no archive, nothing to switch";

    fc_->InstallTrashFolder(std::make_unique<SyncTrashFolder>(dir_.path(), true));
    struct Row {
        const char* name;
        bool now;
        std::optional<bool> old;
        const char* line;
    } rows[] = {
        {"without old value", false, std::nullopt, "use sync trash folder changed 1->0"},
        {"off to on", true, false, "use sync trash folder changed 0->1"},
    };
    // The rows build on each other: the first leaves the archive off, the second turns it on
    // again. With no old value the log shows 1, so switching to off reads "1->0".
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.Clear();
        Change<bool>(tsid::use_synctrash_folder, row.now, row.old);
        EXPECT_EQ(fc_->GetTrashFolder()->IsEnabled(), row.now);
        EXPECT_TRUE(capture.Saw(row.line));
    }
}

// Lazy indexing and the ignore list wait for the folder to be set up.
TEST_F(SettingReactionsTest, ListAndIndexingChangesWaitForStartUp) {
    fc_->Ready(dir_.path());
    // A file with content that lazy indexing left without a hash.
    SyncFileEntry built(*ctx_, PathVectorT<std::string>("lazy.bin", '/'), ByteVector(), 1, 10, FT_FILE);
    built.SetExists(true, 0, *ctx_);
    // The checks below look at the returned entry in the tree, not at the local one it was
    // inserted from.
    SyncFileEntry* lazy = fc_->InsertEntry(built);
    ASSERT_NE(lazy, nullptr);
    ASSERT_TRUE(lazy->HasNoHash());
    LineCapture capture(LOG_FILES);
    Change<bool>(tsid::lazy_indexing, false, true);
    EXPECT_FALSE(capture.Saw("switch lazy indexing"));
    EXPECT_FALSE(lazy->HasFlag(SyncFileEntry::forceUpdate));
    // The list exists from here on, so a missing match below is due to the folder not being
    // initialized, not to a missing list.
    fc_->InitIgnoreList();
    Change<std::string>(tsid::low_level_ignorelist, "private.key", std::string());
    EXPECT_FALSE(fc_->GetIgnoreList()->IsInternalMatch("private.key")) << "the next start reads it";

    // The same two changes are sent again, and this flag is all that differs. Now both take
    // effect.
    fc_->SetInitialized(true);
    Change<bool>(tsid::lazy_indexing, false, true);
    EXPECT_TRUE(capture.Saw("switch lazy indexing to 0, will index all local files with empty hash"));
    EXPECT_TRUE(lazy->HasFlag(SyncFileEntry::forceUpdate)) << "hashless files are indexed in full";
    Change<std::string>(tsid::low_level_ignorelist, "private.key", std::string());
    EXPECT_TRUE(fc_->GetIgnoreList()->IsInternalMatch("private.key"));
}

// The folder's own value changes and every listener hears it; a value a
// policy pinned stays.
TEST_F(SettingReactionsTest, TheOverwriteModeSettingRespectsAPinnedValue) {
    auto layer = TransferSettings::CreateChild(*settings_);
    // A second controller of its own, on a child layer, because the fixture's one is not the
    // listener needed here.
    auto fc = std::make_shared<ReactionsController>(layer, ctx_);
    fc->Ready(dir_.path());
    fc->SetStrategy(std::make_shared<ReadWriteStrategy>(fc.get()));
    // Joining replays every setting without an old value.
    layer->AddListener(fc.get());
    // Joining has filled the queue with replayed settings; cleared so that what follows comes from
    // the setter alone.
    fc->queued.clear();
    fc->SetOverwriteModeSetting(2);
    EXPECT_EQ(layer->Get<int>(tsid::overwrite_changes), 2);
    EXPECT_EQ(fc->queued, std::vector<std::string>{"ChangeOverwriteModeMessage"});

    // Sets and pins the value in the parent layer. The child had 2 of its own and now reads 1, and
    // the setter's 0 changes neither the value nor the queue.
    settings_->Set<int>(tsid::overwrite_changes, 1, true);
    fc->queued.clear();
    fc->SetOverwriteModeSetting(0);
    EXPECT_EQ(layer->Get<int>(tsid::overwrite_changes), 1);
    EXPECT_TRUE(fc->queued.empty());
    // Undone by hand, since the layer and the strategy both hold plain pointers to this
    // controller.
    layer->RemoveListener(fc.get());
    fc->SetStrategy(nullptr);
}

}  // namespace setting_reactions_test
