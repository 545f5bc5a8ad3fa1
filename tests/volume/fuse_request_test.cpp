// The request framework and its dispatch with the recording driver, the
// real core thread and a real disk pool: every request kind is answered
// exactly once, whatever its steps answer, and an exclusive request holds
// the later ones, in order, until it is destroyed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/status/ErrorHandler.h"
#include "core/NullErrorHandler.h"
#include "core/RunningCoreFixture.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "fs/FileEntryExtra.h"
#include "fs/FuseFileHandle.h"
#include "fs/ShareContext.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseRequest.h"
#include "volume/FuseTestDriver.h"
#include "volume/FuseMountedFolder.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/LogTestLines.h"
#include "support/TestFiles.h"
#include "support/TestFolderKey.h"
#include "core/transfer/BaseTransfer.h"
#include "util/posix/ChildProcess.h"

namespace fuse_request_test {

using fusetest::FuseTestDriver;
using State = FuseRequest::State;

// The steps of the requests, in the order they ran, from every thread.
class Trace {
public:
    // Called from whichever thread runs a step, so the recorded order is the order in which the
    // threads got the lock.
    void Add(std::string step) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.push_back(std::move(step));
    }
    // Returns a copy made under the lock, so a caller can walk the steps while other threads keep
    // adding to them.
    std::vector<std::string> Steps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }
    // The steps with the given suffix (":check", ":perform", ...).
    std::vector<std::string> Of(const std::string& suffix) {
        // Gives the request names with the suffix cut off: a recorded "x1:perform" asked for with
        // ":perform" yields "x1". A step that is nothing but the suffix is skipped, as it has no
        // name. It walks the copy from Steps() and takes no lock itself, since mutex_ is not
        // recursive.
        std::vector<std::string> result;
        for (const std::string& s : Steps())
            if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
                result.push_back(s.substr(0, s.size() - suffix.size()));
        return result;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

// What each step of a scripted request does: answer with an errno (-1:
// no answer) and then give a state.
struct Step {
    // Zero is a real answer, the success reply, so "no answer" has to be negative; Run replies for
    // every value from 0 up.
    int answer = -1;
    State state = FuseRequest::DONE;
};

struct Script {
    // The defaults make a plain successful request: the check lets it through without an answer
    // and the core step replies 0 and ends it. The two disk steps come into play only when a
    // script gives RUN_ON_DISK or RUN_AFTER_DISK. In a braced script the steps are listed in this
    // order and those left out keep their defaults, so {{ENOENT, DONE}} changes the check alone.
    Step check{-1, FuseRequest::PROCEED};
    Step perform{0, FuseRequest::DONE};
    Step onDisk{-1, FuseRequest::RUN_AFTER_DISK};
    Step afterDisk{0, FuseRequest::DONE};
    bool exclusive = false;
    // Perform hands the request to the test instead of answering.
    bool holdInPerform = false;
    // Runs first in the disk step (a disk step that takes its time).
    std::function<void()> onDiskFirst = nullptr;
};

// Declared ahead because g_held has to name the type while the class's own Perform fills g_held.
class ScriptedRequest;
// Requests the test holds (DETACHED), destroyed by the test.
std::mutex g_heldMutex;
// Guarded by g_heldMutex. Perform adds to it; a test moves its request out to answer and destroy
// it, and TearDown deals with whatever is still there.
std::vector<std::unique_ptr<ScriptedRequest>> g_held;

// A request kind of the test: the real request base with scripted steps.
class ScriptedRequest final : public FuseRequest {
public:
    // The script is copied into the request, so the caller's Script may go away first. The trace
    // is only pointed to and must outlive the request, whose destructor still writes to it.
    ScriptedRequest(FUSEVolume* volume, fuse_req_t req, std::string name, Script script, Trace* trace)
        : FuseRequest(volume, req), name_(std::move(name)), script_(script), trace_(trace) {}
    // Marks the moment the request is gone. The exclusive-request test needs this mark, since
    // later requests are released by destruction and not by the answer.
    ~ScriptedRequest() override { trace_->Add(name_ + ":destroy"); }

    const char* GetName() const override { return "scripted"; }
    bool IsExclusive() const override { return script_.exclusive; }
    State CheckState() override { return Run("check", script_.check); }
    State Perform() override {
        // The held request takes ownership of itself into g_held, and DETACHED tells the framework
        // to let go of it. Once the lock is released the test may destroy the object, so no member
        // is touched after emplace_back; that is why the trace is written first.
        if (script_.holdInPerform) {
            trace_->Add(name_ + ":perform");
            std::lock_guard<std::mutex> lock(g_heldMutex);
            g_held.emplace_back(this);
            return DETACHED;
        }
        return Run("perform", script_.perform);
    }
    State PerformOnDisk() override {
        // Runs before the step is recorded, so a disk step that blocks here shows no ":disk" in
        // the trace until it is let go.
        if (script_.onDiskFirst) script_.onDiskFirst();
        return Run("disk", script_.onDisk);
    }
    State PerformAfterDisk() override { return Run("after", script_.afterDisk); }

private:
    // The answer and the next state are independent: a script may reply and still ask for another
    // step, which is how the tests provoke a second answer to one request. The step is recorded
    // before the reply, so whoever sees the answer also finds the step in the trace.
    State Run(const char* step, const Step& s) {
        trace_->Add(name_ + ":" + step);
        if (s.answer >= 0) ReplyError(s.answer, "scripted");
        return s.state;
    }
    std::string name_;
    Script script_;
    Trace* trace_;
};

class FuseRequestTest : public fusetest::MountedFolderTest {
protected:
    FuseRequestTest() : MountedFolderTest("qfusereq") {}
    void TearDown() override {
        {
            // Normally nothing is left here; a test that stopped at a failed ASSERT can leave
            // requests held. They are answered first and destroyed afterwards. The braces end the
            // lock before OnCore, whose lambda takes the same mutex on the core's side while this
            // thread waits for it; holding it across the call would block both.
            std::lock_guard<std::mutex> lock(g_heldMutex);
            for (std::unique_ptr<ScriptedRequest>& r : g_held) r->ReplyError(EIO);
        }
        // The held requests go before the base TearDown, because each was built with a pointer to
        // its volume and must not outlive it.
        OnCore([] {
            std::lock_guard<std::mutex> lock(g_heldMutex);
            g_held.clear();
        });
        // The loops end as an unmount would end them; the volumes go with
        // their folders.
        MountedFolderTest::TearDown();
    }

    // A mounted volume of a new folder; withDisk gives the folder a disk pool,
    // configure sets the folder's settings before the start.
    std::shared_ptr<FUSEVolume> MountFolder(bool withDisk,
                                            const std::function<void(TransferSettings&)>& configure = {}) {
        // The controller makes its volume through this maker, so the test would otherwise never
        // see the object. Keeping it in volumes_ gives MountFolder the concrete FUSEVolume it
        // returns.
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            auto volume = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            volumes_.push_back(volume);
            return volume;
        });
        // The settings are changed before the controller is built and started, so the volume
        // starts with the test's values, such as a shorter request time-out.
        std::shared_ptr<TransferSettings> settings = NewSettings();
        if (configure) configure(*settings);
        auto ctx = std::make_shared<ShareContext>();
        ctx->SetKeyAndSettings(testsupport::TestFolderKey(9, testsupport::CountingPeer(1)), settings);
        auto fc = std::make_shared<fusetest::SelectiveController>(settings, ctx);
        // Numbered by the folders made so far, mnt0, then mnt1, so that a test mounting one folder
        // per table row gets a separate mount point each time. All of them share the one storage
        // folder.
        const std::string mountPoint = base_.path() + "/mnt" + std::to_string(controllers_.size());
        // The path, the trees, the root's extra record and the disk pool are all in place before
        // StartOnDemand, which comes last. A folder mounted without a pool has no disk work to
        // offer: a request that asks for RUN_ON_DISK there is answered 11 (EAGAIN).
        OnCore([&] {
            fc->SetPath(storage_.path());
            fc->CreateTrees();
            const std::string& root = storage_.path();
            FileEntryExtra(&fc->GetTree()->Root()).Set(0, root.data(), root.size(), root.size() + 1);
            if (withDisk) fc->UseDiskPool(diskIo_, diskIo_->CreateAnonymousPool(1, false));
            fc->StartOnDemand(mountPoint, errors_);
        });
        // Added before the wait below, so that size() counts this folder too: with the second
        // folder of a test, WaitForLoops waits for two loops.
        controllers_.push_back(fc);
        std::shared_ptr<FUSEVolume> v = volumes_.back();
        // These are EXPECT and not ASSERT because the function returns a value, which ASSERT does
        // not allow. After a failed mount the volume is still returned and the test goes on with
        // the failure noted.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::MOUNTED; },
                                           std::chrono::seconds(30)));
        EXPECT_TRUE(driver_.WaitForLoops(controllers_.size()));
        return v;
    }

    // Sends a request of the script on the loop thread; its handle.
    fuse_req_t Send(FUSEVolume& v, const std::string& name, const Script& script) {
        // The handle is made here and returned, since it is the key under which AnswersTo later
        // finds the replies. The lambda refers to this function's locals, so RunOnLoop has to be
        // through with it before Send returns.
        fuse_req_t req = driver_.NewRequest();
        EXPECT_TRUE(driver_.RunOnLoop(
            [&] { v.ProcessRequest(std::make_unique<ScriptedRequest>(&v, req, name, script, &trace_)); }));
        return req;
    }

    // Waits until every request of the volume is gone.
    bool Settled(FUSEVolume& v) {
        // A request may still be on the core or a disk thread when Send returns. Once none is
        // active, no further answer can come, so tests call this before they compare the list of
        // answers.
        return testsupport::WaitUntil([&] { return v.HasNoActiveRequests(); }, std::chrono::seconds(30));
    }

    // One trace serves every volume and request of a test, so requests that must be told apart
    // need different names, across table rows too.
    Trace trace_;
};

