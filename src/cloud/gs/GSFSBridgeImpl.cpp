/*
 * Registers the maker of Google Storage bridges and supplies the file system name and the name
 * clean-up for them.
 */
#include "cloud/gs/GSFSBridgeImpl.h"

#include <memory>
#include <utility>

GSFSBridgeImpl::GSFSBridgeImpl(std::optional<CloudTransport> transport) : CloudObjectFSBridge(std::move(transport)) {}

GSFSBridgeImpl::~GSFSBridgeImpl() = default;

void GSFSBridgeImpl::Install() {
    SetCloudBridgeMaker(StorageType::GoogleStorage, [](const std::string&, const FSBridgeParams&) -> FSBridge {
        return std::make_shared<GSFSBridgeImpl>();
    });
}

std::string GSFSBridgeImpl::GetFileSystemType(const std::string&) const { return "GoogleStorage"; }

// Replacement is one for one, so the length stays the same: "a\r\nb" becomes "a__b".
std::string GSFSBridgeImpl::TruncateName(const std::string& name, size_t) const {
    std::string out = name;
    for (char& c : out)
        if (c == '\r' || c == '\n') c = '_';
    return out;
}
