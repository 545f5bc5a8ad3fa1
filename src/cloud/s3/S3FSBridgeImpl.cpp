/*
 * Registers the maker of S3 bridges with the bridge factory and gives the S3 answers on file
 * system type and name length.
 */
#include "cloud/s3/S3FSBridgeImpl.h"

#include <memory>
#include <utility>

S3FSBridgeImpl::S3FSBridgeImpl(std::optional<CloudTransport> transport) : CloudObjectFSBridge(std::move(transport)) {}

S3FSBridgeImpl::~S3FSBridgeImpl() = default;

void S3FSBridgeImpl::Install() {
    SetCloudBridgeMaker(StorageType::S3, [](const std::string&, const FSBridgeParams&) -> FSBridge {
        return std::make_shared<S3FSBridgeImpl>();
    });
}

std::string S3FSBridgeImpl::GetFileSystemType(const std::string&) const { return "S3"; }

// The name comes back whole, whatever the limit.
std::string S3FSBridgeImpl::TruncateName(const std::string& name, size_t) const { return name; }
