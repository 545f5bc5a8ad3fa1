/*
 * Makes on-demand volumes through an installed maker, counts the live ones, finds folders whose
 * volume clashes with a path, and lists the processes that use a volume. The clash check compares
 * paths as text and ends early when no volume object lives. The process search walks /proc and
 * takes the core lock only to collect mount paths; its asynchronous form runs on a detached thread
 * and posts the result to the core thread. The maker is shared state behind its own mutex.
 */
#include "core/files/strategy/FuseVolume.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/base/SyncMessageThread.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SyncFolder.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "util/path/AbsPathVector.h"
#include "util/path/CloudPath.h"
#include "util/SyncPlatformApi.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

std::mutex& MakerMutex() {
    // Allocated once and never destroyed, so a thread still running while the program exits finds
    // the mutex alive. The maker below is kept the same way.
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

FuseVolume::Maker& CurrentMaker() {
    static FuseVolume::Maker* const maker = new FuseVolume::Maker();
    return *maker;
}

}  // namespace

void FuseVolume::SetMaker(Maker maker) {
    const std::lock_guard<std::mutex> lock(MakerMutex());
    CurrentMaker() = std::move(maker);
}

std::optional<std::string> FuseVolume::FindFuseConflict(const BaseTransfer* transfer, const std::string& path) {
    CoreServices* core = CoreServices::Get();
    // The live count spares the walk over the folders when no volume object exists at all.
    if (path.empty() || core == nullptr || CoreServices::liveFuseVolumes.load(std::memory_order_acquire) == 0)
        return std::nullopt;
    const AbsPathVector given = MakeAbsolutePathVector(path, '/');
    for (BaseTransfer* folder : core->GetFolders()) {
        // The folder being checked is left out, otherwise it would clash with its own volume.
        if (folder == nullptr || folder == transfer || !folder->GetFilesController()) continue;
        const SyncFolder* syncFolder = folder->AsSyncFolder();
        if (syncFolder == nullptr || !syncFolder->IsFuseInUse()) continue;
        const std::string volumePath = syncFolder->GetVirtualFolder();
        if (volumePath.empty()) continue;
        const AbsPathVector volume = MakeAbsolutePathVector(volumePath, '/');
        // A folder around a volume would scan the volume from outside: as
        // much a conflict as one on it or inside it.
        if (given == volume || IsStrictAncestor(volume, given) || IsStrictAncestor(given, volume)) {
            LogPrintMasked(LOG_FILES, "FUSE[null]: has fuse conflict '%s' -> '%s'", path.c_str(), volumePath.c_str());
            return folder->GetName();
        }
    }
    return std::nullopt;
}

// A folder on, inside or around another folder's mounted volume: the
// volume's files would be synchronised through the volume itself.
ErrorInfo FuseVolume::CheckVolumeConflict(const std::string& path, const BaseTransfer* skip) {
    if (path.empty() || CloudPathT<std::string_view>::IsCloudPath(path)) return ErrorInfo();
    const std::optional<std::string> other = FindFuseConflict(skip, path);
    if (!other) return ErrorInfo();
    return ErrorInfo(SE_FUSE_RESTRICTED_AREA, StrFormat("%s Conflicting job: %s",
                                                       SyncErrorMessage(SE_FUSE_RESTRICTED_AREA).c_str(), other->c_str()));
}

namespace {

constexpr std::chrono::seconds kAppsScanBound{30};

// The character after the prefix must be a slash: for the mount /mnt/a the paths /mnt/a and
// /mnt/a/x pass, /mnt/ab does not. The mount "/" already ends in its slash and needs a test of its
// own. Other mounts must come without a trailing slash.
bool IsAtOrBelow(const std::string& path, const std::string& mount) {
    if (path.compare(0, mount.size(), mount) != 0) return false;
    return path.size() == mount.size() || mount == "/" || path[mount.size()] == '/';
}

// False when the link is gone: the process ended meanwhile.
bool ReadLink(const std::string& link, std::string& target) {
    char buffer[PATH_MAX];
    // readlink writes no terminating null, so the length it returns is what bounds the text.
    const ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer));
    if (n < 0) return false;
    target.assign(buffer, static_cast<size_t>(n));
    return true;
}

// Whether the process's working directory, an open descriptor or a mapped
// file lies below one of the mount points.
bool UsesMount(const std::string& procDir, const std::vector<std::string>& mounts) {
    const auto below = [&mounts](const std::string& path) {
        for (const std::string& mount : mounts)
            if (IsAtOrBelow(path, mount)) return true;
        return false;
    };
    std::string target;
    if (ReadLink(procDir + "/cwd", target) && below(target)) return true;
    const std::string fdDir = procDir + "/fd";
    if (DIR* fds = opendir(fdDir.c_str())) {
        bool found = false;
        while (const dirent* d = readdir(fds)) {
            // Skips "." and ".."; the descriptors themselves are named by number.
            if (d->d_name[0] == '.') continue;
            if (ReadLink(fdDir + "/" + d->d_name, target) && below(target)) {
                found = true;
                break;
            }
        }
        closedir(fds);
        if (found) return true;
    }
    std::ifstream maps(procDir + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The path comes last in a maps line, and the address, permission, offset, device and
        // inode fields before it hold no slash, so the first slash starts the path. A line without
        // one maps no file by path.
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        // The kernel adds this to the path of an unlinked file. sizeof counts the terminating
        // null, so 11 - 1 = 10 characters are cut.
        static constexpr char kDeleted[] = " (deleted)";
        if (path.size() > sizeof(kDeleted) - 1 &&
            path.compare(path.size() - (sizeof(kDeleted) - 1), std::string::npos, kDeleted) == 0)
            path.resize(path.size() - (sizeof(kDeleted) - 1));
        if (below(path)) return true;
    }
    return false;
}

