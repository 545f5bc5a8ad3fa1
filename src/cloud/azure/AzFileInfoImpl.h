#pragma once
// What is at a path of an Azure Blob container: a blob (a file, or a link
// whose metadata marks it as one and whose content is the target, at most
// 1024 bytes), a folder (its zero-length marker blob named by the path and
// "/", or only blobs whose names begin with the path and "/"), or the
// container's root. Filled by a lookup or, without a request, from an entry
// of a folder listing. Owner, group, permission bits and file id are fixed
// answers: ownership and mode travel in the metadata record.
//
// Threads: filled on the calling thread (its requests block), then read-only.

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/CloudFileInfoImpl.h"
#include "cloud/azure/AzConnection.h"
#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/requests/AzBlobRequests.h"

struct AzFileInfoTraits {
    using Connection = AzConnection;
    using Head = AzGetBlobPropertiesRequest;
    using Meta = AzFSMetaImpl;
    using DirectoryEnum = AzDirectoryEnumImpl;
    // Every blob below the path, one asked for.
    static constexpr uint32_t kAnyBelow = kAzListProbe | kAzListFlat;
    static uint64_t SizeOf(const AzGetBlobPropertiesResponse& response) {
        return response.size < 0 ? 0 : static_cast<uint64_t>(response.size);
    }
    static constexpr const char* kLogName = "AZFILE_INFO";
};

class AzFileInfoImpl final : public CloudFileInfoImpl<AzFileInfoTraits> {
public:
    // Looks the path up at once; transport: null for the agent's (tests
    // give theirs).
    AzFileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport = std::nullopt);
    // From an entry of a listing of the folder, without a request.
    AzFileInfoImpl(const std::string& folderPath, const AzDirectoryEnumImpl::Entry& entry);

    // 0 not looked up; 1 the folder's marker blob exists, or the path is the
    // container's root; 2 otherwise.
    int GetMarkerState() const { return markerState_; }

private:
    Outcome LookUpObject(AzConnection& connection, const std::string& name) override;
};
