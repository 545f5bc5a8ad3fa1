/*
 * Turns folder operations into Azure Files requests, waits for the replies and reports each
 * outcome as a bool. SetErrorFromResponse answers true when a reply is an error, hence the negated
 * returns. A plain delete sends one request; a recursive one goes through DeleteTree, which shares
 * a single connection down the whole walk and hands its items to DeleteItem. Files of a folder are
 * started while the listing is read and judged only afterwards, so a folder's own deletion comes
 * once their futures are collected.
 */
#include "cloud/af/AfFolderHandle.h"

#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "cloud/CloudKeyNames.h"
#include "cloud/af/requests/AfFileRequests.h"
#include "cloud/af/requests/AfListRequests.h"
#include "util/print/LogPrint.h"

AfFolderHandle::AfFolderHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudContentlessHandle(path), transport_(std::move(transport)), sharePath_(cloudPath.GetPathTokens().GetPath()) {}

bool AfFolderHandle::Create(const CreateArg&, ErrorInfo* out) {
    const auto connection = MakeConnection();
    auto create = std::make_shared<AfCreateFileRequest>(sharePath_, FT_DIRECTORY, 0, -1, -1);
    connection->Request(create);
    if (create->response.error.http_status == 409) {
        // Something of that name exists: good only when it is a folder.
        auto head = std::make_shared<AfGetFilePropertiesRequest>(sharePath_, FT_DIRECTORY);
        connection->Request(head);
        if (!head->response.IsError()) return true;
        LogPrintMasked(LOG_FILES, "AF_HANDLE[%p][%s]: create folder: a file of that name exists",
                       static_cast<void*>(this), path_.c_str());
    }
    // The create's own reply is judged here, so a file in the way is reported as the 409 and not
    // as whatever the properties request met.
    return !SetErrorFromResponse(create->response, out);
}

bool AfFolderHandle::SetTimes(uint64_t mtime, int64_t creationTime, ErrorInfo* out) {
    // UINT64_MAX is how an unsigned mtime says -1; the request turns -1 into "preserve".
    const int64_t modified = mtime == static_cast<uint64_t>(-1) ? -1 : static_cast<int64_t>(mtime);
    auto set = std::make_shared<AfSetFilePropertiesRequest>(sharePath_, FT_DIRECTORY, -1, modified, creationTime, -1);
    MakeConnection()->Request(set);
    return !SetErrorFromResponse(set->response, out);
}

bool AfFolderHandle::SetAttributes(uint32_t attributes, ErrorInfo* out) {
    // The value is sent as the whole set, not merged with the present one: 0x1 goes out as
    // "ReadOnly | Directory", 0 as "Directory".
    auto set = std::make_shared<AfSetFilePropertiesRequest>(sharePath_, FT_DIRECTORY, -1, -1, -1,
                                                            static_cast<int32_t>(attributes));
    MakeConnection()->Request(set);
    return !SetErrorFromResponse(set->response, out);
}

bool AfFolderHandle::Delete(bool recursive, ErrorInfo* out) {
    LogPrintMasked(LOG_FILES, "AF_HANDLE[%p][%s]: delete folder request, recursive = %d", static_cast<void*>(this),
                   path_.c_str(), recursive ? 1 : 0);
    const auto connection = MakeConnection();
    if (recursive) return DeleteTree(*connection, sharePath_, out);
    auto remove = std::make_shared<AfDeleteFileRequest>(sharePath_, FT_DIRECTORY);
    connection->Request(remove);
    return !SetErrorFromResponse(remove->response, out);
}

bool AfFolderHandle::DeleteTree(AfConnection& connection, const std::string& folder, ErrorInfo* out) {
    auto list = std::make_shared<AfListFilesRequest>(folder, std::string(), -1, std::string());
    connection.Request(list);
    if (SetErrorFromResponse(list->response, out)) return false;
    // The path stays beside its future because a refused deletion needs it again for the follow-up
    // requests.
    std::vector<std::pair<std::string, std::future<std::shared_ptr<AfDeleteFileRequest>>>> files;
    for (const AfListEntry& entry : list->response.entries) {
        const CloudKeyFault fault = CloudCheckKey(entry.name, std::string_view(), 0, false);
        if (fault != CloudKeyFault::kNone) {
            LogPrintMasked(LOG_FILES, "AF_HANDLE[%p][%s]: name \"%s\" left alone, %s", static_cast<void*>(this),
                           path_.c_str(), CloudPrintableKey(entry.name).c_str(), CloudKeyFaultText(fault));
            continue;
        }
        // Paths inside the share have no leading "/", so an entry "a" of the root is "a", and of
        // "docs" it is "docs/a".
        std::string path = folder.empty() ? entry.name : folder + "/" + entry.name;
        if (entry.kind == FT_DIRECTORY) {
            if (DeleteTree(connection, path, out)) continue;
            // Nothing of this delete goes on after it has failed.
            for (auto& pending : files) pending.second.wait();
            return false;
        }
        auto pending = connection.RequestAsync(std::make_shared<AfDeleteFileRequest>(path, FT_FILE));
        files.emplace_back(std::move(path), std::move(pending));
    }
    bool failed = false;
    for (auto& [path, pending] : files) {
        // Every future is collected even after a failure, but later results are not judged: the
        // first failure stays recorded and no further requests are sent for the rest.
        const std::shared_ptr<AfDeleteFileRequest> remove = pending.get();
        if (failed) continue;
        failed = !DeleteItem(connection, path, FT_FILE, out, remove);
    }
    if (failed) return false;
    // The empty path is the share's root, which is no directory to delete: emptying it completes
    // the job.
    return folder.empty() || DeleteItem(connection, folder, FT_DIRECTORY, out);
}

bool AfFolderHandle::DeleteItem(AfConnection& connection, const std::string& path, int type, ErrorInfo* out,
                                const std::shared_ptr<AfDeleteFileRequest>& first) {
    // A finished request passed in as first is judged as it stands; without one the deletion is
    // sent here.
    std::shared_ptr<AfDeleteFileRequest> remove = first;
    if (!remove) {
        remove = std::make_shared<AfDeleteFileRequest>(path, type);
        connection.Request(remove);
    }
    if (remove->response.error.http_status == 409) {
        auto head = std::make_shared<AfGetFilePropertiesRequest>(path, type);
        connection.Request(head);
        if (SetErrorFromResponse(head->response, out)) return false;
        const int32_t attributes = head->response.attributes;
        // A 409 can have other reasons, such as a directory that is not empty. Without the
        // read-only bit nothing is changed and the first refusal is reported below.
        if (attributes & AF_ATTR_READONLY) {
            // Only the read-only bit goes: 0x21 is written back as 0x20, "Archive".
            auto set = std::make_shared<AfSetFilePropertiesRequest>(path, type, -1, -1, -1,
                                                                    attributes & ~AF_ATTR_READONLY);
            connection.Request(set);
            if (SetErrorFromResponse(set->response, out)) return false;
            // The deletion is repeated once, and its reply replaces the refused one for the checks
            // below.
            remove = std::make_shared<AfDeleteFileRequest>(path, type);
            connection.Request(remove);
        }
    }
    // Gone already (removed meanwhile by someone else): what was asked for.
    if (remove->response.error.http_status == 404) return true;
    return !SetErrorFromResponse(remove->response, out);
}
