// The mount arguments, recognising our own mounts, and the unmount paths:
// the unmount message with its retries, the plain and the forced unmount.
#include "volume/FUSEVolume.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "util/posix/ChildProcess.h"
#include "util/threads/ThreadTimer.h"

namespace {

// Used by DevicePath() while no other path has been set.
constexpr const char kDefaultDevicePath[] = "/dev/fuse";
constexpr const char kFuseConf[] = "/etc/fuse.conf";
constexpr const char* kFusermountPaths[] = {"/usr/bin/fusermount3", "/bin/fusermount3"};

// Allocated once and not destroyed, so a thread still running while statics are torn down at exit
// can lock it. It guards the string below, which is kept the same way.
std::mutex& SeamMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}
std::string& DevicePathSeam() {
    static std::string* const path = new std::string();
    return *path;
}

const FUSEVolume::SystemCalls kRealCalls = {&::umount2, &PlatformApi::RunProcess, true};
// Holds a pointer, not a copy: a table that is swapped in has to outlive every call made through
// it. The release store pairs with the acquire load in Calls(), so a reader that sees the new
// pointer also sees the filled table.
std::atomic<const FUSEVolume::SystemCalls*> g_calls{&kRealCalls};

const FUSEVolume::SystemCalls& Calls() { return *g_calls.load(std::memory_order_acquire); }

// Undoes the octal escapes (\040 and the like) of a mountinfo field.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three characters after the backslash, and a first digit of at most 3 keeps the
        // value within one byte (\377 is 255). For \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a
        // space. Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Empty parts are left out, so repeated separators count as one: "a,,b" gives "a" and "b", and an
// empty text gives no parts.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// True only when the helper was found and ended with code 0. The program's path goes in first, as
// the child's argv[0]; the arguments are passed as a list, so a mount point with spaces needs no
// quoting.
bool RunFusermount(std::vector<std::string> arguments) {
    const std::string program = FUSEVolume::FusermountPath();
    if (program.empty()) return false;
    ProcessRequest request;
    request.arguments.push_back(program);
    for (std::string& arg : arguments) request.arguments.push_back(std::move(arg));
    // Bounds how long a hanging helper can hold up the calling thread.
    request.timeoutSeconds = 30;
    return Calls().runProcess(request).code == 0;
}

}  // namespace

// ---- Mount arguments

FUSEVolume::MountConditions FUSEVolume::ProbeMountConditions() {
    MountConditions c;
    c.root = geteuid() == 0;
    std::ifstream conf(kFuseConf);
    std::string line;
    while (std::getline(conf, line)) {
        const size_t first = line.find_first_not_of(" \t");
        const size_t last = line.find_last_not_of(" \t\r");
        // The whole trimmed line has to match, so a commented-out "#user_allow_other" does not
        // count. For two leading spaces and a trailing \r, first is 2 and last is 17, which
        // compares 16 characters. If the file cannot be read, the loop does not run at all.
        if (first != std::string::npos && line.compare(first, last - first + 1, "user_allow_other") == 0)
            c.userAllowOther = true;
    }
    c.haveFusermount = !FusermountPath().empty();
    return c;
}

