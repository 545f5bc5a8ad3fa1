#pragma once
// The fixed answers of every cloud file information: no owner, group,
// permission bits, device, ACL or streams (ownership and mode, where kept,
// travel in the metadata record), and not found meaning ENOENT.
//
// Threads: filled on the calling thread, then read-only.

#include <cerrno>
#include <cstdint>
#include <string>

#include "fs/util/FileInfo.h"

class CloudFileInfoBase : public FileInfoImplBase {
public:
    using FileInfoImplBase::FileInfoImplBase;

    bool IsExecutable() const override { return false; }
    uint64_t GetDeviceID() const override { return static_cast<uint64_t>(-1); }
    uint32_t GetUID() const override { return 0; }
    uint32_t GetGID() const override { return 0; }
    std::string GetOwnerName() const override { return std::string(); }
    std::string GetGroupName() const override { return std::string(); }
    uint32_t GetPermissions() const override { return 0; }
    const std::string& GetAcl() const override {
        static const std::string kNone;
        return kNone;
    }
    bool Exists() const override { return !IsNotFound(); }
    bool IsNotFound() const override { return error_.system_error == ENOENT; }
    bool GetStreams() override {
        streams_.clear();
        return true;
    }
    bool IsAclAvailable(const ShareContext*) const override { return false; }
};