constexpr State PROCEED = FuseRequest::PROCEED;
constexpr State RUN_ON_DISK = FuseRequest::RUN_ON_DISK;
constexpr State RUN_AFTER_DISK = FuseRequest::RUN_AFTER_DISK;
constexpr State DONE = FuseRequest::DONE;

// Each row mounts its own folder and sends one request. The whole list of answers is compared with
// a single expected one, so a missing answer fails the row just as a second one does.
TEST_F(FuseRequestTest, EveryKindIsAnsweredExactlyOnce) {
    struct Row {
        const char* what;
        bool withDisk;
        // Closed for requests before the request is sent.
        bool closed;
        Script script;
        std::string answer;
        // A line the answer logs, or empty.
        std::string line;
    };
    // Each script is built so that a wrong path shows. In "to the disk from the first check" the
    // core step would answer 5 (EIO), so the expected 0 proves it was skipped. In "after-disk at
    // once from the core" the disk step would end without an answer, so 28 (ENOSPC) can only come
    // from the after-disk step. In "a failed disk step" the replies are 5 and then 0, and only the
    // 5 may reach the driver.
    const std::vector<Row> rows = {
        {"answered in its first check", false, false, {{ENOENT, DONE}}, "reply_err:2", "failed with error 2: scripted"},
        {"success on the core", false, false, {{-1, PROCEED}, {0, DONE}}, "reply_err:0", ""},
        {"errno on the core", false, false, {{-1, PROCEED}, {EACCES, DONE}}, "reply_err:13", ""},
        {"after the disk step", true, false,
         {{-1, PROCEED}, {-1, RUN_ON_DISK}, {-1, RUN_AFTER_DISK}, {0, DONE}}, "reply_err:0", ""},
        {"answered on the disk step", true, false,
         {{-1, PROCEED}, {-1, RUN_ON_DISK}, {0, DONE}, {EIO, DONE}}, "reply_err:0", ""},
        {"a failed disk step, then the after-disk step answers too", true, false,
         {{-1, PROCEED}, {-1, RUN_ON_DISK}, {EIO, RUN_AFTER_DISK}, {0, DONE}}, "reply_err:5", ""},
        {"to the disk from the first check", true, false,
         {{-1, RUN_ON_DISK}, {EIO, DONE}, {-1, RUN_AFTER_DISK}, {0, DONE}}, "reply_err:0", ""},
        {"after-disk at once from the core", false, false,
         {{-1, PROCEED}, {-1, RUN_AFTER_DISK}, {-1, DONE}, {ENOSPC, DONE}}, "reply_err:28", ""},
        {"no disk work left", false, false, {{-1, PROCEED}, {-1, RUN_ON_DISK}}, "reply_err:11",
         "failed with error 11: Won't process jobs anymore, shutdown = 0"},
        {"closed before the core step", false, true, {{-1, PROCEED}, {0, DONE}}, "reply_err:32",
         "failed with error 32"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::shared_ptr<FUSEVolume> v = MountFolder(row.withDisk);
        // Closed after the mount and before the request, so the request is sent normally and is
        // turned away with 32 (EPIPE) before its core step.
        if (row.closed) v->CloseForRequests();
        // The result is thrown away on purpose: it drops the lines logged by the mount and by
        // earlier rows, so the search below sees only those of this request.
        TakeNewLogTexts();
        fuse_req_t req = Send(*v, row.what, row.script);
        ASSERT_TRUE(Settled(*v));
        // An empty turn on the core lets it finish what it was still doing before the answers and
        // the log are looked at.
        OnCore([] {});
        EXPECT_EQ(driver_.AnswersTo(req), std::vector<std::string>{row.answer});
        // With LOG_FILES masked out no line is written, so the log is checked only when it is
        // enabled; the answer is checked either way.
        if (!row.line.empty() && IsLogMaskEnabled(LOG_FILES)) {
            bool logged = false;
            for (const std::string& line : TakeNewLogTexts()) logged = logged || line.find(row.line) != std::string::npos;
            EXPECT_TRUE(logged) << row.line;
        }
        // The closed volume performs nothing.
        if (row.closed) {
            // The request carries the row's text as its name and the trace still holds the earlier
            // rows, so only this row's name is counted.
            const std::vector<std::string> performed = trace_.Of(":perform");
            EXPECT_EQ(std::count(performed.begin(), performed.end(), row.what), 0);
        }
    }
}

TEST_F(FuseRequestTest, ADiskJobDroppedUnrunAnswersRejected) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    fuse_req_t req = driver_.NewRequest();
    // The job owns the request and is destroyed without ever going to a pool, so the answer has to
    // come from destruction alone. 32 is EPIPE. The request must also stop counting as active, or
    // the volume would wait for it for ever.
    OnCore([&] {
        auto job = std::make_unique<FuseDiskJob>(std::make_unique<ScriptedRequest>(v.get(), req, "dropped", Script{}, &trace_));
        job.reset();
    });
    EXPECT_EQ(driver_.AnswersTo(req), std::vector<std::string>{"reply_err:32"});
    EXPECT_TRUE(trace_.Of(":disk").empty());
    EXPECT_TRUE(v->HasNoActiveRequests());
}

