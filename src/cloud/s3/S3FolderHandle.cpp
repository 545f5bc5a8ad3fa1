#include "cloud/s3/S3FolderHandle.h"

#include <cstdint>
#include <memory>

#include "cloud/s3/S3ObjectCopy.h"
#include "fs/FSMeta.h"
#include "fs/FSMetaImplBase.h"

S3Metadata S3FolderHandleTraits::MarkerMetadata(const FSMeta& meta) {
    if (!meta.HasImpl()) return S3Metadata();
    const FSMetaImplBase::Map& map = meta->GetMap();
    return S3Metadata(map.begin(), map.end());
}

WriteFSMetaResult S3FolderHandle::WriteFSMeta(const FSMeta& meta, uint64_t, uint64_t guardTime, ErrorInfo* out) {
    // The metadata lives on the marker, where lookups and listings read it.
    const auto connection = MakeConnection();
    WriteFSMetaResult result =
        S3CopyOntoItself(*connection, *this, MarkerName(), S3FolderHandleTraits::MarkerMetadata(meta),
                         guardTime == UINT64_MAX ? -1 : static_cast<int64_t>(guardTime), out);
    // A folder's time is not its marker's: the caller looks it up if needed.
    result.time = result.success ? WriteFSMetaResult::Time::kUnknown : result.time;
    result.mtime = -1;
    return result;
}
