#include "cloud/od/ODFileInfoImpl.h"

#include <memory>
#include <utility>

#include "cloud/od/ODConnection.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "util/path/CloudPath.h"
#include "util/path/Paths.h"

ODFileInfoImpl::ODFileInfoImpl(const std::string& path, std::optional<CloudTransport> transport)
    : CloudFileInfoBase(path), transport_(std::move(transport)) {
    Refresh(0);
}

ODFileInfoImpl::ODFileInfoImpl(const std::string& folderPath, const ODDriveItemInfo& entry) {
    CloudPathT<std::string> cloud(folderPath, false);
    std::string joined;
    JoinPathInto(joined, '/', cloud.GetPathTokens().GetPath(), entry.name);
    cloud.SetPath(joined);
    path_ = cloud.GetURL();
    name_ = path_;
    Take(entry);
}

void ODFileInfoImpl::Take(const ODDriveItemInfo& item) {
    type_ = item.type == FT_DIRECTORY ? FT_DIRECTORY : FT_FILE;
    size_ = item.size < 0 ? 0 : static_cast<uint64_t>(item.size);
    mtime_ = item.modificationTime;
    ctime_ = item.creationTime;
    etag_ = item.etag;
}

bool ODFileInfoImpl::Refresh(uint32_t) {
    type_ = FT_NONE;
    size_ = 0;
    mtime_ = -1;
    ctime_ = -1;
    etag_.clear();
    name_.clear();
    error_ = ErrorInfo();
    const CloudPathT<std::string> cloud(path_, false);
    const auto connection = std::make_shared<ODConnection>(cloud, transport_ ? *transport_ : CloudTransport::Agent());
    auto lookup = std::make_shared<ODGetDriveItemMetadataRequest>(cloud.GetPathTokens().GetPath());
    connection->Request(lookup);
    const ODGetDriveItemMetadataResponse& reply = lookup->response;
    if (reply.IsError()) {
        error_.message = reply.error.message;
        error_.code = reply.error.code;
        error_.system_error = reply.error.system_error;
        error_.http_status = reply.error.http_status;
        return false;
    }
    name_ = path_;
    Take(reply.info);
    return true;
}
