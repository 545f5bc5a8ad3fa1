/*
 * Builds a version of a file from a storage lookup or from an entry, and decides whether two
 * versions count as the same. Both constructors bring their source into one form, so that the
 * results can be compared: times clamped to 32 bits, a link as the hash of its target, an ACL as
 * its id in the context's table. Equals then applies rules that differ by type, under time modes
 * that come from MakeOptions and that ApplyAttributes may change beforehand. The comparison has a
 * direction, since the left side's times-written and placeholder bits steer it. Validate and
 * Normalize reset records that are incomplete for their type.
 */
#include "fs/PVInfo.h"

#include <algorithm>

#include "crypto/Sha1.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "fs/util/FileInfo.h"
#include "util/print/LogPrint.h"
#include "util/string/StringSerializable.h"
#include "util/string/strfmt.h"

namespace {

const char* const kPVInfoSource = QS_ASSERT_SOURCE("fs/PVInfo");
constexpr int kLineUnknownType = 362;

// A time past 32 bits saturates to 0xFFFFFFFF, which is also kUnsetTime, so 0x100000000 reads as
// unset afterwards instead of wrapping round to 0.
uint32_t ClampVersionTime(uint64_t t) { return t > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(t); }

// Signed 64-bit values let the callers subtract two times in either order without wrapping. Unset
// becomes -1 and so sorts before any real time.
int64_t WidenVersionTime(uint32_t t) { return t == 0xFFFFFFFFu ? -1 : int64_t{t}; }

// Both constructors hash link targets here, which is what lets Equals compare links by hash alone.
ByteVector LinkTargetHash(const std::string& text) {
    Sha1 sha;
    sha.Update(text.data(), text.size());
    ByteVector out;
    out.resize(Sha1::kDigestSize);
    sha.Final(out.data(), out.size());
    return out;
}

// t is this version's time, o the other's.
bool VersionTimesMatch(uint32_t mode, uint32_t t32, uint32_t o32, bool timesWritten, int64_t d) {
    // With t = 100 and d = 2, mode 0 accepts o from 98 to 102. Mode 1 accepts any o from 98 up,
    // and any o at all when the times were not written. Mode 2 accepts 98 to 102 when they were
    // written, otherwise anything up to 102. Swapping t and o therefore changes the result in
    // modes 1 and 2.
    const int64_t t = WidenVersionTime(t32);
    const int64_t o = WidenVersionTime(o32);
    switch (mode) {
        case 0: return (t > o ? t - o : o - t) <= d;
        case 1: return o >= t || !timesWritten || t - o <= d;
        case 2:
            if (timesWritten) return (t > o ? t - o : o - t) <= d;
            return o <= t || o - t <= d;
        default: return true;
    }
}

bool BothCTimesKnown(const PVInfo& a, const PVInfo& b) {
    return a.ctime != PVInfo::kUnsetTime && b.ctime != PVInfo::kUnsetTime;
}

// An unset ctime on either side leaves the decision to the mtimes. An unset mtime gets no such
// exemption and is compared as -1. The times-written bit is taken from a, never from o.
bool VersionTimeRule(const PVInfo& a, const PVInfo& o, const PVInfo::EqualsOptions& options, int64_t d) {
    if (!VersionTimesMatch(options.mtimeMode, a.mtime, o.mtime, a.TimesWritten(), d)) return false;
    if (!BothCTimesKnown(a, o)) return true;
    return VersionTimesMatch(options.ctimeMode, a.ctime, o.ctime, a.TimesWritten(), d);
}

// A side without a metadata record cannot cause a mismatch; records are compared only when both
// exist and the options ask for it.
bool VersionAttributeRule(const PVInfo& a, const PVInfo& o, const PVInfo::EqualsOptions& options) {
    if (!options.checkAttributes || !a.attributes || !o.attributes) return true;
    return a.attributes->Equals(*o.attributes);
}

// One id names one ACL; different ids compare as the entry compares ACLs.
bool VersionAclsMatch(uint32_t mine, uint32_t theirs, const ShareContext& ctx) {
    // Equal ids also cover the case of no ACL on both sides, which then needs no lookup.
    if (mine == theirs) return true;
    return SyncFileEntry::AclsMatch(SyncFileEntry::ResolveAcl(mine, ctx), SyncFileEntry::ResolveAcl(theirs, ctx), ctx);
}

bool PlaceholderBitsDiffer(const PVInfo& a, const PVInfo& o) { return a.IsPlaceholder() != o.IsPlaceholder(); }


}  // namespace

