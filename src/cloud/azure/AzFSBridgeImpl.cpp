/*
 * Registers a maker that builds a new bridge on the default transport for Azure Blob storage, and
 * cleans up names; the rest comes from the base class.
 */
#include "cloud/azure/AzFSBridgeImpl.h"

#include <memory>
#include <utility>

AzFSBridgeImpl::AzFSBridgeImpl(std::optional<CloudTransport> transport) : CloudObjectFSBridge(std::move(transport)) {}

AzFSBridgeImpl::~AzFSBridgeImpl() = default;

void AzFSBridgeImpl::Install() {
    SetCloudBridgeMaker(StorageType::AzureBlob, [](const std::string&, const FSBridgeParams&) -> FSBridge {
        return std::make_shared<AzFSBridgeImpl>();
    });
}

std::string AzFSBridgeImpl::GetFileSystemType(const std::string&) const { return "AzureBlob"; }

std::string AzFSBridgeImpl::TruncateName(const std::string& name, size_t) const {
    std::string out = name;
    // Only the final character is replaced here, so "a.." becomes "a._".
    if (!out.empty() && (out.back() == '.' || out.back() == '/')) out.back() = '_';
    for (char& c : out)
        if (c == '\r' || c == '\n') c = '_';
    return out;
}
