// Core events as the shell's named notifications, on a running core: the
// notifier is registered as the shell registers it (with the UI listener
// controller, which registers it with the core as well), events come through
// the core's listener list, and the test thread plays the shell's loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/agent/ApplySettings.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/MessageThreadFixture.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/core_test_loop.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "gui/webui/SyncUIListener.h"
#include "logging/DebugOptions.h"
#include "support/TestFiles.h"
#include "core/transfer/SyncFolder.h"
#include "util/bencode/bencoding.h"

namespace core_notifications_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Makes the folder's identifier and path assignable from the tests, which set them directly
// instead of loading a folder's settings.
class TestFolder : public SyncFolder {
public:
    using SyncFolder::SyncFolder;
    using SyncFolder::folderId;
    using SyncFolder::path;
};

// An event goes from Raise through the core's listeners to notifier_, which hands it to center_;
// center_ posts to loop_, and Delivered runs the loop so that the observers made by Record fill
// heard_.
class CoreNotificationsTest : public MessageThreadFixture {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        // The storage path outlives a single test, so the old one is kept here and put back in
        // TearDown. The new path is set before the core is created and initialized, so the core
        // starts on this test's folder.
        previousStorage_ = GetStoragePath();
        ASSERT_TRUE(SetStoragePath(storage_.path()));
        GetDebugOptions()->SetStorageFolder(storage_.path());
        SyncManager::Create();
        ASSERT_TRUE(SyncManager::syncManager->Init(std::make_shared<SyncConfig>()));
        // Another test's core may have dropped the controller's registration.
        SyncManager::AddListener({SyncUIListenerController::GetInstance(), "SyncUIListenerController"});
        ASSERT_TRUE(SyncUIListenerController::GetInstance()->AddListener({&notifier_, "CoreEventNotifier"}));
    }
    void TearDown() override {
        // The controller is a shared instance that lives longer than the fixture. Without this
        // removal it would keep a pointer to notifier_ after that member is destroyed.
        SyncUIListenerController::GetInstance()->RemoveListener(&notifier_);
        SyncManager::Destroy();
        SetStoragePath(previousStorage_);
        MessageThreadFixture::TearDown();
    }

    // The caller owns the folder and the tests pass raw pointers to it into events, so it has to
    // live until Raise returns, though not until the loop runs.
    std::unique_ptr<TestFolder> NewFolder(uint64_t id, const std::string& path) {
        auto folder = std::make_unique<TestFolder>(SyncManager::syncManager->GetRunContext());
        folder->folderId = id;
        folder->path = path;
        return folder;
    }
    // With whole set, the entry is marked as existing; that mark is the difference between the two
    // entries in the failed download test.
    std::unique_ptr<SyncFileEntry> NewEntry(const std::string& path, bool whole) {
        auto e = std::make_unique<SyncFileEntry>(context_, PathVectorT<std::string>(path, '/'), FT_FILE);
        e->SetSelected(true);
        if (whole) e->SetExists(true, 0, context_);
        return e;
    }
    // Calls fn once for each core listener, holding the core lock during the whole walk. Only the
    // posting happens in here; observers run later, in Delivered, without this lock.
    template <class F>
    void Raise(F&& fn) {
        CoreLockGuard lock;
        ForEachCoreListener(fn);
    }
    // Everything the loop delivers, as "name key=value ...".
    void Record(const std::string& name) {
        // The connection is a scoped one and disconnects when destroyed, so it is stored for the
        // life of the fixture; dropped here, the observer would hear nothing.
        connections_.push_back(center_.Observe(name, [this](const CoreEventNotification& n) {
            std::string line = n.name;
            // Fields that are not set leave no trace, and the others come in this fixed order,
            // which the expected strings must follow. Folder 7 with from and to gives "folderID=7
            // from=docs/a.txt to=docs/b.txt".
            if (n.folderId) line += " folderID=" + std::to_string(*n.folderId);
            if (n.path) line += " path=" + *n.path;
            if (n.from) line += " from=" + *n.from;
            if (n.to) line += " to=" + *n.to;
            if (n.property) line += " property=" + std::to_string(*n.property);
            heard_.push_back(line);
        }));
    }
    // Empties heard_ as it returns it, so each call gives only what was delivered since the last
    // one.
    std::vector<std::string> Delivered() {
        loop_.Run();
        return std::exchange(heard_, {});
    }

    testsupport::TempDir storage_{"core-notifications-storage-"};
    std::string previousStorage_;
    ShareContext context_;
    // The order of these members matters: center_ is built from loop_'s poster and notifier_ from
    // center_. Destruction runs backwards, so the connections go before the center and the loop
    // goes after both.
    TestLoop loop_;
    CoreEventCenter center_{loop_.Poster()};
    CoreEventNotifier notifier_{center_};
    std::vector<boost::signals2::scoped_connection> connections_;
    std::vector<std::string> heard_;
};

