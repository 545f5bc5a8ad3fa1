#include "cloud/od/ODFolderHandle.h"

#include <utility>

#include "cloud/od/requests/ODCreateDriveItemRequest.h"
#include "cloud/od/requests/ODDeleteDriveItemRequest.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODSetDriveItemMetadataRequest.h"
#include "util/print/LogPrint.h"

ODFolderHandle::ODFolderHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudContentlessHandle(path), transport_(std::move(transport)), itemPath_(cloudPath.GetPathTokens().GetPath()) {}

std::shared_ptr<ODConnection> ODFolderHandle::MakeConnection() const {
    return std::make_shared<ODConnection>(cloudPath, transport_ ? *transport_ : CloudTransport::Agent());
}

bool ODFolderHandle::Create(const CreateArg&, ErrorInfo* out) {
    // The drive's root is always there, and Graph makes no item of that name.
    if (itemPath_.empty()) return true;
    const size_t slash = itemPath_.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : itemPath_.substr(0, slash);
    const std::string name = slash == std::string::npos ? itemPath_ : itemPath_.substr(slash + 1);
    const auto connection = MakeConnection();
    auto create = std::make_shared<ODCreateDriveItemRequest>(parent, name, FT_DIRECTORY, -1, -1);
    connection->Request(create);
    if (create->response.error.http_status == 409) {
        // The name is taken: good when a folder has it, not when a file does.
        auto lookup = std::make_shared<ODGetDriveItemMetadataRequest>(itemPath_);
        connection->Request(lookup);
        if (!lookup->response.IsError() && lookup->response.info.type == FT_DIRECTORY) return true;
        LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: create folder: a file of that name exists",
                       static_cast<void*>(this), path_.c_str());
    }
    return !SetErrorFromResponse(create->response, out);
}

bool ODFolderHandle::Delete(bool recursive, ErrorInfo* out) {
    LogPrintMasked(LOG_FILES, "OD_HANDLE[%p][%s]: delete folder request, recursive = %d", static_cast<void*>(this),
                   path_.c_str(), recursive ? 1 : 0);
    // Graph removes a folder with what it holds, so the request is the same.
    auto remove = std::make_shared<ODDeleteDriveItemRequest>(itemPath_);
    MakeConnection()->Request(remove);
    // Gone already (an earlier attempt, someone else): what was asked for.
    if (remove->response.error.http_status == 404) return true;
    return !SetErrorFromResponse(remove->response, out);
}

bool ODFolderHandle::SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out) {
    const int64_t modified = mtime == static_cast<uint64_t>(-1) ? -1 : static_cast<int64_t>(mtime);
    auto set = std::make_shared<ODSetDriveItemMetadataRequest>(itemPath_, modified, creationTime);
    MakeConnection()->Request(set);
    return !SetErrorFromResponse(set->response, out);
}
