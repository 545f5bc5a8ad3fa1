/*
 * Builds the metadata record of an S3 object from a response's list or from file attributes, and
 * turns a record back into request metadata. Names of other tools are translated only on the way
 * in.
 */
#include "cloud/s3/S3FSMetaImpl.h"

#include <unordered_map>

#include "util/codec/TextCodecs.h"
#include "util/string/strfmt.h"

namespace {

// Names other S3 tools give the same facts.
const std::unordered_map<std::string, std::string>& S3MetaHeaderAliases() {
    static const std::unordered_map<std::string, std::string> aliases = {
        {"file-owner", "uid"}, {"file-group", "gid"}, {"file-atime", "atime"}, {"file-mtime", "mtime"}};
    return aliases;
}

}  // namespace

S3FSMetaImpl::S3FSMetaImpl() : CloudFSMetaImpl(kMaxSize, kEntryOverhead) {}

S3FSMetaImpl::S3FSMetaImpl(const std::vector<std::pair<std::string, std::string>>& metadata) : S3FSMetaImpl() {
    const auto& aliases = S3MetaHeaderAliases();
    for (const auto& [name, value] : metadata) {
        // "file-owner" is stored as "uid"; when a response carries both, the one listed first
        // stays.
        const auto alias = aliases.find(name);
        Insert(alias != aliases.end() ? alias->second : name, value);
    }
}

S3FSMetaImpl::S3FSMetaImpl(const Attributes& attributes, const ShareContext& ctx) : S3FSMetaImpl() {
    SetAttributes(attributes, ctx, "S3_META");
}

bool S3FSMetaImpl::SetHash(const ByteVector& hash, uint32_t pieceCount) {
    // Bytes AB 01 with 3 pieces give "ab01-3".
    return Set("qvmhash", HexEncode(hash.data(), hash.size(), true) + StrFormat("-%u", pieceCount), false);
}

std::optional<S3Metadata> S3RequestMetadataOf(const FSMeta& meta) {
    // Nothing differs from an empty record: S3FileHandle::CopyTo then keeps the source's metadata
    // instead of replacing it.
    if (!meta.HasImpl()) return std::nullopt;
    const FSMetaImplBase::Map& map = meta->GetMap();
    return S3Metadata(map.begin(), map.end());
}
