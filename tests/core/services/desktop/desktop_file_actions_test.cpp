// The desktop's file actions against a real core: actions stored before the
// core starts run once it has loaded and the first-run window was shown;
// paths outside every folder, relative paths, paused and non-selective
// folders, the on-demand volume's root; one "File received" per request,
// opened within 60 seconds and notified after; always-available marks and
// their removal; sharing a key with and without a clipboard; an entry a peer
// removed meanwhile. What the actions reach above the core is recorded
// through the hooks core and util declare.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ControllerTestRelease.h"
#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/MountedTestVolume.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/SyncNotification.h"
#include "core/services/desktop/SyncDesktopLogic.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FuseVolume.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "util/SyncPlatformApi.h"
#include "util/time/CachedClock.h"
#include "util/time/Clocks.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"

namespace desktop_file_actions_test {

// What the actions handed to the layers above the core.
struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> windows;  // name, parameters
    std::vector<std::pair<int32_t, std::string>> callbacks;
    std::vector<std::shared_ptr<SyncNotification>> notifications;
    std::vector<std::string> opened;
    std::vector<std::string> copied;
    std::vector<std::string> actions;
    bool clipboard = true;  // a clipboard tool is there
};

Recorded& Rec() {
    static Recorded recorded;
    return recorded;
}

template <class T>
std::vector<T> Copy(const std::vector<T>& list) {
    std::lock_guard<std::mutex> guard(Rec().mutex);
    return list;
}

class RecordingDesktop final : public NotificationDesktop {
public:
    void RevealInFileManager(const std::string&, const std::vector<std::string>&) override {}
    void OpenUrlInBrowser(const std::string&) override {}
    bool ShowMainWindow() override { return false; }
    void OpenWindow(const std::string& name, const std::string& parameters) override {
        std::lock_guard<std::mutex> guard(Rec().mutex);
        Rec().windows.emplace_back(name, parameters);
    }
    bool RunJSCallback(int32_t callbackId, const std::string& argument, bool /*showWindow*/) override {
        std::lock_guard<std::mutex> guard(Rec().mutex);
        Rec().callbacks.emplace_back(callbackId, argument);
        return true;
    }
};

void RecordNotification(const std::shared_ptr<SyncNotification>& notification) {
    std::lock_guard<std::mutex> guard(Rec().mutex);
    Rec().notifications.push_back(notification);
}
void RecordOpen(const std::string& path) {
    std::lock_guard<std::mutex> guard(Rec().mutex);
    Rec().opened.push_back(path);
}
bool RecordCopy(const std::string& text) {
    std::lock_guard<std::mutex> guard(Rec().mutex);
    if (!Rec().clipboard) return false;
    Rec().copied.push_back(text);
    return true;
}
void RecordAction(const char* action) {
    std::lock_guard<std::mutex> guard(Rec().mutex);
    Rec().actions.emplace_back(action);
}

const PlatformApi::DesktopHooks kHooks = [] {
    PlatformApi::DesktopHooks hooks;
    hooks.openFile = &RecordOpen;
    hooks.copyText = &RecordCopy;
    return hooks;
}();

std::atomic<int64_t> g_clock{5000};

std::string ErrorWindow(SYNC_ERROR code, const std::string& folder, const std::string& file) {
    std::string json = "{";
    if (!file.empty()) json += "\"file\":\"" + file + "\",";
    if (!folder.empty()) json += "\"folder\":\"" + folder + "\",";
    return json + "\"route\":\"error/" + std::to_string(code) + "\"}";
}

// Clears the first-run mark once the state begins to load: the stored
// actions then wait for the window.
class FirstRunPending final : public SyncCoreListener {
public:
    void OnFolderLoadStarted() override { g_coreSettings.is_firstrun_window_shown = 0; }
};

class DesktopFileActionsTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        {
            std::lock_guard<std::mutex> guard(Rec().mutex);
            Rec().windows.clear();
            Rec().callbacks.clear();
            Rec().notifications.clear();
            Rec().opened.clear();
            Rec().copied.clear();
            Rec().actions.clear();
            Rec().clipboard = true;
        }
        NotificationDesktop::Install(&desktop_);
        SyncNotification::SetShower(&RecordNotification);
        PlatformApi::SetDesktopHooks(&kHooks);
        SyncDesktopLogic::SetFileActionRecorder(&RecordAction);
        SyncDesktopLogic::GetInstance().SetClock([] { return g_clock.load(); });
        FuseVolume::SetMaker([](SyncFilesController*, const std::string& path, std::weak_ptr<ErrorHandler>) {
            return std::make_shared<testsupport::MountedTestVolume>(path);
        });
        for (const char* file : {"/a.txt", "/sub/b.txt", "/sub/c.txt"}) Write(selDir_ + file, "selective");
        Write(plainDir_ + "/p.txt", "plain");
        Write(odDir_ + "/o.txt", "on demand");
        std::filesystem::create_directories(notFolder_);
        // A first start would wait for the first-run window; every test but
        // the one that clears it runs after that window.
        g_coreSettings.is_firstrun_window_shown = 1;
    }
    void TearDown() override {
        if (core_ != nullptr) {
            // Pending downloads of folders that are gone are dropped.
            DropTransfers();
            EXPECT_TRUE(WaitWhileCoreTicks([] { return SyncDesktopLogic::GetInstance().GetDownloadedTaskCount() == 0; }));
        }
        CoreFoldersFixture::TearDown();
        FuseVolume::SetMaker({});
        SyncDesktopLogic::GetInstance().SetClock(nullptr);
        SyncDesktopLogic::SetFileActionRecorder(nullptr);
        PlatformApi::SetDesktopHooks(nullptr);
        SyncNotification::SetShower(nullptr);
        NotificationDesktop::Install(nullptr);
        g_coreSettings.is_firstrun_window_shown = 1;
    }

    static void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        testsupport::WriteFile(path, text);
    }

    // Core lock held.
    BaseTransfer* AddSelective(const std::string& dir, const std::string& mount) {
        AddTransferParams params;
        params.path = dir;
        params.secret = GenerateSyncSecret();
        params.selectiveSync = true;
        params.secondPath = mount;
        params.force = true;
        ErrorInfo error;
        TransferSettings& settings = *core_->GetRunContext()->settings;
        settings.Set<bool>(tsid::system_native_placeholders, !mount.empty());
        BaseTransfer* transfer = core_->AddTransfer(params, error, nullptr, nullptr);
        settings.Set<bool>(tsid::system_native_placeholders, false);
        EXPECT_NE(transfer, nullptr) << error.ToString();
        return transfer;
    }

    // before: under the core lock, before the folders are added.
    void StartWithFolders(const std::function<void()>& before = {}) {
        StartCore();
        Locked([&] {
            if (before) before();
            selective_ = AddSelective(selDir_, "");
            onDemand_ = AddSelective(odDir_, mount_.path());
            std::string error;
            EXPECT_EQ(core_->AddFolder(plainDir_, GenerateSyncSecret(), false, true, &error), SE_NO_ERROR) << error;
            plain_ = core_->FindFolderByPath(plainDir_);
        });
        ASSERT_NE(selective_, nullptr);
        ASSERT_NE(onDemand_, nullptr);
        ASSERT_NE(plain_, nullptr);
        ASSERT_TRUE(WaitFolderLoaded(selective_, {"a.txt", "sub", "sub/b.txt", "sub/c.txt"}));
        ASSERT_TRUE(WaitFolderLoaded(onDemand_, {"o.txt"}));
        ASSERT_TRUE(WaitFolderLoaded(plain_, {"p.txt"}));
        ASSERT_TRUE(Locked([&] { return onDemand_->AsSyncFolder()->IsFuseInUse(); }));
        TakeNewLogTexts();
    }

    // An entry only a peer holds: in the tree, not on disk, not selected.
    // Core lock held.
    SyncFileEntry* AddRemote(BaseTransfer* folder, const std::string& path) {
        const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
        SyncFileEntry built(*fc->GetShareContextShared(), PathVectorT<std::string>(path, '/'), FT_FILE);
        built.SetMTime(1000);
        built.SetSelected(false);
        return fc->InsertEntry(built);
    }
    SyncFileEntry* Entry(BaseTransfer* folder, const std::string& path) {
        return folder->GetFilesController()->FindEntryByName(path);
    }
    // As the core reports a finished download. Core lock held.
    void Complete(BaseTransfer* folder, const std::string& path) {
        SyncFileEntry* entry = Entry(folder, path);
        ASSERT_NE(entry, nullptr) << path;
        folder->AsSyncFolder()->OnFileDownloaded(entry, true);
    }
    size_t Pending() { return SyncDesktopLogic::GetInstance().GetDownloadedTaskCount(); }

    SyncDesktopLogic& logic_ = SyncDesktopLogic::GetInstance();
    RecordingDesktop desktop_;
    testsupport::TempDir data_{"desktop_file_actions_"};
    testsupport::TempDir mount_{"desktop_file_actions_mount_"};
    const std::string selDir_ = data_.path() + "/selective";
    const std::string plainDir_ = data_.path() + "/plain";
    const std::string odDir_ = data_.path() + "/ondemand";
    const std::string notFolder_ = data_.path() + "/not_a_folder";
    BaseTransfer* selective_ = nullptr;
    BaseTransfer* onDemand_ = nullptr;
    BaseTransfer* plain_ = nullptr;
};

