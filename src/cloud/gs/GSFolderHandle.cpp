#include "cloud/gs/GSFolderHandle.h"

#include <cerrno>
#include <cstdint>
#include <memory>

WriteFSMetaResult GSFolderHandle::WriteFSMeta(const FSMeta& meta, uint64_t, uint64_t guardTime, ErrorInfo* out) {
    WriteFSMetaResult result;
    const std::string marker = MarkerName();
    // A copy onto the empty name would address the bucket itself.
    if (marker.empty()) {
        SetError(ErrorInfo(EINVAL, "The bucket's root keeps no metadata"), out);
        return result;
    }
    const auto connection = MakeConnection();
    auto copy = std::make_shared<GSCopyObjectRequest>(
        marker, marker, GSFolderHandleTraits::MarkerMetadata(meta),
        guardTime == UINT64_MAX ? int64_t{-1} : static_cast<int64_t>(guardTime));
    connection->Request(copy);
    if (SetErrorFromResponse(copy->response, out)) return result;
    result.success = true;
    // A folder's time is not its marker's: the caller looks it up if needed.
    result.time = WriteFSMetaResult::Time::kUnknown;
    return result;
}
