#include "fs/notifier/linux/InotifyStream.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "fs/notifier/OwnChanges.h"
#include "logging/Log.h"

namespace {

// How kernel events read as watcher flags. An unpaired rename half reads as
// the removal or creation it is for the watched tree.
struct InotifyFlagMap {
    uint32_t inotify;
    uint32_t flags;
};
constexpr InotifyFlagMap kFlagMap[] = {
    {IN_CREATE, kFolderEventItemCreated},
    {IN_DELETE, kFolderEventItemRemoved},
    {IN_MODIFY, kFolderEventItemModified},
    {IN_CLOSE_WRITE, kFolderEventItemModified},
    {IN_ATTRIB, kFolderEventItemInodeMetaMod | kFolderEventItemXattrMod},
    {IN_MOVED_FROM, kFolderEventItemRenamed},
    {IN_MOVED_TO, kFolderEventItemRenamed},
    {IN_MOVE_SELF, kFolderEventRootChanged},
    {IN_DELETE_SELF, kFolderEventRootChanged},
    {IN_IGNORED, kFolderEventRootChanged},
    {IN_Q_OVERFLOW, kFolderEventMustScanSubDirs | kFolderEventKernelDropped},
};

uint32_t MapFlags(uint32_t mask) {
    uint32_t flags = 0;
    for (const InotifyFlagMap& entry : kFlagMap) {
        if (mask & entry.inotify) flags |= entry.flags;
    }
    return flags;
}

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// The second half of a rename is written right after the first; this only
// covers a read that fell between the two on a busy machine. Batches go out
// once a second, so the wait delays a lone half by one batch at most.
constexpr int kPairWaitMs = 500;
constexpr size_t kReadBufferSize = 64 * 1024;
// After a read the stream rests this long before it waits again: events
// written meanwhile queue up without each waking this thread, which costs
// the writer more than the write.
constexpr int kGatherMs = 1;
// Folders kept that found nothing at their watch; most were deleted at once.
constexpr size_t kMaxMissed = 4096;

std::atomic<InotifyStream::AddWatchFn> g_addWatch{nullptr};
std::atomic<InotifyStream::InitFn> g_init{nullptr};

int AddWatchCall(int fd, const char* path, uint32_t mask) {
    if (InotifyStream::AddWatchFn fn = g_addWatch.load(std::memory_order_acquire)) return fn(fd, path, mask);
    return ::inotify_add_watch(fd, path, mask);
}

std::string Join(const std::string& folder, const char* name) {
    std::string path;
    path.reserve(folder.size() + std::strlen(name) + 1);
    path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

bool IsUnder(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path[folder.size()] == '/' || folder.back() == '/');
}

// Kind of an item that still exists; a folder's kind comes with the event.
uint32_t KindOf(const std::string& path, bool isDir) {
    if (isDir) return kFolderEventItemIsDir;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return kFolderEventItemIsSymlink;
    return kFolderEventItemIsFile;
}

}  // namespace

void InotifyStream::SetAddWatchForTesting(AddWatchFn fn) { g_addWatch.store(fn, std::memory_order_release); }
void InotifyStream::SetInitForTesting(InitFn fn) { g_init.store(fn, std::memory_order_release); }

std::unique_ptr<InotifyStream> InotifyStream::Create(InotifyStreamSink* sink, std::vector<std::string> roots,
                                                     std::vector<std::string> rescanRoots, int* instanceError) {
    *instanceError = 0;
    const InitFn init = g_init.load(std::memory_order_acquire);
    const int inotifyFd = init ? init(IN_NONBLOCK | IN_CLOEXEC) : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
        *instanceError = errno;
        return nullptr;
    }
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        ::close(inotifyFd);
        return nullptr;
    }
    return std::unique_ptr<InotifyStream>(
        new InotifyStream(sink, inotifyFd, wakeFd, std::move(roots), std::move(rescanRoots)));
}

