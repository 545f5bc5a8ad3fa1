#pragma once
// What is at a path of an S3 bucket. A bucket holds objects only: a file is
// an object; a folder is the bucket itself, a marker object (key + "/"), an
// object of type "application/directory", or only a prefix other keys
// share; a link is an object whose "mode" metadata has the link type bits
// and whose body is the target (at most 1024 bytes).
//
// Threads: filled on the calling thread (its requests block), then read-only.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudFileInfoImpl.h"
#include "cloud/s3/S3Connection.h"
#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/requests/S3ObjectRequests.h"

struct S3FileInfoTraits {
    using Connection = S3Connection;
    using Head = S3HeadObjectRequest;
    using Meta = S3FSMetaImpl;
    using DirectoryEnum = S3DirectoryEnumImpl;
    // Every key under the prefix, one key asked for.
    static constexpr uint32_t kAnyBelow = kS3ListRecursive | kS3ListFirstOnly;
    static uint64_t SizeOf(const S3HeadObjectResponse& response) { return response.size; }
    static constexpr const char* kLogName = "S3FILE_INFO";
};

class S3FileInfoImpl final : public CloudFileInfoImpl<S3FileInfoTraits> {
public:
    // Looks the path up at once; transport: null for the agent's (tests
    // give theirs).
    S3FileInfoImpl(const std::string& path, uint32_t flags,
                   std::optional<CloudTransport> transport = std::nullopt);
    // From an entry of a listing of root, without a request.
    S3FileInfoImpl(const std::string& rootPath, const S3DirectoryEntry& entry);

    // 1: an object stands for the folder (a marker, an object of type
    // "application/directory", the bucket); 2: anything else.
    int GetFolderObjectState() const { return markerState_; }

private:
    Outcome LookUpObject(S3Connection& connection, const std::string& key) override;
    // The body of a link object of that size; false with the error set.
    bool ReadLinkTarget(S3Connection& connection, const std::string& key, uint64_t size);
};