TEST_F(FuseRequestTest, WhileShuttingDownTheAdaptersAnswerEpipeAndForgetOnlyTheEmptyAnswer) {
    std::shared_ptr<FUSEVolume> v = MountFolder(false);
    OnCore([&] { v->Shutdown(); });
    ASSERT_TRUE(v->IsShuttingDown());
    const fuse_lowlevel_ops ops = driver_.Ops();
    fuse_req_t mkdir = driver_.NewRequest();
    fuse_req_t forget = driver_.NewRequest();
    fuse_req_t forgetMulti = driver_.NewRequest();
    fuse_req_t disk = driver_.NewRequest();
    // The three operations go through the driver's table and meet its shutdown check; the "late"
    // request is put straight into ProcessRequest, past that check, and gets as far as asking for
    // disk work. Hence the different errors below, 32 (EPIPE) for mkdir and 11 (EAGAIN) for the
    // late one. A forget has no error reply in the protocol, so it gets the empty answer even now.
    ASSERT_TRUE(driver_.RunOnLoop([&] {
        ops.mkdir(mkdir, 1, "d", 0755);
        ops.forget(forget, 2, 1);
        fuse_forget_data items[1] = {{2, 1}};
        ops.forget_multi(forgetMulti, 1, items);
        // A request already on its way finds no disk work left.
        v->ProcessRequest(std::make_unique<ScriptedRequest>(v.get(), disk, "late", Script{{-1, RUN_ON_DISK}}, &trace_));
    }));
    ASSERT_TRUE(Settled(*v));
    EXPECT_EQ(driver_.AnswersTo(mkdir), std::vector<std::string>{"reply_err:32"});
    EXPECT_EQ(driver_.AnswersTo(forget), std::vector<std::string>{"reply_none"});
    EXPECT_EQ(driver_.AnswersTo(forgetMulti), std::vector<std::string>{"reply_none"});
    EXPECT_EQ(driver_.AnswersTo(disk), std::vector<std::string>{"reply_err:11"});
}

// The core thread looking at a path in its own volume would wait for
// itself: its requests are answered EDEADLK at once, anyone else's run.
TEST_F(FuseRequestTest, ARequestOfTheCoreThreadItselfIsAnsweredDeadlockAvoided) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    // The kernel's thread number of the core loop, which is what a request carries as its caller.
    // Zero would mean the number is not known, and the comparison under test would then prove
    // nothing.
    const int32_t core = SyncMessageThread::Get().GetLoopKernelThread();
    ASSERT_NE(core, 0);
    const fuse_lowlevel_ops ops = driver_.Ops();
    fuse_req_t mine = driver_.NewRequest(static_cast<uint32_t>(core));
    // Any number other than the core's will do; one more is certain to differ.
    fuse_req_t theirs = driver_.NewRequest(static_cast<uint32_t>(core) + 1);
    fuse_req_t forget = driver_.NewRequest(static_cast<uint32_t>(core));
    ASSERT_TRUE(driver_.RunOnLoop([&] {
        ops.getattr(mine, 1, nullptr);
        ops.getattr(theirs, 1, nullptr);
        ops.forget(forget, 1, 1);
    }));
    ASSERT_TRUE(Settled(*v));
    EXPECT_EQ(driver_.AnswersTo(mine), std::vector<std::string>{"reply_err:" + std::to_string(EDEADLK)});
    EXPECT_EQ(driver_.AnswersTo(theirs), std::vector<std::string>{"reply_attr:1"});
    EXPECT_EQ(driver_.AnswersTo(forget), std::vector<std::string>{"reply_none"});
}

TEST_F(FuseRequestTest, EveryOperationIsAnsweredOnceAndFsyncdirIsFsync) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    const fuse_lowlevel_ops ops = driver_.Ops();
    EXPECT_NE(ops.fsync, nullptr);
    // Compares the function pointers: both table entries must be the same function, not merely two
    // that behave alike.
    EXPECT_EQ(ops.fsyncdir, ops.fsync);
    EXPECT_NE(ops.init, nullptr);
    // Zeroed, so the file handle in it is 0 and names no open file. Operations that need one
    // answer 9 (EBADF), while release and releasedir still answer 0.
    fuse_file_info fi = {};
    struct stat st = {};
    struct flock lk = {};
    fuse_forget_data items[1] = {{2, 1}};
    struct Call {
        const char* op;
        std::function<void(fuse_req_t)> call;
        std::string answer;
    };
    // Node 1 is the root; 2 and 99 were never handed out by a lookup, so operations on them answer
    // 2 (ENOENT). The lookup of "absent" fails and must not create node 2, which the later rows
    // rely on being unknown. setattr on the root answers 1 (EPERM).
    const std::vector<Call> calls = {
        {"lookup", [&](fuse_req_t r) { ops.lookup(r, 1, "absent"); }, "reply_err:2"},
        {"forget", [&](fuse_req_t r) { ops.forget(r, 2, 1); }, "reply_none"},
        {"forget_multi", [&](fuse_req_t r) { ops.forget_multi(r, 1, items); }, "reply_none"},
        {"getattr", [&](fuse_req_t r) { ops.getattr(r, 1, nullptr); }, "reply_attr:1"},
        {"setattr", [&](fuse_req_t r) { ops.setattr(r, 1, &st, 0, nullptr); }, "reply_err:1"},
        {"readlink", [&](fuse_req_t r) { ops.readlink(r, 2); }, "reply_err:2"},
        {"mknod", [&](fuse_req_t r) { ops.mknod(r, 99, "n", 0644, 0); }, "reply_err:2"},
        {"mkdir", [&](fuse_req_t r) { ops.mkdir(r, 99, "d", 0755); }, "reply_err:2"},
        {"unlink", [&](fuse_req_t r) { ops.unlink(r, 1, "a"); }, "reply_err:2"},
        {"rmdir", [&](fuse_req_t r) { ops.rmdir(r, 1, "d"); }, "reply_err:2"},
        {"symlink", [&](fuse_req_t r) { ops.symlink(r, "t", 99, "l"); }, "reply_err:2"},
        {"rename", [&](fuse_req_t r) { ops.rename(r, 1, "a", 1, "b", 0); }, "reply_err:2"},
        {"link", [&](fuse_req_t r) { ops.link(r, 2, 1, "b"); }, "reply_err:2"},
        {"open", [&](fuse_req_t r) { ops.open(r, 2, &fi); }, "reply_err:2"},
        {"read", [&](fuse_req_t r) { ops.read(r, 2, 1, 0, &fi); }, "reply_err:9"},
        {"write", [&](fuse_req_t r) { ops.write(r, 2, "x", 1, 0, &fi); }, "reply_err:9"},
        {"release", [&](fuse_req_t r) { ops.release(r, 2, &fi); }, "reply_err:0"},
        {"fsync", [&](fuse_req_t r) { ops.fsync(r, 2, 0, &fi); }, "reply_err:9"},
        {"fsyncdir", [&](fuse_req_t r) { ops.fsyncdir(r, 1, 0, &fi); }, "reply_err:9"},
        {"opendir", [&](fuse_req_t r) { ops.opendir(r, 99, &fi); }, "reply_err:2"},
        {"readdir", [&](fuse_req_t r) { ops.readdir(r, 1, 4096, 0, &fi); }, "reply_err:9"},
        {"releasedir", [&](fuse_req_t r) { ops.releasedir(r, 1, &fi); }, "reply_err:0"},
        {"statfs", [&](fuse_req_t r) { ops.statfs(r, 1); }, "reply_statfs"},
        {"setxattr", [&](fuse_req_t r) { ops.setxattr(r, 2, "user.a", "v", 1, 0); }, "reply_err:2"},
        {"getxattr", [&](fuse_req_t r) { ops.getxattr(r, 2, "user.a", 0); }, "reply_err:2"},
        {"listxattr", [&](fuse_req_t r) { ops.listxattr(r, 2, 0); }, "reply_err:2"},
        {"removexattr", [&](fuse_req_t r) { ops.removexattr(r, 2, "user.a"); }, "reply_err:2"},
        {"access", [&](fuse_req_t r) { ops.access(r, 2, 4); }, "reply_err:2"},
        {"create", [&](fuse_req_t r) { ops.create(r, 99, "c", 0644, &fi); }, "reply_err:2"},
        {"getlk", [&](fuse_req_t r) { ops.getlk(r, 2, &fi, &lk); }, "reply_err:9"},
        {"setlk", [&](fuse_req_t r) { ops.setlk(r, 2, &fi, &lk, 0); }, "reply_err:9"},
        {"flock", [&](fuse_req_t r) { ops.flock(r, 2, &fi, 1); }, "reply_err:9"},
        {"fallocate", [&](fuse_req_t r) { ops.fallocate(r, 2, 0, 0, 1, &fi); }, "reply_err:9"},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.op);
        fuse_req_t req = driver_.NewRequest();
        // One call at a time, each settled before the next, so no answer depends on how two
        // operations overlap.
        ASSERT_TRUE(driver_.RunOnLoop([&] { c.call(req); }));
        ASSERT_TRUE(Settled(*v));
        EXPECT_EQ(driver_.AnswersTo(req), std::vector<std::string>{c.answer});
    }
}

