// An entry's content hash, signature and the stored copy of the version its
// file has on the storage (extra fields 15 and 19-23).

#include <cstring>

#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "fs/SyncFileEntry.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kSigFieldV = 2;
constexpr uint32_t kHashFieldV = 3;
constexpr uint32_t kAttrFieldV = 15;
constexpr uint32_t kFixedFieldV = 19;
constexpr uint32_t kHashFieldVersion = 20;
constexpr uint32_t kEtagFieldVersion = 21;
constexpr uint32_t kAclFieldVersion = 22;
constexpr uint32_t kOTimeFieldVersion = 23;
constexpr uint32_t kRMTimeFieldV = 26;
constexpr uint32_t kRCTimeFieldV = 27;
// Packed without padding as 4 + 4 + 8 + 4 + 4 bytes: mtime, ctime, size, type, flags.
constexpr size_t kFixedSizeV = 24;
constexpr size_t kUsableHashProbeV = 8;

const char* const kVersionAssertSource = QS_ASSERT_SOURCE("fs/SyncFileEntry");
constexpr int kLineZeroVersionOTime = 3782;

// The old size is taken before the resize and data() read after it, since growing may move the
// buffer.
void AppendLEV(ByteVector& out, uint64_t v, size_t width) {
    const size_t at = out.size();
    out.resize(at + width);
    ByteOrder::StoreLE(out.data() + at, v, width);
}

}  // namespace

// A hash counts as usable once one of its first 8 bytes is non-zero; otherwise the result is
// empty, as for a missing field. A 20-byte hash that starts with 8 zero bytes is reported as
// absent whatever follows them.
ByteVector SyncFileEntry::GetHash() const {
    const FileEntryExtra::FieldView hash = FileEntryExtra(this).GetView(kHashFieldV);
    if (hash.data == nullptr || hash.size == 0) return ByteVector();
    bool usable = false;
    for (uint64_t i = 0; i < hash.size && i < kUsableHashProbeV; ++i) usable = usable || hash.data[i] != 0;
    return usable ? ByteVector(hash.data, hash.size) : ByteVector();
}

// A stored signature wins, even one of zero length. The fallback is 8 + 4 + 4 + 4 + 4 = 24 bytes
// of the entry's own values; changing their order or width changes the signature of entries
// without a stored one.
ByteVector SyncFileEntry::GetSignature() const {
    const FileEntryExtra::FieldView sig = FileEntryExtra(this).GetView(kSigFieldV);
    if (sig.data != nullptr) return ByteVector(sig.data, sig.size);
    ByteVector out;
    AppendLEV(out, otime_, 8);
    AppendLEV(out, ownerId_, 4);
    AppendLEV(out, time_, 4);
    AppendLEV(out, mtime_, 4);
    AppendLEV(out, totalPieces_, 4);
    return out;
}

// Field 19 decides whether there is a version: without it the result is a default PVInfo and the
// other fields are not looked at. With it, a missing optional field leaves its member at the
// default.
PVInfo SyncFileEntry::GetPVInfo() const {
    PVInfo version;
    const FileEntryExtra extra(this);
    const uint8_t* fixed = extra.Get(kFixedFieldV);
    if (fixed == nullptr) return version;
    version.mtime = ByteOrder::LoadLE32(fixed);
    version.ctime = ByteOrder::LoadLE32(fixed + 4);
    version.size = ByteOrder::LoadLE64(fixed + 8);
    version.type = ByteOrder::LoadLE32(fixed + 16);
    version.flags = ByteOrder::LoadLE32(fixed + 20);
    const FileEntryExtra::FieldView hash = extra.GetView(kHashFieldVersion);
    if (hash.data != nullptr) version.hash.Assign(hash.data, hash.size);
    // SetPVInfo does not write an otime of 0, so a stored 0 did not come from there and is
    // reported.
    if (const uint8_t* otime = extra.Get(kOTimeFieldVersion)) {
        version.otime = ByteOrder::LoadLE64(otime);
        if (version.otime == 0) ReportAssertFailure(kVersionAssertSource, kLineZeroVersionOTime, kAssertCode);
    }
    const FileEntryExtra::FieldView etag = extra.GetView(kEtagFieldVersion);
    if (etag.data != nullptr) version.etag.assign(reinterpret_cast<const char*>(etag.data), etag.size);
    if (const uint8_t* acl = extra.Get(kAclFieldVersion)) version.aclId = ByteOrder::LoadLE32(acl);
    const FileEntryExtra::FieldView attributes = extra.GetView(kAttrFieldV);
    if (attributes.data != nullptr) {
        version.attributes.emplace();
        version.attributes->Deserialize(attributes.data, attributes.size);
    }
    return version;
}

