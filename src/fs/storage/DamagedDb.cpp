#include "fs/storage/DamagedDb.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "fs/storage/SyncDb.h"
#include "util/SyncPlatformApi.h"
#include "util/string/strfmt.h"

namespace {

constexpr const char* kDamagedDbCompanions[] = {"", "-wal", "-shm", "-journal", "-applied"};
// More set-asides of one database within one second than this are not expected.
constexpr int kDamagedDbMaxSameSecond = 100;

bool DamagedDbExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

bool IsDatabaseDamageCode(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool SyncDbHoldsDamage(SyncDb& db) {
    return IsDatabaseDamageCode(db.GetMainDb().GetErrorCode()) || IsDatabaseDamageCode(db.GetFilesDb().GetErrorCode());
}

std::string DamagedDbSuffix(int64_t wallSeconds) {
    const time_t seconds = static_cast<time_t>(wallSeconds);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, ".damaged-%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

DamagedDbSetAside SetAsideDamagedDbFiles(const std::vector<std::string>& paths, int64_t wallSeconds) {
    DamagedDbSetAside result;
    std::vector<std::string> present;
    for (const std::string& path : paths)
        for (const char* companion : kDamagedDbCompanions)
            if (DamagedDbExists(path + companion)) present.push_back(path + companion);

    // One suffix for all of them, so that they are found together.
    const std::string stamp = DamagedDbSuffix(wallSeconds);
    std::string suffix;
    for (int n = 1; n <= kDamagedDbMaxSameSecond && suffix.empty(); ++n) {
        const std::string candidate = n == 1 ? stamp : stamp + "-" + std::to_string(n);
        bool available = true;
        for (const std::string& path : present) available = available && !DamagedDbExists(path + candidate);
        if (available) suffix = candidate;
    }
    if (suffix.empty()) {
        result.error = "no free name for " + stamp;
        return result;
    }
    for (const std::string& path : present) {
        const std::string target = path + suffix;
        if (::rename(path.c_str(), target.c_str()) != 0) {
            result.error = StrFormat("rename \"%s\" to \"%s\": %s", path.c_str(), target.c_str(),
                                     PlatformApi::ErrnoToString(errno).c_str());
            return result;
        }
        result.moved.push_back(target);
    }
    result.done = true;
    return result;
}