// Lookup and forget through the table on a real storage folder: one number
// per name, counted per lookup; getattr and readlink resolve it.
TEST_F(FuseRequestTest, LookupForgetGetattrAndReadlinkThroughTheTable) {
    // The file and the link to it exist before the mount, so the lookups find them on disk.
    std::ofstream(storage_.path() + "/f").put('x');
    ASSERT_EQ(symlink("f", (storage_.path() + "/l").c_str()), 0);
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    const fuse_lowlevel_ops ops = driver_.Ops();
    auto call = [&](const std::function<void(fuse_req_t)>& fn) {
        fuse_req_t req = driver_.NewRequest();
        EXPECT_TRUE(driver_.RunOnLoop([&] { fn(req); }));
        EXPECT_TRUE(Settled(*v));
        return driver_.AnswersTo(req);
    };
    // Cuts off "reply_entry:", which is 12 characters, so "reply_entry:7" gives 7. Anything else,
    // an error or a second answer included, gives 0, which is no valid node number and fails the
    // checks that follow.
    auto inoOf = [](const std::vector<std::string>& answers) -> uint64_t {
        if (answers.size() != 1 || answers[0].rfind("reply_entry:", 0) != 0) return 0;
        return std::stoull(answers[0].substr(12));
    };
    const uint64_t f = inoOf(call([&](fuse_req_t r) { ops.lookup(r, 1, "f"); }));
    ASSERT_GE(f, 2u);
    EXPECT_EQ(inoOf(call([&](fuse_req_t r) { ops.lookup(r, 1, "f"); })), f);
    int32_t count = 0;
    // The table belongs to the core, so it is read there and the value copied out. The two lookups
    // of "f" must have left one node with a count of 2.
    OnCore([&] { count = *v->GetInoTable().Find(f)->lookupCount; });
    EXPECT_EQ(count, 2);
    EXPECT_EQ(call([&](fuse_req_t r) { ops.getattr(r, f, nullptr); }), std::vector<std::string>{"reply_attr:" + std::to_string(f)});
    const uint64_t l = inoOf(call([&](fuse_req_t r) { ops.lookup(r, 1, "l"); }));
    ASSERT_NE(l, 0u);
    EXPECT_NE(l, f);
    EXPECT_EQ(call([&](fuse_req_t r) { ops.readlink(r, l); }), std::vector<std::string>{"reply_readlink:f"});
    // The root and unknown numbers are ignored, yet answered.
    fuse_forget_data some[2] = {{1, 5}, {999, 1}};
    EXPECT_EQ(call([&](fuse_req_t r) { ops.forget_multi(r, 2, some); }), std::vector<std::string>{"reply_none"});
    // The count goes from 2 to 1, so the node must still be there; the second forget below takes
    // it to 0 and removes it, after which getattr on the number answers 2 (ENOENT).
    EXPECT_EQ(call([&](fuse_req_t r) { ops.forget(r, f, 1); }), std::vector<std::string>{"reply_none"});
    size_t nodes = 0;
    OnCore([&] { nodes = v->GetInoTable().CountNodes(f); });
    EXPECT_EQ(nodes, 1u);
    EXPECT_EQ(call([&](fuse_req_t r) { ops.forget(r, f, 1); }), std::vector<std::string>{"reply_none"});
    OnCore([&] { nodes = v->GetInoTable().CountNodes(f); });
    EXPECT_EQ(nodes, 0u);
    EXPECT_EQ(call([&](fuse_req_t r) { ops.getattr(r, f, nullptr); }), std::vector<std::string>{"reply_err:2"});
}

