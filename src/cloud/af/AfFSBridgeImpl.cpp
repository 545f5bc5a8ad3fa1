/*
 * Answers the storage bridge's questions for Azure Files by building the object that does the
 * work: a handle, a file information or a directory listing. Paths are taken apart here only in
 * CreateFolder; elsewhere they go unchanged to the object built, together with transport_ where
 * requests will follow. Install registers the maker through which the factory obtains such a
 * bridge.
 */
#include "cloud/af/AfFSBridgeImpl.h"

#include <cstring>
#include <utility>

#include "cloud/af/AfDirectoryEnumImpl.h"
#include "cloud/af/AfFileHandle.h"
#include "cloud/af/AfFileInfoImpl.h"
#include "cloud/af/AfFolderHandle.h"
#include "fs/posix/LocalFS.h"
#include "util/path/CloudPath.h"
#include "util/print/LogPrint.h"

AfFSBridgeImpl::AfFSBridgeImpl(std::optional<CloudTransport> transport) : transport_(std::move(transport)) {}

AfFSBridgeImpl::~AfFSBridgeImpl() = default;

void AfFSBridgeImpl::Install() {
    SetCloudBridgeMaker(StorageType::AzureFiles, [](const std::string&, const FSBridgeParams&) -> FSBridge {
        return std::make_shared<AfFSBridgeImpl>();
    });
}

std::string AfFSBridgeImpl::GetFileSystemType(const std::string&) const { return "AzureFiles"; }

std::string AfFSBridgeImpl::TruncateName(const std::string& name, size_t limit) const {
    std::string out = name;
    // strchr also finds the end of the set, so NUL is excluded by hand and stays. The name
    // a:b?.txt becomes a_b_.txt, one byte for one, before it is shortened.
    for (char& c : out)
        if (std::strchr("\"*/:<>?\\|", c) != nullptr && c != '\0') c = '_';
    return LocalFS::TruncateName(out, limit, 0);
}

bool AfFSBridgeImpl::CreateFolder(const std::string& path, ErrorInfo* error) const {
    CloudPathT<std::string> cloud(path, false);
    const PathVectorT<std::string> names = cloud.GetPathTokens();
    // For a/b/c this makes a, then a/b, then a/b/c, since a folder needs its parent first. The
    // share's root has no names, so nothing is sent and the answer is true. A failure ends the
    // walk and leaves the levels already made.
    for (size_t level = 1; level <= names.size(); ++level) {
        cloud.SetPath(names.GetPath(level));
        const std::shared_ptr<SyncHandle> folder = OpenHandle(cloud.GetURL(), FT_DIRECTORY);
        if (folder->Create()) continue;
        if (error != nullptr) {
            const ErrorInfo& failure = folder->GetLastError();
            error->message = failure.message;
            error->code = failure.code;
            error->system_error = failure.system_error;
            error->http_status = failure.http_status;
        }
        return false;
    }
    return true;
}

std::shared_ptr<SyncHandle> AfFSBridgeImpl::OpenHandle(const std::string& path, FileType type) const {
    switch (type) {
        case FT_FILE:
        case FT_EMPTY_FILE: return std::make_shared<AfFileHandle>(path, transport_);
        case FT_DIRECTORY: return std::make_shared<AfFolderHandle>(path, transport_);
        default: break;
    }
    // Does not return, which is why no value follows.
    AssertFailed(QS_ASSERT_SOURCE("cloud/af/AfFSBridgeImpl"), __LINE__, kAssertCode);
}

SyncFileInfo AfFSBridgeImpl::GetFileInfo(const std::string& path, uint32_t flags) const {
    return SyncFileInfo(std::make_shared<AfFileInfoImpl>(path, flags, transport_));
}

SyncFileInfo AfFSBridgeImpl::GetFileInfoForEntry(const std::string& folderPath, const DirectoryEntry& entry) const {
    const AfDirectoryEntry* record = AfDirectoryEnumImpl::RecordOf(entry);
    // An entry without an Azure Files record gives an invalid info, not a lookup by name.
    if (record == nullptr) return SyncFileInfo::MakeInvalid();
    return SyncFileInfo(std::make_shared<AfFileInfoImpl>(folderPath, *record));
}

SyncFileInfo AfFSBridgeImpl::GetFileInfoForHandle(const std::shared_ptr<SyncHandle>& handle) const {
    // Asks the share again by path; what the handle itself keeps, such as a deferred create, is
    // not taken into account.
    return GetFileInfo(handle->GetPath(), 0);
}

SyncDirectoryEnum AfFSBridgeImpl::OpenDirectoryEnum(const std::string& path) const {
    return SyncDirectoryEnum::Create(std::make_shared<AfDirectoryEnumImpl>(path, transport_));
}