FUSEVolume::MountArgs FUSEVolume::BuildMountArgs(const std::string& mountPoint, const std::string& options,
                                                 bool readOnly, const MountConditions& conditions) {
    const std::vector<std::string> tokens = SplitAt(options, ' ');
    bool defaultPermissions = false;
    // A separate pass over all tokens, because default_permissions may stand after allow_other or
    // in another -o token.
    for (const std::string& token : tokens)
        if (token.rfind("-o", 0) == 0)
            for (const std::string& option : SplitAt(token.substr(2), ','))
                defaultPermissions = defaultPermissions || option == "default_permissions";
    MountArgs out;
    out.args.push_back(mountPoint);
    for (const std::string& token : tokens) {
        if (token.rfind("-o", 0) != 0) {
            out.args.push_back(token);
            continue;
        }
        // Each -o token is rebuilt from the options that survive. With neither default_permissions
        // nor a missing helper, "-oallow_other,auto_unmount,ro" becomes "-oauto_unmount,ro"; a
        // token left without options is not passed on. The reasons collect in dropped for the
        // caller.
        std::string kept;
        for (const std::string& option : SplitAt(token.substr(2), ',')) {
            if (option == "allow_other" && !defaultPermissions) {
                out.dropped.emplace_back("mount option allow_other dropped: it needs default_permissions");
                continue;
            }
            // For a caller that is not root, fusermount3 refuses allow_other unless the
            // configuration permits it, and the whole mount would fail with it.
            if (option == "allow_other" && !conditions.root && !conditions.userAllowOther) {
                out.dropped.emplace_back("mount option allow_other dropped: not root and no user_allow_other in "
                                         "/etc/fuse.conf");
                continue;
            }
            if (option == "auto_unmount" && !conditions.haveFusermount) {
                out.dropped.emplace_back("mount option auto_unmount dropped: fusermount3 is not installed");
                continue;
            }
            kept += (kept.empty() ? "" : ",") + option;
        }
        if (!kept.empty()) out.args.push_back("-o" + kept);
    }
    out.args.push_back(std::string("-osubtype=") + kFsName);
    if (readOnly) out.args.emplace_back("-oro");
    return out;
}

// Turns the argument list into one comma-separated string for the mount. For
// "-oallow_root,ro,max_readahead=5" the result is "rw,nosuid,nodev,allow_other,ro": max_readahead=
// does not begin with "max_read=" and is left out.
std::string FUSEVolume::HelperMountOptions(const std::vector<std::string>& args) {
    // The options the driver hands on to the mount; every other one is the
    // session's.
    static const char* const kFlags[] = {"ro",   "rw",      "suid",  "nosuid",  "dev",        "nodev",
                                         "exec", "noexec",  "async", "sync",    "dirsync",    "atime",
                                         "noatime", "nodiratime", "blkdev", "allow_other", "default_permissions",
                                         "auto_unmount"};
    static const char* const kValued[] = {"fsname=", "subtype=",   "blksize=",     "max_read=",
                                          "user=",   "context=",   "fscontext=",   "defcontext=",
                                          "rootcontext="};
    // The defaults come first, so that an ro, suid or dev from the arguments stands after them and
    // overrides them.
    std::string out = "rw,nosuid,nodev";
    // Starts at 1 because args[0] is the mount point, as BuildMountArgs() lays it out.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].rfind("-o", 0) != 0) continue;
        for (const std::string& option : SplitAt(args[i].substr(2), ',')) {
            bool mount = std::find(std::begin(kFlags), std::end(kFlags), option) != std::end(kFlags);
            for (const char* prefix : kValued) mount = mount || option.rfind(prefix, 0) == 0;
            // The driver mounts allow_root as allow_other, and checks the
            // callers itself.
            if (option == "allow_root") out += ",allow_other";
            else if (mount) out += "," + option;
        }
    }
    return out;
}

bool FUSEVolume::MountInfoHasOwnMount(const std::string& mountInfo, const std::string& mountPoint) {
    std::istringstream lines(mountInfo);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mountpoint options [optional...] - type source super
        const std::vector<std::string> fields = SplitAt(line, ' ');
        // Field 4 is the mount point, with its spaces escaped, so it is decoded before the
        // comparison. The match is exact: a mountPoint with a trailing slash does not equal the
        // path the kernel lists.
        if (fields.size() < 7 || Unescape(fields[4]) != mountPoint) continue;
        // The number of optional fields varies, so the type is found through the "-" before it. In
        // "36 25 0:50 / /mnt/a rw shared:1 - type src rw" the dash is field 7 and the type field
        // 8; without optional fields the dash is field 6.
        for (size_t i = 6; i + 1 < fields.size(); ++i) {
            if (fields[i] != "-") continue;
            if (fields[i + 1] == kMountType) return true;
            // Only the first dash is the separator; a later one could be the source. The outer
            // loop goes on, since several mounts can be stacked on one mount point.
            break;
        }
    }
    return false;
}

// ---- Seams and probes