TEST_F(DesktopFileActionsTest, ActionsBeforeTheStartRunOnceLoadedAndTheFirstRunWindowWasShown) {
    ASSERT_EQ(logic_.GetDelayedTaskCount(), 0u);
    SYNC_ERROR shared = -1;
    logic_.ShareFolder(notFolder_, shared, false, false);
    EXPECT_EQ(shared, SE_SD_OPERATION_DELAYED);
    EXPECT_EQ(logic_.SelectiveSyncPath("/nowhere/x.txt", false, "", true), SE_SD_OPERATION_DELAYED);
    EXPECT_EQ(logic_.GetDelayedTaskCount(), 2u);

    FirstRunPending firstRun;
    ASSERT_TRUE(SyncManager::AddListener(CoreListener{&firstRun, "FirstRunPending"}));
    StartCore();
    ASSERT_TRUE(SyncManager::RemoveListener(&firstRun));
    {
        // Loaded, but the first-run window is still to come.
        CoreLockGuard lock;
        EXPECT_TRUE(SyncManager::IsStarted());
        EXPECT_FALSE(logic_.RunDelayedTasks());
        EXPECT_EQ(logic_.GetDelayedTaskCount(), 2u);
        EXPECT_TRUE(Copy(Rec().callbacks).empty());
        EXPECT_TRUE(Copy(Rec().windows).empty());
        g_coreSettings.is_firstrun_window_shown = 1;
    }
    // The run holds the core lock while the tasks it took run.
    ASSERT_TRUE(WaitWhileCoreTicks([&] { return Locked([&] { return logic_.GetDelayedTaskCount() == 0; }); }));
    // In the order asked for: the path that is no folder yet is offered
    // for adding, the unknown path shows its error.
    const auto callbacks = Copy(Rec().callbacks);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0].first, 42);
    EXPECT_EQ(callbacks[0].second, "{\"value\":\"" + notFolder_ + "\"}");
    const auto windows = Copy(Rec().windows);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].first, "error");
    EXPECT_EQ(windows[0].second, ErrorWindow(SE_SD_SS_UNKNOWN_PLACEHOLDER, "", "/nowhere/x.txt"));
    // Nothing is left to run.
    EXPECT_TRUE(Locked([&] { return logic_.RunDelayedTasks(); }));
}

TEST_F(DesktopFileActionsTest, WithTheFirstRunWindowShownStoredActionsRunAsTheStateLoads) {
    EXPECT_EQ(logic_.StopDownloadingFile("/nowhere/y.txt"), SE_SD_OPERATION_DELAYED);
    SYNC_ERROR shared = -1;
    logic_.ShareFolder(data_.path() + "/missing", shared, false, false);
    EXPECT_EQ(shared, SE_SD_OPERATION_DELAYED);
    // No tick has run yet: the load itself ran them.
    StartCore();
    EXPECT_EQ(logic_.GetDelayedTaskCount(), 0u);
    const auto windows = Copy(Rec().windows);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].second, ErrorWindow(SE_SD_DIRECTORY_NOT_EXISTS, data_.path() + "/missing", ""));
}

