// Folder icons on a running core with real folders: the folder notifications
// come from the core through the notifier, the lookups run on the serial core
// queue, and gio is a script that records its argument vector. The metadata
// service is a name owned on a private session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreFoldersFixture.h"
#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "errors/ErrorInfo.h"
#include "crypto/SyncSecret.h"
#include "desktop/CoreEventNotifier.h"
#include "desktop/CoreQueue.h"
#include "desktop/DesktopBus.h"
#include "desktop/FolderIcons.h"
#include "desktop/SessionBus.h"
#include "fs/LineCapture.h"
#include "gui/webui/SyncUIListener.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"

namespace folder_icons_test {

using Argv = std::vector<std::string>;

constexpr auto kStall = std::chrono::seconds(30);
constexpr const char* kMetadata = "org.gtk.vfs.Metadata";

// The run at index, empty when there is none.
Argv Nth(const std::vector<Argv>& runs, size_t index) { return index < runs.size() ? runs[index] : Argv(); }

// The test's stand-in for gio: every run appends its argument vector, one
// argument a line, and a line "." after it.
class RecordingGio {
public:
    RecordingGio() {
        // The exit code is read before the run is recorded: a recorded run
        // has its code.
        std::ofstream(path_) << "#!/bin/sh\ncode=$(cat '" << exit_ << "' 2>/dev/null || echo 0)\n"
                             << "{ printf '%s\\n' \"$0\" \"$@\"; echo .; } >> '" << out_ << "'\n"
                             << "exit \"$code\"\n";
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    const std::string& Path() const { return path_; }
    void SetExit(int code) const { std::ofstream(exit_) << code << "\n"; }
    std::vector<Argv> Runs() const {
        std::vector<Argv> runs;
        Argv current;
        std::ifstream in(out_);
        for (std::string line; std::getline(in, line);) {
            if (line == ".") {
                runs.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return runs;
    }
    // The runs once count of them have ended (fewer after a stall).
    std::vector<Argv> WaitForRuns(size_t count) const {
        std::vector<Argv> runs;
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                runs = Runs();
                return runs.size() >= count;
            },
            kStall))
            << "gio ran " << runs.size() << " times";
        return runs;
    }

private:
    testsupport::TempDir dir_{"gio-recorder-"};
    std::string path_ = dir_.path() + "/gio";
    std::string out_ = dir_.path() + "/runs";
    // Holds the exit code of the next runs (0 without it); a file, since the
    // environment is read by the queue's thread.
    std::string exit_ = dir_.path() + "/exit";
};

// The shell's side: its bus served on a thread of the test, the notifier
// registered as the shell registers it, the centre delivering on the bus's
// loop, and the icons made there.
class FolderIconsTest : public CoreFoldersFixture {
protected:
    void SetUp() override {
        CoreFoldersFixture::SetUp();
        StartCore();
        // Another test's core may have dropped the controller's registration.
        SyncManager::AddListener({SyncUIListenerController::GetInstance(), "SyncUIListenerController"});
        ASSERT_TRUE(SyncUIListenerController::GetInstance()->AddListener({&notifier_, "CoreEventNotifier"}));
        ASSERT_TRUE(bus_.Connected());
        loop_ = std::thread([this] { bus_.Run(); });
        std::ofstream(tools_.iconFolder + "/RW_folder.svg") << "<svg/>";
        std::ofstream(tools_.iconFolder + "/RO_folder.svg") << "<svg/>";
    }
    void TearDown() override {
        OnLoop([this] { icons_.reset(); });
        bus_.Stop();
        if (loop_.joinable()) loop_.join();
        // Its waiting lookups would take the lock of a core that is gone.
        queue_.reset();
        SyncUIListenerController::GetInstance()->RemoveListener(&notifier_);
        CoreFoldersFixture::TearDown();
    }

