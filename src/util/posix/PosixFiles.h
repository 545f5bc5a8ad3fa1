#pragma once
// Path and file primitives of the POSIX side of the utility layer. Paths go
// to the system as the bytes the caller gave: Linux file systems keep names
// as they were written, so no Unicode form is forced on them.
//
// PosixFs holds the descriptor-level calls (open-mode table, read and write
// loops, folder creation) that these helpers need; the file-system layer's
// LocalFS forwards to them, so this library needs nothing from that layer.
// All functions are reentrant. Failures are reported through the result
// and errno; nothing here throws.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace PosixFs {

// Index into the open-mode table.
enum OpenMode : int {
    kOpenRead = 0,               // O_RDONLY
    kOpenReadWrite = 1,          // O_RDWR | O_CREAT
    kOpenOverwrite = 2,          // O_RDWR | O_CREAT | O_TRUNC; the old file is unlinked first
    kOpenReadOnly = 3,           // O_RDONLY
    kOpenAppend = 4,             // O_RDWR | O_CREAT | O_APPEND
    kOpenReadWriteExisting = 5,  // O_RDWR
    kOpenCreateExclusive = 6,    // O_RDWR | O_CREAT | O_EXCL
    kOpenModeCount = 8,          // entry 7 is O_RDONLY as well
};

// The table's open flags; O_RDONLY for an index outside it.
int OpenFlagsForMode(int mode);
// The flags by name, access mode first ("O_RDWR|O_CREAT|O_TRUNC"); bits
// without a name follow in hex.
std::string OpenFlagsText(int flags);

// open with the table's flags plus extraFlags and 0666 (0777 when
// executable) less the umask; descriptors are close-on-exec. With noCache
// the system is told not to keep the file's pages cached (AdviseNoCache).
// -1 on failure.
int OpenFile(const char* path, int mode, bool noCache = false, int extraFlags = 0, bool executable = false);
// Pages this descriptor reads or writes are not kept cached on its account;
// pages already cached stay and serve its reads. errno is kept.
void AdviseNoCache(int fd);
// As OpenFile with permissions 0600; a failure is logged with the path,
// the open flags and errno.
int OpenFileLogged(const char* path, int mode);
// Closes the descriptor unless it is -1, then sets it to -1.
void CloseFd(int& fd);

// Reads up to size bytes into *count: at *position with pread when given,
// else at the current position. Without single it loops until size bytes
// or end of file; with single one call that moves bytes is enough. EINTR is
// retried; any other failure returns false with errno kept.
bool ReadAt(int fd, void* buffer, size_t size, size_t* count, const int64_t* position = nullptr,
            bool single = false);
// The writing twin of ReadAt; a write that moves nothing is repeated.
bool WriteAt(int fd, const void* data, size_t size, size_t* count, const int64_t* position = nullptr,
             bool single = false);

// mkdir with mode & 0777 less the umask; with existingIsFine an existing
// entry counts as success. 0, or -1 with errno set.
int MakeDirectory(const char* path, unsigned mode, bool existingIsFine);
// MakeDirectory(path, 0777, false) succeeded.
bool CreateDirectory(const char* path);
// lstat succeeds and the entry is a regular file.
bool Exists(const char* path);
// True for a cloud location; otherwise whether lstat succeeds.
bool IsPathAccessible(const char* path);

}  // namespace PosixFs

// '/' first, or the cloud path prefix. Null and empty texts are not absolute.
bool IsAbsolutePath(const char* path);
bool IsAbsolutePath(const char* path, size_t len);

// Creates the folders leading to the last component (every prefix that ends
// before a '/'; existing ones are fine). A cloud location needs nothing.
// False at the first failure, errno set.
bool CreateDirectories(const char* path);

// With keep the path unchanged. Otherwise the real path (links, "." and ".."
// resolved) when the path exists, else NormalizePath of it. An empty path
// is reported as a programming error and returned empty.
std::string GetCanonicalPath(const std::string& path, bool keep);
// GetCanonicalPath of a joined with b by one '/'.
std::string JoinCanonicalPath(const std::string& a, const std::string& b);
// The working directory as a heap text (free), null on failure.
char* GetCurrentDirectory();

// Reads exactly n bytes: 0, 2 when the file ended first, else errno.
int ReadExact(int fd, void* buffer, size_t n);
// Writes the whole buffer: 0 or errno.
int WriteAll(int fd, const void* data, size_t length);
// Replaces the file (the old entry is unlinked, so readers holding it open
// keep the old content) with the buffer. The file is created 0600 and a
// failed open is logged.
bool WriteWholeFile(const char* path, const void* data, size_t length);
// The same with permissions 0666 less the umask and no log line.
bool WriteWholeFileDefaultMode(const char* path, const void* data, size_t length);

// lstat size; false when lstat fails.
bool GetFileSize(const char* path, uint64_t* size);

// A file's modification stamp in whole seconds.
struct FileModStamp {
    int64_t seconds = 0;
    uint32_t reserved = 0;  // always 0
    bool operator==(const FileModStamp&) const = default;
};
bool GetFileModificationTime(int fd, FileModStamp* stamp);

// Extended attributes, never following a final symbolic link. Names are
// kept in the "user." namespace; callers see them without that prefix.
// ListXattrs fills NUL-separated names (size 0 asks for the length needed).
ssize_t ListXattrs(const char* path, char* buffer, size_t size);
ssize_t GetXattr(const char* path, const char* name, void* buffer, size_t size);
int SetXattr(const char* path, const char* name, const void* data, size_t size);
int RemoveXattr(const char* path, const char* name);

enum DriveKind : int {
    kDriveUnknown = 0,
    kDriveFixed = 1,
    kDriveSolidState = 2,
    kDriveRemovable = 3,
    kDriveNetwork = 4,
};
// The kind of drive the path's volume lives on.
int GetDriveKind(const char* path);

// Undoes the octal escapes (\040 for a blank) of /proc/self/mountinfo fields.
std::string UnescapeMountField(std::string_view field);
