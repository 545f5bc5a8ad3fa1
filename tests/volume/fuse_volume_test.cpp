// The on-demand volume's mount lifecycle with the recording driver and the
// real core thread: the mount arguments, the mounted state and its
// notification, the mount point and storage checks, waiting for the device,
// a missing library, shutdown and the unmount message's retries; the
// options fusermount3 mounts with, and real mounts by the kernel.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/status/ErrorHandler.h"
#include "core/files/folder/FilesControllerListener.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "errors/SyncErrors.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "core/transfer/BaseTransfer.h"
#include "support/TestFolderKey.h"
#include "util/posix/ChildProcess.h"

namespace fuse_volume_test {

using fusetest::FuseTestDriver;

// What the folder hears of its volume; read on the test thread.
class MountListener final : public FilesControllerListenerStub {
public:
    void OnFuseMounted() override { Note("mounted"); }
    void OnFuseUnmounted() override { Note("unmounted"); }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // noting events.
    std::vector<std::string> Heard() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

private:
    void Note(const char* what) {
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.emplace_back(what);
    }
    std::mutex mutex_;
    std::vector<std::string> heard_;
};

// The folder's errors by code; a reset of the volume's scope as 0.
class ErrorSink final : public ErrorHandler {
public:
    void AddError(const std::shared_ptr<BaseTransferError>& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto* e = dynamic_cast<TransferError*>(error.get());
        // An error of another type is kept as 1 instead of being dropped, so it shows up as a
        // mismatch in the expected list.
        codes_.push_back(e != nullptr ? e->error : 1);
    }
    void ResetError(ErrorScope, SYNC_ERROR) override {}
    void ResetErrorsScope(ErrorScope scope) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Resets of other scopes are ignored. A list such as {SE_FUSE_WAITING_KEXT, 0} therefore
        // reads as the volume's error followed by its withdrawal.
        if (scope == kErrorScopeOnDemandVolume) codes_.push_back(0);
    }
    void RemoveErrorsIf(const ErrorPredicate&) override {}
    SYNC_ERROR GetScopeErrorCode(ErrorScope) const override { return 0; }
    std::vector<SYNC_ERROR> Codes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }

private:
    std::mutex mutex_;
    std::vector<SYNC_ERROR> codes_;
};

// The unmount system calls, recorded with their times; each fails until
// the test lets them succeed, and a success ends the driver's loop as the
// kernel would.
struct UnmountRecord {
    // Guards the fields below, as the attempts and the test's checks run on different threads.
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<int> flags;
    bool succeed = false;
};
// The system calls are plain function pointers and can't carry a test object, so they find the
// current record here. The fixture sets it before the core starts and clears it after the volumes
// are dropped.
UnmountRecord* g_unmounts = nullptr;

int FakeUmount2(const char*, int flags) {
    bool ok;
    {
        // Held just for the record, so EndLoop below runs without this lock.
        std::lock_guard<std::mutex> lock(g_unmounts->mutex);
        g_unmounts->times.push_back(std::chrono::steady_clock::now());
        g_unmounts->flags.push_back(flags);
        ok = g_unmounts->succeed;
    }
    if (!ok) {
        // Set after the lock is released and right before returning, so nothing in between can
        // overwrite it.
        errno = EBUSY;
        return -1;
    }
    FuseTestDriver::Current()->EndLoop();
    return 0;
}

ProcessResult FakeRunProcess(const ProcessRequest& request) {
    // fusermount3 takes -z for a lazy unmount. Mapping it to MNT_DETACH gives both ways of
    // unmounting the same record, so the tests needn't know which one the volume chose.
    const bool detach = std::find(request.arguments.begin(), request.arguments.end(), "-z") != request.arguments.end();
    ProcessResult result;
    // Turns the result of the system call into an exit code: 0 for success, 1 for failure.
    result.code = FakeUmount2(nullptr, detach ? MNT_DETACH : 0) == 0 ? 0 : 1;
    return result;
}

// Lives at namespace scope because the fixture passes its address on, and the table has to last as
// long as a volume may use it.
const FUSEVolume::SystemCalls kFakeCalls = {&FakeUmount2, &FakeRunProcess};