PVInfo::PVInfo(const SyncFileInfo& info, const ShareContext& ctx) {
    // A missing item keeps the member defaults, so its size and times stay at their unset values.
    if (info.IsNull() || !info.Exists()) {
        type = 0;
        return;
    }
    const FSBridgeImplBase* bridge = ctx.bridge.get();
    mtime = ClampVersionTime(info.GetModificationTime());
    ctime = ClampVersionTime(info.GetCreationTime());
    size = info.GetSize();
    type = static_cast<uint32_t>(info.GetFileType());
    // A plain assignment, because the default value of flags already holds kTimesWritten; the bit
    // must come back only through the test below, where a missing bridge counts as a storage with
    // file attributes.
    flags = kLocal;
    if (bridge == nullptr || bridge->SupportsFileAttributes()) flags |= kTimesWritten;
    // No storage here reports a placeholder state or a folder-existence
    // value: the placeholder bits and fex stay 0. Local lookups carry no
    // entity tag either.
    if (type == FT_SYMLINK) {
        hash = LinkTargetHash(info.GetSymlinkTarget());
        if (bridge != nullptr && bridge->StoresSymlinksAsFiles()) size = info.GetSymlinkTarget().size();
    }
    if (ctx.acls != nullptr) {
        const int32_t mode = static_cast<int32_t>(ctx.GetEffectiveAclMode());
        FSAclSet parts = FSAclBase::FromFileInfo(info, ctx, false);
        // A version has room for one ACL id, so the first part that applies under the effective
        // mode is interned and the rest are ignored. Without such a part aclId stays kNoAcl.
        for (auto& [kind, part] : parts) {
            if (part && part->IsApplicable(mode)) {
                aclId = ctx.acls->Intern(part).first;
                break;
            }
        }
    }
    const FSMeta& meta = info.GetFSMeta();
    if (meta.HasImpl()) attributes = meta.GetImpl()->GetAttributes(ctx);
}

PVInfo::PVInfo(const SyncFileEntry& entry, const ShareContext& ctx, bool current, bool withPlaceholders) {
    PVInfo stored = entry.GetPVInfo();
    // An entry without a stored version goes on below even when current is false, and is then
    // described from its own fields.
    if (!current && stored.type != FT_NONE) {
        *this = std::move(stored);
        otime = 0;
        return;
    }
    const FSBridgeImplBase* bridge = ctx.bridge.get();
    type = static_cast<uint32_t>(entry.GetType());
    size = entry.GetSize();
    // The same clamp to 32 bits as for lookups must hold here, or a late time would differ between
    // entry and disk.
    mtime = SyncFileEntry::ClampTime(entry.GetRMTimeOrMTime());
    ctime = SyncFileEntry::ClampTime(entry.GetRCTimeOrCTime());
    if (type == FT_SYMLINK) {
        const std::string target = entry.GetLink();
        hash = LinkTargetHash(target);
        // Where links are kept as files, a lookup may show one as a plain file whose size is the
        // length of the target text. Taking that length here lets Equals match the two.
        if (bridge != nullptr && bridge->StoresSymlinksAsFiles()) size = target.size();
    } else {
        hash = entry.GetHash();
    }
    etag = entry.GetEtag();
    if (ctx.acls != nullptr) {
        const int32_t mode = static_cast<int32_t>(ctx.GetEffectiveAclMode());
        // Ids are tried in the entry's order. One that has no object in the table, does not apply
        // under the mode or is not valid is passed over.
        for (uint32_t id : entry.GetAclIds()) {
            const FSAclBase* acl = ctx.acls->GetAclObject(id);
            if (acl != nullptr && acl->IsApplicable(mode) && acl->IsValid(ctx)) {
                aclId = id;
                break;
            }
        }
    }
    // Clears the default kTimesWritten, so that the bit reflects the entry alone.
    flags = 0;
    if (entry.HasNoOwner()) flags |= kLocal;
    if (entry.OwnerWritesTimes()) flags |= kTimesWritten;
    if (withPlaceholders || entry.IsSystemPlaceholder()) flags |= kPlaceholder;
    const bool onDisk = entry.ExistsOnDisk(true);
    // Asking for the current state counts as present even with nothing on disk; otherwise the disk
    // decides. An entry that is not present gets no owner time.
    const bool present = current || onDisk;
    // A rename made here carries the owner time of this agent's event.
    if (present && entry.IsOwnerKnown(ctx))
        otime = entry.IsRenamedLocally(ctx) ? entry.GetRenameInfo().second : entry.GetOwnerTime();
    // The value 0 means that nothing is known, and Equals skips the comparison then. A current
    // directory that is not on disk gets 1 on a storage without folders.
    if (onDisk)
        SetFex(static_cast<uint32_t>(entry.IsFolderOnDisk(true)));
    else if (current && type == FT_DIRECTORY && bridge != nullptr && !bridge->SupportsFolders())
        SetFex(1);
    // A placeholder that is not present keeps its type and is marked partial, while anything else
    // becomes FT_NONE. The other fields stay filled in that case: Equals ignores them for FT_NONE,
    // but operator== still compares them.
    if (IsPlaceholder()) {
        if (!present) {
            flags |= kPartialPlaceholder;
            return;
        }
    } else if (!present) {
        type = FT_NONE;
        return;
    }
    if (bridge != nullptr && bridge->SupportsFSMeta() && type != FT_NONE && type != FT_STREAM)
        attributes = entry.BuildFSMetaAttributes(ctx);
}

