#pragma once
// Guarded state files through the local file layer: the bencoded state
// files are written with a SHA-1 guard inside, replaced through a ".new"
// and ".old" rotation, and read back with the guard verified. The format
// and the work are those of util/BencodedFile.h; these are the file layer's
// entry points over it. Nothing here takes a lock: callers serialise the
// writes of one file.

#include <cstddef>

#include "util/bencode/BencodedFile.h"

class BencEntity;
class BencodedDict;

namespace LocalFS {

// Writes the data at the descriptor's position, guarded when it begins with
// 'd': 0, or the errno of the first failed write.
int WriteGuarded(int fd, const void* data, size_t length);
// Replaces the file (0600) with the guarded data and syncs it to the medium.
bool WriteGuardedFile(const char* path, const void* data, size_t length);
// Rewrites the file from its start (created 0600 when missing), cuts it
// where the data ends and syncs it.
bool RewriteGuardedFile(const char* path, const void* data, size_t length);
// RewriteGuardedFile of the value's bencoded form.
bool RewriteGuardedValue(const char* path, const BencEntity& value);
// The rotation write: "<path>.new" written and verified, the file moved to
// "<path>.old", the new one moved into place. The file is untouched when
// the new one cannot be written or verified.
bool SafeWriteFile(const char* path, const void* data, size_t length);
// SafeWriteFile of copies of the path and data on a detached thread; the
// caller learns nothing of the outcome and must not write the same file
// again before it ends.
void SafeWriteFileAsync(const char* path, const void* data, size_t length);

// The whole file (limit as ReadWholeFile) in a malloc'd buffer (free it),
// with the guard checked and removed. Contents that are not guarded come
// back unchanged. Null when reading fails (*error 0, errno set) or the
// guard does not match (*error 2).
char* ReadGuardedFile(const char* path, size_t* size, int* error, size_t limit);
// A GuardedLoadStatus: whether the file holds a guarded dictionary.
int VerifyGuardedFile(const char* path);
// As VerifyGuardedFile; on 0 the dictionary replaces *dict, otherwise *dict
// is left alone.
int LoadGuardedFile(const char* path, BencodedDict* dict);
// ".new" first (1), then the file (0), then ".old" (1); when none loads,
// *dict becomes an empty dictionary and the file's own status comes back.
int LoadGuardedFileWithBackup(const char* path, BencodedDict* dict);

}  // namespace LocalFS
