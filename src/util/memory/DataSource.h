#pragma once
// Read-only sources of a block of bytes that a reader consumes whole: a file
// loaded into memory, or memory someone else owns. Shared through
// std::shared_ptr<DataContainer>; immutable after construction apart from
// Clear, and used by one consumer at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "util/memory/ByteVector.h"

class DataContainer {
public:
    virtual ~DataContainer() = default;
    // First byte, or null when there are no bytes.
    virtual const uint8_t* GetData() const = 0;
    virtual uint64_t GetSize() const = 0;
    // 0 when the bytes are usable.
    virtual int32_t GetError() const = 0;
    virtual void Clear() = 0;
};

using DataContainerPtr = std::shared_ptr<DataContainer>;

class FileData : public DataContainer {
public:
    enum Status : int32_t {
        kOk = 0,             // the bytes are the source's whole content (possibly none)
        kEmptyVector = 1,    // built from an empty byte vector
        kCannotRead = 2,     // the file cannot be opened or read
    };

    // Loads the whole file. Only regular files are read; anything else
    // (a folder, a pipe that would block, a device) is status 2.
    explicit FileData(const std::string& path);
    // Takes the vector's bytes over.
    explicit FileData(ByteVector&& bytes);

    const uint8_t* GetData() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
    uint64_t GetSize() const override { return bytes_.size(); }
    int32_t GetError() const override { return status_; }
    // The size becomes 0; the storage stays until destruction.
    void Clear() override { bytes_.clear(); }

    // Size of an open regular file, in full 64 bits; false when it cannot be
    // taken or the descriptor is not a regular file.
    static bool SizeOf(int fd, uint64_t* size);

private:
    ByteVector bytes_;
    int32_t status_ = kOk;
};

// Borrows the memory: its owner keeps it alive and frees it.
class MemoryData : public DataContainer {
public:
    MemoryData(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}

    const uint8_t* GetData() const override { return size_ ? data_ : nullptr; }
    uint64_t GetSize() const override { return size_; }
    int32_t GetError() const override { return 0; }
    void Clear() override {}

private:
    const uint8_t* data_;
    uint64_t size_;
};