// For a state taken between 99 and 100, an mtime of 99, 100 or 101 gives true. With an mtime of 98
// a later rewrite would get a newer second and show up, so the result is false. An unset mtime is
// -1 and fails the test for m >= 0.
bool PVInfo::IsRacilyClean(int64_t takenFrom, int64_t takenTo) const {
    const int64_t m = WidenVersionTime(mtime);
    // A later mtime is no race, a rewrite now stamps the present second; one
    // second later still allows for a clock read a moment before the stamp.
    return type == FT_FILE && m >= 0 && m >= takenFrom && m <= takenTo + 1;
}

// Both ends are inclusive, and unlike IsRacilyClean there is no extra second at the upper end.
bool PVInfo::IsFileModifiedWithin(int64_t from, int64_t to) const {
    const int64_t m = WidenVersionTime(mtime);
    return type == FT_FILE && m >= 0 && m >= from && m <= to;
}

void PVInfo::Reset() {
    mtime = kUnsetTime;
    ctime = kUnsetTime;
    size = ~uint64_t{0};
    type = 0;
    // Assigning the whole word also drops the local bit, the placeholder bits and the fex value.
    flags = kTimesWritten;
    hash.clear();
    etag.clear();
    aclId = kNoAcl;
}

bool PVInfo::Validate() {
    const bool unknownSize = size == ~uint64_t{0};
    // Types other than file and stream pass whatever they lack, so a directory without an mtime is
    // accepted.
    if ((type == FT_FILE && (mtime == kUnsetTime || unknownSize)) || (type == FT_STREAM && unknownSize)) {
        Reset();
        return false;
    }
    return true;
}

void PVInfo::SetAcl(const FSAclBase& acl, const ShareContext& ctx) {
    // Without a table the previous aclId stays in place; it is not cleared.
    if (ctx.acls == nullptr) return;
    // The table is given a clone, so the caller keeps its own object.
    std::unique_ptr<FSAclBase> copy = acl.Clone();
    aclId = ctx.acls->Intern(copy).first;
}

// The reference points into this object, so it must not be used after the hash or the attributes
// change.
const ByteVector& PVInfo::GetHash() const {
    if (hash.empty() && attributes) return attributes->hash;
    return hash;
}

// Call this before Equals and pass the same options on, as both the fields and the modes change. A
// time that is unset in the record leaves the field and its mode alone. Mode 3 is kept too,
// because it ignores the time anyway.
void PVInfo::ApplyAttributes(EqualsOptions& options) {
    if (!attributes) return;
    if (attributes->modificationTime != kUnsetTime && options.mtimeMode != 3) {
        mtime = attributes->modificationTime;
        options.mtimeMode = 0;
    }
    if (attributes->creationTime != kUnsetTime && options.ctimeMode != 3) {
        ctime = attributes->creationTime;
        options.ctimeMode = 0;
    }
    if (!attributes->hash.empty()) hash = attributes->hash;
}