TEST_F(CoreNotificationsTest, RenameIsAnAddedFileWithFromAndTo) {
    Record("TrovelOnLocalFileAdded");
    auto folder = NewFolder(7, "/home/u/Sync");
    auto before = NewEntry("docs/a.txt", true);
    auto after = NewEntry("docs/b.txt", true);
    // The new entry comes first and the old one second; the expected text has them the other way
    // round, from the old path to the new one.
    Raise([&](SyncCoreListener* l) { l->OnLocalFileRenamed(after.get(), before.get(), folder.get()); });
    Raise([&](SyncCoreListener* l) { l->OnLocalFileAdded(after.get(), folder.get()); });
    EXPECT_THAT(Delivered(), ElementsAre("TrovelOnLocalFileAdded folderID=7 from=docs/a.txt to=docs/b.txt",
                                         "TrovelOnLocalFileAdded folderID=7 path=docs/b.txt"));
}

TEST_F(CoreNotificationsTest, FailedDownloadOfAWholeEntryPostsNothing) {
    Record("OnFileDownloadFailed");
    Record("TrovelOnFileDownloadFailed");
    auto folder = NewFolder(3, "/s");
    auto whole = NewEntry("whole.bin", true);
    auto missing = NewEntry("missing.bin", false);
    Raise([&](SyncCoreListener* l) { l->OnFileDownloadFailed(folder.get(), whole.get(), nullptr); });
    // An event without an entry is passed over as well, so neither of the two calls may leave
    // anything for the loop.
    Raise([&](SyncCoreListener* l) { l->OnFileDownloadFailed(folder.get(), nullptr, nullptr); });
    EXPECT_THAT(Delivered(), IsEmpty());
    Raise([&](SyncCoreListener* l) { l->OnFileDownloadFailed(folder.get(), missing.get(), nullptr); });
    // Both names are observed, so the exact list also shows that nothing arrives under the longer
    // one.
    EXPECT_THAT(Delivered(), ElementsAre("OnFileDownloadFailed folderID=3 path=missing.bin"));
}

// The core's own settings path: the change reaches the notifier directly and
// through the UI listener controller, one notification for each.
TEST_F(CoreNotificationsTest, OnlyRemoveFromAllDevicesIsPostedOncePerRoute) {
    const auto apply = [](const char* name, int value) {
        BencodedDict dict;
        dict.InsertInt(name, value);
        bool changed = false;
        EXPECT_TRUE(ApplySettingsDict(dict, &changed, false)) << name;
    };
    apply("disable_remove_from_all_devices", 0);  // a known start, heard by nobody yet
    Record("TrovelOnSettingValueChanged");
    // Two values, so that at least one is a change whatever ran before.
    apply("share_file_ttl", 3);
    // If the value was 3 before the test, only this call changes it; if it was 4, both calls do.
    apply("share_file_ttl", 4);
    EXPECT_THAT(Delivered(), IsEmpty());

    apply("disable_remove_from_all_devices", 1);
    // Two equal entries, one for each route, and bare names because the notification sets none of
    // the optional fields.
    EXPECT_THAT(Delivered(), ElementsAre("TrovelOnSettingValueChanged", "TrovelOnSettingValueChanged"));
    // Switching back is a change too and posts the same pair; it also leaves the setting at the
    // value the test began with.
    apply("disable_remove_from_all_devices", 0);
    EXPECT_THAT(Delivered(), ElementsAre("TrovelOnSettingValueChanged", "TrovelOnSettingValueChanged"));
}

TEST_F(CoreNotificationsTest, RemovedFolderKeepsTheIdentifierReadAtTheEvent) {
    Record("TrovelOnSyncFolderChildrenSelectionToDownloadChanged");
    Record("TrovelOnTransferRemoved");
    auto folder = NewFolder(42, "/home/u/Gone");
    Raise([&](SyncCoreListener* l) { l->OnSyncFolderChildrenSelectionToDownloadChanged(folder.get()); });
    Raise([&](SyncCoreListener* l) { l->OnTransferRemoved(folder.get()); });
    // Read before the reset, since the expected text needs it afterwards. The removal carries this
    // name as its path, not the full path given to NewFolder.
    const std::string name = folder->GetName();
    // The folder is destroyed while both notifications still wait in the loop. They must hold
    // copies of the identifier and the name; a kept pointer would now dangle.
    folder.reset();
    EXPECT_THAT(Delivered(), ElementsAre("TrovelOnSyncFolderChildrenSelectionToDownloadChanged folderID=42",
                                         "TrovelOnTransferRemoved folderID=42 path=" + name));
}

// Delivery order is the order the core raised the events, across names.
TEST_F(CoreNotificationsTest, ObserversHearOnTheLoopInCoreOrder) {
    // Observed in another order than the events are raised below, so delivery grouped by name or
    // by registration would not give the expected list.
    Record("TrovelOnSyncPaused");
    Record("TrovelOnSyncResumed");
    Record("TrovelOnShuttingDown");
    Raise([](SyncCoreListener* l) { l->OnSyncPaused(); });
    Raise([](SyncCoreListener* l) { l->OnShuttingDown(); });
    Raise([](SyncCoreListener* l) { l->OnSyncResumed(); });
    // heard_ is read directly because Delivered would run the loop.
    EXPECT_THAT(heard_, IsEmpty());  // nothing before the loop runs
    EXPECT_THAT(Delivered(), ElementsAre("TrovelOnSyncPaused", "TrovelOnShuttingDown", "TrovelOnSyncResumed"));
}

}  // namespace core_notifications_test
