#include "cloud/azure/AzFolderHandle.h"

#include <cstdint>
#include <memory>

WriteFSMetaResult AzFolderHandle::WriteFSMeta(const FSMeta& meta, uint64_t, uint64_t guardTime, ErrorInfo* out) {
    WriteFSMetaResult result;
    const auto connection = MakeConnection();
    const CloudMetaMap none;
    auto set = std::make_shared<AzSetBlobMetadataRequest>(
        MarkerName(), meta.HasImpl() ? meta->GetMap() : none,
        guardTime == UINT64_MAX ? int64_t{-1} : static_cast<int64_t>(guardTime));
    connection->Request(set);
    if (SetErrorFromResponse(set->response, out)) return result;
    result.success = true;
    result.time = WriteFSMetaResult::Time::kChanged;
    result.mtime = set->response.lastModified;
    return result;
}