bool PVInfo::Equals(const PVInfo& o, const ShareContext& ctx, const EqualsOptions& options) const {
    const FSBridgeImplBase* bridge = ctx.bridge.get();
    const int64_t d = ctx.GetMTimeResolution();
    const bool linksAsObjects = bridge != nullptr && bridge->StoresSymlinksAsFiles();
    // The lookup sees only a plain file here, without a record to say that it is a link, so size
    // and times have to do. The reverse pair, a file on the left and a link on the right, fails
    // the type test below.
    if (type == FT_SYMLINK && o.type == FT_FILE && !o.attributes && linksAsObjects)
        return size == o.size && VersionTimeRule(*this, o, options, d);
    if (type != o.type) return false;
    const bool placeholders = ctx.placeholders;
    switch (type) {
        case FT_NONE: return true;
        case FT_FILE:
            if (!VersionAclsMatch(aclId, o.aclId, ctx) || size != o.size) return false;
            if (placeholders && PlaceholderBitsDiffer(*this, o)) return false;
            // Two full placeholders or two partial ones may match, a mix may not. Unlike the test
            // above, this one also applies when the folder has no placeholders.
            if (IsPlaceholder() && IsPartialPlaceholder() != o.IsPartialPlaceholder()) return false;
            // A missing hash on either side proves nothing, so size and times then decide.
            if (!hash.empty() && !o.hash.empty() && hash != o.hash) return false;
            if (!VersionAttributeRule(*this, o, options)) return false;
            return VersionTimeRule(*this, o, options, d);
        case FT_DIRECTORY: {
            if (placeholders && PlaceholderBitsDiffer(*this, o)) return false;
            const bool realFolders = bridge == nullptr || bridge->SupportsFolders();
            // The fex value matters only on a storage without real folders, and only when both
            // sides know it.
            if (options.checkFex && !realFolders && GetFex() != 0 && o.GetFex() != 0 && GetFex() != o.GetFex())
                return false;
            if (!VersionAclsMatch(aclId, o.aclId, ctx)) return false;
            if (!VersionAttributeRule(*this, o, options)) return false;
            // The mtime of a directory is left out of the comparison; only ctimes count, and only
            // when both are set.
            if (!BothCTimesKnown(*this, o)) return true;
            return VersionTimesMatch(options.ctimeMode, ctime, o.ctime, TimesWritten(), d);
        }
        case FT_SYMLINK:
            if (placeholders && PlaceholderBitsDiffer(*this, o)) return false;
            if (!VersionAttributeRule(*this, o, options)) return false;
            // Link times are not compared, since the target hash identifies the link.
            return hash == o.hash;
        case FT_EMPTY_FILE:
            if (!VersionAclsMatch(aclId, o.aclId, ctx)) return false;
            if (placeholders && PlaceholderBitsDiffer(*this, o)) return false;
            if (!VersionAttributeRule(*this, o, options)) return false;
            return VersionTimeRule(*this, o, options, d);
        // Streams have no usable time, so the hashes must be equal even when one is empty, which
        // is stricter than the rule for files.
        case FT_STREAM: return size == o.size && hash == o.hash;
        default:
            // A peer can send any 4-bit type.
            ReportAssertFailure(kPVInfoSource, kLineUnknownType, kAssertCode);
            return false;
    }
}

PVInfo::EqualsOptions PVInfo::MakeOptions(const ShareContext& ctx, bool diskCheck) {
    EqualsOptions options;
    const auto mtimeMode = static_cast<uint32_t>(ctx.GetExactTimestampsMode());
    const auto ctimeMode = static_cast<uint32_t>(ctx.GetExactCtimeMode());
    // A check against the disk looks for a change in either direction, so the one-sided modes 1
    // and 2 become the symmetric mode 0. Mode 3 stays, as the folder then ignores the time.
    if (diskCheck) {
        options.mtimeMode = mtimeMode == 3 ? 3 : 0;
        options.ctimeMode = ctimeMode == 3 ? 3 : 0;
    } else {
        options.mtimeMode = mtimeMode;
        options.ctimeMode = ctimeMode;
    }
    options.checkFex = !diskCheck;
    options.checkAttributes = !diskCheck;
    return options;
}