// Compares first, so an unchanged version neither marks the entry modified nor reaches the log.
// Changes are gathered in one batch and applied at the end. Type 0 stands for no version and
// removes the fields GetPVInfo reads.
void SyncFileEntry::SetPVInfo(const PVInfo& version, const ShareContext& ctx, bool logged) {
    if (GetPVInfo() == version) return;
    SetModified(true, false);
    SetAvailabilityStale(true);

    FileEntryExtra extra(this);
    FileEntryExtra::Builder batch;
    // Every buffer a slot points to lives until the batch is applied.
    uint8_t fixed[kFixedSizeV];
    uint8_t unsetTime[4];
    uint8_t otime[8];
    uint8_t acl[4];
    ByteVector attributes;
    ByteVector hash;
    if (version.type != 0) {
        ByteOrder::StoreLE32(unsetTime, 0xFFFFFFFF);
        // These two are reset only where the entry already has them; an entry without them does
        // not gain them.
        for (uint32_t field : {kRMTimeFieldV, kRCTimeFieldV})
            if (extra.Has(field)) batch.SetBytes(field, unsetTime, sizeof(unsetTime));
        // The offsets mirror GetPVInfo, and GetDiskSize reads the size at offset 8 by itself: a
        // layout change touches all three.
        ByteOrder::StoreLE32(fixed, version.mtime);
        ByteOrder::StoreLE32(fixed + 4, version.ctime);
        ByteOrder::StoreLE64(fixed + 8, version.size);
        ByteOrder::StoreLE32(fixed + 16, version.type);
        ByteOrder::StoreLE32(fixed + 20, version.flags);
        batch.SetBytes(kFixedFieldV, fixed, sizeof(fixed));
        hash = version.GetHash();
        // A value too long for its field is dropped rather than left stale.
        if (hash.empty() || !batch.SetBytes(kHashFieldVersion, hash.data(), hash.size()))
            batch.MarkRemoved(kHashFieldVersion);
        if (version.etag.empty() || !batch.SetBytes(kEtagFieldVersion, version.etag.data(), version.etag.size()))
            batch.MarkRemoved(kEtagFieldVersion);
        // An otime of 0 queues no removal, unlike an empty hash or etag; kNoAcl and absent
        // attributes below behave the same way.
        if (version.otime != 0) {
            ByteOrder::StoreLE64(otime, version.otime);
            batch.SetBytes(kOTimeFieldVersion, otime, sizeof(otime));
        }
        if (version.aclId != PVInfo::kNoAcl) {
            ByteOrder::StoreLE32(acl, version.aclId);
            batch.SetBytes(kAclFieldVersion, acl, sizeof(acl));
        }
        if (version.attributes) {
            attributes = version.attributes->Serialize();
            if (attributes.empty() || !batch.SetBytes(kAttrFieldV, attributes.data(), attributes.size()))
                batch.MarkRemoved(kAttrFieldV);
        }
    } else {
        for (uint32_t field : {kFixedFieldV, kHashFieldVersion, kEtagFieldVersion, kAclFieldVersion,
                               kAttrFieldV, kOTimeFieldVersion})
            batch.MarkRemoved(field);
    }
    extra.Apply(batch);

    if (!logged) return;
    const ByteVector name(ctx.GetLogName());
    const auto entryText = GetFullPathFmt();
    const auto versionText = version.GetFmt(ctx);
    LogPrintMasked(LOG_FILES, "FC[%R]: Set new pvinfo for file %O = %O", &name, entryText.get(), versionText.get());
}

// Passes the same default value GetPVInfo returns without field 19, so clearing an entry that
// holds no version ends at the equality check.
void SyncFileEntry::ClearPVInfo(const ShareContext& ctx) { SetPVInfo(PVInfo(), ctx); }

// Tells a stored size of 0 from no stored version; GetDiskSize answers 0 for both.
bool SyncFileEntry::HasDiskSize() const { return FileEntryExtra(this).Has(kFixedFieldV); }

uint64_t SyncFileEntry::GetDiskSize() const {
    const uint8_t* fixed = FileEntryExtra(this).Get(kFixedFieldV);
    return fixed == nullptr ? 0 : ByteOrder::LoadLE64(fixed + 8);
}

// Reads field 20 alone: field 19 is not required and GetHash's zero-byte test is not applied, so
// the bytes come back as stored.
ByteVector SyncFileEntry::GetPVInfoHash() const {
    const FileEntryExtra::FieldView hash = FileEntryExtra(this).GetView(kHashFieldVersion);
    return hash.data == nullptr ? ByteVector() : ByteVector(hash.data, hash.size);
}

// MakeMode gets the full id list, while aclIds receives a filtered one and stays empty when ctx
// has no acls.
FSMetaImplBase::Attributes SyncFileEntry::BuildFSMetaAttributes(const ShareContext& ctx) const {
    constexpr uint32_t kOwnerExecute = 0100;
    const std::vector<uint32_t> ids = GetAclIds();
    FSMetaImplBase::Attributes a;
    a.mode = FSMetaImplBase::MakeMode(ctx, GetType(), (perm_ & kOwnerExecute) != 0, ids);
    a.creationTime = ctime_;
    a.modificationTime = IsFolder() ? PVInfo::kUnsetTime : mtime_;
    a.pieceCount = totalPieces_;
    a.hash = GetHash();
    if (ctx.acls == nullptr) return a;
    const int32_t mode = static_cast<int32_t>(ctx.GetEffectiveAclMode());
    for (uint32_t id : ids) {
        const FSAclBase* acl = ctx.acls->GetAclObject(id);
        // Listed are ids whose ACL object is found and is not applicable in the effective mode;
        // past kMaxAclIds further ids are dropped silently.
        if (acl != nullptr && !acl->IsApplicable(mode) && a.aclIds.size() < FSMetaImplBase::Attributes::kMaxAclIds)
            a.aclIds.push_back(id);
    }
    return a;
}
