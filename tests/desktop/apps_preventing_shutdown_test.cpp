// The question asked at quit while programs hold files of a mounted
// on-demand volume, against a notification server written here on a private
// session bus. The holders are real processes with a file open on a volume
// the kernel mounted (skipped, with the reason, where this machine cannot
// mount one); the failing checks are checks that fail.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/files/strategy/FuseVolume.h"
#include "desktop/AppsPreventingShutdown.h"
#include "desktop/DesktopBus.h"
#include "desktop/SessionBus.h"
#include "fs/FileEntryExtra.h"
#include "fs/LineCapture.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseTestFolder.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"

namespace apps_preventing_shutdown_test {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kStall = std::chrono::seconds(30);
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// Not 0, because a replaces_id of 0 marks a new notification. A test can so tell the first Notify
// (0) from a replacement (41).
constexpr uint32_t kFirstId = 41;

// The agent's side and the notification server on a bus of its own: Notify
// answers the id it replaces, else a new one. Without the server nobody owns
// its name.
class QuitSide {
public:
    // The server comes up before the question exists, so that its first Notify finds an owner of
    // the name. The question itself is made on the loop thread, where every later use of it also
    // runs.
    explicit QuitSide(AppsPreventingShutdown::AppsCheck check, bool withServer = true) {
        if (withServer) {
            server_.emplace(session_, kNotifications, kNotificationsPath,
                            [this](const FakeService::Call& call, sd_bus_message* reply) {
                                if (call.member != "Notify") return 0;
                                // numbers: replaces_id, then the expiry.
                                const uint32_t replaces =
                                    call.numbers.empty() ? 0 : static_cast<uint32_t>(call.numbers[0]);
                                // The first Notify has replaces_id 0 and gets 41, leaving nextId_
                                // at 42; a second one replacing 41 gets 41 again.
                                return sd_bus_message_append(reply, "u", replaces != 0 ? replaces : nextId_++);
                            });
        }
        EXPECT_TRUE(bus_.Connected());
        loop_ = std::thread([this] { bus_.Run(); });
        OnLoop([&] { question_ = std::make_unique<AppsPreventingShutdown>(bus_, std::move(check)); });
    }
    ~QuitSide() {
        // The question goes first, on its own thread while the loop still runs; after Stop there
        // would be no loop left to run the task.
        OnLoop([this] { question_.reset(); });
        bus_.Stop();
        loop_.join();
    }
    QuitSide(const QuitSide&) = delete;
    QuitSide& operator=(const QuitSide&) = delete;

    template <class F>
    void OnLoop(F fn) {
        RunOnBusLoop(bus_, std::move(fn), kStall);
    }
    // Asks as the shell does at quit; Answer gives what it decided.
    void Quit() {
        // The promise takes one value only, so a QuitSide serves a single Quit. A new question
        // needs a new QuitSide.
        OnLoop([this] { question_->Check([this](bool quit) { answer_.set_value(quit); }); });
    }
    // Gives nullopt while nothing is decided, so a limit of 0 just polls. Once it has returned a
    // value the future is spent and must not be asked again.
    std::optional<bool> Answer(std::chrono::seconds limit = kStall) {
        if (answerFuture_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return answerFuture_.get();
    }
    bool Asking() {
        bool asking = false;
        OnLoop([&] { asking = question_->Asking(); });
        return asking;
    }

    std::vector<FakeService::Call> Calls(const std::string& member) {
        std::vector<FakeService::Call> out;
        if (!server_) return out;
        for (const FakeService::Call& call : server_->Calls())
            if (call.member == member) out.push_back(call);
        return out;
    }
    // The Notify calls once count of them arrived.
    std::vector<FakeService::Call> WaitForNotify(size_t count) {
        std::vector<FakeService::Call> notify;
        // A timeout records a failure but does not end the test, and the shorter list is still
        // returned. Callers therefore check its size before they index into it.
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] {
                notify = Calls("Notify");
                return notify.size() >= count;
            },
            kStall))
            << "Notify sent " << notify.size() << " times";
        return notify;
    }
    // Looks through all calls recorded so far, so a close that came before this call counts too.
    bool WaitForClose(uint32_t id) {
        return testsupport::WaitUntil(
            [&] {
                for (const FakeService::Call& call : Calls("CloseNotification"))
                    if (!call.numbers.empty() && call.numbers[0] == id) return true;
                return false;
            },
            kStall);
    }
    // The notification server's signals, or another connection's.
    void Click(uint32_t id, const char* action, bool fromImpostor = false) {
        (fromImpostor ? impostor_ : *server_)
            .Emit(
                "ActionInvoked", [=](sd_bus_message* m) { return sd_bus_message_append(m, "us", id, action); },
                kNotifications);
    }
    // Sent on the server's own connection; needs a QuitSide made with the server, as server_ is
    // empty otherwise.
    void Dismiss(uint32_t id) {
        server_->Emit(
            "NotificationClosed", [=](sd_bus_message* m) { return sd_bus_message_append(m, "uu", id, 2u); },
            kNotifications);
    }