// Runs volumes on a real core thread while the driver, the unmount calls and the device path are
// replaced. Tests make a folder, wait for a state and advance the volume by hand with Tick, then
// look at what the driver, the listener and the error sink recorded.
class FuseVolumeTest : public RunningCoreFixture<SyncFilesController> {
protected:
    void SetUp() override {
        MessageThreadFixture::SetUp();
        g_unmounts = &unmounts_;
        // The replacements go in before StartCore, so no work on the core thread can meet the real
        // system calls or the real device.
        FUSEVolume::SetSystemCallsForTesting(&kFakeCalls);
        // An ordinary file of one byte serves as the device for the tests that don't look at its
        // absence.
        std::ofstream(device_.path() + "/fuse").put('d');
        FUSEVolume::SetDevicePathForTesting(device_.path() + "/fuse");
        StartCore();
    }
    void TearDown() override {
        // The core stops first, so none of its work runs during the clean-up. The volumes go next,
        // while the fake calls and their record are still in place, because a volume that unmounts
        // as it ends uses them.
        StopCore();
        volumes_.clear();
        FuseVolume::SetMaker({});
        FUSEVolume::SetDevicePathForTesting("");
        FUSEVolume::SetSystemCallsForTesting(nullptr);
        FuseDriver::SetLibraryNameForTesting("");
        g_unmounts = nullptr;
        MessageThreadFixture::TearDown();
    }

    // Runs the function on the core thread and blocks until it is done. That wait is what lets
    // callers capture local variables by reference.
    template <class F>
    void OnCore(F fn) {
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }

    // An on-demand folder on storage_ mounted at mountPoint_, its strategy
    // (and so its volume) made by the factory through the maker.
    std::shared_ptr<FUSEVolume> MakeFolder(bool readOnly = false) {
        // The strategy's factory calls this maker. Keeping the pointer in volumes_ gives the test
        // access to the volume, but also makes the fixture one of its owners, which
        // DropAndWaitGone has to undo.
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            auto volume = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            volumes_.push_back(volume);
            return volume;
        });
        std::shared_ptr<TransferSettings> settings = NewSettings();
        auto fc = fusetest::SelectiveController::Make(settings, readOnly);
        OnCore([&] {
            // The tree and the listener are in place before the strategy's Init, which sets the
            // mount going, so the "mounted" notification can't be missed.
            fc->PrepareTree(storage_.path());
            fc->SetListener(&listener_);
            AddTransferParams params;
            params.secondPath = mountPoint_;
            fc->InstallStrategy(FilesControllerStrategy::Create(fc.get(), params, true, errors_));
            // As the folder's set-up does.
            if (fc->GetStrategy()) fc->GetStrategy()->Init();
        });
        controllers_.push_back(fc);
        fc_ = fc.get();
        // Null if the factory made no volume, which the tests catch by asserting on the result or
        // on the state.
        return volumes_.empty() ? nullptr : volumes_.back();
    }

    // Mounting goes on in other threads, so the state is polled for up to 30 seconds. On a timeout
    // the new log lines that mention fuse are added to the failure to show why. The result is
    // returned so that the caller can stop with an ASSERT.
    bool WaitForState(const std::shared_ptr<FUSEVolume>& v, int state) {
        if (testsupport::WaitUntil([&] { return v->GetState() == state; }, std::chrono::seconds(30))) return true;
        ADD_FAILURE() << "state " << v->GetState() << ", not " << state;
        for (const std::string& line : TakeNewLogTexts())
            if (line.find("FUSE[") != std::string::npos || line.find("fuse") != std::string::npos) ADD_FAILURE() << line;
        return false;
    }
    // The unmount message holds the volume until its attempts are over; then
    // the volume goes and its loop thread with it.
    void DropAndWaitGone(std::shared_ptr<FUSEVolume>& v) {
        // The weak pointer shows when the last owner is gone. The fixture's list and the caller's
        // own pointer, taken by reference, are emptied here; the folder's strategy holds the
        // volume too, so Release has to come before this.
        std::weak_ptr<FUSEVolume> weak = v;
        volumes_.clear();
        v.reset();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return weak.expired(); }, std::chrono::seconds(30)));
    }
    void Release() {
        // A copy of the pointer, because the call is also given the list that holds the original.
        std::shared_ptr<SyncFilesController> fc = controllers_.back();
        ReleaseController(controllers_, fc);
        // This is a plain pointer that doesn't keep the controller alive, so it must not outlast
        // the release. Tick needs a new MakeFolder afterwards.
        fc_ = nullptr;
    }
    void Tick() {
        // Calls the timer handler directly and waits for it, so a test decides when a retry
        // happens and needn't sleep for one.
        OnCore([&] { fc_->GetStrategy()->OnTimer(); });
    }
    std::vector<SYNC_ERROR> Errors() {
        OnCore([] {});  // reports travel through the core thread
        return errors_->Codes();
    }

    testsupport::TempDir base_{"qfusevol"};
    testsupport::TempDir device_{"qfusedev"};
    std::string storage_dir_ = base_.path() + "/storage";
    testsupport::TempDir storage_{"qfusestore"};
    // The fixture doesn't create this folder. A test that needs it, or its parent, beforehand
    // makes it itself.
    std::string mountPoint_ = base_.path() + "/mnt/od";
    std::shared_ptr<ErrorSink> errors_ = std::make_shared<ErrorSink>();
    MountListener listener_;
    UnmountRecord unmounts_;
    // Records what the volumes do in the whole test, so its counts grow over several mounts and
    // checks compare against an earlier count or a total.
    FuseTestDriver driver_;
    std::vector<std::shared_ptr<FUSEVolume>> volumes_;
    // The newest folder; controllers_ owns it.
    SyncFilesController* fc_ = nullptr;
};

