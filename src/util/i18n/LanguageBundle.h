#pragma once
// Minimal ZIP reader for the language bundle shipped with the application.
// It walks the local file headers from a start offset (the central directory
// is never read) and hands out whole entries, inflating deflated ones with
// zlib. No encryption, no data descriptors, no ZIP64; entries up to 128 MiB.
//
// The archive is outside input: every size is checked before it is used, and
// a damaged archive gives a failure, never a read outside a buffer.
// A reader is not thread-safe; its user serialises calls.

#include <cstddef>
#include <cstdint>

#include "util/memory/GrowArray.h"
#include "util/posix/PosixFiles.h"

struct ArchiveEntry {
    char* name;  // heap copy, owned by the reader
    uint32_t dataOffset;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint16_t method;   // 0 stored, 8 deflated
    uint8_t utf8Name;  // bit 11 of the header's flags
    uint32_t crc;      // CRC-32 of the uncompressed bytes
};

// Tells a replaced archive apart. The whole-second modification time alone
// misses a replacement made within the same second, after which the old
// offsets would be used on the new file.
struct ArchiveFileStamp {
    FileModStamp modified;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t nanoseconds = 0;
    bool operator==(const ArchiveFileStamp&) const = default;
};

struct ArchiveReader {
    char* path = nullptr;
    uint64_t startOffset = 0;
    GrowArrayOf<ArchiveEntry> entries;
    ArchiveFileStamp stamp;

    // A reader for the file; nothing is read yet.
    static ArchiveReader* Create(const char* path, uint64_t startOffset);
    // Reads the entry list; false when the file can't be opened or the list is damaged.
    static bool Open(ArchiveReader* reader);
    // Rebuilds the entry list from the open descriptor. An archive without a
    // local header at the start offset has no entries (success). On failure
    // the list is left empty.
    static bool ReadEntries(ArchiveReader* reader, int fd);
    // The entry's bytes with a NUL after them (release with free); *length
    // gets their count. The name is compared byte for byte. Re-reads the list
    // first when the file changed. Null on any failure, including bytes that
    // do not match the header's CRC-32.
    static char* ReadEntry(ArchiveReader* reader, const char* name, size_t* length);
    // Frees the names, the list, the path and the reader; null is ignored.
    static void Destroy(ArchiveReader* reader);

    uint64_t EntryCount() const { return entries.size(); }
    const char* EntryName(uint64_t index) const { return index < entries.size() ? entries[index].name : nullptr; }
};

// Entries larger than this (either size) are refused.
constexpr uint32_t kArchiveMaxEntrySize = 0x7FFFFFF;
