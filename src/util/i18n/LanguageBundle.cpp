#include "util/i18n/LanguageBundle.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "util/codec/ByteOrder.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint32_t kMaxNameLength = 1024;
constexpr uint32_t kMaxCompressedSize = 0x80000000u;  // exclusive
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8Name = 0x0800;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

bool ReadStamp(int fd, ArchiveFileStamp* stamp) {
    ArchiveFileStamp s;
    if (!GetFileModificationTime(fd, &s.modified)) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    *stamp = s;
    return true;
}

void FreeNames(ArchiveReader* reader) {
    for (ArchiveEntry& entry : reader->entries) std::free(entry.name);
    reader->entries.count = 0;
}

bool Skip(int fd, uint32_t bytes) { return ::lseek(fd, static_cast<off_t>(bytes), SEEK_CUR) >= 0; }

// Walks the headers after the first one was read into header.
bool WalkEntries(ArchiveReader* reader, int fd, uint8_t* header) {
    for (;;) {
        const uint16_t flags = ByteOrder::LoadLE16(header + 6);
        const uint16_t method = ByteOrder::LoadLE16(header + 8);
        const uint32_t crc = ByteOrder::LoadLE32(header + 14);
        const uint32_t compressed = ByteOrder::LoadLE32(header + 18);
        const uint32_t uncompressed = ByteOrder::LoadLE32(header + 22);
        const uint32_t nameLength = ByteOrder::LoadLE16(header + 26);
        const uint32_t extraLength = ByteOrder::LoadLE16(header + 28);
        if (nameLength > kMaxNameLength) return false;

        char* name = static_cast<char*>(std::malloc(nameLength + 1));
        if (!name) return false;
        if (ReadExact(fd, name, nameLength) != 0) {
            std::free(name);
            return false;
        }
        name[nameLength] = '\0';

        bool valid = Skip(fd, extraLength) && !(flags & (kFlagEncrypted | kFlagDataDescriptor));
        if (valid) {
            if (method == kMethodDeflated) {
                valid = compressed < kMaxCompressedSize;
            } else {
                valid = method == kMethodStored && compressed < kMaxCompressedSize && compressed == uncompressed;
            }
        }
        const off_t position = valid ? ::lseek(fd, 0, SEEK_CUR) : -1;
        // Entry offsets are 32-bit; a data start past 4 GiB can't be recorded.
        if (position < 0 || static_cast<uint64_t>(position) > UINT32_MAX) {
            std::free(name);
            return false;
        }

        ArchiveEntry entry{name, static_cast<uint32_t>(position), compressed, uncompressed, method,
                           static_cast<uint8_t>((flags & kFlagUtf8Name) ? 1 : 0), crc};
        try {
            reader->entries.Append(entry);
        } catch (const std::bad_alloc&) {
            std::free(name);
            return false;
        }

        if (!Skip(fd, compressed)) return false;
        // The central directory (or the end of the file) ends the walk.
        if (ReadExact(fd, header, kLocalHeaderSize) != 0) return true;
        if (ByteOrder::LoadLE32(header) != kLocalHeaderSignature) return true;
    }
}

// Inflates raw DEFLATE data; the stream must end within `capacity` bytes.
bool InflateRaw(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t capacity, uint32_t* outLength) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = inLength;
    stream.next_out = out;
    stream.avail_out = capacity;
    const int result = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END || produced > capacity) return false;
    *outLength = static_cast<uint32_t>(produced);
    return true;
}

// Damage that still inflates (or a damaged stored entry) shows up here.
bool MatchesCrc(const ArchiveEntry& entry, const uint8_t* data, uint32_t length) {
    return static_cast<uint32_t>(crc32(0, data, length)) == entry.crc;
}