TEST_F(FuseVolumeTest, StartMountsWithTheFolderOptionsAndTellsTheFolder) {
    struct Row {
        bool readOnly;
        std::vector<std::string> tail;
    } rows[] = {{false, {"-osubtype=orvantifs"}}, {true, {"-osubtype=orvantifs", "-oro"}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.readOnly ? "read-only" : "read-write");
        // The driver is shared by both rows: the read-only row starts with one mount already
        // recorded and expects two.
        const size_t before = driver_.Mounts().size();
        std::shared_ptr<FUSEVolume> v = MakeFolder(row.readOnly);
        ASSERT_TRUE(v);
        ASSERT_TRUE(WaitForState(v, FUSEVolume::MOUNTED));
        ASSERT_TRUE(driver_.WaitForLoops(before + 1));
        const std::vector<FuseTestDriver::Mount> mounts = driver_.Mounts();
        ASSERT_EQ(mounts.size(), before + 1);
        EXPECT_EQ(mounts.back().mountPoint, mountPoint_);
        const std::vector<std::string>& args = mounts.back().args;
        // Makes sure the list is long enough for the backward comparison below, which would
        // otherwise run past its start.
        ASSERT_GE(args.size(), 1 + row.tail.size());
        EXPECT_EQ(args.front(), mountPoint_);
        // Compares from the end. For the read-only row the last argument has to be -oro and the
        // one before it the subtype. Arguments in the middle aren't compared, since BuildMountArgs
        // keeps or drops some options according to the system.
        EXPECT_TRUE(std::equal(row.tail.rbegin(), row.tail.rend(), args.rbegin()));
        // The folder's options come first, each as it was given.
        EXPECT_EQ(args[1], "-ofsname=orvantifs");
        EXPECT_EQ(args[2], "-odefault_permissions");
        // A second start of the live volume (the controller initialises its
        // strategy twice) neither waits on the running loop nor mounts again.
        OnCore([&] { v->Start(); });
        EXPECT_EQ(driver_.Mounts().size(), before + 1);
        EXPECT_EQ(v->GetState(), FUSEVolume::MOUNTED);
        // A tick on a mounted volume must not repeat the notification: the lists below have a
        // single "mounted" for each mount.
        Tick();
        // The listener outlives the rows: the first folder's shutdown told it.
        const std::vector<std::string> heard = row.readOnly
                                                   ? std::vector<std::string>{"mounted", "unmounted", "mounted"}
                                                   : std::vector<std::string>{"mounted"};
        EXPECT_EQ(listener_.Heard(), heard);
        // Mounted: no error of the volume (a first "fine" is not repeated).
        for (const SYNC_ERROR code : Errors()) EXPECT_EQ(code, 0u);
        // The next row mounts again at the same place.
        Release();
        // Waits until the volume and its loop thread are gone, so nothing of this row is left when
        // the next one uses the mount point.
        DropAndWaitGone(v);
    }
}

