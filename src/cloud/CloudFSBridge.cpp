/*
 * Answers the path and folder questions that need no provider-specific code. Folder creation goes
 * through the handle that OpenHandle returns, and the emptiness check through a listing from
 * OpenDirectoryEnum. Neither keeps anything between calls.
 */
#include "cloud/CloudFSBridge.h"

#include <memory>

#include "errors/ErrorInfo.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kCloudFSBridgeSource = QS_ASSERT_SOURCE("cloud/CloudFSBridge");

}  // namespace

std::string CloudFSBridge::NormalizePath(const std::string& path, bool) const {
    // "a/b//" has its last other character at index 2, so three characters stay: "a/b".
    const size_t end = path.find_last_not_of('/');
    return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

bool CloudFSBridge::CreatePath(const std::string&, ErrorInfo*) const { return true; }

bool CloudFSBridge::CreateFolder(const std::string& path, ErrorInfo* error) const {
    const std::shared_ptr<SyncHandle> handle = OpenHandle(path, FT_DIRECTORY);
    if (!handle) return false;
    const bool created = handle->Create();
    if (!created && error) *error = handle->GetLastError();
    return created;
}

bool CloudFSBridge::IsFolderEmpty(const std::string& path, ErrorInfo* error) const {
    const SyncDirectoryEnum listing = OpenDirectoryEnum(path);
    if (!listing) return true;
    const ErrorInfo& failure = listing.GetError();
    // Tested before the general error, so that a folder not found counts as empty and leaves error
    // untouched.
    if (failure.IsNoSuchFile()) return true;
    if (failure.HasError() && error) *error = failure;
    return false;
}

std::string CloudFSBridge::GetPathByFileID(const FileID&) const { AssertFailed(kCloudFSBridgeSource, 47, kAssertCode); }

bool CloudFSBridge::Rename(const std::string&, const std::string&, ErrorInfo*) const {
    AssertFailed(kCloudFSBridgeSource, 53, kAssertCode);
}
