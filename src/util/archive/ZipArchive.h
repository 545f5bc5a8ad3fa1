#pragma once
// ZIP archives: read access to an archive held in memory (entries read whole,
// never streamed) and one-shot writers that put a single file or buffer into
// a new archive. Log lines use the prefix "ZIP:".

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/memory/ByteVector.h"

class DataContainer;

class ZipReader {
public:
    enum Status : int32_t {
        kOk = 0,
        kNotFound = 1,
        kReadFailed = 2,       // also a CRC mismatch or a truncated entry
        kEntryUnreadable = 3,  // the entry's information or the entry itself cannot be opened
        kNotZip = 4,           // no global information: not a ZIP archive
        // Any other value is the data container's own error.
    };

    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Opens the archive over the container's bytes (kept alive, not copied)
    // and lists its entries. Called once, before the reader is shared.
    void Open(std::shared_ptr<DataContainer> source);
    // Reads the entry whole into out. One leading '/' is dropped and names
    // match ignoring the case of ASCII letters (with exactCase: byte for
    // byte); the first match in archive order wins. Safe from several
    // threads at once.
    bool ReadFile(const std::string& path, ByteVector& out, bool exactCase = false);

    // Entry names in archive order, filled by Open.
    std::vector<std::string> names;
    // Result of the last operation.
    int32_t status = kOk;

    // Where minizip reads from; its callbacks keep the position here.
    struct MemoryInput {
        const uint8_t* base = nullptr;
        uint64_t size = 0;
        uint64_t pos = 0;
    };

private:
    struct EntryPos {
        uint64_t directoryOffset;
        uint64_t index;
    };

    void CloseArchive();

    std::shared_ptr<DataContainer> source_;
    void* archive_ = nullptr;  // minizip's unzFile
    MemoryInput memory_;
    std::vector<EntryPos> positions_;  // parallel to names
    std::recursive_mutex lock_;
};

// Writes a new archive (replacing any file there, created owner-only) holding
// one deflated entry named after the file's base name. False when the file is
// not a regular file, cannot be read, or any step of writing the archive
// fails; a half-written archive is removed.
bool ZipFile(const std::string& path, const std::string& archivePath);
// The same with the buffer's bytes under the given entry name.
bool ZipBuffer(const ByteVector& buffer, const std::string& entryName, const std::string& archivePath);