TEST_F(FuseVolumeTest, MountPointWithAFileIsNotMountedOver) {
    std::filesystem::create_directories(mountPoint_);
    // One file is enough to make the folder non-empty. Mounting over it would hide the user's
    // data, so the volume has to refuse before it asks the driver, which is why no mount may be
    // recorded.
    std::ofstream(mountPoint_ + "/mine.txt") << "user data";
    std::shared_ptr<FUSEVolume> v = MakeFolder();
    ASSERT_TRUE(WaitForState(v, FUSEVolume::MOUNT_FAILED));
    EXPECT_TRUE(driver_.Mounts().empty());
    // Compares the whole list, so a second report of the same error would fail as well.
    EXPECT_EQ(Errors(), std::vector<SYNC_ERROR>{SE_FUSE_MOUNT_NOT_EMPTY});
    std::ifstream in(mountPoint_ + "/mine.txt");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "user data");
    // Failed stays failed: the timer does not try again.
    Tick();
    EXPECT_EQ(v->GetState(), FUSEVolume::MOUNT_FAILED);
    EXPECT_TRUE(driver_.Mounts().empty());
}

TEST_F(FuseVolumeTest, MissingStorageStopsAndIsRetriedEachTickWithoutAnError) {
    const std::string storage = storage_.path();
    // Removed before the folder is made, so the first start already meets the missing storage.
    std::filesystem::remove_all(storage);
    std::shared_ptr<FUSEVolume> v = MakeFolder();
    // Stopped and not failed: a tick tries again from this state, while a failed mount stays as it
    // is.
    ASSERT_TRUE(WaitForState(v, FUSEVolume::STOPPED));
    for (int tick = 0; tick < 2; ++tick) {
        // Throws away older lines, so the one found below belongs to this tick. The state is
        // STOPPED before and after the attempt and can't show by itself that one took place.
        TakeNewLogTexts();
        Tick();
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            for (const std::string& line : TakeNewLogTexts())
                if (line.find("isn't available") != std::string::npos) return true;
            return false;
        }, std::chrono::seconds(30)));
        ASSERT_TRUE(WaitForState(v, FUSEVolume::STOPPED));
    }
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(driver_.Mounts().empty());
    // Back again: the next tick mounts.
    std::filesystem::create_directories(storage);
    Tick();
    EXPECT_TRUE(WaitForState(v, FUSEVolume::MOUNTED));
}

TEST_F(FuseVolumeTest, WithoutTheDeviceItWaitsAndMountsOnceTheDeviceIsThere) {
    const std::string device = device_.path() + "/absent";
    FUSEVolume::SetDevicePathForTesting(device);
    // The driver refuses as well, as it would without a device. Together with the missing device
    // that has to give the waiting state and not MOUNT_FAILED.
    driver_.FailMount(true);
    std::shared_ptr<FUSEVolume> v = MakeFolder();
    ASSERT_TRUE(WaitForState(v, FUSEVolume::WAITING_DRIVER));
    EXPECT_EQ(Errors(), std::vector<SYNC_ERROR>{SE_FUSE_WAITING_KEXT});
    // Still absent: the tick leaves it waiting.
    Tick();
    EXPECT_EQ(v->GetState(), FUSEVolume::WAITING_DRIVER);
    // Both obstacles are removed before the tick, so this single tick has to be enough to mount.
    std::ofstream(device).put('d');
    driver_.FailMount(false);
    Tick();
    ASSERT_TRUE(WaitForState(v, FUSEVolume::MOUNTED));
    // Just the successful mount is recorded; the time spent waiting adds none.
    EXPECT_EQ(driver_.Mounts().size(), 1u);
    // The 0 is the sink's entry for the reset of the volume's scope: the error shown while waiting
    // is withdrawn after the mount.
    EXPECT_EQ(Errors(), (std::vector<SYNC_ERROR>{SE_FUSE_WAITING_KEXT, 0}));
}

