#pragma once
// The FAT bridge's lookup: the local lookup, whose modification time and
// size are passed through the expose cache when its path is named there.
// Made and used on one thread at a time, like every lookup.

#include <cstdint>
#include <string>

#include "fs/util/osfile/PosixFileInfo.h"

class FATFileInfoImpl : public FileInfoImpl {
public:
    // The local lookup of the same arguments, then exposed.
    FATFileInfoImpl(const std::string& path, uint32_t flags);
    FATFileInfoImpl(const std::string& folderPath, const DirectoryEntry& entry);
    FATFileInfoImpl(const std::string& path, int fd);

    // A FAT lookup keeps no raw record to hand out: asking is a programming
    // error, reported without stopping; the answer is the all-zero record
    // of a lookup that failed.
    const struct stat* GetStat() const override;
    uint64_t GetSize() const override;
    uint64_t GetModificationTime() const override;
    // The local refresh; when it succeeds on an exposed lookup, the
    // refreshed values go through the cache again.
    bool Refresh(uint32_t flags) override;

private:
    void Expose();

    uint64_t exposedMtime_ = 0;
    uint64_t exposedSize_ = 0;
    // The path was named when the values were taken; they are reported.
    bool exposed_ = false;
};
