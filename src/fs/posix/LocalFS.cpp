#include "fs/posix/LocalFS.h"

#include "util/posix/PosixFiles.h"

// The utility layer needs the same calls and may not depend on this
// library, so the system calls live there and this layer forwards.
namespace LocalFS {

int OpenFile(const char* path, int mode, bool noCache, int extraFlags, int /*reserved*/, bool executable) {
    return PosixFs::OpenFile(path, mode, noCache, extraFlags, executable);
}

int OpenFileLogged(const char* path, int mode) { return PosixFs::OpenFileLogged(path, mode); }

void CloseFd(int& fd) { PosixFs::CloseFd(fd); }

bool ReadAt(int fd, void* buffer, size_t size, size_t* count, const int64_t* position, bool single) {
    return PosixFs::ReadAt(fd, buffer, size, count, position, single);
}

bool WriteAt(int fd, const void* data, size_t size, size_t* count, const int64_t* position, bool single) {
    return PosixFs::WriteAt(fd, data, size, count, position, single);
}

bool Exists(const char* path) { return PosixFs::Exists(path); }

bool IsPathAccessible(const char* path) { return PosixFs::IsPathAccessible(path); }

int MakeDirectory(const char* path, unsigned mode, bool existingIsFine) {
    return PosixFs::MakeDirectory(path, mode, existingIsFine);
}

bool CreateDirectory(const char* path) { return PosixFs::CreateDirectory(path); }

}  // namespace LocalFS
