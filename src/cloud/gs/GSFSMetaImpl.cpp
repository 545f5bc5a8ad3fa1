/*
 * Converts metadata between a reply's name and value list, the attribute record and a request's
 * metadata, all by way of the one map in the base class.
 */
#include "cloud/gs/GSFSMetaImpl.h"

GSFSMetaImpl::GSFSMetaImpl() : CloudFSMetaImpl(kMaxSize, kEntryOverhead) {}

const std::map<std::string, std::string>& GSFSMetaImpl::ReservedNames() {
    static const std::map<std::string, std::string> kNames = {
        {"goog-reserved-posix-uid", "uid"},    {"goog-reserved-posix-gid", "gid"},
        {"goog-reserved-posix-mode", "mode"},  {"goog-reserved-file-atime", "atime"},
        {"goog-reserved-file-ctime", "ctime"}, {"goog-reserved-file-mtime", "mtime"},
    };
    return kNames;
}

GSFSMetaImpl::GSFSMetaImpl(const std::vector<std::pair<std::string, std::string>>& metadata) : GSFSMetaImpl() {
    const std::map<std::string, std::string>& reserved = ReservedNames();
    for (const auto& [name, value] : metadata) {
        const auto it = reserved.find(name);
        // When a reply holds both "mode" and "goog-reserved-posix-mode", the one listed first is
        // kept.
        Insert(it != reserved.end() ? it->second : name, value);
    }
}

GSFSMetaImpl::GSFSMetaImpl(const Attributes& attributes, const ShareContext& ctx) : GSFSMetaImpl() {
    SetAttributes(attributes, ctx, "GS_META");
}

std::optional<GSMetadata> GSRequestMetadataOf(const FSMeta& meta) {
    // Nothing is not the same as an empty list: CopyTo takes nothing as "keep the source's
    // metadata", while a record without entries still counts as given.
    if (!meta.HasImpl()) return std::nullopt;
    const FSMetaImplBase::Map& map = meta->GetMap();
    return GSMetadata(map.begin(), map.end());
}