TEST_F(DesktopFileActionsTest, PathsOutsideEveryFolderAndRelativePaths) {
    StartWithFolders();
    GetDebugOptions()->logMask.store(LOG_FILES);
    const std::string outside = data_.path() + "/elsewhere/x.txt";
    struct Case {
        const char* name;
        std::function<SYNC_ERROR()> action;
        SYNC_ERROR code;
        const char* logged;  // the failure line, or null for none
    };
    const Case cases[] = {
        {"download", [&] { return logic_.SelectiveSyncPath(outside, false, "", true); }, SE_SD_SS_UNKNOWN_PLACEHOLDER,
         "SelectiveSyncPath: Unable to find entry"},
        {"remove", [&] { return logic_.RemoveSyncFile(outside, false); }, SE_SD_SYNC_FOLDER_NOT_FOUND, nullptr},
        {"stop", [&] { return logic_.StopDownloadingFile(outside); }, SE_SD_SYNC_FOLDER_NOT_FOUND,
         "StopDownloadingFile: Unable to find entry"},
        {"stop keeping", [&] { return logic_.StopKeepSyncedFile(outside); }, SE_SD_SYNC_FOLDER_NOT_FOUND,
         "StopKeepSyncedFile: Unable to find entry"},
        {"stop, relative", [&] { return logic_.StopDownloadingFile("selective/a.txt"); }, SE_INVALID_PARAMETER,
         "path must be absolute"},
        {"stop, the folder itself", [&] { return logic_.StopDownloadingFile(selDir_); }, SE_SD_SYNC_PATH_NOT_FOUND,
         "StopDownloadingFile: Unable to find entry"},
        {"stop an entry of no folder", [&] { return logic_.StopDownloadingEntry(987654321, "a.txt"); },
         SE_SD_SYNC_FOLDER_NOT_FOUND, "StopDownloadingEntry: Unable to find folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeNewLogTexts();
        EXPECT_EQ(c.action(), c.code);
        const std::vector<std::string> lines = TakeNewLogTexts();
        bool found = false;
        for (const std::string& line : lines) {
            if (line.find("Unable to find") != std::string::npos || line.find("must be absolute") != std::string::npos)
                found = found || (c.logged != nullptr && line.find(c.logged) != std::string::npos);
            if (c.logged == nullptr) {
                EXPECT_EQ(line.find("Unable to find"), std::string::npos) << line;
            }
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(found) << c.logged;
        }
    }
    // Only the download shows its error; nothing was recorded as done.
    const auto windows = Copy(Rec().windows);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].second, ErrorWindow(SE_SD_SS_UNKNOWN_PLACEHOLDER, "", outside));
    EXPECT_TRUE(Copy(Rec().actions).empty());
}

TEST_F(DesktopFileActionsTest, PausedSelectiveFolderSelectsAllTheSameAndTheVolumeRootAnswersZero) {
    StartWithFolders();
    const std::string remote = selDir_ + "/remote.txt";
    Locked([&] {
        ASSERT_NE(AddRemote(selective_, "remote.txt"), nullptr);
        selective_->Pause(FolderState::kPauseUser, "test");
        onDemand_->Pause(FolderState::kPauseUser, "test");
    });
    EXPECT_EQ(logic_.SelectiveSyncPath(remote, false, "", false), SE_SD_SS_FOLDER_IS_PAUSED);
    EXPECT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        SyncFileEntry* entry = Entry(selective_, "remote.txt");
        return entry != nullptr && entry->IsSelected();
    }));
    EXPECT_EQ(logic_.SelectiveSyncPath(mount_.path(), false, "", true), SE_NO_ERROR);
    Locked([&] {
        EXPECT_TRUE(onDemand_->GetFilesController()->AreChildrenSelectedForDownload());
        EXPECT_TRUE(Entry(onDemand_, "o.txt")->IsAlwaysSelectedForDownload(false));
    });
    const auto windows = Copy(Rec().windows);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].second, ErrorWindow(SE_SD_SS_FOLDER_IS_PAUSED, selDir_, remote));
    EXPECT_EQ(windows[1].second, ErrorWindow(SE_SD_SS_FOLDER_IS_PAUSED, odDir_, mount_.path()));
    // Inside the volume the path the user sees is the volume's; the entry
    // is the folder's.
    EXPECT_EQ(logic_.StopDownloadingFile(mount_.path() + "/o.txt"), SE_NO_ERROR);
    EXPECT_EQ(logic_.StopDownloadingFile(mount_.path()), SE_SD_SYNC_PATH_NOT_FOUND);
}