// A rename-like exclusive request holds every later request, in arrival
// order, until it is destroyed: on the loop thread when its first check
// answers, on the core thread when its core step does, on the test's
// thread when it was handed on.
TEST_F(FuseRequestTest, AnExclusiveRequestHoldsLaterOnesInOrderUntilDestroyed) {
    struct Row {
        const char* what;
        Script exclusive;
    };
    Script inCheck;
    inCheck.check = {0, DONE};
    Script onCore;
    onCore.perform = {0, DONE};
    Script handedOn;
    handedOn.holdInPerform = true;
    // Has to come before the rows, which copy the three scripts; setting the flag later would
    // leave the copies not exclusive.
    for (Script* s : {&inCheck, &onCore, &handedOn}) s->exclusive = true;
    const std::vector<Row> rows = {
        {"answered in its first check", inCheck},
        {"answered on the core", onCore},
        {"handed on and destroyed by its holder", handedOn},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::shared_ptr<FUSEVolume> v = MountFolder(false);
        // The trace is shared by all rows, so names carry the number of folders made so far: x1,
        // a1, b1 and c1 in the first row, x2 and so on in the second.
        const std::string tag = std::to_string(controllers_.size());
        const std::string x = "x" + tag, a = "a" + tag, b = "b" + tag, c = "c" + tag;
        fuse_req_t xr = driver_.NewRequest(), ar = driver_.NewRequest(), br = driver_.NewRequest();
        fuse_req_t cr = driver_.NewRequest();
        Script later;
        // All three are sent in one turn of the loop thread, which fixes their arrival order as x,
        // a, b.
        ASSERT_TRUE(driver_.RunOnLoop([&] {
            v->ProcessRequest(std::make_unique<ScriptedRequest>(v.get(), xr, x, row.exclusive, &trace_));
            v->ProcessRequest(std::make_unique<ScriptedRequest>(v.get(), ar, a, later, &trace_));
            v->ProcessRequest(std::make_unique<ScriptedRequest>(v.get(), br, b, later, &trace_));
        }));
        if (row.exclusive.holdInPerform) {
            // Earlier rows have left ":perform" steps in the trace, so the last one must be this
            // row's x. While x is held, a and b cannot add one after it.
            ASSERT_TRUE(testsupport::WaitUntil([&] { return !trace_.Of(":perform").empty() && trace_.Of(":perform").back() == x; },
                                               std::chrono::seconds(30)));
            // Held: later requests stay queued, even after more core rounds.
            OnCore([] {});
            OnCore([] {});
            ASSERT_TRUE(driver_.RunOnLoop(
                [&] { v->ProcessRequest(std::make_unique<ScriptedRequest>(v.get(), cr, c, later, &trace_)); }));
            OnCore([] {});
            // Even the first check of a later request has to wait, not just its core step. Both a,
            // sent together with x, and c, sent while x was held, are looked for.
            const std::vector<std::string> checks = trace_.Of(":check");
            EXPECT_EQ(std::count(checks.begin(), checks.end(), a), 0);
            EXPECT_EQ(std::count(checks.begin(), checks.end(), c), 0);
            std::unique_ptr<ScriptedRequest> held;
            {
                // The request is moved out under the lock but answered and destroyed outside it,
                // on the test's thread. Destroying it is what lets a, b and c go.
                std::lock_guard<std::mutex> lock(g_heldMutex);
                held = std::move(g_held.back());
                g_held.pop_back();
            }
            held->ReplyError(0);
            held.reset();
        } else {
            ASSERT_TRUE(driver_.RunOnLoop(
                [&] { v->ProcessRequest(std::make_unique<ScriptedRequest>(v.get(), cr, c, later, &trace_)); }));
        }
        ASSERT_TRUE(Settled(*v));
        for (fuse_req_t r : {xr, ar, br, cr}) EXPECT_EQ(driver_.AnswersTo(r), std::vector<std::string>{"reply_err:0"});
        // Nothing later was looked at before the exclusive one was gone,
        // and the later ones ran in arrival order.
        std::vector<std::string> mine;
        // Keeps this row's steps. Names are one letter followed by the tag, so the comparison
        // starts at index 1: "a2:perform" has "2:" there. Including the colon keeps tag "1" from
        // matching a name like "a10".
        for (const std::string& s : trace_.Steps())
            if (s.compare(1, tag.size() + 1, tag + ":") == 0) mine.push_back(s);
        const auto destroyed = std::find(mine.begin(), mine.end(), x + ":destroy");
        ASSERT_NE(destroyed, mine.end());
        // Any step of a, b or c before x was destroyed shows up here as a step that does not begin
        // with x.
        for (auto it = mine.begin(); it != destroyed; ++it) EXPECT_EQ(it->compare(0, x.size(), x), 0) << *it;
        std::vector<std::string> performed;
        // 8 is the length of ":perform". Only the steps after the destruction are collected, and
        // their order must be that of arrival, with c last although it was sent in a later turn.
        for (auto it = destroyed; it != mine.end(); ++it)
            if (it->size() > 8 && it->compare(it->size() - 8, 8, ":perform") == 0) performed.push_back(*it);
        EXPECT_EQ(performed, (std::vector<std::string>{a + ":perform", b + ":perform", c + ":perform"}));
    }
}

// A request handed to another owner is answered ETIMEDOUT once the request
// time-out has passed since it was made, once only, whatever its holder
// answers later.
TEST_F(FuseRequestTest, AHandedOnRequestIsAnsweredTimedOutOnceAtTheTimeout) {
    // The time-out is 30 seconds of the test's steady clock, which the test moves by hand, so
    // nothing here waits in real time for it.
    std::shared_ptr<FUSEVolume> v = MountFolder(false, [](TransferSettings& s) {
        s.Set<int>(tsid::fs_fuse_request_timeout, 30);
    });
    Script handedOn;
    handedOn.holdInPerform = true;
    fuse_req_t req = Send(*v, "held", handedOn);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !trace_.Of(":perform").empty(); }, std::chrono::seconds(30)));
    // Checks the boundary: at 29 seconds there must be no answer yet, and at exactly 30 there must
    // be one.
    g_testSteadySeconds += 29;
    OnCore([&] { v->AnswerTimedOutRequests(); });
    EXPECT_TRUE(driver_.AnswersTo(req).empty());
    g_testSteadySeconds += 1;
    TakeNewLogTexts();
    // Called twice with the clock unmoved: the second call finds the request still held but
    // already answered and must not reply again.
    OnCore([&] { v->AnswerTimedOutRequests(); });
    OnCore([&] { v->AnswerTimedOutRequests(); });
    EXPECT_EQ(driver_.AnswersTo(req), std::vector<std::string>{"reply_err:" + std::to_string(ETIMEDOUT)});
    if (IsLogMaskEnabled(LOG_FILES)) {
        bool logged = false;
        // The name comes from GetName, so the line tells which kind of request ran out of time.
        // Both parts must be in the same line.
        for (const std::string& line : TakeNewLogTexts())
            logged = logged || (line.find("[scripted]") != std::string::npos &&
                                line.find("failed with error " + std::to_string(ETIMEDOUT) + ": request timed out") !=
                                    std::string::npos);
        EXPECT_TRUE(logged);
    }
    std::unique_ptr<ScriptedRequest> held;
    {
        std::lock_guard<std::mutex> lock(g_heldMutex);
        held = std::move(g_held.back());
        g_held.pop_back();
    }
    // The holder's own answer comes too late and must not reach the driver. The request stays
    // active until its holder destroys it, timed out or not.
    held->ReplyError(0);
    held.reset();
    EXPECT_EQ(driver_.AnswersTo(req), std::vector<std::string>{"reply_err:" + std::to_string(ETIMEDOUT)});
    EXPECT_TRUE(v->HasNoActiveRequests());
}

