#include "volume/FuseProcessInfo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

// A record is removed when its pid asks again after expiry; processes come
// and go, so past this many records the expired ones of every pid go too.
constexpr size_t kSweepAbove = 256;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsIgnoringCase(std::string_view text, std::string_view item) {
    if (item.size() > text.size()) return false;
    for (size_t start = 0; start + item.size() <= text.size(); ++start) {
        size_t i = 0;
        while (i < item.size() && AsciiLower(text[start + i]) == AsciiLower(item[i])) ++i;
        if (i == item.size()) return true;
    }
    return false;
}

}  // namespace

bool FuseProcessInfoCache::IsBlocked(std::string_view path, std::string_view blockList) {
    if (path.empty()) return false;
    while (!blockList.empty()) {
        const size_t end = std::min(blockList.find(';'), blockList.size());
        const std::string_view item = blockList.substr(0, end);
        if (!item.empty() && ContainsIgnoringCase(path, item)) return true;
        blockList.remove_prefix(std::min(end + 1, blockList.size()));
    }
    return false;
}

std::string FuseProcessInfoCache::ReadExecutablePath(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // The 1024 bytes other systems allow are not a limit here.
    std::vector<char> buffer(1024);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

FuseProcessInfo FuseProcessInfoCache::Get(pid_t pid, std::string_view blockList) {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    if (const auto it = records_.find(pid); it != records_.end()) {
        if (now < it->second.expiry) return it->second;
        records_.erase(it);
    }
    if (records_.size() >= kSweepAbove)
        std::erase_if(records_, [now](const auto& r) { return now >= r.second.expiry; });

    FuseProcessInfo info;
    info.expiry = now + kLifetimeSeconds;
    info.path = ReadExecutablePath(pid);
    if (info.path.empty()) {
        const int err = errno;
        LogPrintMasked(LOG_FILES, "%sexecutable of pid %d unreadable: %s; not blocked", logPrefix_.c_str(), pid,
                       strerror(err));
    }
    info.blocked = IsBlocked(info.path, blockList);
    records_.emplace(pid, info);
    return info;
}
