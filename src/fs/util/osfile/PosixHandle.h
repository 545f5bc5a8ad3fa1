#pragma once
// The local POSIX handles: files, folders, symbolic links and streams. A
// stream of file F named N is addressed as "F/N" and kept as an extended
// attribute "user.N" of F, never following a final link.

#include <cstdint>
#include <string>
#include <vector>

#include "fs/util/Handle.h"

template <class T>
class PathVectorT;

class FileHandle : public SyncHandle {
public:
    explicit FileHandle(std::string path);
    ~FileHandle() override;

    bool Seek(uint64_t position) override;
    bool Truncate(uint64_t size, ErrorInfo* out = nullptr) override;
    uint64_t GetSize(IOResult* out = nullptr) override;
    bool Open(OpenMode mode, bool noCache = false, int extraFlags = 0, int reserved = 0,
              bool executable = false) override;
    void Close() override;
    bool IsOpen() override;
    bool ClearImmutableFlag() override;
    uint32_t Read(void* buffer, uint32_t count) override;
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    uint32_t Write(const void* buffer, uint32_t count) override;
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    bool Flush(ErrorInfo* out = nullptr) override;
    bool CopyFrom(const std::string& sourcePath, FileType sourceType) override;
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    bool DeleteStreams() override;
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    bool Allocate(uint64_t size, ErrorInfo* out = nullptr) override;
    bool LeaveHole(uint64_t offset, uint64_t size) override;
    FileType GetType() override { return FT_FILE; }

protected:
    int Fd() const { return static_cast<int>(descriptor_); }

private:
    uint32_t Transfer(bool write, void* buffer, uint32_t count, const int64_t* position, IOResult* out);
};

class FolderHandle : public FileHandle {
public:
    using FileHandle::FileHandle;

    bool Seek(uint64_t) override { return false; }
    bool Truncate(uint64_t, ErrorInfo* = nullptr) override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IOResult* = nullptr) override { return 0; }
    uint32_t Write(const void*, uint32_t) override { return 0; }
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IOResult* = nullptr) override { return 0; }
    bool CopyFrom(const std::string&, FileType) override { return false; }
    // Recursive: the whole tree, depth first; a symbolic link inside it (or
    // the path itself being one) is removed as a link, its target untouched.
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    // mkdir 0777 less the saved umask; an existing folder is fine.
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    FileType GetType() override { return FT_DIRECTORY; }
};

class SymlinkHandle : public FileHandle {
public:
    using FileHandle::FileHandle;

    bool Seek(uint64_t) override { return false; }
    bool Truncate(uint64_t, ErrorInfo* = nullptr) override { return false; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t ReadAt(void*, uint32_t, uint64_t, IOResult* = nullptr) override { return 0; }
    // A link has no contents to write: stops the process.
    uint32_t Write(const void*, uint32_t) override;
    uint32_t WriteAt(const void*, uint32_t, uint64_t, IOResult* = nullptr) override { return 0; }
    bool CopyFrom(const std::string&, FileType) override { return false; }
    // Replaces whatever is at the path by a link to arg.linkTarget.
    bool Create(const CreateArg& arg = CreateArg(), ErrorInfo* out = nullptr) override;
    // Sets the times of the link itself, never of its target.
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;
    FileType GetType() override { return FT_SYMLINK; }
};

class StreamHandle : public SyncHandle {
public:
    // The last component is the stream name, the rest the file path.
    explicit StreamHandle(const PathVectorT<std::string>& path);
    // For names that come from a listing or a peer: the name is never split.
    StreamHandle(const std::string& filePath, const std::string& streamName);
    ~StreamHandle() override;

    // The extended attribute that keeps the stream named name: "user." +
    // name, so no stream reaches another name space. Empty for a name that
    // is empty or holds "/" or NUL: such names are refused with EINVAL.
    static std::string AttributeName(const std::string& name);

    bool Seek(uint64_t position) override;
    bool Truncate(uint64_t size, ErrorInfo* out = nullptr) override;
    std::string GetName() override;
    uint64_t GetSize(IOResult* out = nullptr) override;
    bool Open(OpenMode mode, bool noCache = false, int extraFlags = 0, int reserved = 0,
              bool executable = false) override;
    void Close() override;
    bool IsOpen() override;
    bool ClearImmutableFlag() override { return false; }
    uint32_t Read(void* buffer, uint32_t count) override;
    uint32_t ReadAt(void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    uint32_t Write(const void* buffer, uint32_t count) override;
    uint32_t WriteAt(const void* buffer, uint32_t count, uint64_t offset, IOResult* out = nullptr) override;
    bool Flush(ErrorInfo* out = nullptr) override;
    // The whole file or stream at sourcePath becomes the attribute's value.
    bool CopyFrom(const std::string& sourcePath, FileType sourceType) override;
    bool Delete(bool recursive = false, ErrorInfo* out = nullptr) override;
    // A stream has no times of its own: those of its file are set, through
    // the path (the stored descriptor is no real one), without following a link.
    bool SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out = nullptr) override;
    FileType GetType() override { return FT_STREAM; }

    const std::string& GetFilePath() const { return filePath_; }
    const std::string& GetStreamName() const { return streamName_; }

private:
    void Grow(uint64_t size);

    std::vector<uint8_t> data_;
    bool hasData_ = false;
    bool dirty_ = false;
    uint64_t position_ = 0;
    std::string streamName_;
    std::string filePath_;
    std::string attribute_;
};