const ArchiveEntry* FindEntry(const ArchiveReader* reader, const char* name) {
    for (const ArchiveEntry& entry : reader->entries) {
        if (std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

char* ReadOpenEntry(ArchiveReader* reader, int fd, const char* name, size_t* length) {
    ArchiveFileStamp now;
    if (!ReadStamp(fd, &now)) return nullptr;
    if (!(now == reader->stamp) && !ArchiveReader::ReadEntries(reader, fd)) return nullptr;

    const ArchiveEntry* found = FindEntry(reader, name);
    if (!found) return nullptr;
    const ArchiveEntry entry = *found;
    if (entry.compressedSize > kArchiveMaxEntrySize || entry.uncompressedSize > kArchiveMaxEntrySize) return nullptr;
    // A header may claim more data than the file holds; refuse before allocating.
    if (static_cast<uint64_t>(entry.dataOffset) + entry.compressedSize > reader->stamp.size) return nullptr;
    if (::lseek(fd, static_cast<off_t>(entry.dataOffset), SEEK_SET) < 0) return nullptr;

    uint8_t* packed = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(entry.compressedSize) + 1));
    if (!packed) return nullptr;
    if (ReadExact(fd, packed, entry.compressedSize) != 0) {
        std::free(packed);
        return nullptr;
    }
    if (entry.method == kMethodStored) {
        if (!MatchesCrc(entry, packed, entry.compressedSize)) {
            std::free(packed);
            return nullptr;
        }
        packed[entry.compressedSize] = '\0';
        *length = entry.compressedSize;
        return reinterpret_cast<char*>(packed);
    }

    uint8_t* plain = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(entry.uncompressedSize) + 1));
    uint32_t plainLength = 0;
    const bool ok = plain && InflateRaw(packed, entry.compressedSize, plain, entry.uncompressedSize, &plainLength) &&
                    MatchesCrc(entry, plain, plainLength);
    std::free(packed);
    if (!ok) {
        std::free(plain);
        return nullptr;
    }
    plain[plainLength] = '\0';
    *length = plainLength;
    return reinterpret_cast<char*>(plain);
}

}  // namespace

ArchiveReader* ArchiveReader::Create(const char* path, uint64_t startOffset) {
    if (!path) return nullptr;
    ArchiveReader* reader = new (std::nothrow) ArchiveReader;
    if (!reader) return nullptr;
    reader->path = ::strdup(path);
    if (!reader->path) {
        delete reader;
        return nullptr;
    }
    reader->startOffset = startOffset;
    return reader;
}

bool ArchiveReader::Open(ArchiveReader* reader) {
    if (!reader) return false;
    int fd = PosixFs::OpenFile(reader->path, PosixFs::kOpenRead);
    if (fd < 0) return false;
    const bool ok = ReadEntries(reader, fd);
    PosixFs::CloseFd(fd);
    return ok;
}

bool ArchiveReader::ReadEntries(ArchiveReader* reader, int fd) {
    if (!reader) return false;
    FreeNames(reader);
    reader->stamp = ArchiveFileStamp();
    ArchiveFileStamp stamp;
    if (!ReadStamp(fd, &stamp)) return false;
    if (reader->startOffset > static_cast<uint64_t>(INT64_MAX) ||
        ::lseek(fd, static_cast<off_t>(reader->startOffset), SEEK_SET) < 0) {
        return false;
    }
    uint8_t header[kLocalHeaderSize];
    bool ok = true;
    if (ReadExact(fd, header, kLocalHeaderSize) == 0 && ByteOrder::LoadLE32(header) == kLocalHeaderSignature) {
        ok = WalkEntries(reader, fd, header);
    }
    if (!ok) {
        FreeNames(reader);
        return false;
    }
    reader->stamp = stamp;
    return true;
}

char* ArchiveReader::ReadEntry(ArchiveReader* reader, const char* name, size_t* length) {
    if (!reader || !name || !length) return nullptr;
    int fd = PosixFs::OpenFile(reader->path, PosixFs::kOpenRead);
    if (fd < 0) return nullptr;
    char* data = ReadOpenEntry(reader, fd, name, length);
    PosixFs::CloseFd(fd);
    return data;
}

void ArchiveReader::Destroy(ArchiveReader* reader) {
    if (!reader) return;
    FreeNames(reader);
    reader->entries.Free();
    std::free(reader->path);
    delete reader;
}
