/*
 * Builds and reads the text entries that carry a file's attributes as object metadata. Records the
 * agent writes go through Set, which weighs the whole map against the limit before storing;
 * entries from a server go through Insert, which does not weigh them. The getters look a key up in
 * the same map and convert its text on each call, so nothing parsed is kept.
 */
#include "cloud/CloudFSMetaImpl.h"

#include "cloud/CloudMeta.h"
#include "cloud/SigV4.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

CloudFSMetaImpl::CloudFSMetaImpl(size_t maxSize, size_t entryOverhead)
    : maxSize_(maxSize), entryOverhead_(entryOverhead) {
    map_.max_load_factor(1.0f);
}

void CloudFSMetaImpl::Insert(std::string key, std::string value) {
    if (key.empty()) return;
    map_.emplace(std::move(key), std::move(value));
}

void CloudFSMetaImpl::SetAttributes(const Attributes& attributes, const ShareContext& ctx, const char* logName) {
    if (attributes.creationTime != 0xFFFFFFFFu) Set("ctime", StrFormat("%u", attributes.creationTime), false);
    if (attributes.modificationTime != 0xFFFFFFFFu) Set("mtime", StrFormat("%u", attributes.modificationTime), false);
    if (attributes.mode != 0) Set("mode", StrFormat("%u", attributes.mode), false);
    if (!attributes.hash.empty()) SetHash(attributes.hash, attributes.pieceCount);
    // Without an ACL table the ids cannot be resolved; the times, mode and hash set above stay.
    if (ctx.acls == nullptr) return;
    // Two ACLs of one kind write the same keys, so the later id replaces the earlier one's values
    // where they fit.
    for (const uint32_t id : attributes.aclIds) {
        // The table's dictionaries may have come from a peer: what this
        // record cannot carry is left out, never trusted.
        const BencodedDict& acl = ctx.acls->GetAcl(id);
        const int64_t type = acl.GetInt64("type", -1);
        if (type == FSAclBase::kWindows) {
            for (const char* key : {"usid", "gsid", "sddl"})
                if (acl.Get(key) != nullptr) Set(key, acl.GetString(key), false);
        } else if (type == FSAclBase::kPosix) {
            // A missing perm reads as -1, which never equals the masked mode (0 to 511), so such
            // an ACL is skipped. Mode 33188 masks to 420: perm 420 passes, 416 does not.
            const int64_t perm = acl.GetInt64("perm", -1);
            if (perm != static_cast<int64_t>(attributes.mode & 0777u)) {
                LogPrintMasked(LOG_FILES, "%s: skip POSIX ACL %u: perm %Ld differs from mode %u", logName, id,
                               static_cast<long long>(perm), attributes.mode);
                continue;
            }
            // An id the dictionary lacks gets no entry, rather than a default number that would
            // pass for an owner.
            for (const char* key : {"uid", "gid"})
                if (acl.Get(key) != nullptr) Set(key, StrFormat("%Ld", static_cast<long long>(acl.GetInt64(key))), false);
            for (const char* key : {"un", "gn"})
                if (acl.Get(key) != nullptr) Set(key, acl.GetString(key), false);
        } else {
            LogPrintMasked(LOG_FILES, "%s: skip ACL %u of unknown type %Ld", logName, id, static_cast<long long>(type));
        }
    }
}

std::string CloudFSMetaImpl::Format() const {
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

std::optional<std::string> CloudFSMetaImpl::Get(const std::string& key, bool decode) const {
    return GetMetaValue(map_, key, decode);
}

std::pair<uint32_t, bool> CloudFSMetaImpl::GetNumber(const std::string& key) const {
    const std::optional<uint64_t> number = GetMetaNumber(map_, key);
    // A value beyond 32 bits is not cut down to one that means something else.
    if (!number || *number > 0xFFFFFFFFu) return {0, false};
    // Unchecked, 4294967296 would come out as 0. The flag tells a stored 0 from no usable number.
    return {static_cast<uint32_t>(*number), true};
}

std::optional<ByteVector> CloudFSMetaImpl::GetBytes(const std::string& key) const { return GetMetaBytes(map_, key); }

bool CloudFSMetaImpl::Set(const std::string& key, const std::string& value, bool encode) {
    // Encoded before measuring, since the stored form is what counts: a space takes three
    // characters, "%20".
    const std::string stored = encode ? AwsUriEncode(value) : value;
    size_t size = key.size() + stored.size();
    // With an overhead of 4, a stored "mode" of "420" counts 11; replacing it with "448" adds 7
    // and needs a limit of at least 18.
    for (const auto& [k, v] : map_) size += k.size() + v.size() + entryOverhead_;
    if (size > maxSize_) return false;
    map_[key] = stored;
    return true;
}

// Removing a key before setting it again frees the room its old value would still take in Set.
bool CloudFSMetaImpl::Remove(const std::string& key) { return map_.erase(key) != 0; }
