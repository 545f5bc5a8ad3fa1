#include "core/transfer/SlaveJobDestination.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/CoreServices.h"
#include "core/state/SettingsFile.h"
#include "util/SyncPlatformApi.h"
#include "util/path/Paths.h"

namespace {

std::string ParentOfDestination(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// True when a is b or lies above it (both canonical).
bool IsSameOrAboveDestination(const std::string& a, const std::string& b) {
    return a == b || a == "/" || IsStrictParentPath(a, b);
}

}  // namespace

SlaveJobProtectedPlaces SlaveJobProtectedPlaces::Current() {
    SlaveJobProtectedPlaces places;
    places.home = PlatformApi::GetHomeFolder(PlatformApi::kHomeFolderHome);
    if (const char* storage = GetStoragePath(); storage != nullptr) places.storage = storage;
    if (CoreServices* core = CoreServices::Get(); core != nullptr) {
        places.allowed = [core](const std::string& canonical) { return core->ResolveFolderPath(canonical, 0, nullptr); };
    }
    return places;
}

std::string CanonicalizeSlaveDestination(const std::string& path) {
    if (path.empty() || path[0] != '/') return {};
    std::string current = "/";
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            current = ParentOfDestination(current);
            continue;
        }
        std::string candidate = current == "/" ? "/" + part : current + "/" + part;
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) == 0) {
            char* real = ::realpath(candidate.c_str(), nullptr);
            if (real == nullptr) return {};
            current = real;
            std::free(real);
        } else if (errno == ENOENT || errno == ENOTDIR) {
            current = std::move(candidate);
        } else {
            return {};
        }
    }
    return current;
}

SYNC_ERROR CheckSlaveJobDestination(const std::string& path, const SlaveJobProtectedPlaces& places) {
    const std::string canonical = CanonicalizeSlaveDestination(path);
    if (canonical.empty() || canonical == "/") return SE_FS_RESTRICTED_AREA;
    for (const std::string* place : {&places.home, &places.storage}) {
        if (place->empty()) continue;
        const std::string protectedPlace = CanonicalizeSlaveDestination(*place);
        if (protectedPlace.empty()) continue;
        // Deleting unknown files there would take the protected place with it.
        if (IsSameOrAboveDestination(canonical, protectedPlace)) return SE_FS_RESTRICTED_AREA;
    }
    if (!places.storage.empty()) {
        const std::string storage = CanonicalizeSlaveDestination(places.storage);
        if (!storage.empty() && IsStrictParentPath(storage, canonical)) return SE_FS_RESTRICTED_AREA;
    }
    if (places.allowed && !places.allowed(canonical)) return SE_FS_RESTRICTED_AREA;
    return 0;
}
