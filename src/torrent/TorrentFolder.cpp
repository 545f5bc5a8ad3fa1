/*
 * Two stateless checks: a walk over a path's names, and a comparison of two entries by size and
 * hash.
 */
#include "torrent/TorrentFolder.h"

#include <algorithm>
#include <span>

#include "fs/SyncFileEntry.h"

bool TorrentFolder::IsPeerPathSafe(std::string_view path) {
    // The tree lookup skips empty components; a peer's path must name a tree
    // entry plainly, component by component.
    if (path.empty()) return false;
    size_t at = 0;
    while (true) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string_view name = path.substr(at, end - at);
        if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return false;
        // The last name ends here: "a/b" passes after two rounds, while "a/" goes round once more,
        // finds an empty name and fails.
        if (end == path.size()) return true;
        at = end + 1;
    }
}

bool TorrentFolder::IsSameContent(const SyncFileEntry& entry, const SyncFileEntry& newer) {
    if (entry.GetSize() != newer.GetSize()) return false;
    const std::span<const uint8_t> a = entry.GetHashView();
    const std::span<const uint8_t> b = newer.GetHashView();
    return a.empty() || b.empty() || std::equal(a.begin(), a.end(), b.begin(), b.end());
}