// When the session ends, the loop waits for live requests no longer than
// the request time-out: a disk step that does not end is answered
// ETIMEDOUT, the volume stops, and the step's own answer later goes
// nowhere.
TEST_F(FuseRequestTest, TheLoopsWaitForARequestThatDoesNotEndIsBoundedByTheTimeout) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true, [](TransferSettings& s) {
        s.Set<int>(tsid::fs_fuse_request_timeout, 5);
    });
    // Atomic because the test's thread sets it while the disk thread polls it. The script's lambda
    // refers to it, so the test has to see the request through before it returns.
    std::atomic<bool> release{false};
    Script stuck;
    stuck.perform = {-1, RUN_ON_DISK};
    stuck.onDiskFirst = [&] {
        trace_.Add("stuck:blocked");
        testsupport::WaitUntil([&] { return release.load(); }, std::chrono::seconds(60));
    };
    fuse_req_t req = Send(*v, "stuck", stuck);
    // The loop may be ended only once the disk step is really blocked; earlier, the request might
    // still be on its way and another path would be tested.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !trace_.Of(":blocked").empty(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(v->AreLiveRequestsAnswered());
    driver_.EndLoop();
    EXPECT_TRUE(WaitTicking([&] { return v->GetState() == FUSEVolume::STOPPED; }));
    const std::vector<std::string> timedOut = {"reply_err:" + std::to_string(ETIMEDOUT)};
    EXPECT_EQ(driver_.AnswersTo(req), timedOut);
    // Still held by its disk job, yet the session is gone.
    EXPECT_FALSE(v->HasNoActiveRequests());
    // The two checks mean different things. AreLiveRequestsAnswered holds once each live request
    // has its reply; HasNoActiveRequests needs the requests destroyed. The stop waits for the
    // first only, or a stuck disk step could hold it up for good.
    EXPECT_TRUE(v->AreLiveRequestsAnswered());
    EXPECT_EQ(driver_.Destroys(), 1u);
    // The disk step now ends without an answer and asks for RUN_AFTER_DISK, whose default reply is
    // 0. The step must run, as the ":after" entry shows, while the list of answers keeps only the
    // time-out.
    release = true;
    ASSERT_TRUE(Settled(*v));
    EXPECT_EQ(trace_.Of(":after"), std::vector<std::string>{"stuck"});
    EXPECT_EQ(driver_.AnswersTo(req), timedOut);
}

// The kernel forgets every number with its session: after a restart only
// the root is known, and a name looked up again gets a new number.
TEST_F(FuseRequestTest, ARestartedLoopKnowsOnlyTheRoot) {
    std::ofstream(storage_.path() + "/f").put('x');
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    const fuse_lowlevel_ops ops = driver_.Ops();
    auto call = [&](const std::function<void(fuse_req_t)>& fn) {
        fuse_req_t req = driver_.NewRequest();
        EXPECT_TRUE(driver_.RunOnLoop([&] { fn(req); }));
        EXPECT_TRUE(Settled(*v));
        return driver_.AnswersTo(req);
    };
    const std::vector<std::string> first = call([&](fuse_req_t r) { ops.lookup(r, 1, "f"); });
    ASSERT_EQ(first.size(), 1u);
    const std::string before = first[0];
    ASSERT_EQ(before.rfind("reply_entry:", 0), 0u);
    const uint64_t f = std::stoull(before.substr(12));

    // Ending the loop stops the volume, and the next timer call starts it again. WaitForLoops
    // counts every loop begun so far, so the restarted one is the second.
    driver_.EndLoop();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::STOPPED; }, std::chrono::seconds(30)));
    OnCore([&] { v->OnTimer(); });
    ASSERT_TRUE(driver_.WaitForLoops(2));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return v->GetState() == FUSEVolume::MOUNTED; }, std::chrono::seconds(30)));
    size_t size = 0;
    bool rootHasChildren = true;
    OnCore([&] {
        // Both values are read in one turn on the core. A size of 1 leaves room for the root
        // alone, and its children must be gone as well, or the root would point at forgotten
        // nodes.
        size = v->GetInoTable().Size();
        rootHasChildren = !v->GetInoTable().Root()->children.empty();
    });
    EXPECT_EQ(size, 1u);
    EXPECT_FALSE(rootHasChildren);

    // The operations are taken anew, as the restarted loop is a session of its own.
    const fuse_lowlevel_ops again = driver_.Ops();
    EXPECT_EQ(call([&](fuse_req_t r) { again.getattr(r, f, nullptr); }), std::vector<std::string>{"reply_err:2"});
    EXPECT_EQ(call([&](fuse_req_t r) { again.getattr(r, 1, nullptr); }), std::vector<std::string>{"reply_attr:1"});
    const std::vector<std::string> relooked = call([&](fuse_req_t r) { again.lookup(r, 1, "f"); });
    ASSERT_EQ(relooked.size(), 1u);
    EXPECT_EQ(relooked[0].rfind("reply_entry:", 0), 0u);
    // The whole texts differ only in the number, so this demands that "f" is not given its old one
    // again. A reused number could let a stale reference reach the wrong node.
    EXPECT_NE(relooked[0], before);
}

// ---- setattr, through the operation table with the real core and disk
// pool; the attribute records the driver receives are kept per request.

std::mutex g_attrMutex;
// An entry is written for each attribute reply and is not removed; a test reads back only the
// handle of its own request.
std::map<fuse_req_t, struct stat> g_attrs;

// Stands in for the driver's reply_attr. The record is copied because the pointer is the caller's,
// and the same "reply_attr:" text is then noted as for other replies, so the checks on the list of
// answers work here too.
int KeepAttr(fuse_req_t req, const struct stat* st, double) {
    {
        std::lock_guard<std::mutex> lock(g_attrMutex);
        g_attrs[req] = *st;
    }
    return FuseTestDriver::NoteFor(req, "reply_attr:" + std::to_string(st->st_ino));
}

class FuseSetAttrTest : public FuseRequestTest {
protected:
    // The table is copied after the base SetUp, so every function set up by then is kept and only
    // reply_attr changes. table_ is a member because the driver is given a pointer to it.
    void SetUp() override {
        FuseRequestTest::SetUp();
        table_ = *FuseDriver::Get();
        table_.reply_attr = &KeepAttr;
        FuseDriver::InstallForTesting(&table_);
    }

