/*
 * Packs a metadata set's attributes into bytes and back, compares and prints them, and derives
 * them from the keyed values of a storage's metadata. Serialize and Deserialize share one layout
 * and must change together. GetAttributes goes the other way from stored text: it reads values
 * through Get, parses the hash with FSMeta, and interns the ACLs it finds in the share's store, so
 * the resulting ids mean something only with that store. MakeMode builds the mode for an item from
 * its kind and ACL ids.
 */
#include "fs/FSMetaImplBase.h"

#include <algorithm>
#include <cstring>

#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "logging/Log.h"
#include "util/bencode/bencoding.h"
#include "util/codec/ByteOrder.h"
#include "util/string/strfmt.h"

namespace {

void ReportBadImplInput(int line) { ReportAssertFailure(QS_ASSERT_SOURCE("fs/FSMetaImplBase.cpp"), line, kAssertCode); }

// The -1 lets GetBytes refuse the whole value at the first bad character instead of reading it as
// 0.
int StrictHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Puts off building the text until ToString is called, so attributes passed on but never printed
// cost no formatting.
class AttributesFmt : public StringSerializable {
public:
    AttributesFmt(const FSMetaImplBase::Attributes* attrs, const ShareContext* ctx) : attrs_(attrs), ctx_(ctx) {}
    std::string ToString() const override { return attrs_->ToString(*ctx_); }

private:
    const FSMetaImplBase::Attributes* attrs_;
    const ShareContext* ctx_;
};

}  // namespace

// ---- Attributes ----

ByteVector FSMetaImplBase::Attributes::Serialize() const {
    // The count has four bits: more ids would make the form unreadable.
    const size_t n = std::min(aclIds.size(), kMaxAclIds);
    // The layout is header, ids, then hash. The hash length is not stored, because Deserialize
    // takes whatever follows the ids as the hash; nothing may be appended after it.
    ByteVector out(kHeaderSize + 4 * n + hash.size());
    uint8_t* p = out.data();
    ByteOrder::StoreLE32(p, mode);
    ByteOrder::StoreLE32(p + 4, creationTime);
    ByteOrder::StoreLE32(p + 8, modificationTime);
    ByteOrder::StoreLE32(p + 12, pieceCount);
    // The id count sits in bits 4 to 7: three ids store 0x30, and the reader gets 3 back from
    // (0x30 >> 4) & 15.
    ByteOrder::StoreLE32(p + 16, static_cast<uint32_t>(n & 15) << 4);
    p += kHeaderSize;
    for (size_t i = 0; i < n; ++i, p += 4) ByteOrder::StoreLE32(p, aclIds[i]);
    if (!hash.empty()) std::memcpy(p, hash.data(), hash.size());
    return out;
}

// The object is reset first and its fields are filled only after the length checks, so refused
// input leaves default attributes and not a mix of old and new values.
void FSMetaImplBase::Attributes::Deserialize(const void* bytes, size_t length) {
    *this = Attributes();
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (p == nullptr || length < kHeaderSize) {
        ReportBadImplInput(__LINE__);
        return;
    }
    const size_t n = (ByteOrder::LoadLE32(p + 16) >> 4) & 15;
    // This has to come before the subtraction below: the lengths are unsigned, and a count too
    // large for the input would wrap to a huge hash size.
    if (kHeaderSize + 4 * n > length) {
        ReportBadImplInput(__LINE__);
        return;
    }
    const size_t h = length - kHeaderSize - 4 * n;
    if (h > kMaxHashSize) {
        ReportBadImplInput(__LINE__);
        return;
    }
    mode = ByteOrder::LoadLE32(p);
    creationTime = ByteOrder::LoadLE32(p + 4);
    modificationTime = ByteOrder::LoadLE32(p + 8);
    pieceCount = ByteOrder::LoadLE32(p + 12);
    aclIds.resize(n);
    for (size_t i = 0; i < n; ++i) aclIds[i] = ByteOrder::LoadLE32(p + kHeaderSize + 4 * i);
    if (h == 0) return;
    if (pieceCount == 0) ReportBadImplInput(__LINE__);  // kept all the same
    hash.Assign(p + kHeaderSize + 4 * n, h);
}

