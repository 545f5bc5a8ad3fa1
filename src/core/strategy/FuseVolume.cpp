/*
 * Holds one process-wide maker of volumes, counts the live volume objects and finds the folder
 * whose volume overlaps a given path. SetMaker stores the maker, and CanMake and Make read it
 * under the same mutex. Construction and destruction keep SyncManager::liveFuseVolumes in step;
 * FindFuseConflict reads that count first and walks the folders only while some volume object
 * exists.
 */
#include "core/strategy/FuseVolume.h"

#include <mutex>
#include <utility>

#include "core/FileSync.h"
#include "core/SyncMessageThread.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"
#include "util/path/AbsPathVector.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"

namespace {

// Allocated once and never deleted, like the maker below, so code that still runs during static
// destruction finds both intact.
std::mutex& MakerMutex() {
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
    SyncManager* core = SyncManager::syncManager;
    // The acquire load pairs with the acq_rel counting in the constructor and destructor.
    if (path.empty() || core == nullptr || SyncManager::liveFuseVolumes.load(std::memory_order_acquire) == 0)
        return std::nullopt;
    const AbsPathVector given = MakeAbsolutePathVector(path, '/');
    for (BaseTransfer* folder : core->GetFolders()) {
        // Skipping the asking transfer keeps a folder from conflicting with its own volume; with a
        // null transfer no folder is exempt.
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

void FuseVolume::AsyncGetAppsAccessingToFuse(AppsAccessingDone done, const std::string& /*mountPath*/) {
    if (!done) return;
    // Always later, as a real listing would be: the caller may hold state
    // the answer changes.
    SyncMessageThread::Get().PostTask([done = std::move(done)] { done(AppsAccessing(), true); });
}

bool FuseVolume::CanMake() {
    const std::lock_guard<std::mutex> lock(MakerMutex());
    return static_cast<bool>(CurrentMaker());
}

std::shared_ptr<FuseVolume> FuseVolume::Make(SyncFilesController* fc, const std::string& mountPath,
                                             std::weak_ptr<ErrorHandler> errors) {
    // The maker is copied under the lock but run after its release: a slow one blocks nobody, and
    // one that calls SetMaker or CanMake cannot deadlock on this non-recursive mutex. Null when no
    // maker is set.
    Maker maker;
    {
        const std::lock_guard<std::mutex> lock(MakerMutex());
        maker = CurrentMaker();
    }
    return maker ? maker(fc, mountPath, std::move(errors)) : nullptr;
}

FuseVolume::FuseVolume() { SyncManager::liveFuseVolumes.fetch_add(1, std::memory_order_acq_rel); }

FuseVolume::~FuseVolume() { SyncManager::liveFuseVolumes.fetch_sub(1, std::memory_order_acq_rel); }