    // A created file of the folder's tree under its root: its content on
    // disk (downloaded) or not (a placeholder).
    SyncFileEntry* TreeFile(const std::string& name, uint64_t size, bool onDisk) {
        // Works on the folder mounted last, so MountFolder has to come first. The entry is built
        // in the tree's own allocator and is not deleted by the tests. It has one piece: 1 of 1
        // makes it downloaded, 0 of 1 a placeholder. Nothing is written to disk here; a test that
        // passes onDisk creates the file itself.
        SyncFileEntry* e = nullptr;
        OnCore([&] {
            SyncFileEntryTree& tree = *controllers_.back()->GetTree();
            void* memory = tree.GetAllocator().Alloc(sizeof(SyncFileEntry));
            e = new (memory) SyncFileEntry(&tree.Root(), name, tree.GetAllocator());
            EXPECT_TRUE(tree.Root().AddChild(e));
            e->SetTypeRaw(FT_FILE);
            e->SetStateRaw(SyncFileEntry::kCreated);
            e->SetSizeRaw(size);
            e->SetTotalPiecesRaw(1);
            e->SetHavePiecesRaw(onDisk ? 1 : 0);
            e->SetFlag(SyncFileEntry::exists, onDisk);
        });
        return e;
    }
    // Sends one operation, waits for it to end and returns its answers. The handle is stored in
    // out before the call, so the test can look up the attributes afterwards. It must not be used
    // for a request that is meant to stay waiting, since it waits until none is active.
    std::vector<std::string> Call(FUSEVolume& v, const std::function<void(fuse_req_t)>& fn, fuse_req_t* out = nullptr,
                                  uint32_t pid = 0) {
        fuse_req_t req = driver_.NewRequest(pid);
        if (out != nullptr) *out = req;
        EXPECT_TRUE(driver_.RunOnLoop([&] { fn(req); }));
        EXPECT_TRUE(Settled(v));
        return driver_.AnswersTo(req);
    }
    // Each successful call adds one to the node's lookup count, as the kernel's own lookups do.
    // Any failure gives 0, which the callers' check for at least 2 rejects.
    uint64_t Lookup(FUSEVolume& v, uint64_t parent, const char* name) {
        const fuse_lowlevel_ops ops = driver_.Ops();
        const std::vector<std::string> answers = Call(v, [&](fuse_req_t r) { ops.lookup(r, parent, name); });
        if (answers.size() != 1 || answers[0].rfind("reply_entry:", 0) != 0) return 0;
        return std::stoull(answers[0].substr(12));
    }
    // A request without an attribute reply gives an all-zero record, because the map's operator[]
    // creates the missing entry.
    static struct stat AttrOf(fuse_req_t req) {
        std::lock_guard<std::mutex> lock(g_attrMutex);
        return g_attrs[req];
    }
    std::string Disk(const std::string& name) const { return storage_.path() + "/" + name; }

    FuseDriverTable table_{};
};

const std::string kErr = "reply_err:";

// The root is never changed; a placeholder is fetched first, unless the
// caller may not start downloads.
TEST_F(FuseSetAttrTest, TheRootIsRefusedAndAPlaceholderWaitsForItsContentUnlessTheCallerIsBlocked) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true, [](TransferSettings& s) {
        s.Set<int>(tsid::fs_fuse_request_timeout, 30);
        // This test program is the blocked caller.
        char exe[4096] = {};
        // readlink writes no terminating zero, so the length it returns sets the end of the path.
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        const std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
        // The list holds an empty item and this program's file name. The empty item matches
        // nobody, so only a caller running this program is blocked.
        s.Set<std::string>(tsid::fs_fuse_download_block_list, ";" + path.substr(path.rfind('/') + 1));
    });
    // Exists in the tree only, with none of its single piece present, so a change to it needs a
    // download first.
    SyncFileEntry* remote = TreeFile("remote.bin", 1, false);
    const uint64_t ino = Lookup(*v, 1, "remote.bin");
    ASSERT_GE(ino, 2u);
    const fuse_lowlevel_ops ops = driver_.Ops();
    struct stat st = {};
    st.st_mode = 0100600;
    auto pending = [&] {
        std::vector<FuseVolume::PendingRequest> result;
        OnCore([&] { result = v->GetPendingRequests(); });
        return result;
    };

    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops.setattr(r, 1, &st, FUSE_SET_ATTR_MODE, nullptr); }),
              std::vector<std::string>{kErr + std::to_string(EPERM)});
    const uint32_t self = static_cast<uint32_t>(::getpid());
    // Sent with this process's own pid, the caller the list blocks. It must be refused with EACCES
    // at once and leave no pending request behind.
    EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops.setattr(r, ino, &st, FUSE_SET_ATTR_MODE, nullptr); }, nullptr, self),
              std::vector<std::string>{kErr + std::to_string(EACCES)});
    EXPECT_TRUE(pending().empty());

    // Another caller (pid 0 has no executable to match) waits for it.
    fuse_req_t waiting = driver_.NewRequest(0);
    // Sent directly and not through Call, which would wait for a request that is meant to stay
    // parked.
    ASSERT_TRUE(driver_.RunOnLoop([&] { ops.setattr(waiting, ino, &st, FUSE_SET_ATTR_MODE, nullptr); }));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !pending().empty(); }, std::chrono::seconds(30)));
    const std::vector<FuseVolume::PendingRequest> parked = pending();
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].operation, "setattr");
    ASSERT_EQ(parked[0].waitsFor.size(), 1u);
    {
        // The entry is the core's: read under its lock.
        CoreLockGuard core;
        EXPECT_EQ(parked[0].waitsFor[0].Get(), remote);
    }
    EXPECT_TRUE(driver_.AnswersTo(waiting).empty());
    // Nothing arrives: the volume gives up at the request time-out.
    g_testSteadySeconds += 30;
    // The timer call at exactly the 30-second limit gives up the wait; until then the request has
    // no answer at all.
    OnCore([&] { v->OnTimer(); });
    ASSERT_TRUE(Settled(*v));
    EXPECT_EQ(driver_.AnswersTo(waiting), std::vector<std::string>{kErr + std::to_string(ETIMEDOUT)});
}

// A downloaded file is changed on disk; the answer is the file's record
// under the node's number with getattr's rounding.
TEST_F(FuseSetAttrTest, ADownloadedFileIsChangedAndAnsweredUnderTheNodesNumber) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    const fuse_lowlevel_ops ops = driver_.Ops();
    // A fixed moment in the past, so that a time set to "now" is plainly later and a time that
    // should stay untouched can be compared exactly.
    const struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    struct Row {
        const char* name;
        int toSet;
        // Fills in the attributes sent with the request; the rest stay zero. toSet says which of
        // them count, so a zero size sent along with a mode change must not empty the file.
        std::function<void(struct stat&)> values;
        std::function<void(const struct stat&)> onDisk;
    };
    const std::vector<Row> rows = {
        {"chmod", FUSE_SET_ATTR_MODE, [](struct stat& a) { a.st_mode = 0100600; },
         [](const struct stat& d) { EXPECT_EQ(d.st_mode & 07777, 0600u); }},
        {"truncate", FUSE_SET_ATTR_SIZE, [](struct stat& a) { a.st_size = 3; },
         [](const struct stat& d) { EXPECT_EQ(d.st_size, 3); }},
        {"grow past a mebibyte", FUSE_SET_ATTR_SIZE, [](struct stat& a) { a.st_size = 1048577; },
         [](const struct stat& d) { EXPECT_EQ(d.st_size, 1048577); }},
        {"utimens", FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME,
         [](struct stat& a) { a.st_atim = a.st_mtim = {1600000000, 5}; },
         [](const struct stat& d) {
             EXPECT_EQ(d.st_mtim.tv_sec, 1600000000);
             EXPECT_EQ(d.st_mtim.tv_nsec, 5);
             EXPECT_EQ(d.st_atim.tv_sec, 1600000000);
         }},
        {"modified now, access time kept", FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW, [](struct stat&) {},
         [](const struct stat& d) {
             EXPECT_GT(d.st_mtim.tv_sec, 1500000000);
             EXPECT_EQ(d.st_atim.tv_sec, 1500000000);
         }},
        {"chown to itself", FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID,
         [](struct stat& a) {
             a.st_uid = ::getuid();
             a.st_gid = ::getgid();
         },
         [](const struct stat& d) { EXPECT_EQ(d.st_uid, ::getuid()); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = std::string("f-") + row.name;
        std::ofstream(Disk(name)) << "hello";
        ASSERT_EQ(::utimensat(AT_FDCWD, Disk(name).c_str(), old, 0), 0);
        // The size given to the tree matches the five bytes of "hello" and the piece counts as
        // present, so the request has nothing to wait for.
        TreeFile(name, 5, true);
        const uint64_t ino = Lookup(*v, 1, name.c_str());
        ASSERT_GE(ino, 2u);
        struct stat values = {};
        row.values(values);
        fuse_req_t req = nullptr;
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops.setattr(r, ino, &values, row.toSet, nullptr); }, &req),
                  std::vector<std::string>{"reply_attr:" + std::to_string(ino)});
        const struct stat disk = testsupport::Lstat(Disk(name));
        row.onDisk(disk);
        const struct stat answer = AttrOf(req);
        // The answer has to carry the node's number, not the inode number of the file on disk,
        // while size, mode and time must be those of the disk file.
        EXPECT_NE(answer.st_ino, disk.st_ino);
        EXPECT_EQ(answer.st_size, disk.st_size);
        EXPECT_EQ(answer.st_mode, disk.st_mode);
        EXPECT_EQ(answer.st_mtim.tv_sec, disk.st_mtim.tv_sec);
        // st_blocks counts units of 512 bytes and the size is rounded up to whole mebibytes: 5
        // bytes give 1 MiB, or 2048 blocks, and 1048577 bytes give 2 MiB, or 4096.
        EXPECT_EQ(answer.st_blocks, disk.st_size > 1048576 ? 4096 : 2048);
        EXPECT_EQ(answer.st_blksize, 1048576);
    }
}