private:
    // Declared first because the server, the impostor and bus_ are all built from it. Members are
    // destroyed in reverse, so the bus daemon outlives its clients.
    PrivateSessionBus session_;
    uint32_t nextId_ = kFirstId;
    std::optional<FakeService> server_;
    FakeService impostor_{session_, "org.test.Impostor", kNotificationsPath, nullptr};
    DesktopBus bus_{session_.Address()};
    std::thread loop_;
    std::unique_ptr<AppsPreventingShutdown> question_;
    std::promise<bool> answer_;
    // Must follow answer_, whose future it takes while the members are initialised; a promise
    // gives its future out once.
    std::future<bool> answerFuture_ = answer_.get_future();
};

// The body's lines between its first and its last paragraph: the programs.
std::vector<std::string> Listed(const FakeService::Call& notify) {
    // For the body "Intro\n\na\nb\n\nOutro" the first blank line is at 5 and the last at 10, so
    // the lines between are "a" and "b".
    std::vector<std::string> lines;
    if (notify.strings.size() < 4) return lines;
    const std::string& body = notify.strings[3];
    size_t at = body.find("\n\n");
    const size_t end = body.rfind("\n\n");
    // With no blank line, or just one, there is no middle part and the list is empty.
    if (at == std::string::npos || end == at) return lines;
    at += 2;
    while (at < end) {
        size_t next = body.find('\n', at);
        if (next == std::string::npos || next > end) next = end;
        lines.push_back(body.substr(at, next - at));
        at = next + 1;
    }
    return lines;
}

// ---- Checks that fail or cannot finish: no mount needed.