TEST_F(DesktopFileActionsTest, FolderThatSyncsEverythingAnswersSyncingAndChangesNothing) {
    StartWithFolders();
    const std::string path = plainDir_ + "/p.txt";
    EXPECT_EQ(logic_.SelectiveSyncPath(path, false, "", true), SE_SD_SS_FOLDER_IS_SYNCING);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_FALSE(Locked([&] { return Entry(plain_, "p.txt")->IsAlwaysSelectedForDownload(false); }));
    const auto windows = Copy(Rec().windows);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].second, ErrorWindow(SE_SD_SS_FOLDER_IS_SYNCING, plainDir_, path));
    EXPECT_TRUE(Copy(Rec().actions).empty());
}

TEST_F(DesktopFileActionsTest, AskedTwiceTheUserHearsOnceWithThePathAsShown) {
    StartWithFolders();
    Locked([&] {
        ASSERT_NE(AddRemote(selective_, "remote.txt"), nullptr);
        ASSERT_NE(AddRemote(onDemand_, "far.txt"), nullptr);
    });
    const std::string remote = selDir_ + "/remote.txt";
    EXPECT_EQ(logic_.SelectiveSyncPath(remote, false, "", false), SE_NO_ERROR);
    EXPECT_EQ(logic_.SelectiveSyncPath(remote, false, "", false), SE_NO_ERROR);
    EXPECT_EQ(logic_.SelectiveSyncPath(mount_.path() + "/far.txt", false, "", false), SE_NO_ERROR);
    EXPECT_EQ(Pending(), 2u);
    EXPECT_EQ(Copy(Rec().actions), (std::vector<std::string>{"select", "select", "select"}));
    Locked([&] {
        Complete(selective_, "remote.txt");
        Complete(selective_, "remote.txt");
        Complete(onDemand_, "far.txt");
    });
    EXPECT_EQ(Pending(), 0u);
    const auto notifications = Copy(Rec().notifications);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0]->GetCategory(), "File received");
    EXPECT_EQ(notifications[0]->GetTitle(), "File received");
    EXPECT_EQ(notifications[0]->GetMessage(), "remote.txt is now available on your device.");
    EXPECT_EQ(notifications[0]->GetTarget(), remote);
    EXPECT_EQ(notifications[0]->GetFlag(), 0);
    // On the volume, the volume's path.
    EXPECT_EQ(notifications[1]->GetTarget(), mount_.path() + "/far.txt");
    EXPECT_TRUE(Copy(Rec().opened).empty());
}

TEST_F(DesktopFileActionsTest, OpenedWithinSixtySecondsNotifiedAfter) {
    StartWithFolders();
    struct Case {
        const char* path;
        int64_t after;
        bool opened;
    };
    const Case cases[] = {{"at60.txt", 60, true}, {"at61.txt", 61, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Locked([&] { ASSERT_NE(AddRemote(selective_, c.path), nullptr); });
        g_clock = 5000;
        EXPECT_EQ(logic_.SelectiveSyncPath(selDir_ + "/" + c.path, true, "", false), SE_NO_ERROR);
        g_clock = 5000 + c.after;
        Locked([&] { Complete(selective_, c.path); });
    }
    EXPECT_EQ(Copy(Rec().opened), (std::vector<std::string>{selDir_ + "/at60.txt"}));
    const auto notifications = Copy(Rec().notifications);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0]->GetTarget(), selDir_ + "/at61.txt");
}

