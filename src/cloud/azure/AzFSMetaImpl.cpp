/*
 * Fills the record from a reply's pairs or from file attributes; both constructors first delegate
 * to the default one, which sets the limits.
 */
#include "cloud/azure/AzFSMetaImpl.h"

AzFSMetaImpl::AzFSMetaImpl() : CloudFSMetaImpl(kMaxSize, kEntryOverhead) {}

AzFSMetaImpl::AzFSMetaImpl(const std::vector<std::pair<std::string, std::string>>& metadata) : AzFSMetaImpl() {
    for (const auto& [name, value] : metadata) Insert(name, value);
}

AzFSMetaImpl::AzFSMetaImpl(const Attributes& attributes, const ShareContext& ctx) : AzFSMetaImpl() {
    SetAttributes(attributes, ctx, "AZ_META");
}
