/*
 * Runs the local lookup first and then offers its real time and size to the expose cache. If the
 * path is named, the cache's answer is kept beside the real values and the getters return it.
 * Refresh repeats both steps in the same order.
 */
#include "fs/fat-bridge/FATFileInfoImpl.h"

#include <optional>

#include "fs/fat-bridge/FATExposeCache.h"
#include "util/print/LogPrint.h"

FATFileInfoImpl::FATFileInfoImpl(const std::string& path, uint32_t flags) : FileInfoImpl(path, flags) { Expose(); }

FATFileInfoImpl::FATFileInfoImpl(const std::string& folderPath, const DirectoryEntry& entry)
    : FileInfoImpl(folderPath, entry) {
    Expose();
}

FATFileInfoImpl::FATFileInfoImpl(const std::string& path, int fd) : FileInfoImpl(path, fd) { Expose(); }

void FATFileInfoImpl::Expose() {
    exposed_ = false;
    // A failed lookup has no real values; storing them would make the cache report them for up to
    // an interval.
    if (path_.empty() || error_.HasError()) return;
    // The base getters are named explicitly because the cache must be given the real values, not
    // ones it handed out before.
    const std::optional<FATExposeCache::Stats> stats =
        FATExposeCache::Get().Expose(path_, FileInfoImpl::GetModificationTime(), FileInfoImpl::GetSize());
    if (!stats) return;
    exposedMtime_ = stats->mtime;
    exposedSize_ = stats->size;
    exposed_ = true;
}

const struct stat* FATFileInfoImpl::GetStat() const {
    ReportAssertFailure(QS_ASSERT_SOURCE("fs/fat-bridge/FATFileInfoImpl"), 40, kAssertCode);
    // Static, so the pointer handed out stays valid after the call.
    static const struct stat kFailedLookup {};
    return &kFailedLookup;
}

uint64_t FATFileInfoImpl::GetSize() const { return exposed_ ? exposedSize_ : FileInfoImpl::GetSize(); }

uint64_t FATFileInfoImpl::GetModificationTime() const {
    return exposed_ ? exposedMtime_ : FileInfoImpl::GetModificationTime();
}

bool FATFileInfoImpl::Refresh(uint32_t flags) {
    if (!FileInfoImpl::Refresh(flags)) return false;
    // Whether the path is named was settled when the lookup was made: one that was not exposed
    // then stays with the real values.
    if (exposed_) {
        const std::optional<FATExposeCache::Stats> stats =
            FATExposeCache::Get().Expose(path_, FileInfoImpl::GetModificationTime(), FileInfoImpl::GetSize());
        if (stats) {
            exposedMtime_ = stats->mtime;
            exposedSize_ = stats->size;
        }
    }
    return true;
}