void FUSEVolume::SetSystemCallsForTesting(const SystemCalls* calls) {
    // Null brings the real calls back.
    g_calls.store(calls != nullptr ? calls : &kRealCalls, std::memory_order_release);
}

void FUSEVolume::SetDevicePathForTesting(const std::string& path) {
    const std::lock_guard<std::mutex> lock(SeamMutex());
    DevicePathSeam() = path;
}

bool FUSEVolume::MountsThroughHelper() { return Calls().mountThroughHelper; }

std::string FUSEVolume::DevicePath() {
    const std::lock_guard<std::mutex> lock(SeamMutex());
    // Returns a copy made under the lock, so the caller holds no reference into a string that
    // another thread may replace.
    return DevicePathSeam().empty() ? std::string(kDefaultDevicePath) : DevicePathSeam();
}

bool FUSEVolume::IsDriverDevicePresent() {
    struct stat st = {};
    if (lstat(DevicePath().c_str(), &st) == 0) return true;
    // Only a missing path means that the device is absent. Other errors, such as EACCES, say
    // nothing about its existence and count as present.
    return errno != ENOENT && errno != ENOTDIR;
}

// Looks anew at each call, so a helper installed or removed later is noticed. Empty when neither
// path is executable.
std::string FUSEVolume::FusermountPath() {
    for (const char* path : kFusermountPaths)
        if (access(path, X_OK) == 0) return path;
    return {};
}

// ---- Unmount

namespace {

// One unmount of a volume, carried from message to message until done.
struct UnmountAttempt {
    std::shared_ptr<FUSEVolume> volume;
    // Outlives the volume's last use of it.
    std::shared_ptr<SyncFilesController> controller;
    int32_t attempts = 0;
    // Set once the last step has been taken, also when the forced unmount failed, so the
    // destructor does not try again.
    bool finished = false;

    ~UnmountAttempt() {
        // The message thread went away before the unmount was done.
        if (!finished && volume) volume->ForceUnmountIfMounted();
    }
};

void PostAttemptLater(std::shared_ptr<UnmountAttempt> attempt);

// One step of the unmount on the message thread. It either finishes the attempt or hands it to
// PostAttemptLater(), which posts a new message later; the attempt's owner moves along, so its
// destructor does not run in between.
class UnmountMessage final : public SyncThreadMessage {
public:
    explicit UnmountMessage(std::shared_ptr<UnmountAttempt> attempt) : attempt_(std::move(attempt)) {}

    void Process() override {
        // Valid only while the attempt is held. Both re-post paths give attempt_ away and return
        // at once, without touching volume again.
        FUSEVolume& volume = *attempt_->volume;
        // A request whose holder never ends is answered at the time-out and
        // keeps the unmount waiting no longer.
        volume.AnswerTimedOutRequests();
        // Waiting here does not raise attempts: only unmounts that were tried and failed bring the
        // forced one closer.
        if (volume.GetState() == FUSEVolume::STARTING || !volume.AreLiveRequestsAnswered()) {
            PostAttemptLater(std::move(attempt_));
            return;
        }
        if (!volume.Unmount()) {
            // With a limit of 3, the first three failures re-post with attempts at 1, 2 and 3, and
            // the fourth forces the unmount.
            if (attempt_->attempts < FUSEVolume::kUnmountAttemptsBeforeForce) {
                ++attempt_->attempts;
                PostAttemptLater(std::move(attempt_));
                return;
            }
            volume.ForceUnmountIfMounted();
        }
        attempt_->finished = true;
        attempt_.reset();
    }

private:
    std::shared_ptr<UnmountAttempt> attempt_;
};

// Timers of attempts not yet re-posted. They are dropped, with their
// attempts, once the message thread's loop has ended: a timer that can no
// longer fire must not keep its volume, and its loop thread, alive.
std::mutex& PendingMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}
std::vector<std::shared_ptr<FineThreadTimer>>& Pending() {
    static auto* const pending = new std::vector<std::shared_ptr<FineThreadTimer>>();
    return *pending;
}
void DropPending(const ThreadTimer* timer) {
    // Declared outside the locked block so that the timer dies after the mutex is released.
    // Destroying it can destroy its attempt, whose destructor may run a forced unmount and wait
    // for the helper.
    std::shared_ptr<FineThreadTimer> doomed;
    {
        const std::lock_guard<std::mutex> lock(PendingMutex());
        auto& pending = Pending();
        auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& t) { return t.get() == timer; });
        // Not an error: the timer's callback and the after-loop hook may both ask for the same
        // timer.
        if (it == pending.end()) return;
        doomed = std::move(*it);
        pending.erase(it);
    }
}