// Turns "/mnt/a//" into "/mnt/a" and leaves "/" whole. IsAtOrBelow relies on this form, and so
// does the set of mounts, which would otherwise hold one mount twice.
std::string NormalisedMount(const std::string& path) {
    std::string mount = path;
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    return mount;
}

}  // namespace

FuseVolume::AppsAccessingResult FuseVolume::GetAppsAccessingToFuse(const std::string& mountPath) {
    // The scan may take seconds; the core would stand still meanwhile.
    if (CoreLock::IsHeldByCurrentThread()) ReportAssertFailure(QS_ASSERT_SOURCE("FUSEVolume"), __LINE__, kAssertCode);
    AppsAccessingResult result;
    std::set<std::string> mountSet;
    if (!mountPath.empty()) {
        mountSet.insert(NormalisedMount(mountPath));
    } else {
        // The lock covers only the collecting of the paths and is released with this block, before
        // the long walk over /proc.
        const CoreLockGuard lock;
        CoreServices* core = CoreServices::Get();
        if (core == nullptr || !CoreServices::IsStarted()) return result;
        for (BaseTransfer* folder : core->GetFolders()) {
            const SyncFolder* syncFolder = folder != nullptr ? folder->AsSyncFolder() : nullptr;
            if (syncFolder == nullptr || !syncFolder->IsFuseInUse()) continue;
            const std::string volumePath = syncFolder->GetVirtualFolder();
            if (!volumePath.empty()) mountSet.insert(NormalisedMount(volumePath));
        }
    }
    // With nothing mounted the empty list is the full answer, so complete stays true.
    if (mountSet.empty()) return result;
    const std::vector<std::string> mounts(mountSet.begin(), mountSet.end());
    for (const std::string& mount : mounts)
        LogPrintMasked(LOG_FILES, "FUSE_CHECK_APPS: get apps accessing to %s", mount.c_str());
    const auto deadline = std::chrono::steady_clock::now() + kAppsScanBound;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        // Nobody could be looked for: not the same as nobody found.
        result.complete = false;
        return result;
    }
    const pid_t self = getpid();
    while (const dirent* d = readdir(proc)) {
        // Looked at once per process, before that process is examined. A scan cut off here keeps
        // the processes found so far.
        if (std::chrono::steady_clock::now() > deadline) {
            result.complete = false;
            break;
        }
        char* end = nullptr;
        const long pid = strtol(d->d_name, &end, 10);
        // Only names made of digits alone are processes: "123" passes, "self" gives no number and
        // "12x" stops before its end. The program's own process is not listed.
        if (end == d->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        if (!UsesMount(std::string("/proc/") + d->d_name, mounts)) continue;
        // Gone since: nothing of it holds the volume any more.
        const std::string name = PlatformApi::GetAppNameForProcess(static_cast<int32_t>(pid));
        if (name.empty()) continue;
        result.apps.emplace(pid, name);
    }
    closedir(proc);
    std::string names;
    for (const auto& [pid, name] : result.apps) {
        // The separator carries the inner quotes and the format below the outer ones, so two names
        // print as "a", "b".
        if (!names.empty()) names += "\", \"";
        names += name;
    }
    std::string mountsText;
    for (const std::string& mount : mounts) mountsText += (mountsText.empty() ? "" : ", ") + mount;
    LogPrintMasked(LOG_FILES, "FUSE_CHECK_APPS: mountpoint: %s, apps: \"%s\"", mountsText.c_str(), names.c_str());
    return result;
}

void FuseVolume::AsyncGetAppsAccessingToFuse(AppsAccessingDone done, const std::string& mountPath) {
    if (!done) {
        ReportAssertFailure(QS_ASSERT_SOURCE("FUSEVolume"), __LINE__, kAssertCode);
        return;
    }
    try {
        // The path is captured by copy because the caller's string may be gone when the thread
        // runs; mutable lets the captured callback be moved on into the posted task.
        std::thread([done = std::move(done), mountPath]() mutable {
            LogPrintMasked(LOG_FILES, "FUSE_CHECK_APPS: start thread");
            AppsAccessingResult found = GetAppsAccessingToFuse(mountPath);
            SyncMessageThread::Get().PostTask([done = std::move(done), found = std::move(found)]() mutable {
                done(std::move(found.apps), found.complete);
            });
        }).detach();
    } catch (const std::system_error& e) {
        // Keeps the error code under a fixed text. No thread was started, so done is not called in
        // this case.
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

bool FuseVolume::CanMake() {
    const std::lock_guard<std::mutex> lock(MakerMutex());
    return static_cast<bool>(CurrentMaker());
}

std::shared_ptr<FuseVolume> FuseVolume::Make(SyncFilesController* fc, const std::string& mountPath,
                                             std::weak_ptr<ErrorHandler> errors) {
    Maker maker;
    {
        // The maker is copied under the mutex and called outside it, so one that itself calls
        // CanMake or SetMaker does not deadlock.
        const std::lock_guard<std::mutex> lock(MakerMutex());
        maker = CurrentMaker();
    }
    return maker ? maker(fc, mountPath, std::move(errors)) : nullptr;
}

int64_t FuseVolume::MountedCount() { return CoreServices::MountedVolumeCount.load(std::memory_order_acquire); }

FuseVolume::FuseVolume() { CoreServices::liveFuseVolumes.fetch_add(1, std::memory_order_acq_rel); }

// Runs after the derived part is destroyed, as the constructor runs before it is built, so a count
// of zero means that no volume exists in any stage.
FuseVolume::~FuseVolume() { CoreServices::liveFuseVolumes.fetch_sub(1, std::memory_order_acq_rel); }