TEST_F(DesktopFileActionsTest, AlwaysAvailableMarksTheSubtreeAndStoppingClearsOnlyFolderEntries) {
    StartWithFolders();
    EXPECT_EQ(logic_.SelectiveSyncPath(selDir_ + "/sub", false, "", true), SE_NO_ERROR);
    const auto marks = [&] {
        CoreLockGuard lock;
        std::vector<bool> out;
        for (const char* path : {"sub", "sub/b.txt", "sub/c.txt", "a.txt"})
            out.push_back(Entry(selective_, path)->IsAlwaysSelectedForDownload(false));
        return out;
    };
    EXPECT_EQ(marks(), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(logic_.StopKeepSyncedFile(selDir_ + "/sub"), SE_NO_ERROR);
    EXPECT_EQ(marks(), (std::vector<bool>{false, true, true, false}));
    // A file loses its own mark.
    EXPECT_EQ(logic_.StopKeepSyncedFile(selDir_ + "/sub/b.txt"), SE_NO_ERROR);
    EXPECT_EQ(marks(), (std::vector<bool>{false, false, true, false}));
}

TEST_F(DesktopFileActionsTest, WithFullAvailabilityAFileNoConnectedPeerHoldsIsReported) {
    // Each folder keeps the value it was made with.
    StartWithFolders([&] { core_->GetRunContext()->settings->Set<bool>(tsid::merge_full_availability, true); });
    const int64_t started = GetStartSteadyTime();
    struct Case {
        const char* path;
        bool remote;     // only a peer would hold it
        int64_t uptime;  // seconds since start
        SYNC_ERROR code;
    };
    // Peers announce what they hold in the first half minute.
    const Case cases[] = {
        {"early.txt", true, 30, SE_NO_ERROR},
        {"late.txt", true, 31, SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES},
        {"a.txt", false, 31, SE_NO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Locked([&] {
            if (c.remote) {
                ASSERT_NE(AddRemote(selective_, c.path), nullptr);
            }
            SetStartSteadyTime(CachedSteadyClock.load() - c.uptime);
        });
        EXPECT_EQ(logic_.SelectiveSyncPath(selDir_ + "/" + c.path, false, "", false), c.code);
    }
    SetStartSteadyTime(started);
    const auto windows = Copy(Rec().windows);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].second, ErrorWindow(SE_SD_FILE_DOESNT_HAVE_ONLINE_COPIES, "", selDir_ + "/late.txt"));
    // Selected all the same, and still awaited.
    EXPECT_EQ(Pending(), 3u);
}

TEST_F(DesktopFileActionsTest, TheVolumeRootActsOnTheFolderChildren) {
    StartWithFolders();
    const auto state = [&] {
        CoreLockGuard lock;
        return std::make_pair(onDemand_->GetFilesController()->AreChildrenSelectedForDownload(),
                              Entry(onDemand_, "o.txt")->IsAlwaysSelectedForDownload(false));
    };
    EXPECT_EQ(logic_.SelectiveSyncPath(mount_.path(), false, "", true), SE_NO_ERROR);
    EXPECT_EQ(state(), std::make_pair(true, true));
    // The files keep their own marks; the folder no longer takes new ones.
    EXPECT_EQ(logic_.StopKeepSyncedFile(mount_.path()), SE_NO_ERROR);
    EXPECT_EQ(state(), std::make_pair(false, true));
    EXPECT_EQ(logic_.SelectiveSyncPath(mount_.path(), false, "", false), SE_NO_ERROR);
    EXPECT_EQ(logic_.RemoveSyncFile(mount_.path(), false), SE_NO_ERROR);
    EXPECT_FALSE(state().first);
    // An entry inside, by the path on the volume and by the folder's own.
    EXPECT_EQ(logic_.RemoveSyncFile(mount_.path() + "/o.txt", true), SE_NO_ERROR);
    EXPECT_EQ(logic_.RemoveSyncFile(selDir_ + "/a.txt", false), SE_NO_ERROR);
    EXPECT_EQ(logic_.RemoveSyncFile(selDir_ + "/missing.txt", false), SE_SD_SYNC_PATH_NOT_FOUND);
    // Only entries leave a pending download.
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(Copy(Rec().actions), (std::vector<std::string>{"remove", "remove all", "remove"}));
    EXPECT_TRUE(Copy(Rec().windows).empty());
}

