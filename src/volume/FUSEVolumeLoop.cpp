// The loop thread of a volume: checks the storage and the mount point,
// mounts, runs the driver's session loop and tears the session down.
#include "volume/FUSEVolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/SyncMessageThread.h"
#include "errors/SyncErrors.h"
#include "volume/FuseDriver.h"
#include "fs/posix/LocalFS.h"

namespace {

// Shared by all volumes: one mount call at a time.
std::mutex& MountCallMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

bool ReadMountInfo(std::string& out) {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// The errno of listing a directory: opening it and reading its first name.
// 0 when it can be listed; names besides "." and ".." set notEmpty.
int ListDirectory(const std::string& path, bool& notEmpty) {
    notEmpty = false;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return errno;
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent* item = readdir(dir);
        if (item == nullptr) {
            err = errno;
            break;
        }
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            notEmpty = true;
            break;
        }
    }
    closedir(dir);
    return err;
}

// The descriptor fusermount3 sends over the socket; -1 once it closed the
// socket without one. A signal ends the wait only while shutting down.
int ReceiveDescriptor(int socket, const std::atomic<bool>& shuttingDown) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR && !shuttingDown.load(std::memory_order_acquire));
    if (got <= 0) return -1;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
        return fd;
    }
    return -1;
}

// With auto_unmount fusermount3 stays after the mount, until its socket
// closes.
bool StaysToUnmount(const std::string& options) {
    return (options + ",").find(",auto_unmount,") != std::string::npos;
}

// Waits for the child to end: at most limit, then it is killed. Its exit
// code; -1 when it did not exit by itself.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