    template <class F>
    void OnLoop(F fn) {
        RunOnBusLoop(bus_, std::move(fn), kStall);
    }
    void MakeIcons(bool suspended = false) {
        queue_ = std::make_unique<CoreQueue>(suspended);
        OnLoop([&] { icons_ = std::make_unique<FolderIcons>(bus_, center_, *queue_, tools_); });
    }
    // Every operation queued on the core queue so far has run.
    void SettleCoreQueue() {
        std::promise<void> ran;
        ASSERT_TRUE(queue_->AddUnique("settle", false, [&] { ran.set_value(); }));
        ASSERT_EQ(ran.get_future().wait_for(kStall), std::future_status::ready);
    }

    // A folder the core makes on a new directory; read-only with readOnly.
    std::string AddFolder(const std::string& name, bool readOnly) {
        const std::string path = data_.path() + "/" + name;
        std::filesystem::create_directories(path);
        const Secrets::String secret = GenerateSyncSecret();
        AddTransferParams params;
        params.path = path;
        params.secret = readOnly ? Secrets::String(CreateSyncSecret(secret)->GetReadOnlyFullStringPlain()) : secret;
        params.name = name;
        params.accessType = AddTransferParams::kReadWrite;
        params.folderType = AddTransferParams::kSyncFolder;
        params.force = true;
        ErrorInfo error;
        Locked([&] {
            BaseTransfer* folder = core_->AddTransfer(params, error, nullptr, nullptr);
            ASSERT_NE(folder, nullptr) << name;
        });
        return path;
    }
    Argv SetArgv(const std::string& folder, bool readWrite) const {
        return {gio_.Path(), "set", folder, FolderIcons::kAttribute,
                "file://" + tools_.iconFolder + "/" + (readWrite ? "RW_folder.svg" : "RO_folder.svg")};
    }
    Argv UnsetArgv(const std::string& folder) const {
        return {gio_.Path(), "set", "-d", folder, FolderIcons::kAttribute};
    }
    // The lines of folder icons written so far.
    std::vector<std::string> IconLines() {
        std::vector<std::string> out;
        for (const std::string& line : log_.Take())
            if (line.find("[UI]") != std::string::npos && line.find("icon") != std::string::npos)
                out.push_back(line);
        return out;
    }