TEST_F(FuseVolumeTest, WithoutTheLibraryTheFolderGetsItsErrorAndTheCoreRunsOn) {
    // Takes the recording driver away, so the library is looked up by the name set next, which no
    // system has.
    FuseDriver::InstallForTesting(nullptr);
    FuseDriver::SetLibraryNameForTesting("libquorbel-no-such-fuse.so.3");
    // Empties the log first, so the line searched for below comes from this volume's start.
    TakeNewLogTexts();
    std::shared_ptr<FUSEVolume> v = MakeFolder();
    ASSERT_TRUE(WaitForState(v, FUSEVolume::MOUNT_FAILED));
    EXPECT_EQ(Errors(), std::vector<SYNC_ERROR>{SE_FUSE_MOUNT_FAILED});
    bool logged = false;
    for (const std::string& line : TakeNewLogTexts())
        logged = logged || line.find(FuseDriver::kNotInitializedLine) != std::string::npos;
    EXPECT_TRUE(logged);
    // The core still runs its work.
    bool ran = false;
    // OnCore waits for its function, so returning at all shows that the core thread outlived the
    // failed load.
    OnCore([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST_F(FuseVolumeTest, ShutdownTwiceUnmountsOnceAndRetriesNoSoonerThanTheDelay) {
    std::shared_ptr<FUSEVolume> v = MakeFolder();
    ASSERT_TRUE(WaitForState(v, FUSEVolume::MOUNTED));
    ASSERT_TRUE(driver_.WaitForLoops(1));
    Tick();
    // Both calls are made in one piece of work, so nothing else on the core thread can come
    // between them.
    OnCore([&] {
        v->Shutdown();
        v->Shutdown();
    });
    // Six plain attempts fail, the forced one follows the sixth at once.
    constexpr size_t kPlain = FUSEVolume::kUnmountAttemptsBeforeForce + 1;
    // Waits for seven records: six plain attempts at indexes 0 to 5 and the forced one at index 6.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(unmounts_.mutex);
        return unmounts_.times.size() >= kPlain + 1;
    }, std::chrono::seconds(30)));
    // Leaves time for a surplus attempt to appear. Without the pause the exact count below could
    // pass before an eighth one arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(unmounts_.mutex);
        ASSERT_EQ(unmounts_.times.size(), kPlain + 1);
        for (size_t i = 0; i < kPlain; ++i) EXPECT_EQ(unmounts_.flags[i], 0);
        // Covers the five gaps between the plain attempts. The forced attempt is left out because
        // it follows the sixth without a delay.
        for (size_t i = 1; i < kPlain; ++i)
            EXPECT_GE(unmounts_.times[i] - unmounts_.times[i - 1],
                      std::chrono::milliseconds(FUSEVolume::kUnmountRetryMillis));
        EXPECT_EQ(unmounts_.flags.back(), MNT_DETACH);
    }
    // The folder is told once, although shutdown ran twice and none of the unmount attempts
    // succeeded.
    EXPECT_EQ(listener_.Heard(), (std::vector<std::string>{"mounted", "unmounted"}));
    // Still mounted (nothing could unmount it); the volume's end stops the loop.
    EXPECT_EQ(v->GetState(), FUSEVolume::MOUNTED);
    Release();
    DropAndWaitGone(v);
    // Read after the volume is gone, when its loop thread has ended. Counts of one show that the
    // repeated shutdown didn't end the driver's session twice.
    EXPECT_EQ(driver_.Exits(), 1u);
    EXPECT_EQ(driver_.Unmounts(), 1u);
    EXPECT_EQ(driver_.Destroys(), 1u);
}

TEST_F(FuseVolumeTest, AnUnmountFromOutsideIsMountedAgainAtTheNextTick) {
    std::shared_ptr<FUSEVolume> v = MakeFolder();
    ASSERT_TRUE(WaitForState(v, FUSEVolume::MOUNTED));
    ASSERT_TRUE(driver_.WaitForLoops(1));
    // Ends the loop without a Shutdown, which is how an unmount by someone else looks to the
    // volume.
    driver_.EndLoop();
    ASSERT_TRUE(WaitForState(v, FUSEVolume::STOPPED));
    Tick();
    // The count is a total, so 2 means the first loop and the one started by this tick.
    ASSERT_TRUE(driver_.WaitForLoops(2));
    EXPECT_EQ(v->GetState(), FUSEVolume::MOUNTED);
    EXPECT_EQ(driver_.Mounts().size(), 2u);
}

// The folder's fs_fuse_mount_options as they ship.
const std::string kDefaultOptions = "-ofsname=orvantifs -odefault_permissions -oauto_unmount -oallow_other";

