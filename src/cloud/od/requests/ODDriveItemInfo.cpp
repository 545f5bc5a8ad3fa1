#include "cloud/od/requests/ODDriveItemInfo.h"

#include <string>
#include <unordered_map>

#include "cloud/od/requests/ODRequest.h"
#include "util/bencode/bencoding.h"

ODDriveItemInfo ODDriveItemInfo::Read(const BencodedDict& item) {
    ODDriveItemInfo info;
    info.name = ODResponse::TextOf(item, "name");
    info.type = item.Get("folder") != nullptr ? FT_DIRECTORY : FT_FILE;
    info.size = ODResponse::IntOf(item, "size");
    info.etag = ODResponse::TextOf(item, "eTag");
    const BencodedDict* times = ODResponse::DictOf(item, "fileSystemInfo");
    info.modificationTime = ODResponse::TimeOf(times, "lastModifiedDateTime");
    info.creationTime = ODResponse::TimeOf(times, "createdDateTime");
    return info;
}

void ODInsertFileSystemInfo(BencodedDict& body, int64_t modificationTime, int64_t creationTime) {
    if (modificationTime == -1 && creationTime == -1) return;
    BencodedDict& info = body.InsertDict("fileSystemInfo");
    if (modificationTime != -1) info.InsertCString("lastModifiedDateTime", ODFormatTime(modificationTime).c_str());
    if (creationTime != -1) info.InsertCString("createdDateTime", ODFormatTime(creationTime).c_str());
}

namespace {

// Filled before any request runs; only read afterwards.
const std::unordered_map<std::string_view, ODCopyStatus> kCopyStatuses = {
    {"notStarted", kODCopyNotStarted}, {"inProgress", kODCopyInProgress}, {"completed", kODCopyCompleted},
    {"failed", kODCopyFailed},         {"cancelled", kODCopyCancelled},   {"waiting", kODCopyWaiting},
    {"cancelPending", kODCopyCancelPending},
};

}  // namespace

ODCopyStatus ODCopyStatusFromText(std::string_view text) {
    const auto found = kCopyStatuses.find(text);
    return found == kCopyStatuses.end() ? kODCopyNotStarted : found->second;
}
