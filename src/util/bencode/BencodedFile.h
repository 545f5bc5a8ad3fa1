#pragma once
// Guarded, atomic save and load of bencoded state files (settings, state,
// history). A saved dictionary carries a ".fileguard" entry first, holding the
// SHA-1 of the dictionary; saves go through "<path>.new" and keep the previous
// file as "<path>.old", and loads fall back to these companions.
//
// Layout of a guarded file: "d10:.fileguard40:", 40 upper-case hexadecimal
// digits of the SHA-1 of the unguarded bytes, then those bytes without their
// leading 'd'. Readers also take the older key "file_guard" and either case
// of digits. Bytes that do not begin with 'd' are stored as they are.

#include <cstddef>
#include <cstdint>
#include <string>

class BencodedDict;

// The guard entry with the dictionary's leading 'd'.
constexpr size_t kFileGuardSize = 57;

// Statuses of the single-file guarded loaders.
enum GuardedLoadStatus : int {
    kGuardedLoaded = 0,        // the file itself
    kGuardedLoadedBackup = 1,  // a ".new" or ".old" companion
    kGuardedMissing = 2,       // no regular file at the path
    kGuardedDamaged = 4,       // guard mismatch, bad digits, or not a dictionary
    kGuardedReadFailed = 5,    // the file could not be read
};

// Writes the bytes to "<path>.new", syncs, checks that it reads back as a
// guarded dictionary, then moves the current file to "<path>.old" and the
// new one into place and syncs the folder (ReplaceFile). False, with errno
// set, when a step failed: the path, or its ".new" once the old file moved
// aside, still loads.
bool SaveBencodedFile(const std::string& path, const void* data, size_t len);

// Loads "<path>.new", the path or "<path>.old", first usable wins. A file
// that read but was unusable is removed when its ".old" copy loads, so that
// the next save keeps that copy; a damaged copy beside a file that loads is
// written again from the file.
// Status: 0 the file itself, 1 a companion, 2 none of them exists, 4 not a
// (guarded) bencoded dictionary, other values are read errors (errno, or 5).
// On failure the dictionary is left empty.
int LoadBencodedFile(const std::string& path, BencodedDict& dict);

// Writes the bytes at the descriptor's position, guarded when they begin
// with 'd'. 0, or the errno of the first failed write.
int WriteGuardedBytes(int fd, const void* data, size_t len);

// Writes a guarded file (0600, a failed open logged) and syncs it to the
// medium. Without inPlace the file is replaced by a new one; with inPlace
// it is rewritten from its start and cut where the new contents end.
bool WriteGuardedFileBytes(const std::string& path, const void* data, size_t len, bool inPlace);

// Checks the guard of file contents and removes it in place: the bytes
// after the guard move down to follow the 'd' and *len shrinks by 56.
// Contents without a guard are left as they are. False when the guard's
// digits are not hexadecimal or do not match.
bool StripFileGuard(uint8_t* data, size_t* len);

// One guarded dictionary file, without companions: a GuardedLoadStatus
// other than 1. On 0 the dictionary (when given) is replaced; otherwise it
// is left alone.
int LoadGuardedDictFile(const std::string& path, BencodedDict* dict);

// ".new" when it loads (1), else the file (0), else ".old" (1); a damaged
// file or copy is removed or written again as LoadBencodedFile does. When
// none loads the dictionary becomes empty and the file's own status is
// returned (2, 4 or 5).
int LoadGuardedDictWithBackup(const std::string& path, BencodedDict& dict);