// The driver mounts through fusermount3 by forking this process and setting
// the environment in the child: with other threads running, a lock one of
// them held at the fork (the environment's, the allocator's) is never
// released there, and the mount waits for that child for ever. The same
// program started here runs nothing of ours between fork and exec.
int FUSEVolume::MountThroughHelper() {
    const std::string program = FusermountPath();
    int ends[2] = {-1, -1};
    if (program.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    // The helper finds its end as descriptor 3, the only one it gets
    // besides the standard ones.
    constexpr int kChildEnd = 3;
    int childEnd = ends[1];
    if (childEnd == kChildEnd) {
        childEnd = fcntl(ends[1], F_DUPFD_CLOEXEC, kChildEnd + 1);
        close(ends[1]);
    }
    const std::string options = HelperMountOptions(mountArgs);
    std::vector<std::string> arguments = {program, "-o", options, "--", mountPoint};
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string commFd = "_FUSE_COMMFD=" + std::to_string(kChildEnd);
    char* envp[] = {commFd.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kChildEnd);
    // As quiet as the driver's own call: what failed is logged here.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, kChildEnd + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = childEnd < 0 ? EMFILE
                                     : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (childEnd >= 0) close(childEnd);
    if (spawned != 0) {
        Log("can't start %s: %s", program.c_str(), std::strerror(spawned));
        close(ends[0]);
        return -1;
    }
    const int device = ReceiveDescriptor(ends[0], shuttingDown);
    const bool stays = device >= 0 && StaysToUnmount(options);
    if (!stays) {
        // Without auto_unmount, or failed, it ends by itself.
        close(ends[0]);
        const int code = Reap(pid, std::chrono::seconds(10));
        if (device < 0) Log("%s did not mount at %s, exit code %d", program.c_str(), mountPoint.c_str(), code);
        return device;
    }
    helper.socket = ends[0];
    helper.pid = pid;
    return device;
}

void FUSEVolume::EndHelper() {
    if (helper.socket >= 0) close(helper.socket);
    // It unmounts what is left at the mount point once the socket closed,
    // and must be done before a new mount there.
    if (helper.pid > 0) Reap(helper.pid, std::chrono::seconds(10));
    helper = HelperMount{};
}

void FUSEVolume::FuseLoopThread() {
    Log("loop thread started, fc folder '%s', mountpoint '%s'", folderPath.c_str(), mountPoint.c_str());
    if (CheckMountPoint()) {
        // Unblocked here only: the signal interrupts the driver's blocking
        // read of this thread.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        if (const int err = pthread_sigmask(SIG_UNBLOCK, &set, nullptr); err != 0)
            Log("pthread_sigmask failed: %d", err);
        if (MountAndCreateSession()) {
            Log("starting fuse session loop for %s", mountPoint.c_str());
            const FuseDriverTable* driver = FuseDriver::Get();
            const int result = driver != nullptr ? driver->session_loop(session) : -1;
            Log("fuse_session_loop finished with code %d, shutdown = %d", result, IsShuttingDown() ? 1 : 0);
            Teardown();
        }
    }
    Log("loop thread exited");
    loopThreadRunning.store(false, std::memory_order_release);
}

bool FUSEVolume::CheckMountPoint() {
    struct stat storage = {};
    if (stat(folderPath.c_str(), &storage) != 0) {
        Log("Failed to mount at %s - storage %s isn't available", mountPoint.c_str(), folderPath.c_str());
        MarkStateChanged();
        SetState(STOPPED);
        return false;
    }
    if (!LocalFS::CreateDirectoryTree(mountPoint.c_str())) {
        Log("Failed to create mountpoint at %s", mountPoint.c_str());
        MarkStateChanged();
        SetState(STOPPED);
        return false;
    }
    std::string mountInfo;
    if (ReadMountInfo(mountInfo) && MountInfoHasOwnMount(mountInfo, mountPoint)) {
        bool notEmpty = false;
        const int err = ListDirectory(mountPoint, notEmpty);
        // A mount whose agent is gone answers ENOTCONN: it is ours to reuse.
        if (err == ENOTCONN && ForceUnmount(mountPoint)) {
            Log("looks like the mounted folder was left from the last time");
        } else {
            LogAlways("Failed to mount at %s - orvantifs already mounted, opendir/readdir err = %s", mountPoint.c_str(),
                      err != 0 ? std::strerror(err) : "");
            ReportError(SE_FUSE_ALREADY_MOUNTED, false, "");
            SetState(MOUNT_FAILED);
            return false;
        }
    }
    bool notEmpty = false;
    // Link counts say nothing about files in a directory here: only a name
    // besides "." and ".." does. Never a mount over the user's files.
    if (ListDirectory(mountPoint, notEmpty) == 0 && notEmpty) {
        LogAlways("Failed to mount at %s - destination path not empty", mountPoint.c_str());
        // Each report goes out before its state shows: who sees the state
        // finds the report already queued for the core thread.
        ReportError(SE_FUSE_MOUNT_NOT_EMPTY, false, "");
        SetState(MOUNT_FAILED);
        return false;
    }
    // No request runs yet: the root every disk step resolves under.
    if (const int err = storageRoot.Open(folderPath); err != 0) {
        Log("Failed to mount at %s - storage %s can't be opened: %s", mountPoint.c_str(), folderPath.c_str(),
            std::strerror(err));
        MarkStateChanged();
        SetState(STOPPED);
        return false;
    }
    struct stat point = {};
    if (stat(mountPoint.c_str(), &point) == 0) {
        mountPointDevice = point.st_dev;
        blockSize = point.st_blksize;
    }
    return true;
}

bool FUSEVolume::MountAndCreateSession() {
    LogAlways("going to mount fuse at %s", mountPoint.c_str());
    const std::lock_guard<std::mutex> lock(mountMutex);
    const FuseDriverTable* driver = FuseDriver::Get();
    fuse_session* created = nullptr;
    if (driver != nullptr) {
        struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
        for (const std::string& arg : mountArgs) driver->opt_add_arg(&args, arg.c_str());
        created = driver->session_new(&args, &Operations(), sizeof(fuse_lowlevel_ops), this);
        driver->opt_free_args(&args);
        if (created == nullptr) {
            LogAlways("failed to create fuse session for %s", mountPoint.c_str());
            ReportError(SE_FUSE_MOUNT_FAILED, false, "");
            SetState(MOUNT_FAILED);
            return false;
        }
    }
    int mounted = -1;
    if (created != nullptr) {
        const std::lock_guard<std::mutex> call(MountCallMutex());
        // Only root without auto_unmount mounts directly; the driver forks
        // for everything else.
        const bool direct = geteuid() == 0 && !StaysToUnmount(HelperMountOptions(mountArgs));
        if (direct || !MountsThroughHelper() || FusermountPath().empty()) {
            mounted = driver->session_mount(created, mountPoint.c_str());
        } else if (const int device = MountThroughHelper(); device >= 0) {
            helper.device = device;
            const std::string handed = "/dev/fd/" + std::to_string(device);
            mounted = driver->session_mount(created, handed.c_str());
            if (mounted != 0) {
                close(device);
                helper.device = -1;
                ForceUnmount(mountPoint);
                EndHelper();
            }
        }
    }
    if (mounted != 0) {
        LogAlways("failed to mount fuse at %s", mountPoint.c_str());
        if (created != nullptr) driver->session_destroy(created);
        if (!IsDriverDevicePresent()) {
            ReportError(SE_FUSE_WAITING_KEXT, false, "");
            SetState(WAITING_DRIVER);
        } else {
            ReportError(SE_FUSE_MOUNT_FAILED, false, "");
            SetState(MOUNT_FAILED);
        }
        return false;
    }
    session = created;
    LogAlways("mounted fuse at %s", mountPoint.c_str());
    ReportError(0, false, "");
    SetState(MOUNTED);
    return true;
}

void FUSEVolume::Teardown() {
    AnswerIncomingRequests(ETIMEDOUT);
    if (!HasNoActiveRequests()) {
        Log("loop thread: waiting for requests to complete");
        // Bounded as the requests' own waits are: a request that never ends
        // must not keep unmount and shutdown from ending. Each one past the
        // time-out is answered where it is held; by the end of the wait
        // every request (all older than the wait) has been answered, so
        // none answers the session destroyed below.
        const int64_t started = SyncMessageThread::SteadySeconds();
        for (;;) {
            AnswerRequestsOlderThan(requestTimeoutSeconds);
            if (HasNoActiveRequests() || SyncMessageThread::SteadySeconds() - started >= requestTimeoutSeconds) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        AnswerRequestsOlderThan(requestTimeoutSeconds);
    }
    std::vector<int> descriptors;
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        descriptors.swap(descriptorsToClose);
        exclusiveRunning = false;
        // A restarted loop's requests go in a batch of their own, after the
        // reset posted below.
        coreBatch.reset();
    }
    if (!descriptors.empty()) {
        Log("loop thread: will close %Lu left open descriptors", static_cast<uint64_t>(descriptors.size()));
        for (const int fd : descriptors) close(fd);
    }
    std::unique_lock<std::mutex> lock(mountMutex);
    if (helper.device >= 0) {
        // The driver unmounts only what it mounted itself. A connection the
        // kernel ended is unmounted already.
        pollfd device{helper.device, 0, 0};
        if (poll(&device, 1, 0) != 1 || (device.revents & POLLERR) == 0) ForceUnmount(mountPoint);
    }
    if (const FuseDriverTable* driver = FuseDriver::Get(); driver != nullptr && session != nullptr) {
        driver->session_unmount(session);
        // Closes the device descriptor too.
        driver->session_destroy(session);
    }
    session = nullptr;
    helper.device = -1;
    // Waited for without the lock: the notifications and a stop need it.
    lock.unlock();
    EndHelper();
    lock.lock();
    // The kernel forgot every number and every open file with the session:
    // the next one starts from the root alone. Posted before the state shows
    // STOPPED, so this runs on the core thread before any request of a
    // restarted loop.
    std::weak_ptr<FUSEVolume> weak = weak_from_this();
    (void)SyncMessageThread::Get().PostTask([weak] {
        if (std::shared_ptr<FUSEVolume> volume = weak.lock()) {
            volume->ReleaseDriverReferences();
            volume->inoTable.Reset();
        }
    });
    // Only once unmounted: the directory is the user's, and only an empty
    // one goes.
    if (rmdir(mountPoint.c_str()) != 0) Log("can't delete mountpoint=%s, err=%s", mountPoint.c_str(), std::strerror(errno));
    SetState(STOPPED);
}
