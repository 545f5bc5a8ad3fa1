/*
 * Holds what is known about one path of an Azure file share, or the error that prevented it. The
 * data comes either from a listing entry, without a request, or from Refresh, which clears the
 * fields and asks the share. Refresh treats the root apart, checks the stored spelling by a
 * listing when asked to, and leaves the properties to LookUp, which it may call twice: for a file,
 * then for a folder.
 */
#include "cloud/af/AfFileInfoImpl.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "cloud/af/requests/AfFileRequests.h"
#include "cloud/af/requests/AfListRequests.h"
#include "util/path/CloudPath.h"
#include "util/path/Paths.h"
#include "util/string/StringHelpers.h"

AfFileInfoImpl::AfFileInfoImpl(const std::string& path, uint32_t flags, std::optional<CloudTransport> transport)
    : CloudFileInfoBase(path), transport_(std::move(transport)) {
    Refresh(flags);
}

AfFileInfoImpl::AfFileInfoImpl(const std::string& folderPath, const AfDirectoryEntry& entry) {
    CloudPathT<std::string> cloud(folderPath, false);
    std::string joined;
    JoinPathInto(joined, '/', cloud.GetPathTokens().GetPath(), entry.name);
    cloud.SetPath(joined);
    path_ = cloud.GetURL();
    name_ = path_;
    type_ = entry.type;
    mtime_ = entry.lastWriteTime;
    ctime_ = entry.creationTime;
    size_ = static_cast<int64_t>(entry.size);
    etag_ = entry.etag;
    // Built the same way as in LookUp, so an id from a listing equals one from a lookup of the
    // same file.
    fileId_ = FileID{0, entry.fileId};
}

void AfFileInfoImpl::Reset() {
    type_ = FT_NONE;
    mtime_ = -1;
    ctime_ = -1;
    size_ = 0;
    fileId_ = FileID();
    etag_.clear();
    name_.clear();
    // Something that has appeared since a failed lookup is found.
    error_ = ErrorInfo();
}

void AfFileInfoImpl::SetError(const ErrorInfo& error) {
    error_.message = error.message;
    error_.code = error.code;
    error_.system_error = error.system_error;
    error_.http_status = error.http_status;
}

bool AfFileInfoImpl::Refresh(uint32_t flags) {
    // Comes first so that no early return below leaves data of an earlier lookup behind.
    Reset();
    if (flags & LOOKUP_FETCH_STORED_NAME) {
        SetError(ErrorInfo(ENOSYS));
        return false;
    }
    CloudPathT<std::string> cloud(path_, false);
    const auto connection = MakeAfConnection(cloud, transport_);
    const PathVectorT<std::string>& names = cloud.GetPathTokens();
    const std::string path = names.GetPath();
    if (path.empty()) {
        // The share's root: a folder whenever the share can be listed.
        auto list = std::make_shared<AfListFilesRequest>(std::string(), std::string(), 1, std::string());
        connection->Request(list);
        if (list->response.IsError()) {
            SetError(list->response.error);
            return false;
        }
        name_ = path_;
        type_ = FT_DIRECTORY;
        mtime_ = 0;
        ctime_ = 0;
        return true;
    }
    int listedType = FT_NONE;
    if (flags & LOOKUP_CHECK_STORED_NAME) {
        const std::string last(names.GetFileName());
        // The share lists a name before the longer names it begins, so the
        // first name of the prefix is the one the share stores for it, if any.
        auto list = std::make_shared<AfListFilesRequest>(names.GetParentPath(), last, 1, std::string());
        connection->Request(list);
        const AfListFilesResponse& listed = list->response;
        if (listed.IsError()) {
            SetError(listed.error);
            return false;
        }
        // Asked for Report, a folder holding only Report.txt lists that longer name, which differs
        // even in lower case and means not found. A stored report passes here and is handled
        // below.
        if (listed.entries.empty() || ToLower(listed.entries.front().name) != ToLower(last)) {
            // Nothing of that name; a longer name never stands for it.
            name_ = path_;
            SetError(ErrorInfo(ENOENT));
            return false;
        }
        const AfListEntry& stored = listed.entries.front();
        // Same name, other case: for docs/Report stored as docs/report, name_ gets the URL of
        // docs/report while the result is ENOENT, so the caller can still learn the stored
        // spelling. Only the last component is compared.
        if (stored.name != last) {
            cloud.SetPath(names.GetParentPath().empty() ? stored.name : names.GetParentPath() + "/" + stored.name);
            name_ = cloud.GetURL();
            SetError(ErrorInfo(ENOENT));
            return false;
        }
        name_ = path_;
        listedType = stored.kind == FT_DIRECTORY ? FT_DIRECTORY : FT_FILE;
    }
    // With a type from the listing, one lookup is enough. Otherwise the file is tried first; a 404
    // leads to the folder lookup, while another error, such as 403, ends the search.
    if (LookUp(*connection, path, listedType != FT_NONE ? listedType : FT_FILE)) return true;
    // No such file: perhaps a folder, unless the listing said what it is.
    if (listedType != FT_NONE || error_.http_status != 404) return false;
    // A successful LookUp does not clear error_, so the 404 has to go before the folder is tried.
    error_ = ErrorInfo();
    return LookUp(*connection, path, FT_DIRECTORY);
}

bool AfFileInfoImpl::LookUp(AfConnection& connection, const std::string& path, int type) {
    auto head = std::make_shared<AfGetFilePropertiesRequest>(path, type);
    connection.Request(head);
    const AfGetFilePropertiesResponse& reply = head->response;
    if (reply.IsError()) {
        SetError(reply.error);
        return false;
    }
    name_ = path_;
    type_ = type;
    mtime_ = reply.lastWriteTime;
    ctime_ = reply.creationTime;
    size_ = static_cast<int64_t>(reply.contentLength);
    fileId_ = FileID{0, reply.fileId};
    // A folder's tag stays empty, as it does in a listing entry.
    if (type != FT_DIRECTORY) etag_ = reply.etag;
    return true;
}