std::string FSMetaImplBase::Attributes::ToString(const ShareContext& ctx) const {
    const uint32_t type = static_cast<uint32_t>(FSMeta::ModeToFileType(*this));
    std::string text;
    if (hash.empty())
        text = StrFormat("x-t:%u x-md:%u x-mt:%u x-ct:%u", type, mode, modificationTime, creationTime);
    else
        text = StrFormat("x-t:%u x-md:%u x-mt:%u x-ct:%u x-h:%O x-np:%u", type, mode, modificationTime, creationTime,
                         static_cast<const StringSerializable*>(&hash), pieceCount);
    for (uint32_t id : aclIds) {
        text += " x-acl: ";
        if (ctx.acls != nullptr) text += ctx.acls->GetText(id);
    }
    return text;
}

// The result keeps plain pointers to these attributes and to the context, so both must outlive it.
std::unique_ptr<StringSerializable> FSMetaImplBase::Attributes::GetFmt(const ShareContext& ctx) const {
    return std::make_unique<AttributesFmt>(this, &ctx);
}

namespace {

// The order of ACL ids does not matter but repeats do: {5, 9} matches {9, 5}, while {5, 5, 9} and
// {5, 9, 9} differ. Sorting works on copies, and only when the direct comparison fails.
bool SameScalarsAndAcls(const FSMetaImplBase::Attributes& a, const FSMetaImplBase::Attributes& b) {
    if (a.mode != b.mode || a.creationTime != b.creationTime || a.modificationTime != b.modificationTime ||
        a.pieceCount != b.pieceCount || a.aclIds.size() != b.aclIds.size())
        return false;
    if (a.aclIds == b.aclIds) return true;
    std::vector<uint32_t> x = a.aclIds, y = b.aclIds;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

}  // namespace

// An empty hash on either side counts as unknown and matches any other, once the remaining fields
// agree. The relation is therefore not transitive: two different hashes can both equal an empty
// one, so it cannot serve as a key for grouping. EqualsStrict has no such exception.
bool FSMetaImplBase::Attributes::Equals(const Attributes& other) const {
    if (!SameScalarsAndAcls(*this, other)) return false;
    return hash == other.hash || hash.empty() || other.hash.empty();
}

bool FSMetaImplBase::Attributes::EqualsStrict(const Attributes& other) const {
    return SameScalarsAndAcls(*this, other) && hash == other.hash;
}

// ---- FSMetaImplBase ----

std::pair<uint32_t, bool> FSMetaImplBase::GetNumber(const std::string& key) const {
    const std::optional<std::string> value = Get(key, false);
    // The flag tells a stored 0 from a value that is missing, empty, signed or too large:
    // "4294967295" is accepted, "4294967296" gives {0, false}.
    if (!value || value->empty()) return {0, false};
    uint64_t n = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return {0, false};
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > 0xFFFFFFFFu) return {0, false};
    }
    return {static_cast<uint32_t>(n), true};
}