TEST(QuitQuestionTest, ACheckThatFailsOrCannotFinishAsksTheUserAndGoesOnAsking) {
    struct Case {
        const char* what;
        AppsPreventingShutdown::AppsCheck check;
    };
    // Both cases come without a list of holders. The false in the first marks the empty list as
    // incomplete, so it must not pass for "nobody holds a file"; the second never returns a result
    // at all.
    const std::vector<Case> cases = {
        {"ran out of time", [] { return FuseVolume::AppsAccessingResult{{}, false}; }},
        {"threw", []() -> FuseVolume::AppsAccessingResult { throw std::runtime_error("no /proc"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QuitSide side(c.check);
        side.Quit();
        const std::vector<FakeService::Call> first = side.WaitForNotify(1);
        ASSERT_FALSE(first.empty());
        ASSERT_GE(first[0].strings.size(), 4u);
        EXPECT_EQ(first[0].strings[2], "Force Quit Agent");
        EXPECT_THAT(first[0].strings[3], HasSubstr("could not find out which apps"));
        // Asked again in place while the answer is open.
        const std::vector<FakeService::Call> again = side.WaitForNotify(2);
        ASSERT_GE(again.size(), 2u);
        EXPECT_EQ(again[1].numbers[0], kFirstId);
        // Two rounds have gone by without a complete check, and neither has settled the quit by
        // itself.
        EXPECT_EQ(side.Answer(std::chrono::seconds(0)), std::nullopt);
        side.Click(kFirstId, "100");
        // "100" is the action key of "Force Quit", so the answer is true although the check still
        // fails.
        EXPECT_EQ(side.Answer(), true);
        EXPECT_TRUE(side.WaitForClose(kFirstId));
    }
}

TEST(QuitQuestionTest, OnlyTheServerThatShowedItAnswersAndKeepRunningOrADismissalKeepsTheAgent) {
    struct Case {
        const char* what;
        std::function<void(QuitSide&)> answer;
    };
    const std::vector<Case> cases = {
        {"Keep running", [](QuitSide& side) { side.Click(kFirstId, "0"); }},
        {"dismissed", [](QuitSide& side) { side.Dismiss(kFirstId); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This check never completes, so the question cannot settle by itself and the signals
        // below are the only thing that can end it.
        QuitSide side([] { return FuseVolume::AppsAccessingResult{{}, false}; });
        side.Quit();
        // Replaced in place: the agent has the server's answer to the first.
        const std::vector<FakeService::Call> notify = side.WaitForNotify(2);
        ASSERT_GE(notify.size(), 2u);
        ASSERT_EQ(notify[1].numbers[0], kFirstId);
        // Any program on the bus can send these: another's quit is no answer,
        // nor is the click of a notification that is not this one.
        side.Click(kFirstId, "100", true);
        // The right connection but the wrong id, 42. Had this "100" or the impostor's been
        // accepted, the answer below would be true instead of false.
        side.Click(kFirstId + 1, "100");
        // The right id and connection, but a key that is neither of the two buttons.
        side.Click(kFirstId, "default");
        c.answer(side);
        EXPECT_EQ(side.Answer(), false);
        EXPECT_FALSE(side.Asking());
    }
}

// ---- Real holders on a volume the kernel mounted.

// Why no volume can be mounted here; empty when one can (root mounts
// directly, and a probe mount without a server shows it may).
std::string MountUnusable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("no usable /dev/fuse: ") + std::strerror(errno);
    std::string reason;
    if (::geteuid() != 0) {
        reason = "not root: the in-process mount needs the mount call itself";
    } else {
        testsupport::TempDir dir("apps-mount-probe-");
        // The kernel reads rootmode as octal, and 40000 is the file type of a directory, matching
        // the mount point.
        const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
        // Nobody serves requests on fd, so the probe folder is never looked into: it is mounted
        // and detached straight away. A failure becomes the text shown for the skipped test.
        if (::mount("probe", dir.path().c_str(), "fuse.probe", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            reason = std::string("mounting is not permitted here: ") + std::strerror(errno);
        else
            ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    ::close(fd);
    return reason;
}

// Runs a real core with one on-demand volume mounted through the kernel, and keeps the child
// processes that hold its file. Tests pair it with a QuitSide whose check reads this mount.
// Holders and volumes are recorded as they are made, so that TearDown can end them even after a
// failed assertion.
class HoldersTest : public RunningCoreFixture<SyncFilesController> {
protected:
    void SetUp() override {
        // Skipping returns before anything is started. started_ stays false, and TearDown then
        // leaves the core and the base fixture alone.
        if (const std::string reason = MountUnusable(); !reason.empty()) GTEST_SKIP() << reason;
        MessageThreadFixture::SetUp();
        StartCore();
        // Set before Mount, so that a mount that fails halfway is still torn down.
        started_ = true;
        // The file is in the store before Mount creates the trees over that folder.
        std::ofstream(storage_.path() + "/open.bin") << "held";
        Mount();
    }
    void TearDown() override {
        if (!started_) return;
        // Holders go first, so that no open file of theirs keeps the volume busy while it shuts
        // down.
        EndHolders();
        for (const std::shared_ptr<FUSEVolume>& v : volumes_) {
            OnCore([&] { v->Shutdown(); });
            // A volume that has not stopped within 30 seconds is detached, so that the mount does
            // not stay behind on the machine.
            if (!testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::STOPPED; }, kStall))
                ::umount2(v->GetMountPath().c_str(), MNT_DETACH);
        }
        // A stopped volume has handed its driver's references to the core
        // thread; they go there while the controllers they name still live.
        OnCore([] {});
        StopCore();
        volumes_.clear();
        // The maker captures this fixture and is held statically, so it must be cleared before the
        // fixture is destroyed.
        FuseVolume::SetMaker({});
        MessageThreadFixture::TearDown();
    }
    template <class F>
    void OnCore(F fn) {
        // Waits for the task to finish, which is why callers may capture their locals by
        // reference. An empty task serves as a barrier.
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }

    void Mount() {
        // Has to be set before StartOnDemand, which obtains its volume through it. Keeping a
        // second reference here lets the tests watch the volume's state and shut it down.
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            auto volume = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            volumes_.push_back(volume);
            return volume;
        });
        std::shared_ptr<TransferSettings> settings = NewSettings();
        auto ctx = std::make_shared<ShareContext>();
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(9, testsupport::CountingPeer(1)), settings);
        auto fc = std::make_shared<fusetest::SelectiveController>(settings, ctx);
        const std::string store = storage_.path();
        OnCore([&] {
            fc->SetPath(store);
            fc->CreateTrees();
            FileEntryExtra(&fc->GetTree()->Root()).Set(0, store.data(), store.size(), store.size() + 1);
            fc->UseDiskPool(diskIo_, diskIo_->CreateAnonymousPool(1, false));
            fc->StartOnDemand(mount_, errors_);
        });
        controllers_.push_back(fc);
        // Guards the back() below, which needs at least one volume.
        ASSERT_FALSE(volumes_.empty());
        // StartOnDemand returning does not mean the mount is up, and a holder needs the mounted
        // file.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return volumes_.back()->GetState() == FUSEVolume::MOUNTED; },
                                           kStall));
    }

    // A child of this program keeping the volume's file open until it is
    // ended; its executable path.
    std::string StartHolder(const char* name) {
        // The pipe is the handshake: the child writes its byte only after the file is open, so
        // once read returns 1 the holder really holds it.
        int ready[2];
        if (pipe(ready) != 0) return "";
        // Built before the fork: other threads are running, so the child should keep to plain
        // system calls and not allocate.
        const std::string file = mount_ + "/open.bin";
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // Changes only the process's short name. The executable path, which the tests expect
            // in the question, stays the same.
            prctl(PR_SET_NAME, name);
            if (open(file.c_str(), O_RDONLY) < 0) _exit(3);
            if (write(ready[1], "x", 1) != 1) _exit(4);
            for (;;) pause();
        }
        // The parent must drop its own writing end. Otherwise a child that exits with 3 or 4 would
        // never produce an end of file, and the read would block forever.
        close(ready[1]);
        char byte = 0;
        const ssize_t n = pid > 0 ? read(ready[0], &byte, 1) : -1;
        close(ready[0]);
        // Recorded even when the handshake failed, so that EndHolders still reaps the child.
        if (pid > 0) holders_.push_back(pid);
        EXPECT_EQ(n, 1) << "the holder could not open " << file;
        char exe[PATH_MAX];
        // The child was forked without an exec, so this program's path is the child's as well.
        // readlink adds no terminating null, hence the explicit length.
        const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe);
        return len > 0 ? std::string(exe, static_cast<size_t>(len)) : "";
    }
    void EndHolders() {
        for (pid_t pid : holders_) {
            kill(pid, SIGKILL);
            // Reaping also waits for the exit, so after this the child's open file is closed and a
            // new check cannot find it.
            waitpid(pid, nullptr, 0);
        }
        holders_.clear();
    }
    AppsPreventingShutdown::AppsCheck Check() const {
        // Copies the path instead of capturing the fixture, so the check can run on another thread
        // without touching the fixture's members.
        return [mount = mount_] { return FuseVolume::GetAppsAccessingToFuse(mount); };
    }

    bool started_ = false;
    testsupport::TempDir base_{"apps-holders-"};
    testsupport::TempDir storage_{"apps-holders-store-"};
    // Initialised from base_, so it has to be declared after it.
    std::string mount_ = base_.path() + "/mnt";
    std::shared_ptr<NullErrorHandler> errors_ = std::make_shared<NullErrorHandler>();
    std::vector<std::shared_ptr<FUSEVolume>> volumes_;
    std::vector<pid_t> holders_;
};

