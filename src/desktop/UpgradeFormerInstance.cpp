#include "desktop/UpgradeFormerInstance.h"

#include <unistd.h>

#include <climits>

#include "core/Upgrade.h"
#include "util/SyncPlatformApi.h"
#include "util/print/LogPrint.h"

namespace {

// Only an agent running this program is ever stopped (the storage lock's
// rule), so its login item is one that starts this program.
std::string OwnProgramName() {
    char path[PATH_MAX + 1] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return std::string();
    const std::string full(path, static_cast<size_t>(n));
    return full.substr(full.find_last_of('/') + 1);
}

}  // namespace

bool UpgradeFormerInstance(const std::string& oldStorage, const std::string& newStorage) {
    if (!Upgrade::KillOldInstance(oldStorage, kFormerInstanceStopSeconds)) {
        LogPrintAlways("Unable to close Quensharde Rezo Jqv process, please close it manually and try again");
        return false;
    }
    // Every entry that starts this program goes, ours included; one entry of
    // ours comes back when there was any.
    if (PlatformApi::RemoveAppFromAutoStart(OwnProgramName())) PlatformApi::SetAutoStart(true);
    Upgrade::MigrateOldStorage(oldStorage, newStorage);
    return true;
}