TEST(FuseMountArgs, OptionsStayOnlyWhereTheSystemHonoursThem) {
    const std::string options = kDefaultOptions;
    struct Row {
        const char* name;
        std::string options;
        // The three flags are, in order: running as root, user_allow_other set in fuse.conf, and
        // fusermount3 present. In the rows allow_other stays if one of the first two holds and
        // default_permissions is given too, and auto_unmount stays if the third holds.
        FUSEVolume::MountConditions conditions;
        bool readOnly;
        std::vector<std::string> args;
        // Counts the options left out. "-oallow_other,fsname=x" is split at the comma; allow_other
        // goes for lack of default_permissions, fsname=x stays as an argument of its own, and the
        // count is 1. Blanks yield no option and so count as 0.
        size_t dropped;
    } rows[] = {
        {"root with fusermount3", options, {true, false, true}, false,
         {"/m", "-ofsname=orvantifs", "-odefault_permissions", "-oauto_unmount", "-oallow_other",
          "-osubtype=orvantifs"}, 0},
        {"user allowed by fuse.conf, read-only", options, {false, true, true}, true,
         {"/m", "-ofsname=orvantifs", "-odefault_permissions", "-oauto_unmount", "-oallow_other",
          "-osubtype=orvantifs", "-oro"}, 0},
        {"user without user_allow_other", options, {false, false, true}, false,
         {"/m", "-ofsname=orvantifs", "-odefault_permissions", "-oauto_unmount", "-osubtype=orvantifs"}, 1},
        {"no fusermount3", options, {true, false, false}, false,
         {"/m", "-ofsname=orvantifs", "-odefault_permissions", "-oallow_other", "-osubtype=orvantifs"}, 1},
        {"allow_other without default_permissions", "-oallow_other,fsname=x", {true, true, true}, false,
         {"/m", "-ofsname=x", "-osubtype=orvantifs"}, 1},
        {"blanks only", "   ", {true, true, true}, false, {"/m", "-osubtype=orvantifs"}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The conditions are passed in, so the rows give the same result whoever runs the test and
        // whatever is installed.
        const FUSEVolume::MountArgs built = FUSEVolume::BuildMountArgs("/m", row.options, row.readOnly, row.conditions);
        EXPECT_EQ(built.args, row.args);
        EXPECT_EQ(built.dropped.size(), row.dropped);
    }
}

TEST(FuseMountArgs, TheHelperGetsTheDriversMountOptionsAndNoneOfTheSessions) {
    struct Row {
        const char* name;
        // The first entry takes the place of the program name and is skipped, which is why a lone
        // "-oro" adds nothing. Options joined by commas are judged one by one: of
        // "-odebug,noatime" just noatime is passed on.
        std::vector<std::string> args;
        std::string options;
    } rows[] = {
        {"the folder's defaults", FUSEVolume::BuildMountArgs("/m", kDefaultOptions, false, {true, false, true}).args,
         "rw,nosuid,nodev,fsname=orvantifs,default_permissions,auto_unmount,allow_other,subtype=orvantifs"},
        {"read-only comes last and wins", {"/m", "-ofsname=x", "-osubtype=orvantifs", "-oro"},
         "rw,nosuid,nodev,fsname=x,subtype=orvantifs,ro"},
        {"session options and plain arguments stay out", {"/m", "-d", "-odebug,noatime", "-omax_read=4096,debug"},
         "rw,nosuid,nodev,noatime,max_read=4096"},
        {"allow_root mounts as allow_other", {"/m", "-oallow_root"}, "rw,nosuid,nodev,allow_other"},
        {"the program name is no option", {"-oro"}, "rw,nosuid,nodev"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The result begins with rw, and a later ro overrides it, so the order of the text is part
        // of what is checked and not just the set of options.
        EXPECT_EQ(FUSEVolume::HelperMountOptions(row.args), row.options);
    }
}

// The real driver and the real system calls: the kernel mounts the volume.
class FuseRealMountTest : public FuseVolumeTest {
protected:
    void SetUp() override {
        // The base set-up runs first and installs the replacements; the lines after it take them
        // out again, so their order can't be turned round.
        FuseVolumeTest::SetUp();
        FUSEVolume::SetSystemCallsForTesting(nullptr);
        FUSEVolume::SetDevicePathForTesting("");
        FuseDriver::InstallForTesting(nullptr);
        // Makes the parent of the mount point on the real file system.
        std::filesystem::create_directories(base_.path() + "/mnt");
    }
    void TearDown() override {
        // Detaches whatever a failed test left behind, before the temporary folders are removed.
        // Mounts can lie on top of each other at one place, hence the loop, and its limit keeps a
        // mount that can't be removed from blocking the run.
        for (int i = 0; i < 20 && OwnMountAt(mountPoint_); ++i) ::umount2(mountPoint_.c_str(), MNT_DETACH);
        FuseVolumeTest::TearDown();
    }
    static bool OwnMountAt(const std::string& point) {
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        // Looks for the mount point between blanks and for the type after the separator, so
        // neither a longer path nor another file system at the same place counts. The text is
        // compared as it stands, without undoing the octal escapes of mountinfo.
        while (std::getline(in, line))
            if (line.find(" " + point + " ") != std::string::npos && line.find(" - fuse.orvantifs ") != std::string::npos)
                return true;
        return false;
    }
    // The open descriptors of the device and of sockets.
    static size_t DeviceAndSocketDescriptors() {
        size_t found = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // A descriptor may be closed between the listing and this read. The error code then
            // leaves the target empty, and it isn't counted.
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (target == "/dev/fuse" || target.rfind("socket:", 0) == 0) ++found;
        }
        return found;
    }
    // The copies of this process forked and never turned into another
    // program: a mount that waits for one ends once it is gone.
    static void EndForkedCopies() {
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        // The kernel lists children by the thread that forked them, so the list of each thread has
        // to be read.
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream children(task.path() / "children");
            pid_t pid = 0;
            while (children >> pid) {
                std::error_code ec;
                // A forked child keeps this program's exe link until it executes another one, so a
                // running fusermount3 differs and is left alone. A child that has already gone
                // gives an empty path, which doesn't match either.
                if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == self)
                    ::kill(pid, SIGKILL);
            }
        }
    }
};

