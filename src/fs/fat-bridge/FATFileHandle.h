#pragma once
// The FAT bridge's file handles: the local file handles, except that a
// handle not open for writing answers size and modification time through a
// FAT lookup of its path, so it reports what lookups report. Threads as for
// the local handles.

#include <cstdint>
#include <string>

#include "fs/util/osfile/AsyncHandle.h"
#include "fs/util/osfile/PosixHandle.h"

class FATFileHandle : public FileHandle {
public:
    using FileHandle::FileHandle;
    uint64_t GetModificationTime(IOResult* out = nullptr) override;
    uint64_t GetSize(IOResult* out = nullptr) override;
};

class FATAsyncFileHandle : public AsyncFileHandle {
public:
    using AsyncFileHandle::AsyncFileHandle;
    uint64_t GetModificationTime(IOResult* out = nullptr) override;
    uint64_t GetSize(IOResult* out = nullptr) override;
};