std::optional<ByteVector> FSMetaImplBase::GetBytes(const std::string& key) const {
    const std::optional<std::string> value = Get(key, false);
    // An odd length is refused here, which also keeps the i + 1 below inside the text. An empty
    // value passes and gives an empty vector, unlike a missing one.
    if (!value || value->size() % 2 != 0) return std::nullopt;
    ByteVector out;
    out.reserve(value->size() / 2);
    for (size_t i = 0; i < value->size(); i += 2) {
        const int hi = StrictHexDigit((*value)[i]);
        const int lo = StrictHexDigit((*value)[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Uses the key that GetAttributes reads back. A piece count of 0 is written, but that reader then
// ignores the hash.
bool FSMetaImplBase::SetHash(const ByteVector& hash, uint32_t pieceCount) {
    return Set("qvmhash", FSMeta::FormatHash(hash, pieceCount), false);
}

FSMetaImplBase::Attributes FSMetaImplBase::GetAttributes(const ShareContext& ctx) const {
    Attributes a;
    if (auto [mode, found] = GetNumber("mode"); found) a.mode = mode;
    if (auto [ctime, found] = GetNumber("ctime"); found) a.creationTime = ctime;
    // Depends on the mode read above. For a folder, such as mode 0x41ED, a stored "mtime" is
    // ignored and the field keeps its default.
    if ((a.mode & 0xF000) != 0x4000) {
        if (auto [mtime, found] = GetNumber("mtime"); found) a.modificationTime = mtime;
    }
    const std::optional<std::string> hashText = Get("qvmhash", false);
    if (hashText && !hashText->empty()) {
        auto [hash, count] = FSMeta::ParseHash(ctx, *hashText);
        // Zero covers both text that failed to parse and a hash without a count, so a hash is
        // never set without its pieces.
        if (count != 0) {
            a.hash = std::move(hash);
            a.pieceCount = count;
        }
    }
    // Without a store there is nowhere to intern an ACL, so the ids stay empty.
    if (ctx.acls == nullptr) return a;

    // The ACLs the set carries: POSIX owner and group, then a Windows
    // descriptor; each interned when valid for the folder.
    std::unique_ptr<FSAclBase> acls[2];
    bool any = false;
    BencodedDict posix;
    posix.InsertInt("type", FSAclBase::kPosix);
    // Only the nine permission bits go in: 0x81A4 gives 0x1A4, which is 0644.
    posix.InsertInt64("perm", a.mode & 0x1FF);
    for (const char* key : {"uid", "gid"}) {
        if (auto [n, found] = GetNumber(key); found) {
            posix.InsertInt64(key, n);
            any = true;
        }
    }
    for (const char* key : {"un", "gn"}) {
        if (auto text = Get(key, false)) {
            posix.InsertString(key, text->data(), static_cast<int64_t>(text->size()));
            any = true;
        }
    }
    // Type and permissions alone make no ACL; at least one owner or group value must be present
    // too.
    if (a.mode != 0 && any) acls[0] = FSAclBase::FromDict(posix);
    BencodedDict windows;
    windows.InsertInt("type", FSAclBase::kWindows);
    // Cleared so that owner values found for the POSIX ACL do not bring about a Windows one.
    any = false;
    for (const char* key : {"usid", "gsid", "sddl"}) {
        if (auto text = Get(key, false)) {
            windows.InsertString(key, text->data(), static_cast<int64_t>(text->size()));
            any = true;
        }
    }
    if (any) acls[1] = FSAclBase::FromDict(windows);
    for (auto& acl : acls) {
        if (acl && acl->IsValid(ctx) && a.aclIds.size() < Attributes::kMaxAclIds)
            a.aclIds.push_back(ctx.acls->Intern(acl).first);
    }
    return a;
}

// A set without a readable mode is not a link; 0xA1FF shifts down to 0xA and is one.
bool FSMetaImplBase::IsSymlink() const {
    const auto [mode, found] = GetNumber("mode");
    return found && ((mode >> 12) & 0xF) == 0xA;
}

// The first id that resolves to an ACL of type 0 decides the permissions, and the executable flag
// is then ignored. Otherwise defaults apply: a plain file gets 0x8000 | 0644 = 0x81A4, a folder
// 0x4000 | 0755 = 0x41ED.
uint32_t FSMetaImplBase::MakeMode(const ShareContext& ctx, FileType type, bool executable,
                                  const std::vector<uint32_t>& aclIds) {
    uint32_t typeBits = 0;
    switch (type) {
        case FT_FILE:
        case FT_EMPTY_FILE: typeBits = 0x8000; break;
        case FT_DIRECTORY: typeBits = 0x4000; break;
        case FT_SYMLINK: typeBits = 0xA000; break;
        default: AssertFailed(QS_ASSERT_SOURCE("fs/FSMetaImplBase.cpp"), __LINE__, kAssertCode);
    }
    if (ctx.acls != nullptr) {
        for (uint32_t id : aclIds) {
            // An id the store does not hold says nothing about permissions.
            const FSAclBase* acl = ctx.acls->GetAclObject(id);
            if (acl == nullptr) continue;
            BencodedDict dict;
            acl->ToDict(dict);
            // Other kinds of ACL are passed over, so a POSIX one later in the list can still
            // decide. A dictionary without a type counts as type 0.
            if (dict.GetInt64("type", 0) != 0) continue;
            // A stored or peer "perm" never brings set-id or sticky bits.
            return typeBits | (static_cast<uint32_t>(dict.GetInt64("perm", 0)) & 0777u);
        }
    }
    return typeBits | (executable || type == FT_DIRECTORY ? 0755u : 0644u);
}
