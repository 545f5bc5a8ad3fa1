/*
 * Builds ACL objects from dictionaries, bencoded bytes, item metadata and folder settings, and
 * turns them back into bytes or log text. The dictionary form is the common ground: every
 * conversion goes through ToDict or FromDict. FromFileInfo gathers at most one ACL per kind, with
 * earlier sources winning over later ones, while GetDefaults makes the folder's fallback entries.
 * The ACL modes in the ShareContext decide which kinds take part and which fields an FSAclUnknown
 * needs to be valid.
 */
#include "fs/acl/FSAcl.h"

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "logging/Log.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencserial.h"
#include "util/string/strfmt.h"

namespace {

// A missing key and a value that is not a string both read as empty, so callers need a single
// test. The reference otherwise points into the dictionary and lives no longer than that entry.
const std::string& AclField(const BencodedDict& dict, const char* key) {
    static const std::string empty;
    const BencEntity* v = dict.Get(key);
    return v && v->GetType() == BENC_STRING ? v->GetString() : empty;
}

}  // namespace

FSAclBase::~FSAclBase() = default;

ByteVector FSAclBase::Serialize() const {
    BencodedDict dict;
    ToDict(dict);
    return dict.SerializeToByteVector();
}

std::string SerializeAcl(const FSAclBase& acl) {
    BencodedDict dict;
    acl.ToDict(dict);
    return BencToJson(dict);
}

std::unique_ptr<FSAclBase> FSAclBase::FromDict(BencodedDict& dict) {
    // A missing type becomes kNone, which still yields an object; it is IsValid that rejects it
    // later.
    const int64_t type = dict.GetInt64("type", kNone);
    if (type == kPosix) return std::make_unique<FSAclPosix>(dict);
    // The dictionary becomes the ACL's own: no string in it points into
    // the caller's buffers any longer.
    BencodedDict owned = dict;
    dict = BencodedDict();
    return std::make_unique<FSAclUnknown>(std::move(owned), static_cast<int32_t>(type));
}

std::unique_ptr<FSAclBase> FSAclBase::FromBytes(const void* data, size_t length) {
    BencEntity value;
    if (data == nullptr || !Bencoding::DecodeAll(data, length, value) || value.GetType() != BENC_DICT) return nullptr;
    // The cast relies on the BENC_DICT check above. FromDict may empty the value, which is
    // harmless as it is local.
    return FromDict(static_cast<BencodedDict&>(value));
}

FSAclSet FSAclBase::FromFileInfo(const SyncFileInfo& info, const ShareContext& ctx, bool validate) {
    FSAclSet acls;
    if (ctx.IsAclSyncEnabled()) acls[kPosix] = std::make_unique<FSAclPosix>(info);

    const FSMeta& meta = info.GetFSMeta();
    if (meta.HasImpl() && ctx.acls != nullptr) {
        const FSMetaImplBase::Attributes attrs = meta->GetAttributes(ctx);
        for (uint32_t id : attrs.aclIds) {
            const FSAclBase* stored = ctx.acls->GetAclObject(id);
            if (stored == nullptr) continue;
            const int32_t kind = stored->GetType();
            // Kinds other than POSIX and Windows get mode 0 and are dropped here. Among stored
            // ACLs of one kind the first id wins: if ids 4 and 9 both name Windows ACLs, 9 is
            // skipped.
            const uint32_t mode = kind == kPosix ? ctx.posixAclMode : kind == kWindows ? ctx.windowsAclMode : 0;
            // The lookup wins over stored metadata of the same kind.
            if (mode == 0 || acls.count(kind) != 0) continue;
            // The set owns its entries, so it gets a clone and the store keeps its object.
            acls[kind] = stored->Clone();
        }
    }

    const FileType type = info.GetFileType();
    // The type indexes defaultAcls, so a value outside the range must not reach the lookup.
    if (type >= FT_NONE && type <= FT_STREAM) {
        const FSAclSet& defaults = ctx.defaultAcls[type];
        for (const auto& [kind, mode] : {std::pair{kPosix, ctx.posixAclMode}, std::pair{kWindows, ctx.windowsAclMode}}) {
            if (mode == 0 || acls.count(kind) != 0) continue;
            const auto it = defaults.find(kind);
            if (it != defaults.end()) acls[kind] = it->second->Clone();
        }
    }

    // Runs after the defaults were filled in, so a stored ACL that fails here is removed and not
    // replaced by the folder's default of that kind.
    if (validate) {
        for (auto it = acls.begin(); it != acls.end();) {
            if (it->second->IsValid(ctx))
                ++it;
            else
                it = acls.erase(it);
        }
    }
    return acls;
}

