#pragma once
// The path a standalone entry carries instead of a parent. Copies of one
// standalone entry share the disk path and root objects (atomic reference
// counts); each owns its relative path.
//
// Threads: owned by its entry, which belongs to one owner at a time.

#include <memory>
#include <string>

#include "fs/SyncFileEntry.h"
#include "util/path/PathVector.h"

struct SyncFileEntry::RootRecord {
    // The path below the folder root by name; the last component is the
    // entry's name.
    PathVectorT<std::string> relativePath;
    // The path as named on disk: the relative path with names on disk put
    // in, or one absolute path. Null when no component has a name on disk.
    std::shared_ptr<const PathVectorT<std::string>> diskPath;
    // The folder's root path; null when unknown.
    std::shared_ptr<const std::string> root;
};
