/*
 * Checks pid file locking and the forced take-over of a storage folder against real files, kernel
 * locks and forked processes. The fixture points the storage folder reader at a fresh temporary
 * directory, so a PidFile built without a path lands on sync.pid there. Forked helpers play the
 * other side: one holds the lock with its pid in the file, the other merely runs a different
 * program. A test must see a helper report that it is ready before relying on it, and the helper's
 * destructor kills and reaps it. The link test at the end passes its path explicitly and needs no
 * fixture.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fs/util/osfile/PidFile.h"
#include "support/TestFiles.h"
#include "util/SyncPlatformApi.h"

namespace {

using namespace testsupport;

// A refused lock gives exactly this text while the file holds no pid, and adds " with pid N" once
// it does.
const std::string kLockMessage = "Can't lock pid file. It seems Orvanti Quorbel Agent is already running";

std::string PidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

// Writes the decimal pid and a line feed with async-signal-safe calls only.
void WritePidRaw(int fd, pid_t pid) {
    // Digits are filled in from the end, so no reversal is needed. For pid 4242 the line feed goes
    // to index 15 and the digits to 14 down to 11, and the write sends 5 bytes from index 11. Ten
    // digits and the line feed are the most a 32-bit pid needs.
    char text[16];
    size_t n = sizeof(text);
    text[--n] = '\n';
    // The do loop writes a digit before it tests, so even 0 would give one digit.
    do text[--n] = static_cast<char>('0' + pid % 10);
    while ((pid /= 10) > 0);
    (void)!::write(fd, text + n, sizeof(text) - n);
}

// A forked child holding the lock on the path with its own pid in the file,
// until it is killed or we close our end of its pipe (also when we die).
class LockHolder {
public:
    // Two pipes tie parent and child together: on "ready" the child says that the lock and the pid
    // are in place, on "hold" it waits for its end. Close-on-exec matters because a Sleeper forked
    // later inherits the parent's end of "hold"; its exec drops that copy, which would otherwise
    // keep the child waiting after the parent closed its own.
    explicit LockHolder(const std::string& path, bool otherUser = false) {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(hold, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            // Opened after the fork on purpose: a flock belongs to the open file description, and
            // one opened before would be shared with the parent and keep the lock after the
            // child's death.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
            // The file is already open and locked here, so the new user needs no permission on the
            // path, and the pid can still be written through the descriptor.
            if (otherUser && ::setresuid(65534, 65534, 65534) != 0) ::_exit(4);
            // Set after the user change, which clears it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before the prctl call, no death signal will come; a changed
            // parent pid reveals that case.
            if (::getppid() != parent) ::_exit(5);
            WritePidRaw(fd, ::getpid());
            (void)!::write(ready[1], "1", 1);
            // Nothing is ever written to this pipe, so the read blocks until the parent's end
            // closes and then returns end of file.
            char c;
            (void)!::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char c;
        // The byte is sent after the pid is written, so ok() also means the file can be read. A
        // child that exits early closes its end, and the read returns 0 instead of blocking,
        // because the parent has closed its own copy.
        ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~LockHolder() {
        if (hold_ >= 0) ::close(hold_);
        // Once Wait() has stored a status the pid may belong to another process, so it must not be
        // signalled again.
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // Reaps the child: its wait status.
    int Wait() {
        // A child can be reaped only once, so the first status is kept and later calls return it.
        if (status_ < 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
        return status_;
    }
    bool Alive() { return status_ < 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    // Negative until Wait() has reaped the child.
    int status_ = -1;
    bool ok_ = false;
};

// A running /bin/sleep of our user: another program, not an agent.
class Sleeper {
public:
    Sleeper() {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(5);
            char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
            char* const envp[] = {nullptr};
            ::execve("/bin/sleep", argv, envp);
            ::_exit(6);
        }
    }
    ~Sleeper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    pid_t pid() const { return pid_; }
    bool Alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Once the image is /bin/sleep, the check sees another executable.
    bool Started() const {
        return WaitUntil([&] {
            char link[64];
            std::snprintf(link, sizeof(link), "/proc/%d/exe", pid_);
            // readlink adds no terminator; the zeroed buffer and the size less one provide it.
            char target[256] = {};
            return ::readlink(link, target, sizeof(target) - 1) > 0 && std::strstr(target, "sleep") != nullptr;
        });
    }

private:
    pid_t pid_ = -1;
};

// The reader lambda captures nothing and gets the current test's folder from here.
std::string g_storageFolder;

class PidFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        g_storageFolder = dir_.path();
        PidFile::SetStorageFolderReader([] { return g_storageFolder; });
    }
    void TearDown() override { PidFile::SetStorageFolderReader(nullptr); }

    TempDir dir_{"pid_file_test."};
    // Built from dir_, so it must stay declared after it.
    std::string path_ = dir_ / "sync.pid";
};

TEST_F(PidFileTest, DefaultPathIsSyncPidInStorageFolder) {
    PidFile file;
    EXPECT_EQ(file.GetPath(), path_);
    // Without a reader the platform's default folder is used, and an empty folder gives an empty
    // path, not "/sync.pid".
    PidFile::SetStorageFolderReader(nullptr);
    const std::string folder = PlatformApi::GetDefaultStorageFolder();
    PidFile other;
    EXPECT_EQ(other.GetPath(), folder.empty() ? std::string() : folder + "/sync.pid");
    other.SetPath("/x/y.pid");
    EXPECT_EQ(other.GetPath(), "/x/y.pid");
}

TEST_F(PidFileTest, ProcessInstanceTakesConfiguredPath) {
    SetPidFilePath(dir_ / "custom.pid");
    EXPECT_EQ(GetProcessPidFile().GetPath(), dir_ / "custom.pid");
    // An empty setting brings back the default path in the storage folder.
    SetPidFilePath("");
    EXPECT_EQ(GetProcessPidFile().GetPath(), path_);
    SetPidFilePath("");
}

TEST_F(PidFileTest, LockCreatesOwnerOnlyFileAndWritesPid) {
    // With no umask bits to help, the 0600 must come from the mode the file is created with.
    ScopedUmask mask(0);
    PidFile file;
    std::string message = "untouched";
    ASSERT_TRUE(file.TryLock(&message));
    EXPECT_EQ(message, "untouched");
    EXPECT_TRUE(file.IsLocked());
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    file.WritePid();
    EXPECT_EQ(ReadFile(path_), PidLine(::getpid()));
    file.WritePid();  // again from the start, not appended
    EXPECT_EQ(ReadFile(path_), PidLine(::getpid()));
    EXPECT_TRUE(file.TryLock(&message));  // already held
    EXPECT_EQ(file.ReadPid(), static_cast<uint32_t>(::getpid()));

    file.Close();
    EXPECT_FALSE(file.IsLocked());
    EXPECT_EQ(ReadFile(path_), PidLine(::getpid()));  // the file stays
}

TEST_F(PidFileTest, LongerEarlierContentIsCut) {
    // This is longer than any pid line, so overwriting without truncation would leave a tail
    // behind.
    ASSERT_TRUE(WriteFile(path_, "4294967295\nleft over from an earlier run\n"));
    PidFile file;
    std::string message;
    ASSERT_TRUE(file.TryLock(&message));
    file.WritePid();
    EXPECT_EQ(ReadFile(path_), PidLine(::getpid()));
}

TEST_F(PidFileTest, SecondInstanceIsRefusedUntilReleased) {
    PidFile first;
    std::string message;
    ASSERT_TRUE(first.TryLock(&message));

    // Two open file descriptions of one process conflict like two processes.
    PidFile second;
    EXPECT_FALSE(second.TryLock(&message));
    EXPECT_EQ(message, kLockMessage);  // nothing written yet: no pid to name
    EXPECT_FALSE(second.IsLocked());

    first.WritePid();
    EXPECT_FALSE(second.TryLock(&message));
    EXPECT_EQ(message, kLockMessage + " with pid " + std::to_string(::getpid()));

    first.Close();
    EXPECT_TRUE(second.TryLock(&message));
}

TEST_F(PidFileTest, LockHeldByAnotherProcess) {
    LockHolder holder(path_);
    ASSERT_TRUE(holder.ok());
    PidFile file;
    std::string message;
    EXPECT_FALSE(file.TryLock(&message));
    EXPECT_EQ(message, kLockMessage + " with pid " + std::to_string(holder.pid()));
    EXPECT_EQ(file.ReadPid(), static_cast<uint32_t>(holder.pid()));

    // Its end frees the lock at once, though the file still names it.
    ::kill(holder.pid(), SIGKILL);
    // The kill only sends the signal; waiting until the child is reaped makes sure its
    // descriptors, and with them the lock, are gone.
    holder.Wait();
    EXPECT_TRUE(file.TryLock(&message));
    // Taking the lock leaves the old pid in place; only WritePid replaces it.
    EXPECT_EQ(ReadFile(path_), PidLine(holder.pid()));
    file.WritePid();
    EXPECT_EQ(ReadFile(path_), PidLine(::getpid()));
}

TEST_F(PidFileTest, OpenFailureMessage) {
    PidFile missing(dir_ / "no/such/sync.pid");
    std::string message;
    EXPECT_FALSE(missing.TryLock(&message));
    EXPECT_EQ(message, "Can't open pid file " + dir_ / "no/such/sync.pid" + ". " + std::strerror(ENOENT));
    EXPECT_FALSE(missing.IsLocked());
}

TEST_F(PidFileTest, NoWritePermission) {
    // Read and search only for the owner, so the pid file cannot be created inside.
    const std::string locked = dir_ / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    const std::string path = locked + "/sync.pid";
    std::string message;
    if (::geteuid() != 0) {
        PidFile denied(path);
        EXPECT_FALSE(denied.TryLock(&message));
    } else {
        // Permissions do not bind root: try as another user in a child.
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            if (::setresuid(65534, 65534, 65534) != 0) ::_exit(4);
            PidFile denied(path);
            std::string text;
            // Exit code 3 means the lock was wrongly granted and 4 that the user change failed;
            // the parent expects 0 and gets the message through the pipe.
            if (denied.TryLock(&text)) ::_exit(3);
            (void)!::write(out[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(out[1]);
        char buffer[512];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) message.append(buffer, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // rfind with position 0 matches only at the start, which makes it a prefix test.
    EXPECT_EQ(message.rfind("Can't open pid file " + path + ". ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(std::strerror(EACCES))) << message;
}

TEST_F(PidFileTest, ReadPid) {
    struct Case {
        const char* content;  // null: no file
        uint32_t pid;
    };
    // Digits count from the first byte up to the first other character, so "17xyz" gives 17 but "
    // 12" gives 0. 4294967295 is the largest 32-bit value; one more gives 0 rather than wrapping
    // around.
    for (const Case& c : {Case{nullptr, 0}, Case{"", 0}, Case{"4242\n", 4242}, Case{"17xyz", 17},
                          Case{"abc", 0}, Case{" 12\n", 0}, Case{"4294967295\n", 4294967295u},
                          Case{"4294967296\n", 0}, Case{"99999999999999999999999\n", 0}}) {
        SCOPED_TRACE(c.content ? c.content : "(none)");
        ::unlink(path_.c_str());
        if (c.content) {
            ASSERT_TRUE(WriteFile(path_, c.content));
        }
        PidFile file;
        EXPECT_EQ(file.ReadPid(), c.pid);
    }
}

TEST_F(PidFileTest, OwnAgentCheck) {
    // The child is forked without an exec, so it runs this test's own executable under the same
    // user, which is what makes it pass as an agent.
    LockHolder agent(path_);
    ASSERT_TRUE(agent.ok());
    EXPECT_TRUE(IsOwnAgentProcess(static_cast<uint32_t>(agent.pid())));

    Sleeper sleeper;
    ASSERT_TRUE(sleeper.Started());
    EXPECT_FALSE(IsOwnAgentProcess(static_cast<uint32_t>(sleeper.pid())));
    EXPECT_FALSE(IsOwnAgentProcess(static_cast<uint32_t>(::getpid())));
    EXPECT_FALSE(IsOwnAgentProcess(0));
    EXPECT_FALSE(IsOwnAgentProcess(1));
    // As a signed pid_t this is -16, and kill() takes a negative number as a process group.
    EXPECT_FALSE(IsOwnAgentProcess(0xFFFFFFF0u));
}

TEST_F(PidFileTest, TakeOverKillsOurOtherAgent) {
    LockHolder agent(path_);
    ASSERT_TRUE(agent.ok());
    std::string message;
    EXPECT_TRUE(ForceUnlockStorageFolder(dir_.path(), 30000, &message)) << message;
    // The killed child stays a zombie until this call, so the take-over has to succeed on the
    // released lock and not wait for the pid to disappear. SIGKILL as the cause rules out a normal
    // exit through the pipe.
    const int status = agent.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    PidFile file;
    EXPECT_TRUE(file.TryLock(&message)) << "released after the take-over";
}

TEST_F(PidFileTest, TakeOverOfFreeFolder) {
    std::string message;
    EXPECT_TRUE(ForceUnlockStorageFolder(dir_.path(), 0, &message));
    PidFile file;
    EXPECT_TRUE(file.TryLock(&message));
}

TEST_F(PidFileTest, TakeOverRefusesProcessesThatAreNotOurAgents) {
    PidFile holder;
    std::string message;
    ASSERT_TRUE(holder.TryLock(&message));
    Sleeper sleeper;
    ASSERT_TRUE(sleeper.Started());
    const std::string refusal = "Can't take over pid file " + path_ + ": process ";
    // Another program, this very process and pid 1: each is refused by name although the lock
    // really is held.
    for (const pid_t pid : {sleeper.pid(), ::getpid(), pid_t{1}}) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(WriteFile(path_, PidLine(pid)));
        EXPECT_FALSE(ForceUnlockStorageFolder(dir_.path(), 30000, &message));
        EXPECT_EQ(message, refusal + std::to_string(pid) + " is not an agent of this user");
    }
    EXPECT_TRUE(sleeper.Alive());
    EXPECT_TRUE(holder.IsLocked());

    // No number in the file: nobody is signalled (kill(0) would hit our group).
    ASSERT_TRUE(WriteFile(path_, "junk"));
    EXPECT_FALSE(ForceUnlockStorageFolder(dir_.path(), 200, &message));
    EXPECT_EQ(message.rfind(kLockMessage, 0), 0u) << message;
}

TEST_F(PidFileTest, TakeOverRefusesAgentOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    // It runs the same executable as a genuine agent, so only the user differs.
    LockHolder stranger(path_, true);
    ASSERT_TRUE(stranger.ok());
    std::string message;
    EXPECT_FALSE(IsOwnAgentProcess(static_cast<uint32_t>(stranger.pid())));
    EXPECT_FALSE(ForceUnlockStorageFolder(dir_.path(), 30000, &message));
    EXPECT_NE(message.find("is not an agent of this user"), std::string::npos) << message;
    EXPECT_TRUE(stranger.Alive());
}

}  // namespace

namespace pid_file_link_test {

// "pid_file" may point into a shared folder: a link planted there is not
// followed, and its target keeps its contents.
TEST(PidFileLink, PlantedLinkIsNotFollowed) {
    testsupport::TempDir dir("pid_link.");
    const std::string target = dir / "victim";
    ASSERT_TRUE(testsupport::WriteFile(target, "precious\n"));
    ASSERT_EQ(::symlink(target.c_str(), (dir / "sync.pid").c_str()), 0);
    PidFile file(dir / "sync.pid");
    std::string message;
    EXPECT_FALSE(file.TryLock(&message));
    EXPECT_EQ(message.rfind("Can't open pid file ", 0), 0u);
    // Called without the lock, this must leave the link's target alone as well.
    file.WritePid();
    EXPECT_EQ(testsupport::ReadFile(target), "precious\n");
}

}  // namespace pid_file_link_test