TEST_F(HoldersTest, NobodyHoldingAFileQuitsAtOnceWithoutANotification) {
    QuitSide side(Check());
    side.Quit();
    EXPECT_EQ(side.Answer(), true);
    // Looked at only after the answer, when the whole quit is over; earlier, an empty list would
    // prove nothing.
    EXPECT_TRUE(side.Calls("Notify").empty());
}

TEST_F(HoldersTest, AHolderIsListedAndTheQuitGoesOnOnceItEnds) {
    const std::string program = StartHolder("qholder");
    QuitSide side(Check());
    side.Quit();
    const std::vector<FakeService::Call> first = side.WaitForNotify(1);
    ASSERT_FALSE(first.empty());
    const FakeService::Call& notify = first[0];
    // app_name, app_icon, summary, body, the actions as key and label, hints.
    ASSERT_GE(notify.strings.size(), 8u);
    EXPECT_EQ(notify.strings[2], "Force Quit Agent");
    EXPECT_THAT(notify.strings[3], HasSubstr("These apps are preventing the Orvanti Quorbel Agent"));
    // Strings 4 to 7 are the two buttons as key and label pairs. The keys "100" and "0" are what
    // the tests send back as clicks.
    EXPECT_EQ(std::vector<std::string>(notify.strings.begin() + 4, notify.strings.begin() + 8),
              (std::vector<std::string>{"100", "Force Quit", "0", "Keep running"}));
    EXPECT_EQ(Listed(notify), std::vector<std::string>{program});
    // 0 because nothing is replaced yet; the next Notify names 41, the id the server gave to this
    // one.
    EXPECT_EQ(notify.numbers[0], 0);
    // Read again in 2 s and replaced in place.
    const std::vector<FakeService::Call> again = side.WaitForNotify(2);
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(again[1].numbers[0], kFirstId);
    EXPECT_EQ(Listed(again[1]), std::vector<std::string>{program});
    EXPECT_EQ(side.Answer(std::chrono::seconds(0)), std::nullopt);

    EndHolders();
    // Nobody clicked: a later check finds the holder gone, and that alone turns the open question
    // into a quit.
    EXPECT_EQ(side.Answer(), true);
    EXPECT_TRUE(side.WaitForClose(kFirstId));
}

