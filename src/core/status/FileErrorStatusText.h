#pragma once
// The one-file text of an error status that a file entry carries, worded
// as the folder's warning for that kind of problem words it.
//
// No state and no lock; runs on the caller's thread.

#include <cstdint>
#include <string>

class SyncFileEntry;

// Empty for a status type that has no text.
std::string FileErrorStatusText(const SyncFileEntry& entry, uint32_t statusType);
