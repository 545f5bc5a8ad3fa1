#pragma once
// Moving and copying files in the local file layer, above the plain system
// calls of fs/posix/LocalFS.h.

#include <string>

namespace LocalFS {

// Renames from to to, replacing a file at to. Where the rename cannot be
// made (another volume) the file is copied, made durable, and only then is
// the source removed: a failed copy keeps the source. Only regular files
// move this way; a folder or link moves only by a rename of letter case.
bool MoveFile(const std::string& from, const std::string& to);

// Copies the data, permission bits and streams of a file onto to (which is
// replaced). A symbolic link is copied as a link, its target untouched.
// Folders are refused. errno tells why a copy failed.
bool CopyFile(const std::string& from, const std::string& to);

}  // namespace LocalFS