// With the open file the kernel names, the change goes through its
// descriptor, opened below the root when it is not yet, and the answer is
// that file's record: the name may lead elsewhere by now.
TEST_F(FuseSetAttrTest, AnOpenFileIsTruncatedThroughItsDescriptor) {
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    const fuse_lowlevel_ops ops = driver_.Ops();
    // The first round opens the descriptor beforehand and then swaps the file behind the name; the
    // second leaves the opening to the request itself.
    for (const bool openBefore : {true, false}) {
        SCOPED_TRACE(openBefore ? "descriptor open" : "descriptor opened by the request");
        const std::string name = openBefore ? "open.bin" : "lazy.bin";
        std::ofstream(Disk(name)) << "hello";
        const uint64_t ino = Lookup(*v, 1, name.c_str());
        ASSERT_GE(ino, 2u);
        auto* handle = new FuseFileHandle(Disk(name), O_RDWR, ino, nullptr);
        v->AddOpenHandle(handle);
        int fd = -1;
        if (openBefore) {
            ASSERT_EQ(v->GetStorageRoot().OpenHandle(*handle, &fd), 0);
            // The name now leads to another file.
            std::ofstream(Disk("other")) << "abc";
            // The rename replaces the directory entry, but the open descriptor still refers to the
            // first file, so from here on the name and the handle mean different files.
            ASSERT_EQ(::rename(Disk("other").c_str(), Disk(name).c_str()), 0);
        }
        fuse_file_info fi = {};
        // The kernel passes back whatever number was stored for the open file; here that is the
        // handle's address.
        fi.fh = reinterpret_cast<uintptr_t>(handle);
        struct stat values = {};
        values.st_size = 7;
        fuse_req_t req = nullptr;
        EXPECT_EQ(Call(*v, [&](fuse_req_t r) { ops.setattr(r, ino, &values, FUSE_SET_ATTR_SIZE, &fi); }, &req),
                  std::vector<std::string>{"reply_attr:" + std::to_string(ino)});
        EXPECT_EQ(AttrOf(req).st_size, 7);
        ASSERT_TRUE(handle->HasDescriptor());
        struct stat held = {};
        ASSERT_EQ(::fstat(handle->Descriptor(), &held), 0);
        EXPECT_EQ(held.st_size, 7);
        // In the first round the name leads to "abc", which must keep its 3 bytes; a change made
        // by name would show 7 here. In the second round name and descriptor are the same file, so
        // it has 7.
        EXPECT_EQ(testsupport::Lstat(Disk(name)).st_size, openBefore ? 3 : 7);
        // The driver's reference is the last one.
        EXPECT_EQ(handle->RefCount(), 1);
        // The order matters: the last reference is dropped, the descriptor is taken out of the
        // handle and closed, and the handle leaves the volume's list before it is deleted, so the
        // list never holds a dead pointer.
        ASSERT_TRUE(handle->DropRef());
        ::close(handle->TakeDescriptor());
        v->RemoveOpenHandle(handle);
        delete handle;
    }
}

// A link planted in a middle directory of the storage folder leads outside
// it: neither chmod nor truncate follows it.
TEST_F(FuseSetAttrTest, ALinkPlantedInTheStorageFolderIsNotFollowed) {
    testsupport::TempDir outside{"qfusereqout"};
    const std::string victim = outside.path() + "/victim";
    std::ofstream(victim) << "hello";
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(Disk("d").c_str(), 0755), 0);
    // A real d/victim is needed first, so that both names can be looked up and get their numbers
    // while the directory is genuine.
    std::ofstream(Disk("d/victim")) << "hello";
    std::shared_ptr<FUSEVolume> v = MountFolder(true);
    const fuse_lowlevel_ops ops = driver_.Ops();
    const uint64_t d = Lookup(*v, 1, "d");
    ASSERT_GE(d, 2u);
    const uint64_t ino = Lookup(*v, d, "victim");
    ASSERT_GE(ino, 2u);
    // The directory is then replaced by a link to the outside folder. The node is still known as
    // d/victim, and following that path would now end at the file outside.
    ASSERT_EQ(::unlink(Disk("d/victim").c_str()), 0);
    ASSERT_EQ(::rmdir(Disk("d").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), Disk("d").c_str()), 0);

    struct stat values = {};
    // Both values differ from what the outside file has, mode 0644 and 5 bytes, so any change that
    // reached it would be seen.
    values.st_mode = 0100777;
    values.st_size = 0;
    // Mode alone, size alone and both together, since the two changes are made in different ways
    // on disk.
    for (const int toSet : {FUSE_SET_ATTR_MODE, FUSE_SET_ATTR_SIZE, FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_SIZE}) {
        SCOPED_TRACE(toSet);
        const std::vector<std::string> answers =
            Call(*v, [&](fuse_req_t r) { ops.setattr(r, ino, &values, toSet, nullptr); });
        ASSERT_EQ(answers.size(), 1u);
        // Which error comes back is left open. A success without attributes would also begin with
        // "reply_err:", so "reply_err:0" is ruled out separately.
        EXPECT_EQ(answers[0].rfind(kErr, 0), 0u) << answers[0];
        EXPECT_NE(answers[0], kErr + "0");
        const struct stat kept = testsupport::Lstat(victim);
        EXPECT_EQ(kept.st_mode & 07777, 0644u);
        EXPECT_EQ(kept.st_size, 5);
    }
}

}  // namespace fuse_request_test