InotifyStream::InotifyStream(InotifyStreamSink* sink, int inotifyFd, int wakeFd, std::vector<std::string> roots,
                             std::vector<std::string> rescanRoots)
    : sink_(sink),
      inotifyFd_(inotifyFd),
      wakeFd_(wakeFd),
      rescanRoots_(std::move(rescanRoots)),
      buffer_(new char[kReadBufferSize]) {
    roots_.reserve(roots.size());
    for (std::string& path : roots) roots_.push_back(Root{std::move(path), -1, false});
}

InotifyStream::~InotifyStream() {
    Stop();
    ::close(inotifyFd_);
    ::close(wakeFd_);
}

bool InotifyStream::Start() { return thread_.Start(Entry, this); }

void InotifyStream::Stop() {
    stop_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // The counter only saturates after 2^64-2 writes; a failed write leaves
    // the stop flag, which the loop checks after every wake-up.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    if (thread_.IsStarted()) thread_.Join();
}

void* InotifyStream::Entry(void* self) {
    static_cast<InotifyStream*>(self)->Run();
    return nullptr;
}

void InotifyStream::Run() {
    for (size_t i = 0; i < roots_.size() && !stop_.load(std::memory_order_acquire); ++i) {
        WatchTree(roots_[i].path, i, false);
    }
    // The roots carried over from the previous stream were not watched in
    // between: their receiver rescans them.
    for (std::string& root : rescanRoots_) Emit(std::move(root), kFolderEventMustScanSubDirs | kFolderEventWatchRestarted);
    rescanRoots_.clear();
    if (!out_.empty()) sink_->QueueEvents(out_);
    sink_->PublishRunLoop(this);

    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!stop_.load(std::memory_order_acquire)) {
        const int n = ::poll(fds, 2, heldMove_.held ? kPairWaitMs : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stop_.load(std::memory_order_acquire) || fds[1].revents != 0) break;
        if (n == 0) {
            FlushHeldMove();
        } else if (fds[0].revents & POLLIN) {
            ReadEvents();
        } else if (fds[0].revents != 0) {
            break;
        }
        if (!out_.empty()) sink_->QueueEvents(out_);
        // A stop request still ends the rest at once.
        if (n > 0 && ::poll(&fds[1], 1, kGatherMs) > 0) break;
    }
    sink_->WithdrawRunLoop(this);
}

