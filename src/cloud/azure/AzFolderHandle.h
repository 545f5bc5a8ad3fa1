#pragma once
// A folder of an Azure Blob container. A container has no folders: the
// folder this agent creates is a zero-length marker blob named by the
// folder's path and "/", which carries the folder's metadata; deleting
// removes the marker (and, recursively, every blob below it), and a folder
// that only exists as a prefix deletes fine. Folders are never opened:
// reads, writes and copies answer 0 or false and set no error.
//
// Threads: the SyncHandle rules; no mutex, no state besides the path and the
// last error; every operation makes its own connection.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cloud/CloudFolderHandle.h"
#include "cloud/azure/AzConnection.h"
#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/requests/AzBlobRequests.h"

struct AzFolderHandleTraits {
    using Connection = AzConnection;
    using Put = AzPutBlobRequest;
    using Delete = AzDeleteBlobRequest;
    using DirectoryEnum = AzDirectoryEnumImpl;
    // Every blob below the folder, at any depth.
    static constexpr uint32_t kAllBelow = kAzListFlat;
    static std::string ObjectNameOf(const AzDirectoryEnumImpl& listing) {
        const AzDirectoryEnumImpl::Entry& entry = listing.GetAzEntry();
        return entry.folder ? entry.name + "/" : entry.name;
    }
    static const CloudMetaMap& MarkerMetadata(const FSMeta& meta) { return meta->GetMap(); }
    // The container's root has no marker.
    static constexpr bool kDeleteRootMarker = false;
    static constexpr const char* kLogName = "AZ_HANDLE";
    static constexpr const char* kSource = QS_ASSERT_SOURCE("cloud/azure/AzFolderHandle");
    static constexpr int kSetTimesLine = 78;
};

class AzFolderHandle final : public CloudFolderHandle<AzFolderHandleTraits> {
public:
    // transport: null for the agent's (tests give theirs).
    explicit AzFolderHandle(const std::string& path, std::optional<CloudTransport> transport = std::nullopt)
        : CloudFolderHandle(path, std::move(transport)) {}

    // Replaces the marker's metadata, where lookups and listings read it
    // (never a blob named like the folder, which may be a file); mtime is
    // the guard time (UINT64_MAX: none): the write fails (412) once the
    // marker changed after it. The size plays no part.
    WriteFSMetaResult WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t mtime, ErrorInfo* out = nullptr) override;
};