FSAclSet FSAclBase::GetDefaults(FileType type, const ShareContext& ctx, const TransferSettings& settings) {
    FSAclSet acls;
    if (type == FT_NONE || type == FT_STREAM) return acls;
    // Other Windows modes get no default, although FromFileInfo accepts any non-zero mode for
    // stored ACLs.
    if (ctx.windowsAclMode == 1 || ctx.windowsAclMode == 2) {
        BencodedDict dict;
        dict.InsertInt("type", kWindows);
        dict.InsertString("usid", settings.Get<std::string>(tsid::default_usid).c_str());
        dict.InsertString("gsid", settings.Get<std::string>(tsid::default_gsid).c_str());
        dict.InsertString("sddl", settings.Get<std::string>(tsid::default_sddl).c_str());
        auto acl = std::make_unique<FSAclUnknown>(std::move(dict), kWindows);
        if (acl->IsValid(ctx)) {
            acls[kWindows] = std::move(acl);
        } else {
            ReportAssertFailure(QS_ASSERT_SOURCE("fs/acl/FSAcl.cpp"), __LINE__, kAssertCode);
            LogPrint(LOG_FILES, "FSACL[%s]: Invalid default windows acl", ctx.GetLogName().c_str());
        }
    }
    // The POSIX default also depends on the effective ACL mode being 0, not just on its own mode
    // being set.
    if (ctx.posixAclMode != 0 && ctx.GetEffectiveAclMode() == 0) {
        BencodedDict dict;
        dict.InsertInt("type", kPosix);
        dict.InsertString("un", settings.Get<std::string>(tsid::default_uname).c_str());
        dict.InsertString("gn", settings.Get<std::string>(tsid::default_gname).c_str());
        dict.InsertInt64("uid", settings.Get<int>(tsid::default_uid));
        dict.InsertInt64("gid", settings.Get<int>(tsid::default_gid));
        // Every type other than a directory that gets this far uses the file permissions.
        dict.InsertInt64("perm", settings.Get<int>(type == FT_DIRECTORY ? tsid::default_dir_perm : tsid::default_file_perm));
        // Held as an FSAclUnknown even though the kind is POSIX, so it is validated by the field
        // rules of that class and its own Apply does nothing.
        auto acl = std::make_unique<FSAclUnknown>(std::move(dict), kPosix);
        if (acl->IsValid(ctx))
            acls[kPosix] = std::move(acl);
        else
            LogPrint(LOG_FILES, "FSACL[%s]: Invalid default posix acl", ctx.GetLogName().c_str());
    }
    return acls;
}

std::string FSAclBase::FormatAcls(const FSAclSet& acls) {
    std::string text = "{ ";
    for (const auto& [kind, acl] : acls) text += StrFormat("\"%d\" : %s ", kind, SerializeAcl(*acl).c_str());
    text += " }";
    return text;
}

// The fields required depend on the kind and its mode. A Windows ACL always needs "sddl", and in
// mode 2 both SIDs as well. A POSIX one needs user and group names in mode 2, only the group name
// in mode 3, and nothing in other modes: with "gn" set and "un" empty it passes mode 3 but fails
// mode 2.
bool FSAclUnknown::IsValid(const ShareContext& ctx) const {
    switch (type_) {
        case kNone: return false;
        case kWindows:
            if (AclField(dict_, "sddl").empty()) return false;
            return ctx.windowsAclMode != 2 || (!AclField(dict_, "usid").empty() && !AclField(dict_, "gsid").empty());
        case kPosix:
            if (ctx.posixAclMode == 2) return !AclField(dict_, "un").empty() && !AclField(dict_, "gn").empty();
            if (ctx.posixAclMode == 3) return !AclField(dict_, "gn").empty();
            return true;
        default: return true;
    }
}

// Two objects of this class must match in the whole dictionary, whatever the mode. Otherwise the
// call is passed to the other object with the mode; it cannot bounce back here, because that
// object is not an FSAclUnknown.
bool FSAclUnknown::Equals(const FSAclBase& other, int32_t mode) const {
    if (other.GetType() != type_) return false;
    if (const auto* same = dynamic_cast<const FSAclUnknown*>(&other)) return dict_.Equals(same->dict_);
    // Another class of this kind (a folder default against a stored POSIX
    // ACL): compare the dictionary forms by that kind's rules.
    return other.Equals(*this, mode);
}

std::unique_ptr<FSAclBase> FSAclUnknown::Clone() const { return std::make_unique<FSAclUnknown>(dict_, type_); }
