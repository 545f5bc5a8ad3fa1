// An entry's one-line JSON dump: the log's form and the console's escaped
// form, and the folder browser's slash path.

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fs/FSAclStorage.h"
#include "fs/FSMeta.h"
#include "fs/FileEntryExtra.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace entry_dump {

constexpr uint32_t kDumpNameOnDiskField = 1;
constexpr uint32_t kDumpHashField = 3;
constexpr uint32_t kDumpLinkField = 4;
constexpr uint32_t kDumpAclField = 5;
constexpr uint32_t kDumpEtagField = 6;
constexpr uint32_t kDumpRenameField = 7;
constexpr uint32_t kDumpAttributesField = 15;
constexpr uint32_t kDumpErrorsField = 17;
constexpr uint32_t kDumpVersionField = 19;
constexpr uint32_t kDumpVersionHashField = 20;
constexpr uint32_t kDumpVersionEtagField = 21;
constexpr uint32_t kDumpVersionAclField = 22;
constexpr uint32_t kDumpVersionOTimeField = 23;
constexpr uint32_t kDumpFileIdField = 28;
constexpr size_t kDumpHashProbe = 8;
constexpr size_t kDumpPeerIdSize = 20;
constexpr size_t kDumpErrorRecordSize = 8;
constexpr uint32_t kDumpUnsetTime = 0xFFFFFFFF;

// The flag members in their order, with their bits.
struct FlagMember {
    const char* key;
    uint32_t bit;
};
constexpr FlagMember kDumpFlags[] = {
    {"fl_invl", 1},     {"fl_sel", 3},      {"fl_asel", 4},  {"fl_aself", 9},  {"fl_ign", 5},
    {"fl_dehydrated", 31}, {"fl_diskop", 6}, {"fl_sph", 16}, {"fl_wfullidx", 12}, {"fl_exists", 13},
    {"fl_fupd", 7},     {"fl_tfreckd", 18}, {"fl_fex", 30},
};

class JsonOut {
public:
    JsonOut(std::string& out, bool escape) : out_(out), escape_(escape) {}

    void Key(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    void Text(std::string_view key, std::string_view text) {
        Key(key);
        out_ += '"';
        Escaped(text, escape_);
        out_ += '"';
    }
    void Hex(std::string_view key, const uint8_t* data, size_t size) {
        static const char kDigits[] = "0123456789ABCDEF";
        Key(key);
        out_ += '"';
        for (size_t i = 0; i < size; ++i) {
            out_ += kDigits[data[i] >> 4];
            out_ += kDigits[data[i] & 0xF];
        }
        out_ += '"';
    }
    void Number(std::string_view key, uint64_t value) {
        Key(key);
        Digits(value);
    }
    void Time(std::string_view key, uint32_t value) {
        Key(key);
        if (value == kDumpUnsetTime) out_ += "-1";
        else Digits(value);
    }
    void Bit(std::string_view key, bool value) {
        Key(key);
        out_ += value ? '1' : '0';
    }
    void Quoted(std::string_view key, std::string_view value) {
        Key(key);
        out_ += '"';
        out_ += value;
        out_ += '"';
    }
    // The stored text is JSON already: the log takes it as it is (its
    // control bytes escaped), the console as a string.
    void Acl(std::string_view key, const std::string& text) {
        if (escape_) {
            Text(key, text);
            return;
        }
        Key(key);
        Escaped(text, false);
    }
    // An object: at the top, or as the value after Key.
    void Open() {
        first_ = true;
        out_ += '{';
    }
    void Close() {
        out_ += '}';
        first_ = false;
    }

private:
    // A number's decimal digits, written in place: dumps come by the
    // thousand when a peer's files arrive.
    void Digits(uint64_t value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, size_t(end - digits));
    }