TEST_F(DesktopFileActionsTest, CopyingTheKeyNeedsAClipboardElseTheShareWindowOpens) {
    StartWithFolders();
    const auto [id, name, full, readOnlyKey] = Locked([&] {
        const std::shared_ptr<SyncSecret> secret = selective_->GetSecret();
        return std::make_tuple(selective_->GetKey(), selective_->GetDisplayName(),
                               std::string(secret->GetFullString().View()),
                               std::string(secret->GetReadOnlyFullString().View()));
    });
    ASSERT_EQ(name, "selective");
    SYNC_ERROR error = -1;
    logic_.ShareFolder(selDir_, error, true, true);
    EXPECT_EQ(error, SE_NO_ERROR);
    logic_.ShareFolder(selDir_, error, true, false);
    EXPECT_EQ(Copy(Rec().copied), (std::vector<std::string>{readOnlyKey, full}));
    auto notifications = Copy(Rec().notifications);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0]->GetCategory(), "Offer");
    EXPECT_EQ(notifications[0]->GetTitle(), "Key copied to clipboard");
    EXPECT_EQ(notifications[0]->GetMessage(), "\"selective\" - Read-Only");
    EXPECT_EQ(notifications[0]->GetFlag(), 1);
    EXPECT_EQ(notifications[1]->GetMessage(), "\"selective\" - Read & Write");
    EXPECT_TRUE(Copy(Rec().windows).empty());

    {
        std::lock_guard<std::mutex> guard(Rec().mutex);
        Rec().clipboard = false;
    }
    logic_.ShareFolder(selDir_, error, true, false);
    EXPECT_EQ(error, SE_NO_ERROR);
    EXPECT_EQ(Copy(Rec().notifications).size(), 2u);
    const auto windows = Copy(Rec().windows);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].first, "sharewithsync");
    EXPECT_EQ(windows[0].second, "{\"route\":\"share/" + std::to_string(id) + "\"}");

    logic_.ShareFolder(data_.path() + "/missing", error, true, false);
    EXPECT_EQ(error, SE_SD_DIRECTORY_NOT_EXISTS);
}

TEST_F(DesktopFileActionsTest, AnEntryAPeerRemovedMeanwhileIsLeftAlone) {
    StartWithFolders();
    Locked([&] { ASSERT_NE(AddRemote(selective_, "gone.txt"), nullptr); });
    EXPECT_EQ(logic_.SelectiveSyncPath(selDir_ + "/gone.txt", false, "", false), SE_NO_ERROR);
    EXPECT_EQ(Pending(), 1u);
    // The selection's jobs are done before the entry goes, as a peer's
    // removal waits for them.
    ASSERT_TRUE(WaitWhileCoreTicks([&] {
        CoreLockGuard lock;
        return selective_->GetFilesController()->IsIdle() &&
               !Entry(selective_, "gone.txt")->HasFlag(SyncFileEntry::pendingDiskOperation);
    }));
    uint64_t id = 0;
    Locked([&] {
        id = selective_->GetKey();
        const std::shared_ptr<SyncFilesController> fc = selective_->GetFilesController();
        fc->RemoveEntryFromTree(Entry(selective_, "gone.txt"));
        ASSERT_EQ(Entry(selective_, "gone.txt"), nullptr);
    });
    // The stop by entry looks it up now; the pending record goes on the tick.
    EXPECT_EQ(logic_.StopDownloadingEntry(id, "gone.txt"), SE_SD_SYNC_PATH_NOT_FOUND);
    EXPECT_TRUE(WaitWhileCoreTicks([&] { return Pending() == 0; }));
    // A new entry at that path arrives without any record of the old one.
    Locked([&] {
        ASSERT_NE(AddRemote(selective_, "gone.txt"), nullptr);
        Complete(selective_, "gone.txt");
    });
    EXPECT_TRUE(Copy(Rec().notifications).empty());
    EXPECT_EQ(Copy(Rec().actions), (std::vector<std::string>{"select"}));
}

}  // namespace desktop_file_actions_test
