#include "cloud/s3/S3FSMetaImpl.h"

#include <unordered_map>

#include "cloud/CloudMeta.h"
#include "cloud/SigV4.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {

// Names other S3 tools give the same facts.
const std::unordered_map<std::string, std::string>& S3MetaHeaderAliases() {
    static const std::unordered_map<std::string, std::string> aliases = {
        {"file-owner", "uid"}, {"file-group", "gid"}, {"file-atime", "atime"}, {"file-mtime", "mtime"}};
    return aliases;
}

size_t EntriesSize(const FSMetaImplBase::Map& map) {
    size_t size = 0;
    for (const auto& [key, value] : map) size += key.size() + value.size() + S3FSMetaImpl::kEntryOverhead;
    return size;
}

}  // namespace

S3FSMetaImpl::S3FSMetaImpl() { map_.max_load_factor(1.0f); }

S3FSMetaImpl::S3FSMetaImpl(const std::vector<std::pair<std::string, std::string>>& metadata) : S3FSMetaImpl() {
    const auto& aliases = S3MetaHeaderAliases();
    for (const auto& [name, value] : metadata) {
        if (name.empty()) continue;
        const auto alias = aliases.find(name);
        map_.emplace(alias != aliases.end() ? alias->second : name, value);
    }
}

S3FSMetaImpl::S3FSMetaImpl(const Attributes& attributes, const ShareContext& ctx) : S3FSMetaImpl() {
    if (attributes.creationTime != 0xFFFFFFFFu) Set("ctime", StrFormat("%u", attributes.creationTime), false);
    if (attributes.modificationTime != 0xFFFFFFFFu) Set("mtime", StrFormat("%u", attributes.modificationTime), false);
    if (attributes.mode != 0) Set("mode", StrFormat("%u", attributes.mode), false);
    if (!attributes.hash.empty()) SetHash(attributes.hash, attributes.pieceCount);
    if (ctx.acls == nullptr) return;
    for (const uint32_t id : attributes.aclIds) {
        // The table's dictionaries may have come from a peer: what this
        // record cannot carry is left out, never trusted.
        const BencodedDict& acl = ctx.acls->GetAcl(id);
        const int64_t type = acl.GetInt64("type", -1);
        if (type == FSAclBase::kWindows) {
            for (const char* key : {"usid", "gsid", "sddl"})
                if (acl.Get(key) != nullptr) Set(key, acl.GetString(key), false);
        } else if (type == FSAclBase::kPosix) {
            const int64_t perm = acl.GetInt64("perm", -1);
            if (perm != static_cast<int64_t>(attributes.mode & 0777u)) {
                LogPrintMasked(LOG_FILES, "S3_META: skip POSIX ACL %u: perm %Ld differs from mode %u", id,
                               static_cast<long long>(perm), attributes.mode);
                continue;
            }
            for (const char* key : {"uid", "gid"})
                if (acl.Get(key) != nullptr) Set(key, StrFormat("%Ld", static_cast<long long>(acl.GetInt64(key))), false);
            for (const char* key : {"un", "gn"})
                if (acl.Get(key) != nullptr) Set(key, acl.GetString(key), false);
        } else {
            LogPrintMasked(LOG_FILES, "S3_META: skip ACL %u of unknown type %Ld", id, static_cast<long long>(type));
        }
    }
}

std::string S3FSMetaImpl::Format() const {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : map_) {
        if (!first) text += ", ";
        first = false;
        text += '"';
        text += key;
        text += "\": \"";
        text += value;
        text += '"';
    }
    text += '}';
    return text;
}

std::optional<std::string> S3FSMetaImpl::Get(const std::string& key, bool decode) const {
    return GetMetaValue(map_, key, decode);
}

std::pair<uint32_t, bool> S3FSMetaImpl::GetNumber(const std::string& key) const {
    const std::optional<uint64_t> number = GetMetaNumber(map_, key);
    // A value beyond 32 bits is not cut down to one that means something else.
    if (!number || *number > 0xFFFFFFFFu) return {0, false};
    return {static_cast<uint32_t>(*number), true};
}

std::optional<ByteVector> S3FSMetaImpl::GetBytes(const std::string& key) const { return GetMetaBytes(map_, key); }

bool S3FSMetaImpl::SetHash(const ByteVector& hash, uint32_t pieceCount) {
    return Set("qvmhash", HexEncode(hash.data(), hash.size(), true) + StrFormat("-%u", pieceCount), false);
}

bool S3FSMetaImpl::Set(const std::string& key, const std::string& value, bool encode) {
    const std::string stored = encode ? AwsUriEncode(value) : value;
    if (EntriesSize(map_) + key.size() + stored.size() > kMaxSize) return false;
    map_[key] = stored;
    return true;
}

bool S3FSMetaImpl::Remove(const std::string& key) { return map_.erase(key) != 0; }

std::optional<S3Metadata> S3RequestMetadataOf(const FSMeta& meta) {
    if (!meta.HasImpl()) return std::nullopt;
    const FSMetaImplBase::Map& map = meta->GetMap();
    return S3Metadata(map.begin(), map.end());
}