bool PVInfo::Equals(const PVInfo& other, const ShareContext& ctx, bool diskCheck) const {
    return Equals(other, ctx, MakeOptions(ctx, diskCheck));
}

bool PVInfo::operator==(const PVInfo& o) const {
    constexpr uint32_t kCompared = kPlaceholder | kPartialPlaceholder | kFexMask;
    if (type != o.type || mtime != o.mtime || ctime != o.ctime || size != o.size) return false;
    if (hash != o.hash || etag != o.etag || (flags & kCompared) != (o.flags & kCompared)) return false;
    // Presence is compared first, so that both sides have attributes whenever the last line reads
    // them.
    if (aclId != o.aclId || attributes.has_value() != o.attributes.has_value()) return false;
    return !attributes || attributes->EqualsStrict(*o.attributes);
}

// a must be this version's time and b the other's, because the order counts in modes 1 and 2.
bool PVInfo::TimeMatches(uint32_t a, uint32_t b, int64_t tolerance, uint32_t mode) const {
    return VersionTimesMatch(mode, a, b, TimesWritten(), tolerance);
}

bool PVInfo::TimesEqual(const PVInfo& o, const ShareContext& ctx, uint32_t mtimeMode, uint32_t ctimeMode) const {
    const int64_t d = ctx.GetMTimeResolution();
    if (!TimeMatches(mtime, o.mtime, d, mtimeMode)) return false;
    if (!BothCTimesKnown(*this, o)) return true;
    return TimeMatches(ctime, o.ctime, d, ctimeMode);
}

bool PVInfo::Normalize(bool allowStream) {
    const bool unknownSize = size == ~uint64_t{0};
    // A hashed file without an mtime becomes a stream and is kept if its size is known. Without
    // allowStream the same record falls through to the test below and is reset.
    if (allowStream && type == FT_FILE && !hash.empty() && mtime == kUnsetTime) {
        type = FT_STREAM;
        if (unknownSize) {
            Reset();
            return false;
        }
        return true;
    }
    // A stream needs its size, a file needs both mtime and size, and other types pass as they are.
    if (type == FT_STREAM ? !unknownSize : type != FT_FILE || (mtime != kUnsetTime && !unknownSize)) return true;
    Reset();
    return false;
}

std::string PVInfo::ToString(const ShareContext& ctx) const {
    if (type == 0) return "pvi[NULL]";
    std::string suffix;
    if (ctime != kUnsetTime) suffix += StrFormat(" ct:%u", ctime);
    if (!hash.empty()) suffix += StrFormat(" h:%D", hash.data(), static_cast<int>(hash.size()));
    if (otime != 0) suffix += StrFormat(" ot:%Lu", otime);
    if (aclId != kNoAcl) {
        suffix += " acl:";
        if (ctx.acls != nullptr) suffix += ctx.acls->GetText(aclId);
    }
    if (!etag.empty() && IsLocal()) suffix += " etag:" + etag;
    if (IsPlaceholder()) suffix += IsPartialPlaceholder() ? " sph:part" : " sph:full";
    // Only the value 1 is printed, and only where the storage has no folders of its own.
    if (ctx.bridge != nullptr && !ctx.bridge->SupportsFolders() && GetFex() == 1) suffix += " fex";
    if (attributes) suffix += " " + attributes->ToString(ctx);
    return StrFormat("pvi[type:%d s:%Lu mt:%u%s]", static_cast<int>(type), size, mtime, suffix.c_str());
}

// The object holds just two pointers and builds the text when ToString is called, so an unused one
// costs no formatting, and a used one shows the version as it is at that moment.
std::unique_ptr<StringSerializable> PVInfo::GetFmt(const ShareContext& ctx) const {
    class Serializer final : public StringSerializable {
    public:
        Serializer(const PVInfo* version, const ShareContext* ctx) : version_(version), ctx_(ctx) {}
        ~Serializer() override {}
        std::string ToString() const override { return version_->ToString(*ctx_); }

    private:
        const PVInfo* version_;
        const ShareContext* ctx_;
    };
    return std::make_unique<Serializer>(this, &ctx);
}