    // Control bytes always become escapes, so that neither form can end a
    // log line early or break the JSON; quote and backslash only in the
    // console's form.
    void Escaped(std::string_view text, bool quotes) {
        static const char kDigits[] = "0123456789ABCDEF";
        for (const char ch : text) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c == 0x7F) {
                switch (c) {
                    case '\n': out_ += "\\n"; break;
                    case '\r': out_ += "\\r"; break;
                    case '\t': out_ += "\\t"; break;
                    default:
                        out_ += "\\u00";
                        out_ += kDigits[c >> 4];
                        out_ += kDigits[c & 0xF];
                }
            } else if (quotes && (c == '"' || c == '\\')) {
                out_ += '\\';
                out_ += ch;
            } else {
                out_ += ch;
            }
        }
    }

    std::string& out_;
    bool escape_;
    bool first_ = true;
};

bool UsableHash(const FileEntryExtra::FieldView& v) {
    if (v.data == nullptr || v.size == 0) return false;
    for (size_t i = 0; i < v.size && i < kDumpHashProbe; ++i)
        if (v.data[i] != 0) return true;
    return false;
}

// A text field without its NUL.
std::string_view FieldText(const FileEntryExtra::FieldView& v) {
    if (v.data == nullptr) return {};
    size_t size = v.size;
    if (size != 0 && v.data[size - 1] == 0) --size;
    return std::string_view(reinterpret_cast<const char*>(v.data), size);
}

std::string AclText(const ShareContext& ctx, uint32_t id) {
    return ctx.acls ? ctx.acls->GetText(id) : std::string();
}

class AllFmt final : public StringSerializable {
public:
    AllFmt(const SyncFileEntry& entry, const ShareContext& ctx) : entry_(entry), ctx_(ctx) {}
    ~AllFmt() override {}
    std::string ToString() const override { return entry_.DumpJson(ctx_, false); }

private:
    const SyncFileEntry& entry_;
    const ShareContext& ctx_;
};

}  // namespace entry_dump

using namespace entry_dump;

