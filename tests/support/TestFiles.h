// Scratch folders and whole-file helpers shared by the tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "support/Sandbox.h"

namespace testsupport {

// A fresh folder /tmp/<prefix>XXXXXX, removed with its contents at the end.
// path() is empty when the folder could not be made. With QS_KEEP_FAILED_TEMP
// set, a failed test's folders stay (named on stderr), so the logs of the
// agents it ran can be read after a rare failure.
//
// A death test in "threadsafe" style runs the whole test again in a child
// process that dies without running destructors. The child's folders are
// made inside the newest folder of the parent (named in the environment),
// or inside the parent's test sandbox when it has none, so the parent
// removes them with its own.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        const char* parent = std::getenv(kParentVariable);
        const char* inside = parent != nullptr ? parent : std::getenv(kSandboxVariable);
        const bool deathTestChild = inside != nullptr && !GTEST_FLAG_GET(internal_run_death_test).empty();
        std::string pattern = (deathTestChild ? std::string(inside) : std::string("/tmp")) + "/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        // Resolved, so it compares equal to paths the code under test canonicalises.
        char* real = ::realpath(pattern.c_str(), nullptr);
        path_ = real != nullptr ? real : pattern;
        std::free(real);
        if (!deathTestChild) {
            if (parent != nullptr) previousParent_ = parent;
            ::setenv(kParentVariable, path_.c_str(), 1);
            namedInEnvironment_ = true;
        }
    }
    ~TempDir() {
        if (namedInEnvironment_) {
            if (previousParent_)
                ::setenv(kParentVariable, previousParent_->c_str(), 1);
            else
                ::unsetenv(kParentVariable);
        }
        if (!path_.empty() && std::getenv(kKeepFailedVariable) != nullptr && ::testing::Test::HasFailure()) {
            std::fprintf(stderr, "kept the failed test's folder %s\n", path_.c_str());
            return;
        }
        // FTW_PHYS: links are removed, never followed out of the folder.
        if (!path_.empty()) ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return File(name); }

private:
    static int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
        std::remove(path);
        return 0;  // keep going: remove what can be removed
    }

    static constexpr const char* kParentVariable = "QS_TEST_TEMP_PARENT";
    static constexpr const char* kKeepFailedVariable = "QS_KEEP_FAILED_TEMP";
    std::string path_;
    std::optional<std::string> previousParent_;
    bool namedInEnvironment_ = false;
};

// The whole file, or "" when it can't be read.
inline std::string ReadFile(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Creates or truncates path and writes content; mode is subject to the umask.
inline bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && done == content.size();
}

// Replaces path with a new file (a new inode, as an update that writes a new
// file and renames it over the old one leaves).
inline bool Rewrite(const std::string& path, const std::string& content) {
    ::unlink(path.c_str());
    return WriteFile(path, content);
}

// Names in a folder, without "." and "..".
inline std::set<std::string> ListDir(const std::string& path) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* item = ::readdir(dir)) {
            const std::string name = item->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

// Names in a folder that hold part (".damaged-": the files a damaged
// database was set aside as).
inline std::set<std::string> ListDirHolding(const std::string& path, const std::string& part) {
    std::set<std::string> names = ListDir(path);
    std::erase_if(names, [&](const std::string& name) { return name.find(part) == std::string::npos; });
    return names;
}

// The item itself, a link not followed; zeroed when it is missing.
inline struct stat Lstat(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The value of an extended attribute, or "<none>".
inline std::string Xattr(const std::string& path, const std::string& name) {
    char buf[65536];
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// Sets the umask for a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// Sets or clears one inode flag (FS_IOC_SETFLAGS) of a file or folder.
inline bool SetInodeFlag(const std::string& path, int flag, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | flag : flags & ~flag;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A file or folder made immutable refuses every change, even to root; a
// folder so made refuses anything made in it or moved out of it.
inline bool SetImmutable(const std::string& path, bool on) { return SetInodeFlag(path, FS_IMMUTABLE_FL, on); }

// A folder made append-only for a scope takes new items, also moved in,
// but lets none go, even for root: a delete in it fails after a move into
// it succeeded. Cleared however the test ends, or its folder could not go.
class ScopedAppendOnly {
public:
    explicit ScopedAppendOnly(std::string path) : path_(std::move(path)), set_(SetInodeFlag(path_, FS_APPEND_FL, true)) {}
    ~ScopedAppendOnly() {
        if (set_) SetInodeFlag(path_, FS_APPEND_FL, false);
    }
    ScopedAppendOnly(const ScopedAppendOnly&) = delete;
    ScopedAppendOnly& operator=(const ScopedAppendOnly&) = delete;
    // False where the file system or the process cannot set the flag.
    bool Set() const { return set_; }

private:
    std::string path_;
    bool set_;
};

// Polls pred until it holds or limit passes; false on timeout.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testsupport
