#pragma once
// What every cloud storage's bridge answers alike. A provider's bridge
// derives from it and gives its type, file-system name, limits, handles,
// lookups and listings.
//
// Threads: any; the bridge holds no state.

#include <string>

#include "fs/FSBridge.h"

class CloudFSBridge : public FSBridgeImplBase {
public:
    bool IsCloud() const override { return true; }
    // Cloud storages have no upload sessions of the agent's kind; OneDrive's
    // bridge says otherwise.
    bool SupportsUploadSession() const override { return false; }
    char GetSeparator() const override { return '/'; }

    // The path without its trailing slashes (a text of slashes only becomes
    // empty); keepAsIs plays no part.
    std::string NormalizePath(const std::string& path, bool keepAsIs) const override;
    // Folders above a path need not exist in cloud storage: nothing is sent.
    bool CreatePath(const std::string& path, ErrorInfo* error) const override;
    // A folder handle's Create; its error goes to error on failure.
    bool CreateFolder(const std::string& path, ErrorInfo* error) const override;
    // By a listing of the path: no listing, or one that finds no such
    // folder, is empty; one without an error is not; another error is
    // copied into error and the answer is false. Entries are not read.
    bool IsFolderEmpty(const std::string& path, ErrorInfo* error) const override;
    // Callers never ask a cloud bridge for these: fatal assertions.
    std::string GetPathByFileID(const FileID& id) const override;
    bool Rename(const std::string& from, const std::string& to, ErrorInfo* error) const override;
};
