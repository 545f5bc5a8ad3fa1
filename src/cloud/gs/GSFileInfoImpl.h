#pragma once
// What is at a path of a Google Storage bucket: an object (a file, or a
// link whose metadata marks it as one and whose content is the target, at
// most 1024 bytes), a folder (the bucket itself, its marker object named by
// the path and "/", an object of type "application/directory", or only
// objects whose names begin with the path and "/"). Filled by a lookup or,
// without a request, from an entry of a folder listing. Owner, group,
// permission bits and file id are fixed answers: ownership and mode travel
// in the metadata record.
//
// Threads: filled on the calling thread (its requests block), then read-only.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudFileInfoImpl.h"
#include "cloud/gs/GSConnection.h"
#include "cloud/gs/GSDirectoryEnumImpl.h"
#include "cloud/gs/GSFSMetaImpl.h"
#include "cloud/gs/requests/GSObjectRequests.h"

struct GSFileInfoTraits {
    using Connection = GSConnection;
    using Head = GSHeadObjectRequest;
    using Meta = GSFSMetaImpl;
    using DirectoryEnum = GSDirectoryEnumImpl;
    // Every object below the path, one asked for.
    static constexpr uint32_t kAnyBelow = kGSListRecursive | kGSListFirstOnly;
    static uint64_t SizeOf(const GSHeadObjectResponse& response) { return response.size; }
    static constexpr const char* kLogName = "GSFILE_INFO";
};

class GSFileInfoImpl final : public CloudFileInfoImpl<GSFileInfoTraits> {
public:
    // Looks the path up at once; transport: null for the agent's (tests
    // give theirs).
    GSFileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport = std::nullopt);
    // From an entry of a listing of the folder, without a request.
    GSFileInfoImpl(const std::string& folderPath, const GSDirectoryEnumImpl::Entry& entry);

    // 0 not looked up; 1 an object stands for the folder (its marker, an
    // object of type "application/directory", the bucket); 2 otherwise.
    int GetMarkerState() const { return markerState_; }

private:
    Outcome LookUpObject(GSConnection& connection, const std::string& name) override;
};
