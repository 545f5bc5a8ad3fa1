#pragma once
// The local file layer: the routines through which the agent calls the
// operating system's file functions. Free functions without state. Paths
// go to the system as given (Linux keeps names as the bytes written).
// Failures leave errno set; nothing here throws.

#include <cstddef>
#include <cstdint>

namespace LocalFS {

// Index into the open-mode table (0 read, 1 read-write, 2 overwrite, 3
// read-only, 4 append, 5 read-write existing, 6 create exclusively).
// Mode 2 unlinks an existing file first. Permissions 0666, or 0777 when
// executable, less the umask; with noCache the file's pages are not kept
// cached. -1 on failure.
int OpenFile(const char* path, int mode, bool noCache = false, int extraFlags = 0, int reserved = 0,
             bool executable = false);
// As OpenFile with permissions 0600; a failure is logged.
int OpenFileLogged(const char* path, int mode);
// Closes the descriptor unless it is -1, then sets it to -1.
void CloseFd(int& fd);
// Read and write loops: pread/pwrite at *position when given, else at the
// current position; EINTR retried; without single, until size bytes moved
// (or end of file for reads).
bool ReadAt(int fd, void* buffer, size_t size, size_t* count, const int64_t* position = nullptr,
            bool single = false);
bool WriteAt(int fd, const void* data, size_t size, size_t* count, const int64_t* position = nullptr,
             bool single = false);

// lstat succeeds and the item is a regular file.
bool Exists(const char* path);
// True for a cloud location; otherwise whether lstat succeeds.
bool IsPathAccessible(const char* path);
// mkdir with mode & 0777 less the umask; 0, or -1 with errno set. With
// existingIsFine an existing item counts as success.
int MakeDirectory(const char* path, unsigned mode, bool existingIsFine);
// MakeDirectory(path, 0777, false) succeeded.
bool CreateDirectory(const char* path);

}  // namespace LocalFS