    LineCapture log_;
    testsupport::TempDir data_{"folder-icons-data-"};
    testsupport::TempDir iconDir_{"folder-icons-shipped-"};
    RecordingGio gio_;
    FolderIcons::Tools tools_{gio_.Path(), kMetadata, iconDir_.path()};
    PrivateSessionBus session_;
    FakeService metadata_{session_, kMetadata, "/org/gtk/vfs/metadata", nullptr};
    DesktopBus bus_{session_.Address()};
    std::thread loop_;
    CoreEventCenter center_{[this](std::function<void()> fn) { bus_.Post(std::move(fn)); }};
    CoreEventNotifier notifier_{center_};
    std::unique_ptr<CoreQueue> queue_;
    std::unique_ptr<FolderIcons> icons_;
};

TEST_F(FolderIconsTest, AddedFoldersGetTheIconOfTheirAccess) {
    MakeIcons();
    const std::string rw = AddFolder("writable", false);
    EXPECT_EQ(gio_.WaitForRuns(1), (std::vector<Argv>{SetArgv(rw, true)}));
    const std::string ro = AddFolder("read only", true);
    EXPECT_EQ(Nth(gio_.WaitForRuns(2), 1), SetArgv(ro, false));
    // A changed property sets the icon again.
    Locked([&] {
        BaseTransfer* folder = core_->FindFolderByPath(rw);
        ASSERT_NE(folder, nullptr);
        ForEachCoreListener([&](SyncCoreListener* l) { l->OnTransferPropertyChanged(folder, 1); });
    });
    EXPECT_EQ(Nth(gio_.WaitForRuns(3), 2), SetArgv(rw, true));
    EXPECT_THAT(IconLines(), ::testing::IsEmpty());
    // The on-demand volume shows the icon of its folder: none of its own.
    EXPECT_EQ(FolderIcons::GetFolderIconPath(true), "");
    EXPECT_EQ(FolderIcons::GetFolderIconPath(false), "");
}

TEST_F(FolderIconsTest, AFailedGioIsLoggedOnceAndTheQueueGoesOn) {
    MakeIcons();
    const std::string first = AddFolder("first", false);
    gio_.WaitForRuns(1);
    gio_.SetExit(1);
    icons_->RemoveIconForPath(first);
    gio_.WaitForRuns(2);
    gio_.SetExit(0);
    const std::string second = AddFolder("second", true);
    EXPECT_EQ(Nth(gio_.WaitForRuns(3), 2), SetArgv(second, false));
    EXPECT_EQ(Nth(gio_.Runs(), 1), UnsetArgv(first));
    EXPECT_THAT(IconLines(), ::testing::ElementsAre("[UI] Failed set icon for path: " + first));
}

TEST_F(FolderIconsTest, ARemovedFolderWhosePathIsGoneLogsNothing) {
    MakeIcons();
    const std::string gone = AddFolder("gone", false);
    gio_.WaitForRuns(1);
    // The folder's own database may still be written while it goes.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            std::error_code ec;
            std::filesystem::remove_all(gone, ec);
            return !ec && !std::filesystem::exists(gone);
        },
        kStall));
    std::atomic<int> removed{0};
    const boost::signals2::scoped_connection heard =
        center_.Observe("TrovelOnTransferRemoved", [&](const CoreEventNotification&) { ++removed; });
    Locked([&] {
        BaseTransfer* folder = core_->FindFolderByPath(gone);
        ASSERT_NE(folder, nullptr);
        EXPECT_TRUE(core_->DeactivateTransfer(folder, false));
    });
    // Its path given as well: nothing exists there to unset.
    icons_->RemoveIconForPath(gone);
    // A removal whose path exists runs gio after them, in order.
    const std::string kept = data_.path() + "/kept";
    std::filesystem::create_directories(kept);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return removed > 0; }, kStall));
    icons_->RemoveIconForPath(kept);
    EXPECT_EQ(gio_.WaitForRuns(2), (std::vector<Argv>{SetArgv(gone, true), UnsetArgv(kept)}));
    EXPECT_THAT(IconLines(), ::testing::IsEmpty());
}

TEST_F(FolderIconsTest, TwoForcedUpdatesLeaveOneWaiting) {
    const std::string rw = AddFolder("a", false);
    const std::string ro = AddFolder("b", true);
    // The core queue has not started: the second update replaces the first.
    MakeIcons(true);
    icons_->ForceUpdateFoldersIcons();
    icons_->ForceUpdateFoldersIcons();
    EXPECT_EQ(queue_->Waiting(), 1u);
    queue_->SetSuspended(false);
    EXPECT_EQ(gio_.WaitForRuns(2), (std::vector<Argv>{SetArgv(rw, true), SetArgv(ro, false)}));
    // The one update set each folder once.
    SettleCoreQueue();
    icons_->RemoveIconForPath(rw);
    EXPECT_EQ(Nth(gio_.WaitForRuns(3), 2), UnsetArgv(rw));
    EXPECT_EQ(gio_.Runs().size(), 3u);
}

// A bus without the metadata service: one line, and gio never runs.
class FolderIconsWithoutMetadataTest : public FolderIconsTest {
protected:
    FolderIconsWithoutMetadataTest() { tools_.metadataService = "org.test.NoMetadataService"; }
};

TEST_F(FolderIconsWithoutMetadataTest, OneLineAndNothingElse) {
    MakeIcons();
    std::vector<std::string> lines;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            for (const std::string& line : IconLines()) lines.push_back(line);
            return !lines.empty();
        },
        kStall));
    const std::string rw = AddFolder("a", false);
    AddFolder("b", true);
    icons_->ForceUpdateFoldersIcons();
    icons_->RemoveIconForPath(rw);
    // The folders' notifications reach the loop, their lookups the queue.
    OnLoop([] {});
    SettleCoreQueue();
    for (const std::string& line : IconLines()) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("org.test.NoMetadataService"));
    EXPECT_THAT(gio_.Runs(), ::testing::IsEmpty());
}

}  // namespace folder_icons_test