// Another thread holds the C library's environment lock nearly all the time:
// a mount that forks this process and sets the environment in the child
// waits for that child for ever.
TEST_F(FuseRealMountTest, AVolumeMountsWhileAnotherThreadKeepsChangingTheEnvironment) {
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        // Alternates between two values of different length, so each pass has a real change to
        // make. Relaxed order is enough, since the flag carries no other data and the join does
        // the synchronising.
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
            ::setenv("QFUSE_TEST_CHANGING", (i & 1) != 0 ? "a" : "bb", 1);
    });
    // Taken before the first mount, as the base for the comparison at the end, which shows
    // descriptors left open by a round.
    const size_t descriptors = DeviceAndSocketDescriptors();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::shared_ptr<FUSEVolume> v = MakeFolder();
        ASSERT_TRUE(v);
        const bool mounted = WaitForState(v, FUSEVolume::MOUNTED);
        // The driver tries once more when a mount fails.
        for (int i = 0; !mounted && i < 100 && v->GetState() == FUSEVolume::STARTING; ++i) {
            EndForkedCopies();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The kernel's own list has to agree with the state the volume reports, for a failed mount
        // as well.
        EXPECT_EQ(OwnMountAt(mountPoint_), mounted);
        Release();
        DropAndWaitGone(v);
        EXPECT_FALSE(OwnMountAt(mountPoint_));
        // Leaves the loop instead of the test, so the thread is still stopped and joined below.
        if (!mounted) break;
    }
    stop.store(true);
    changer.join();
    // Each unmounted volume closed its device and the helper's socket.
    EXPECT_EQ(DeviceAndSocketDescriptors(), descriptors);
}

TEST(FuseMountInfo, OwnMountIsTheSubtypeAtTheMountPoint) {
    // The number of fields before the " - " varies: the first two lines have one optional field
    // there and the third has none, so the type must be found by the separator and not by its
    // position.
    const std::string info =
        "36 35 98:0 / /mnt/other rw,noatime master:1 - fuse.orvantifs orvantifs rw\n"
        "37 35 0:52 / /home/u/My\\040Files rw,nosuid shared:2 - fuse.orvantifs orvantifs rw,user_id=0\n"
        "38 35 0:53 / /home/u/foreign rw - fuse.sshfs host: rw\n";
    // mountinfo writes a blank in a path as \040, so the path has to be decoded before it is
    // compared with "My Files".
    EXPECT_TRUE(FUSEVolume::MountInfoHasOwnMount(info, "/home/u/My Files"));
    EXPECT_TRUE(FUSEVolume::MountInfoHasOwnMount(info, "/mnt/other"));
    // Something is mounted here, but its type is fuse.sshfs, so it isn't the volume's own mount.
    EXPECT_FALSE(FUSEVolume::MountInfoHasOwnMount(info, "/home/u/foreign"));
    // The mount point has to match as a whole; being the beginning of "/home/u/My Files" isn't
    // enough.
    EXPECT_FALSE(FUSEVolume::MountInfoHasOwnMount(info, "/home/u/My"));
    EXPECT_FALSE(FUSEVolume::MountInfoHasOwnMount("", "/mnt/other"));
}

}  // namespace fuse_volume_test