void InotifyStream::ReadEvents() {
    char* buffer = buffer_.get();
    for (;;) {
        const ssize_t n = ::read(inotifyFd_, buffer, kReadBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        looks_.Clear();
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = event.len != 0 ? buffer + at + sizeof(inotify_event) : nullptr;
            HandleEvent(event.wd, event.mask, event.cookie, name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
}

void InotifyStream::HandleEvent(int wd, uint32_t mask, uint32_t cookie, const char* name) {
    // The kernel writes the halves of one rename next to each other.
    if (heldMove_.held && !((mask & IN_MOVED_TO) && cookie == heldMove_.cookie)) FlushHeldMove();

    if (mask & IN_Q_OVERFLOW) {
        // Folders made while events were dropped may lack a watch.
        for (size_t i = 0; i < roots_.size(); ++i) {
            if (roots_[i].gone) continue;
            WatchTree(roots_[i].path, i, false);
            Emit(roots_[i].path, MapFlags(IN_Q_OVERFLOW));
        }
        return;
    }
    const auto found = byWd_.find(wd);
    if (found == byWd_.end()) return;
    const size_t root = found->second.root;

    if (mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF)) {
        // A folder below a root is reported by its parent; only a root's own
        // departure is news.
        const bool isRoot = roots_[root].wd == wd;
        if (mask & IN_IGNORED) ForgetWatch(wd);
        if (isRoot) RootGone(root);
        return;
    }
    if (name == nullptr || *name == '\0') return;

    const std::string folder = found->second.path;
    std::string path = Join(folder, name);
    const bool isDir = (mask & IN_ISDIR) != 0;

    if (mask & IN_MOVED_FROM) {
        heldMove_.path = std::move(path);
        heldMove_.cookie = cookie;
        heldMove_.kind = isDir ? kFolderEventItemIsDir : kFolderEventItemIsFile;
        heldMove_.held = true;
        return;
    }
    // The agent's own changes are no news; a folder it made is watched all
    // the same, or changes made in it later would go unseen.
    OwnChanges& own = OwnChanges::Shared();
    if (mask & IN_MOVED_TO) {
        if (heldMove_.held) {
            HeldMove from = std::move(heldMove_);
            heldMove_ = HeldMove();
            // A folder renamed before its watch was set has no watch to
            // carry along: it gets one here, or nothing made in it later
            // would be seen.
            bool unwatched = false;
            if (isDir) {
                MoveTree(from.path, path, root);
                missed_.erase(from.path);
                unwatched = byPath_.find(path) == byPath_.end();
            }
            if (own.IsOwn(path, &looks_) && own.IsOwn(from.path, &looks_)) {
                if (unwatched) WatchTree(path, root, false);
                else if (isDir) WatchMissedBelow(from.path, path, root);
                return;
            }
            const uint32_t kind = KindOf(path, isDir);
            const std::string fromPath = from.path;
            Emit(std::move(from.path), MapFlags(IN_MOVED_FROM) | from.kind | kFolderEventRenameSource);
            Emit(path, MapFlags(IN_MOVED_TO) | kind);
            // What was made in it before the watch is news as well.
            if (unwatched) WatchTree(path, root, true);
            else if (isDir) WatchMissedBelow(fromPath, path, root);
        } else {
            if (!own.IsOwn(path, &looks_)) Emit(path, MapFlags(IN_CREATE) | KindOf(path, isDir));
            if (isDir) WatchTree(path, root, true);
        }
        return;
    }
    const uint32_t flags = MapFlags(mask);
    if (flags == 0) return;
    if ((mask & IN_DELETE) && isDir) missed_.erase(path);
    const bool isOwn = own.IsOwn(path, &looks_);
    const uint32_t kind = isOwn ? 0
                          : (mask & (IN_CREATE | IN_ATTRIB))
                              ? KindOf(path, isDir)
                              : (isDir ? kFolderEventItemIsDir : kFolderEventItemIsFile);
    if ((mask & IN_CREATE) && isDir) {
        if (!isOwn) Emit(path, flags | kind);
        WatchTree(path, root, true);
    } else if (!isOwn) {
        Emit(std::move(path), flags | kind);
    }
}

void InotifyStream::FlushHeldMove() {
    if (!heldMove_.held) return;
    HeldMove from = std::move(heldMove_);
    heldMove_ = HeldMove();
    // Moved out of the watched tree: its watches would report from elsewhere.
    if (from.kind == kFolderEventItemIsDir) UnwatchTree(from.path);
    if (OwnChanges::Shared().IsOwn(from.path, &looks_)) return;
    Emit(std::move(from.path), MapFlags(IN_DELETE) | from.kind);
}

void InotifyStream::WatchTree(const std::string& top, size_t root, bool report) {
    std::vector<std::string> folders{top};
    bool first = true;
    while (!folders.empty()) {
        if (stop_.load(std::memory_order_acquire)) return;
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        const bool isRoot = first && top == roots_[root].path;
        first = false;
        if (AddWatch(folder, root, isRoot) < 0) {
            const int error = errno;
            // Kept in case a folder above it moved: its rename comes next.
            if (error == ENOENT && !isRoot) {
                if (missed_.size() >= kMaxMissed) missed_.clear();
                missed_.insert(folder);
            }
            if (error != ENOSPC) continue;  // gone or unreadable: its parent's events still cover it
            ErrorInfo info(SE_FS_TOO_MANY_SUBSCRIPTIONS);
            info.system_error = error;
            if (!limitLogged_) {
                limitLogged_ = true;
                LogPrint(0, "SyncFolderNotify: cannot watch %s: %s", folder.c_str(), info.Format(true).c_str());
            }
            sink_->OnWatchError(info);
            Emit(top, kFolderEventMustScanSubDirs);
            return;
        }
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            unsigned char type = entry->d_type;
            // Most items are files and nothing is told about them: their
            // path is only built when it is used.
            if (type != DT_UNKNOWN && type != DT_DIR && !report) continue;
            std::string child = Join(folder, name);
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::lstat(child.c_str(), &st) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            const uint32_t kind = type == DT_DIR   ? kFolderEventItemIsDir
                                  : type == DT_LNK ? kFolderEventItemIsSymlink
                                                   : kFolderEventItemIsFile;
            if (report) Emit(child, MapFlags(IN_CREATE) | kind);
            if (type == DT_DIR) folders.push_back(std::move(child));
        }
        ::closedir(dir);
    }
}

int InotifyStream::AddWatch(const std::string& path, size_t root, bool isRoot) {
    // A root may be reached through a link; links below it are not followed.
    const int wd = AddWatchCall(inotifyFd_, path.c_str(), kWatchMask | (isRoot ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return wd;
    if (isRoot) roots_[root].wd = wd;
    const auto [it, inserted] = byWd_.try_emplace(wd, Watch{path, root});
    if (inserted) {
        byPath_[path] = wd;
    } else if (!isRoot && it->second.path != path) {
        // Renamed while events were dropped.
        byPath_.erase(it->second.path);
        it->second.path = path;
        it->second.root = root;
        byPath_[path] = wd;
    }
    return wd;
}

void InotifyStream::ForgetWatch(int wd) {
    const auto it = byWd_.find(wd);
    if (it == byWd_.end()) return;
    const auto byPath = byPath_.find(it->second.path);
    if (byPath != byPath_.end() && byPath->second == wd) byPath_.erase(byPath);
    byWd_.erase(it);
}

void InotifyStream::UnwatchTree(const std::string& folder) {
    std::vector<int> wds;
    for (auto it = byPath_.lower_bound(folder); it != byPath_.end(); ++it) {
        if (it->first != folder && !IsUnder(it->first, folder)) {
            if (it->first.compare(0, folder.size(), folder) != 0) break;
            continue;
        }
        wds.push_back(it->second);
    }
    for (const int wd : wds) {
        ::inotify_rm_watch(inotifyFd_, wd);
        ForgetWatch(wd);
    }
}

void InotifyStream::MoveTree(const std::string& from, const std::string& to, size_t root) {
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = byPath_.lower_bound(from); it != byPath_.end(); ++it) {
        if (it->first != from && !IsUnder(it->first, from)) {
            if (it->first.compare(0, from.size(), from) != 0) break;
            continue;
        }
        moved.emplace_back(it->first, it->second);
    }
    for (const auto& [oldPath, wd] : moved) byPath_.erase(oldPath);
    for (const auto& [oldPath, wd] : moved) {
        std::string newPath = to + oldPath.substr(from.size());
        Watch& watch = byWd_[wd];
        watch.path = newPath;
        watch.root = root;
        byPath_[std::move(newPath)] = wd;
    }
}

void InotifyStream::WatchMissedBelow(const std::string& from, const std::string& to, size_t root) {
    std::vector<std::string> moved;
    for (auto it = missed_.lower_bound(from); it != missed_.end();) {
        if (!IsUnder(*it, from)) {
            if (it->compare(0, from.size(), from) != 0) break;
            ++it;
            continue;
        }
        moved.push_back(to + it->substr(from.size()));
        it = missed_.erase(it);
    }
    // What was made in them before the watch is news as well.
    for (const std::string& folder : moved) WatchTree(folder, root, true);
}

void InotifyStream::RootGone(size_t root) {
    if (roots_[root].gone) return;
    roots_[root].gone = true;
    Emit(roots_[root].path, MapFlags(IN_MOVE_SELF));
    // A moved root would go on reporting from its new place.
    std::vector<int> wds;
    for (const auto& [wd, watch] : byWd_) {
        if (watch.root == root) wds.push_back(wd);
    }
    for (const int wd : wds) {
        ::inotify_rm_watch(inotifyFd_, wd);
        ForgetWatch(wd);
    }
}

void InotifyStream::Emit(std::string path, uint32_t flags) {
    // Paths stay the bytes the file system holds, so the scanner can look
    // them up again.
    out_.push_back(FolderEvent{std::move(path), flags});
}