// Never at once: a re-post that came straight back would spin the core
// thread while the volume is busy or the unmount keeps failing.
void PostAttemptLater(std::shared_ptr<UnmountAttempt> attempt) {
    auto timer = std::make_shared<FineThreadTimer>(FUSEVolume::kUnmountRetryMillis, 0);
    // A plain pointer, because a shared one captured in the timer's own callback would be a cycle
    // that keeps the timer alive for good.
    const ThreadTimer* key = timer.get();
    // The list holds the timer through the call, so it may drop itself here.
    timer->callback = [attempt = std::move(attempt), key]() mutable {
        // The attempt moves into the message before the timer is dropped. The other way round, the
        // drop could destroy this closure with the attempt still in it and force the unmount
        // early.
        SyncMessageThread::Get().AddMessage(new UnmountMessage(std::move(attempt)));
        DropPending(key);
    };
    {
        const std::lock_guard<std::mutex> lock(PendingMutex());
        // Listed before it is started, so that a timer firing at once finds its entry to remove.
        Pending().push_back(timer);
    }
    SyncMessageThread::Get().AddFineTimer(timer);
    // The hook must not keep a fired timer alive until the loop ends, so it holds a weak
    // reference.
    std::weak_ptr<FineThreadTimer> weak = timer;
    SyncMessageThread::Get().RunAfterLoop([weak] {
        if (const std::shared_ptr<FineThreadTimer> left = weak.lock()) DropPending(left.get());
    });
}

}  // namespace

void FUSEVolume::QueueUnmount(std::shared_ptr<FUSEVolume> volume) {
    auto attempt = std::make_shared<UnmountAttempt>();
    // Read before volume is moved from on the next line.
    attempt->controller = volume->controller->weak_from_this().lock();
    attempt->volume = std::move(volume);
    SyncMessageThread::Get().AddMessage(new UnmountMessage(std::move(attempt)));
}

bool FUSEVolume::Unmount() {
    // Nothing is mounted in any other state, so this counts as success. STARTING would be stopped
    // here as well, which is why UnmountMessage waits for that state to pass first.
    if (GetState() != MOUNTED) {
        SetState(STOPPED);
        return true;
    }
    bool ok;
    int err = 0;
    if (geteuid() == 0) {
        ok = Calls().umount2(mountPoint.c_str(), 0) == 0;
        // Saved at once, before another call can change errno.
        if (!ok) err = errno;
    } else {
        ok = RunFusermount({"-u", mountPoint});
        // The helper reports only an exit code, so EPERM stands in for the log line.
        if (!ok) err = EPERM;
    }
    if (!ok) {
        Log("unmount failed for mountpoint \"%s\", err = %d", mountPoint.c_str(), err);
        // The state stays MOUNTED, which lets a later message try again and
        // ForceUnmountIfMounted() act.
        return false;
    }
    SetState(STOPPED);
    return true;
}

void FUSEVolume::ForceUnmountIfMounted() {
    if (GetState() == MOUNTED && ForceUnmount(mountPoint)) SetState(STOPPED);
}

// A lazy unmount: the mount point leaves the directory tree at once, even when busy, and the
// kernel finishes once the last user is gone. The helper's -z asks for the same as MNT_DETACH.
bool FUSEVolume::ForceUnmount(const std::string& path) {
    if (geteuid() == 0) return Calls().umount2(path.c_str(), MNT_DETACH) == 0;
    return RunFusermount({"-u", "-z", path});
}
