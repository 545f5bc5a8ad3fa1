#pragma once
// Removal below a folder root that follows no link at any step: the parent
// is opened beneath the root, the last component is handled in it, and a
// folder's contents are walked by descriptor. 0 or errno (EINVAL for a path
// that is not confined, ELOOP or ENOTDIR for a link on the way).
//
// Threads: any; no state of their own.

#include <string>

#include "util/path/PathVector.h"

namespace confined_removal {

// A folder with all it holds; a file; a link itself, never its target.
int RemoveUnder(const std::string& root, const PathVectorT<std::string>& relative);
// Renames a regular file to tempName (never replacing), then deletes it
// under that name: in serviceFolder (a folder below root, opened as the
// parent is) when it takes the name, else beside the file. An empty
// serviceFolder: beside it.
int DeleteByRenameUnder(const std::string& root, const PathVectorT<std::string>& relative,
                        const PathVectorT<std::string>& serviceFolder, const std::string& tempName);
// The relative path of fullPath below root, when it lies strictly inside it
// by whole components and is confined; else empty.
PathVectorT<std::string> RelativeUnder(const std::string& root, const std::string& fullPath);

}  // namespace confined_removal
