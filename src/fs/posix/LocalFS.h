#pragma once
// The local file layer: the routines through which the agent calls the
// operating system's file functions. Free functions without state apart
// from the saved umask. Paths go to the system as given (Linux keeps names
// as the bytes written). Failures leave errno set; nothing here throws.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/memory/ByteVector.h"

namespace LocalFS {

// ---- Descriptors and I/O ----

// Index into the open-mode table (0 read, 1 read-write, 2 overwrite, 3
// read-only, 4 append, 5 read-write existing, 6 create exclusively).
// Mode 2 unlinks an existing file first. Permissions 0666, or 0777 when
// executable, less the saved umask; with noCache the file's pages are not
// kept cached. -1 on failure.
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
int64_t Seek(int fd, int64_t offset, int whence);
// 0 or errno.
int SeekTo(int fd, int64_t offset);
int64_t Tell(int fd);
// 0 or errno.
int Truncate(int fd, int64_t length);
bool TruncateAtPosition(int fd);
bool GetFdSize(int fd, int64_t* size);
// Flushes the file's data and metadata to the device: 0 or errno. A
// failure means the data may not be on disk and must not be trusted.
int FullFsync(int fd);
// The whole file in a malloc'd buffer (released with free) with a NUL after
// the data; null on failure. A limit other than 0 refuses larger files with
// ENOMEM.
char* ReadWholeFile(const char* path, size_t* size, size_t limit);
ByteVector ReadWholeFileToBytes(const char* path, size_t limit);

// ---- Lookups and tests ----

// stat when follow is set, else lstat; the system call's result.
int Stat(const char* path, struct stat* st, bool follow);
// lstat succeeds and the item is a regular file.
bool Exists(const char* path);
// True for a cloud location; otherwise whether lstat succeeds.
bool IsPathAccessible(const char* path);
// True for a cloud location; else lstat succeeds and the item is a folder.
bool IsFolder(const char* path);
bool IsSymlink(const char* path);
// lstat fails with ENOENT or ENOTDIR.
bool IsAbsent(const char* path);
// lstat size; -1 when lstat fails.
int64_t GetFileSize(const char* path);
// lstat times in seconds; 0 when lstat fails.
int64_t GetModificationTime(const char* path);
int64_t GetChangeTime(const char* path);
// Creation time in seconds from statx; -1 when the file system keeps none.
int64_t GetCreationTime(const char* path);
bool AreOnDifferentDevices(const char* a, const char* b);
bool CheckAccess(const char* path, int accessMode);
// The file-system type of the path's volume, upper-cased (at most 16 bytes),
// for example EXT4, from the mount table; where the table has no entry for
// the volume (a chroot), from the statfs magic of the common types, else
// empty. False when statfs fails.
bool GetFileSystemType(const char* path, std::string* name);
// The same with another mount table (a prepared file, or none).
bool GetFileSystemTypeFrom(const char* path, const char* mountTable, std::string* name);
// The name of the block device holding the item (for example vda1); empty
// when it is on no block device.
std::string GetDeviceName(const char* path);
// statfs: available blocks times block size; -1 on failure.
int64_t GetFreeSpace(const char* path);
// Free space of the nearest existing prefix of the path.
int64_t GetFreeSpaceForPath(const char* path);
// Whether names differing only in letter case name different items in the
// folder (probed by creating a temporary file there). False when the probe
// cannot be made.
bool IsCaseSensitiveFolder(const char* folder);

// ---- Names and paths ----

// False for ".", ".." and any name holding "/"; true otherwise (also empty).
bool IsValidName(const std::string& name);
bool IsDotOrDotDot(const char* name);
// Removes name under the folder dirFd: a folder with everything in it, any
// other item (a symbolic link too) by unlinking it. Folders are opened
// relative to their parent without following links, so a link swapped in
// while the walk runs is removed, never entered. 0 or the first errno; the
// walk goes on past single failures.
int RemoveTreeAt(int dirFd, const char* name);
// 0: false; 1: begins with "."; 2: "." or begins with ".."; 3 and above: "." or "..".
bool IsSkippedName(const char* name, int mode);
bool IsSeparatorAt(const std::string& text, size_t index);
// The text before the last "/", or the whole text when it has none.
std::string GetParentPath(const std::string& path);
// Every "." and " " at the end becomes "_".
std::string ReplaceTrailingDotsAndSpaces(const std::string& name);
// Joins a relative path from a peer or the console under root. False (errno
// EINVAL) for an absolute path or one with an empty, "." or ".." component.
// A check of the text only: a link below the root still leads out, so peer
// paths are opened with OpenUnderRoot, never by the joined text.
bool JoinUnderRoot(const std::string& root, const std::string& relative, std::string* out);
// Opens (with O_CREAT: creates) a relative path below the folder the root
// descriptor names, following no link at any step and never leaving it:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or where the kernel
// lacks it a walk that opens one component at a time with O_NOFOLLOW. The
// descriptor, or -1 with errno: EINVAL for a path JoinUnderRoot refuses,
// ELOOP (or ENOTDIR) for a link on the way, EXDEV for a way out.
int OpenUnderRoot(int rootFd, const std::string& relative, int flags, mode_t mode = 0);
// Creates a folder at a relative path below the root the same way. 0 or errno.
int MakeFolderUnderRoot(int rootFd, const std::string& relative, mode_t mode);
// The folder holding the last component of a relative path, opened below
// the root as OpenUnderRoot opens (one lookup; the root itself, duplicated,
// for a single name), and that last name. The descriptor, or -1 with errno.
int OpenParentUnderRoot(int rootFd, const std::string& relative, std::string* name);
// Names an item in the folder the descriptor holds open, for calls that
// take a path: the text reaches that folder through /proc/self/fd, whatever
// is renamed or linked on the way meanwhile. Valid while dirFd is open.
std::string PathInFolderFd(int dirFd, const std::string& name);
// The following act on the last component in its parent opened that way;
// a link there is acted on as itself, never followed. 0 or errno.
// lstat of the item.
int StatUnderRoot(int rootFd, const std::string& relative, struct stat* st);
// Renames from one relative path to another. Without replace an existing
// item at the target is never replaced (EEXIST).
int RenameUnderRoot(int rootFd, const std::string& from, const std::string& to, bool replace);
// Removes a file or link, or with folder set an empty folder.
int UnlinkUnderRoot(int rootFd, const std::string& relative, bool folder);
// Sets access and modification time to seconds.
int SetTimesUnderRoot(int rootFd, const std::string& relative, int64_t seconds);
// Whether OpenUnderRoot uses openat2; cleared by itself when the kernel
// answers ENOSYS. Tests clear it to run the walk.
bool UsesOpenat2();
void SetUsesOpenat2(bool use);
// Cloud paths lose their trailing "/"; otherwise "//" collapsed, links and
// dot components resolved, trailing "/" removed.
std::string NormalizePath(const std::string& path);
// With keepAsIs the path unchanged; else the path the system reports for
// the item (a final link not followed), or the path unchanged.
std::string GetFinalPath(const std::string& path, bool keepAsIs);
// Whether the path names the item with its stored name, byte for byte.
bool IsPathCaseExact(const std::string& path, std::string* storedPath);
// Shortens a name to limit bytes, keeping its extension where possible and
// never splitting a character.
std::string TruncateName(const std::string& name, size_t limit, size_t extensionLength);

// ---- Creating, deleting and renaming ----

// mkdir with mode & 0777 less the saved umask; 0, or -1 with errno set.
// With existingIsFine an existing item counts as success.
int MakeDirectory(const char* path, unsigned mode, bool existingIsFine);
bool CreateDirectory(const char* path);
bool CreateDirectoryTree(const char* path);
int Unlink(const char* path);
bool DeleteFile(const char* path);
// When the delete fails with EPERM the immutable flag is cleared and the
// delete tried once more.
bool DeleteFileForce(const char* path);
bool RemoveDirectory(const char* path);
bool RemoveDirectoryForce(const char* path);
// Removes the tree depth first without following links; true when the walk
// completed (single failures are ignored).
bool DeleteTree(const char* path);
// 0 or errno. Never replaces an existing item; a change of letter case only
// renames in place on volumes where both names are the same item, and is
// refused (EEXIST) where they are two items.
int RenameNoReplace(const char* from, const char* to);
bool Rename(const char* from, const char* to);

// ---- Listing folders ----

// True when the folder holds nothing but the desktop's ".DS_Store"; hidden
// entries such as ".git" count. *error gets errno (0 at a normal end).
bool IsFolderEmpty(const char* path, int* error);
// Entries except "." and ".." (and hidden ones unless includeHidden) as the
// bytes the file system holds; 0 or errno.
int ListDirectory(std::vector<std::string>* out, const char* path, bool includeHidden);
// Names matching a pattern ("*" any run, "?" any one character), listed
// from the last entry to the first.
bool FindFiles(std::vector<std::string>* out, const char* folder, const char* pattern);

// ---- Times, attributes, extended attributes and the umask ----

bool SetModificationTime(const char* path, int64_t seconds);
bool SetModificationTimeFd(int fd, int64_t seconds);
// Linux cannot set a creation time: only the modification time is set.
bool SetTimesFd(int fd, int64_t modificationTime, int64_t creationTime);
bool SetTimes(const char* path, int64_t modificationTime, int64_t creationTime);
bool SetSymlinkTimes(const char* path, int64_t seconds);
// 0x80 normal (0666), else 0x1 read-only (0444); 0x8 adds 0111. Less the
// saved umask. An attribute word giving mode 0 is logged and refused.
bool SetFileAttributes(const char* path, uint32_t attributes);
bool SetFileAttributesFd(int fd, const char* path, uint32_t attributes);
// Writes an extended attribute of the "user." namespace without following
// a final link: 0 or errno (a refused write is never reported as done).
int WriteXattr(const char* path, const char* name, const void* data, size_t size);
// Sets the process umask to 0 and saves (former mask & 077).
mode_t InitUmask();
mode_t GetSavedUmask();
int LastError();

}  // namespace LocalFS
