#include "fs/util/osfile/TempNames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "logging/Log.h"
#include "util/time/MonotonicClock.h"
#include "util/string/strfmt.h"

namespace {

constexpr size_t kTempPathSize = 1024;
// Stat failing for a reason other than ENOENT on every candidate (an
// unreadable folder) would otherwise loop for ever.
constexpr int kMaxCandidates = 1000;

std::atomic<uint32_t> g_tempNameCounter{0};

}  // namespace

size_t GetTempPath(size_t size, char* buffer) {
    if (!buffer || size == 0) {
        errno = EINVAL;
        return 0;
    }
    const char* dir = std::getenv("TMPDIR");
    if (!dir) dir = "/tmp";
    size_t len = std::strlen(dir);
    if (len >= size) {
        buffer[0] = '\0';
        errno = ENAMETOOLONG;
        return 0;
    }
    std::memcpy(buffer, dir, len);
    if (len > 0 && buffer[len - 1] == '/') --len;
    buffer[len] = '\0';
    return len;
}

void GetTempFileName(std::string* path, std::string* extension) {
    path->clear();
    if (extension->empty()) *extension = "qvm";
    char folder[kTempPathSize];
    errno = 0;
    if (GetTempPath(sizeof(folder), folder) == 0) {
        LogPrintAlways("GetTempFileName: GetTempPath failed with error %u", static_cast<uint32_t>(errno));
        return;
    }
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    for (int attempt = 0; attempt < kMaxCandidates; ++attempt) {
        const uint32_t counter = g_tempNameCounter.fetch_add(1, std::memory_order_relaxed) + 1;
        // Kernel randomness after the counter: the name cannot be guessed
        // from the process id, so nobody can plant a file or link there first.
        uint64_t salt = 0;
        if (ReadRandomBytes(&salt, sizeof(salt)) != sizeof(salt)) return;
        char candidate[kTempPathSize];
        const size_t len = StrFormatBuf(candidate, sizeof(candidate), "%s/%08x-%04x%016Lx.%s", folder, pid, counter,
                                        salt, extension->c_str());
        if (len >= sizeof(candidate) - 1) return;  // cut short: not the name asked for
        struct stat st;
        // lstat: a dangling link counts as taken.
        if (::lstat(candidate, &st) != 0 && errno == ENOENT) {
            path->assign(candidate, len);
            return;
        }
    }
}