std::string SyncFileEntry::DumpJson(const ShareContext& ctx, bool escape) const {
    // The log's form follows the debug options; the console's never does.
    if (!escape && GetDebugLogMask() == 0) return std::string();
    const FileEntryExtra extra(this);
    std::string out;
    out.reserve(768);
    JsonOut json(out, escape);
    json.Open();

    std::string path;
    const PathVectorT<std::string_view> names = GetPathView();
    size_t pathLength = names.Size();
    for (size_t i = 0; i < names.Size(); ++i) pathLength += names[i].size();
    path.reserve(pathLength);
    for (size_t i = 0; i < names.Size(); ++i) {
        if (i != 0) path += '/';
        path += names[i];
    }
    json.Text("path", path);
    if (extra.Has(kDumpNameOnDiskField)) json.Text("name_on_disk", FieldText(extra.GetView(kDumpNameOnDiskField)));
    const PeerID* owner = ctx.peerIds ? ctx.peerIds->Get(ownerId_) : nullptr;
    static const PeerID kNoOwner{};
    json.Hex("owner", (owner ? owner : &kNoOwner)->bytes.data(), kDumpPeerIdSize);
    const FileEntryExtra::FieldView hash = extra.GetView(kDumpHashField);
    if (UsableHash(hash)) json.Hex("file_hash", hash.data, hash.size);
    if (extra.Has(kDumpLinkField)) json.Text("link", FieldText(extra.GetView(kDumpLinkField)));
    if (extra.Has(kDumpEtagField)) json.Text("etag", FieldText(extra.GetView(kDumpEtagField)));
    if (const uint8_t* id = extra.Get(kDumpFileIdField)) {
        const uint64_t device = ByteOrder::LoadLE64(id), inode = ByteOrder::LoadLE64(id + 8);
        if (device != 0 || inode != 0) json.Quoted("file_id", std::to_string(device) + ":" + std::to_string(inode));
    }
    if (const uint8_t* rename = extra.Get(kDumpRenameField)) {
        const uint64_t owner64 = ByteOrder::LoadLE64(rename), time64 = ByteOrder::LoadLE64(rename + 8);
        if (owner64 != 0 || time64 != 0) json.Quoted("ri", std::to_string(owner64) + ":" + std::to_string(time64));
    }
    for (uint32_t id : GetAclIds()) json.Acl("acl_" + std::to_string(id), AclText(ctx, id));
    const FileEntryExtra::FieldView errors = extra.GetView(kDumpErrorsField);
    for (size_t i = 0; errors.data != nullptr && (i + 1) * kDumpErrorRecordSize <= errors.size; ++i)
        json.Number("err_" + std::to_string(i), ByteOrder::LoadLE32(errors.data + i * kDumpErrorRecordSize));

    json.Number("size", size_);
    json.Time("time", time_);
    json.Time("mtime", mtime_);
    json.Time("ctime", ctime_);
    json.Time("rmtime", ClampTime(GetRMTime()));
    json.Time("rctime", ClampTime(GetRCTime()));
    json.Time("lstime", ClampTime(GetLastSeen(-1)));
    json.Number("otime", otime_);
    json.Number("owner_write_times", GetWriteTimes());
    json.Number("total_pieces", totalPieces_);
    json.Number("have_pieces", havePieces_);
    json.Number("perm", perm_);
    json.Number("state", GetStateRaw());
    json.Number("type", GetType());
    json.Number("inode", inode_);
    for (const FlagMember& f : kDumpFlags) json.Bit(f.key, (flags_ >> f.bit & 1) != 0);
    // 32 bits in groups of four, each group followed by a space but the last.
    char all[32 + 7];
    size_t at = 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if (bit != 0 && bit % 4 == 0) all[at++] = ' ';
        all[at++] = (flags_ >> bit & 1) ? '1' : '0';
    }
    json.Quoted("fl_all", std::string_view(all, at));

    if (extra.Has(kDumpVersionField)) {
        const PVInfo version = GetPVInfo();
        json.Key("pvi");
        json.Open();
        json.Number("t", version.type);
        json.Number("s", version.size);
        json.Time("mt", version.mtime);
        if (version.ctime != kDumpUnsetTime) json.Number("ct", version.ctime);
        if (extra.Has(kDumpVersionHashField)) json.Hex("h", version.hash.data(), version.hash.size());
        if (extra.Has(kDumpVersionAclField)) json.Acl("acl", AclText(ctx, version.aclId));
        if (version.IsLocal() && extra.Has(kDumpVersionEtagField))
            json.Text("etag", FieldText(extra.GetView(kDumpVersionEtagField)));
        if (extra.Has(kDumpVersionOTimeField)) json.Number("ot", version.otime);
        if (version.IsPlaceholder()) json.Quoted("sph", version.IsPartialPlaceholder() ? "part" : "full");
        if (extra.Has(kDumpAttributesField) && version.attributes) {
            const FSMetaImplBase::Attributes& a = *version.attributes;
            if (a.mode != 0) {
                json.Number("x-t", FSMeta::ModeToFileType(a));
                json.Number("x-md", a.mode);
            }
            if (a.pieceCount != 0) json.Number("x-np", a.pieceCount);
            if (a.creationTime != kDumpUnsetTime) json.Number("x-ct", a.creationTime);
            if (a.modificationTime != kDumpUnsetTime) json.Number("x-mt", a.modificationTime);
            if (!a.hash.empty()) json.Hex("x-h", a.hash.data(), a.hash.size());
            for (uint32_t id : a.aclIds) json.Acl("x-acl_" + std::to_string(id), AclText(ctx, id));
        }
        json.Close();
    }
    json.Close();
    return out;
}

std::unique_ptr<StringSerializable> SyncFileEntry::GetAllFmt(const ShareContext& ctx) const {
    return std::make_unique<AllFmt>(*this, ctx);
}

std::string SyncFileEntry::GetSlashPath() const {
    const SyncFileEntry* parent = GetParent();
    if (parent == nullptr) return "/";
    if (parent->GetParent() == nullptr) return "/" + std::string(GetName());
    return parent->GetSlashPath() + "/" + std::string(GetName());
}