TEST_F(HoldersTest, KeepRunningKeepsTheAgentWhileTheHolderStays) {
    StartHolder("qholder");
    QuitSide side(Check());
    side.Quit();
    side.WaitForNotify(1);
    side.Click(kFirstId, "0");
    // False while the holder is still alive, so it is the click that decided. TearDown ends the
    // holder.
    EXPECT_EQ(side.Answer(), false);
    EXPECT_TRUE(side.WaitForClose(kFirstId));
    EXPECT_FALSE(side.Asking());
}

TEST_F(HoldersTest, WithoutANotificationServerOneLineAndTheQuitWaitsForTheHolder) {
    StartHolder("qholder");
    // Capturing starts before the question is made, so that its first line cannot be missed.
    LineCapture log;
    QuitSide side(Check(), false);
    side.Quit();
    std::vector<std::string> said;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            for (const std::string& line : log.Take())
                if (line.find("[UI] Apps hold files") != std::string::npos) said.push_back(line);
            return !said.empty();
        },
        kStall));
    // With no way to ask, the quit is neither granted nor refused while the file is held.
    EXPECT_EQ(side.Answer(std::chrono::seconds(0)), std::nullopt);
    EndHolders();
    EXPECT_EQ(side.Answer(), true);
    // Gathers what was logged after the first line. Later rounds must not repeat it, so the total
    // stays at 1 however often the check ran.
    for (const std::string& line : log.Take())
        if (line.find("[UI] Apps hold files") != std::string::npos) said.push_back(line);
    EXPECT_EQ(said.size(), 1u) << testing::PrintToString(said);
}

TEST_F(HoldersTest, TwoProcessesOfOneProgramAreListedTwice) {
    const std::string program = StartHolder("qfirst");
    StartHolder("qsecond");
    QuitSide side(Check());
    side.Quit();
    const std::vector<FakeService::Call> notify = side.WaitForNotify(1);
    ASSERT_FALSE(notify.empty());
    // Both children are forks of this test program, so their paths are equal although their
    // process names differ. Entries are listed per process and not merged by path.
    EXPECT_EQ(Listed(notify[0]), (std::vector<std::string>{program, program}));
    side.Click(kFirstId, "100");
    EXPECT_EQ(side.Answer(), true);
}

}  // namespace apps_preventing_shutdown_test
