/*
 * Turns core file entries into plain values for the popover and finds the application a waiting
 * process belongs to. FromEntry copies name, path, size and percentage out of an entry, so the
 * entry is needed only during the call. PrepareData climbs the process tree through a
 * PopoverProcessSource, by default /proc, and leaves its answer in ppid and appPath. The path and
 * stat parsers work on strings alone, so the walk does not depend on where the source gets its
 * facts.
 */
#include "desktop/PopoverData.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fs/SyncFileEntry.h"
#include "volume/FuseProcessInfo.h"

// ---------------------------------------------------------------- core thread: files

PopoverBlockingDownloadDataItem PopoverBlockingDownloadDataItem::FromEntry(uint64_t transferId,
                                                                           const SyncFileEntry& entry) {
    PopoverBlockingDownloadDataItem item;
    item.fileName = entry.GetNameString();
    item.transferId = transferId;
    item.path = entry.GetPath();
    item.fileSize = entry.GetSize();
    item.progress = Progress(entry);
    return item;
}

int32_t PopoverBlockingDownloadDataItem::Progress(const SyncFileEntry& entry) {
    // A file that is not indexed yet has a size but no pieces.
    if (!entry.IsFileOrStream() || entry.GetSize() == 0 || entry.GetTotalPieces() == 0) return 0;
    // Widened before the multiplication, so that a large count times 100 does not wrap at 32 bits,
    // and multiplied before the division, which would otherwise give 0 for every unfinished file:
    // 3 of 7 pieces are 300 / 7 = 42.
    return static_cast<int32_t>(static_cast<uint64_t>(entry.GetHavePieces()) * 100 / entry.GetTotalPieces());
}

// ---------------------------------------------------------------- core thread, no lock: processes

namespace {

std::optional<int32_t> ReadParentPid(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return PopoverBlockingDownloadAppItem::ParentFromStat(line);
}

}  // namespace

const PopoverProcessSource& PopoverProcessSource::Proc() {
    static const PopoverProcessSource source{
        [](int32_t pid) { return FuseProcessInfoCache::ReadExecutablePath(static_cast<pid_t>(pid)); },
        &ReadParentPid};
    return source;
}

std::optional<int32_t> PopoverBlockingDownloadAppItem::ParentFromStat(const std::string& statLine) {
    const size_t close = statLine.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "812 (a) b) S 640 ..." the rest is " S 640 ...": state takes "S" only to step over it,
    // then parent takes 640.
    std::istringstream fields(statLine.substr(close + 1));
    std::string state;
    long long parent = -1;
    if (!(fields >> state >> parent) || parent < 0 || parent > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(parent);
}

bool PopoverBlockingDownloadAppItem::IsApplicationPath(const std::string& path) {
    return path.find(".app") != std::string::npos;
}

std::string PopoverBlockingDownloadAppItem::AppPathFromBinaryPath(const std::string& path) {
    const size_t at = path.find(".app");
    // The 4 keeps the ending itself: "/opt/Foo.app/bin/foo" becomes "/opt/Foo.app".
    return at == std::string::npos ? path : path.substr(0, at + 4);
}

void PopoverBlockingDownloadAppItem::PrepareData(const PopoverProcessSource& source) {
    const std::string own = source.executablePath(pid);
    int32_t current = pid;
    std::string path = own;
    // The path is tested before the climb, so a requester that lies in an application folder
    // itself gets ppid equal to pid.
    for (int step = 0;; ++step) {
        if (IsApplicationPath(path)) {
            ppid = current;
            appPath = AppPathFromBinaryPath(path);
            return;
        }
        // Process 0 may name itself as its parent, and a table read while
        // processes come and go may hold a loop: neither ends the walk alone.
        if (current <= 1 || step >= kMaxWalkSteps) break;
        const std::optional<int32_t> parent = source.parentPid(current);
        if (!parent) break;
        current = *parent;
        path = source.executablePath(current);
    }
    ppid = 0;
    appPath = own;
}
