// The two forms in which agents exchange entries: the bencoded peer form and
// the compact network form, with the signing form that the folder key signs.
// Readers check the whole message before they add a row to the peer, ACL or
// conversion tables, so a refused message leaves the tables as they were.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/PeerID.h"
#include "fs/ConversionTableStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryRootRecord.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/time/CoreClock.h"

namespace {

// Turns an entry into two byte forms and back: a bencoded dictionary with a "main" part, and a
// packed little-endian record followed by the path. WriteNet and WriteSigningForm share
// SerializeInternalV2, and ConstructFromNet reads what WriteNet writes. Both readers parse into
// local variables and a field builder, then replace the entry's members and field blob in one last
// stretch, so a refusal leaves the entry's own data as it was. What a reader does not understand
// is kept in fields 29 and 30, from which the writers send it on.
constexpr uint32_t kWireNameField = 0;
constexpr uint32_t kWireNameOnDiskField = 1;
constexpr uint32_t kWireSigField = 2;
constexpr uint32_t kWireHashField = 3;
constexpr uint32_t kWireLinkField = 4;
constexpr uint32_t kWireAclField = 5;
constexpr uint32_t kWireEtagField = 6;
constexpr uint32_t kWireRenameField = 7;
// Field 29 holds either the unknown keys of a peer form, as a dictionary, or the bytes of a
// network main part past the known size. Field 30 holds a 4-byte word of unknown presence bits and
// then the bytes that followed field 7.
constexpr uint32_t kWireCarriedMainField = 29;
constexpr uint32_t kWireCarriedExtraField = 30;

constexpr size_t kWirePeerIdSize = 20;
constexpr size_t kWireSignatureSize = 64;
// The two hash lengths a reader accepts.
constexpr size_t kWireHashSizeShort = 20;
constexpr size_t kWireHashSizeLong = 32;
// A hash whose first eight bytes are zero counts as none.
constexpr size_t kWireHashProbeBytes = 8;
// Names and links have a 2-byte prefix counting their NUL; etags a 1-byte one.
constexpr size_t kWireMaxNameBytes = 65535;
constexpr size_t kWireMaxEtagBytes = 255;
constexpr size_t kWireAclIdSize = 4;

// The network form: a 4-byte header, then the main part.
constexpr size_t kWireHeaderSize = 4;
// Must equal what SerializeInternalV2 stores between header and tail: 56 bytes, the last four
// being the presence bits at offset 52.
constexpr uint32_t kWireKnownMainSize = SyncFileEntry::kLocalMainPartSize;
constexpr size_t kWireMinNetSize = kWireHeaderSize + kWireKnownMainSize;
constexpr uint32_t kWireMainSizeBits = 10;
// The header word has the main part size in its low 10 bits and the extra part size in the 22
// above. With 56 and 100 bytes it is 100 * 1024 + 56 = 102456.
constexpr uint32_t kWireMainSizeMask = (1u << kWireMainSizeBits) - 1;
// Bits 10 to 17 of the packed word give the layout. The writer sends them as zero and the reader
// sets them to one, so they describe only the local record.
constexpr uint32_t kWirePackedLayoutMask = 0xFFu << 10;
constexpr uint32_t kWirePackedLayoutOne = 1u << 10;
// The top ten bits repeat the main part size from the header, and the reader requires the two to
// agree.
constexpr uint32_t kWirePackedMainSizeShift = 22;
// Presence bits a peer may send: fields 2-7 and the numbers it may know
// that this agent does not (8-14).
constexpr uint32_t kWireNetFieldBits = 0xFCu;
// Bits 3 to 7. The signature's bit 2 is missing because the signing form cannot contain the
// signature made over it. The ACL bit stays although the ids are left out; digests at the end take
// their place.
constexpr uint32_t kWireSigningFieldBits = 0xF8u;
constexpr uint32_t kWireCarriedBits = 0x7F00u;
// Bits 0 and 1, the two names, and bits 15 and up are local, and a message that sets one is
// refused.
constexpr uint32_t kWireAllowedBits = kWireNetFieldBits | kWireCarriedBits;
constexpr uint32_t kWireFirstNetField = 2;
constexpr uint32_t kWireLastNetField = 7;
constexpr size_t kWireNetReserve = 1024;
constexpr size_t kWireCarriedWordSize = 4;
// Offsets in the main part.
constexpr size_t kWireNetTime = 0;
constexpr size_t kWireNetPerm = 4;
constexpr size_t kWireNetTotalPieces = 8;
constexpr size_t kWireNetHavePieces = 12;
constexpr size_t kWireNetSize = 16;
constexpr size_t kWireNetOTime = 24;
constexpr size_t kWireNetMTime = 32;
constexpr size_t kWireNetCTime = 36;
constexpr size_t kWireNetOwner = 40;
// Bytes 44 to 47, just before this word, hold the sender's flags_, which the reader does not take
// over.
constexpr size_t kWireNetPacked = 48;
constexpr size_t kWireNetPresence = 52;

constexpr uint32_t kWireAclKindPosix = 0;
constexpr uint32_t kWireAclKindWindows = 1;

// Appends to a buffer that grows only past its reserve.
class WireNetWriter {
public:
    explicit WireNetWriter(ByteVector& out) : out_(out) {}
    void U32(uint32_t v) {
        uint8_t b[4];
        ByteOrder::StoreLE32(b, v);
        Bytes(b, sizeof(b));
    }
    void U64(uint64_t v) {
        uint8_t b[8];
        ByteOrder::StoreLE64(b, v);
        Bytes(b, sizeof(b));
    }
    // Empty input returns early, since its pointer may be null. The data must not lie inside the
    // buffer itself, because the resize can move it.
    void Bytes(const void* data, size_t n) {
        if (n == 0) return;
        const size_t at = out_.size();
        out_.resize(at + n);
        std::memcpy(out_.data() + at, data, n);
    }
    void Zeros(size_t n) { out_.resize(out_.size() + n, 0); }

private:
    ByteVector& out_;
};

bool WireIsZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Non-empty, neither "." nor "..", and nothing a file name cannot hold.
bool WireIsValidComponent(std::string_view c) {
    // A backslash passes this test; WireNameOnDiskFor deals with it for storages where it is the
    // separator.
    if (c.empty() || c == "." || c == "..") return false;
    return c.find('/') == std::string_view::npos && c.find('\0') == std::string_view::npos;
}

// The name with every '\' made '_' on a storage whose separator is '\';
// empty when no name on disk is needed.
std::string WireNameOnDiskFor(const ShareContext& ctx, std::string_view name) {
    // On such a storage "a\b" is kept as the entry's name and "a_b" as its name on disk. An empty
    // result makes the callers store no name on disk.
    if (ctx.separator != '\\' || name.find('\\') == std::string_view::npos) return std::string();
    std::string onDisk(name);
    std::replace(onDisk.begin(), onDisk.end(), '\\', '_');
    return onDisk;
}

// The folder's name for "FC[%R]:", made only when a line is written.
class WireLogName {
public:
    explicit WireLogName(const ShareContext& ctx) : ctx_(ctx) {}
    const ByteVector* operator()() {
        // The returned pointer refers to a member, so it holds only as long as this object does.
        if (!made_) name_ = ByteVector(ctx_.GetLogName()), made_ = true;
        return &name_;
    }

private:
    const ShareContext& ctx_;
    ByteVector name_;
    bool made_ = false;
};

// The fields a reader fills, collected before anything is stored.
struct WireParsedFixed {
    // The defaults are what a message without the key would mean: times unset, counts and sizes
    // zero.
    uint32_t time = SyncFileEntry::kUnsetTime;
    uint32_t perm = 0;
    uint32_t totalPieces = 0;
    uint32_t havePieces = 0;
    uint64_t size = 0;
    uint64_t otime = 0;
    uint32_t mtime = SyncFileEntry::kUnsetTime;
    uint32_t ctime = SyncFileEntry::kUnsetTime;
    uint32_t ownerId = 0;
    uint32_t packed = SyncFileEntry::kDefaultPacked;
};

// Little-endian whatever the machine: the ids 1 and 258 become 01 00 00 00 02 01 00 00.
void WirePackIds(const std::vector<uint32_t>& ids, std::vector<uint8_t>& out) {
    out.resize(ids.size() * kWireAclIdSize);
    for (size_t i = 0; i < ids.size(); ++i) ByteOrder::StoreLE32(out.data() + i * kWireAclIdSize, ids[i]);
}

// The keys of the peer form's main part that the reader takes.
namespace wire_key {
constexpr const char* kPath = "path";
constexpr const char* kState = "state";
constexpr const char* kTime = "time";
constexpr const char* kOTime = "otime";
constexpr const char* kOwner = "owner";
constexpr const char* kType = "type";
constexpr const char* kMTime = "mtime";
constexpr const char* kSize = "size";
constexpr const char* kHash = "hash";
constexpr const char* kNPieces = "npieces";
constexpr const char* kCTime = "ctime";
constexpr const char* kWriteTimes = "write_times";
constexpr const char* kLink = "link";
constexpr const char* kPerm = "perm";
constexpr const char* kAcl = "acl";
constexpr const char* kEtag = "etag";
constexpr const char* kRenameOwner = "rename_owner";
constexpr const char* kRenameOTime = "rename_otime";
}  // namespace wire_key

// The keys taken out of a main part, compared as the dictionary compares
// them; what is left is carried over.
class WireTakenKeys {
public:
    // Stores the pointer only, so the key must outlive this object; the wire_key literals do.
    void Take(const char* k) { keys_[count_++] = k; }
    bool Has(const std::string& k) const {
        // Compares up to the first NUL, so a key with further text after a NUL counts as the taken
        // key and is not carried over.
        for (size_t i = 0; i < count_; ++i)
            if (std::strcmp(k.c_str(), keys_[i]) == 0) return true;
        return false;
    }

private:
    // Room for 20 keys, filled without a bound test. ReadBencoded takes at most 15, for a file
    // with an etag and ACLs, and new keys there must stay within the array.
    std::array<const char*, 20> keys_{};
    size_t count_ = 0;
};

}  // namespace

// ---- peer form ----

SyncFileEntry::SyncFileEntry(const ShareContext& ctx, const BencodedDict& message) : SyncFileEntry() {
    // The root path is attached only to an accepted entry. A constructor cannot return false, so a
    // refused message shows as the state kUnknown and callers have to look at it.
    if (ReadBencoded(ctx, message)) GetRootRecord()->root = ctx.GetRootPathShared();
    else SetStateRaw(kUnknown);
}

void SyncFileEntry::WriteBencoded(BencodedDict& out, const ShareContext& ctx) const {
    BencEntity* main = out.Emplace("main", BencodedDict()).first;
    // Fills the dictionary already placed inside out, which saves building it apart and copying it
    // in.
    if (main->GetType() == BENC_DICT) WriteMainPart(static_cast<BencodedDict&>(*main), ctx);
    const FileEntryExtra extra(this);
    const FileEntryExtra::FieldView sig = extra.GetView(kWireSigField);
    // The signature and the count of held pieces stand beside "main", not within it, and
    // ReadBencoded looks for them there.
    if (sig.data != nullptr) out.InsertString("sig", reinterpret_cast<const char*>(sig.data), int64_t(sig.size));
    if (havePieces_ != 0) out.InsertInt64("have", havePieces_);
}

// The carried-over keys come first because they replace the whole dictionary: done later, they
// would wipe out the entry's own values.
void SyncFileEntry::WriteMainPart(BencodedDict& main, const ShareContext& ctx) const {
    const FileEntryExtra extra(this);
    const FileEntryExtra::FieldView carried = extra.GetView(kWireCarriedMainField);
    // The tail of a network main part shares the field; only a dictionary
    // is a peer form's carried-over keys.
    if (carried.data != nullptr && carried.size != 0 && carried.data[0] == 'd') {
        BencEntity decoded;
        // A field that does not decode is passed over, and the main part then has the entry's own
        // keys alone.
        if (Bencoding::DecodeAll(carried.data, carried.size, decoded) && decoded.GetType() == BENC_DICT)
            static_cast<BencEntity&>(main) = std::move(decoded);
    }

    BencodedList path;
    const PathVectorT<std::string_view> components = GetPathView();
    for (const std::string_view c : components) path.AppendString(c.data(), c.size());
    main.Emplace(wire_key::kPath, std::move(path));

    const FileType type = GetType();
    main.InsertInt64(wire_key::kState, GetStateRaw());
    main.InsertInt64(wire_key::kTime, GetTime());
    // Sent as a signed number with the same 64 bits; the reader casts it back, so large values
    // survive.
    main.InsertInt64(wire_key::kOTime, static_cast<int64_t>(otime_));
    // An owner the peer table cannot name is left out: no peer accepts the
    // entry then, which is better than naming another agent.
    if (const PeerID* owner = ctx.peerIds ? ctx.peerIds->Get(ownerId_) : nullptr)
        main.InsertString(wire_key::kOwner, reinterpret_cast<const char*>(owner->bytes.data()), kWirePeerIdSize);
    // Peers see an empty file as a plain file of size 0, which ReadBencoded turns back into
    // FT_EMPTY_FILE.
    main.InsertInt64(wire_key::kType, type == FT_EMPTY_FILE ? FT_FILE : type);

    if (type == FT_FILE || type == FT_EMPTY_FILE || type == FT_STREAM) {
        if (type != FT_STREAM) main.InsertInt64(wire_key::kMTime, GetMTime());
        main.InsertInt64(wire_key::kSize, static_cast<int64_t>(size_));
        // For an empty file both hash and npieces are left out. The reader then sees zero pieces
        // for zero bytes, which its consistency test requires.
        if (size_ != 0) {
            static const uint8_t kNoHash[kWireHashSizeShort] = {};
            const FileEntryExtra::FieldView hash = extra.GetView(kWireHashField);
            const bool present = hash.data != nullptr && hash.size >= kWireHashProbeBytes &&
                                 !WireIsZero(hash.data, kWireHashProbeBytes);
            // A file not yet hashed sends 20 zero bytes. The reader takes a hash starting with
            // eight zeros as none and stores no field for it.
            const uint8_t* bytes = present ? hash.data : kNoHash;
            main.InsertString(wire_key::kHash, reinterpret_cast<const char*>(bytes),
                              present ? int64_t(hash.size) : int64_t(kWireHashSizeShort));
            main.InsertInt64(wire_key::kNPieces, totalPieces_);
        }
    }
    // An unset time is expressed by leaving the key out; the reader uses -1 for a missing key.
    if (type != FT_STREAM && ctime_ != kUnsetTime) main.InsertInt64(wire_key::kCTime, ctime_);
    // Zero is also the reader's value for a missing key, so nothing is lost by leaving it out.
    if (GetWriteTimes() != 0) main.InsertInt64(wire_key::kWriteTimes, GetWriteTimes());
    if (type == FT_SYMLINK) {
        const std::string_view link = GetStringFieldView(kWireLinkField);
        main.InsertString(wire_key::kLink, link.data(), int64_t(link.size()));
    } else if (type != FT_STREAM) {
        main.InsertInt64(wire_key::kPerm, perm_);
    }
    // The ids are rows of the local ACL table and mean nothing to a peer, so the ACLs themselves
    // are written out. The network form sends ids and leaves their translation to the receiver's
    // conversion tables.
    const std::vector<uint32_t> aclIds = GetAclIds();
    if (!aclIds.empty() && ctx.acls) {
        BencodedList acls;
        for (const uint32_t id : aclIds) acls.Append(BencodedDict(ctx.acls->GetAcl(id)));
        main.Emplace(wire_key::kAcl, std::move(acls));
    }
    if (extra.Has(kWireEtagField)) {
        const std::string_view etag = GetStringFieldView(kWireEtagField);
        main.InsertString(wire_key::kEtag, etag.data(), int64_t(etag.size()));
    }
    // The record is two little-endian 64-bit numbers, 16 bytes in all, and all zeros count as no
    // rename.
    if (const uint8_t* rename = extra.Get(kWireRenameField); rename != nullptr && !WireIsZero(rename, 16)) {
        main.InsertInt64(wire_key::kRenameOwner, static_cast<int64_t>(ByteOrder::LoadLE64(rename)));
        main.InsertInt64(wire_key::kRenameOTime, static_cast<int64_t>(ByteOrder::LoadLE64(rename + 8)));
    }
}

// Works in three stages: read and check the main part, collect what is left over, then intern the
// owner and ACLs and overwrite the entry. Until the last stage only local variables and the
// builder change, so each return of false before it leaves this entry alone. New checks belong
// before the interning.
bool SyncFileEntry::ReadBencoded(const ShareContext& ctx, const BencodedDict& message) {
    WireLogName logName(ctx);
    const BencEntity* mainEntity = message.Get("main");
    if (mainEntity == nullptr || mainEntity->GetType() != BENC_DICT) {
        LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: got dictionary without main part", logName());
        return false;
    }
    const auto& main = static_cast<const BencodedDict&>(*mainEntity);
    WireTakenKeys taken;
    FileEntryExtra::Builder builder;
    WireParsedFixed f;

    const BencEntity* pathEntity = main.Get(wire_key::kPath);
    if (pathEntity == nullptr || pathEntity->GetType() != BENC_LIST) {
        LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: got dictionary without path list", logName());
        return false;
    }
    const auto& pathList = static_cast<const BencodedList&>(*pathEntity);
    // A context without a separator falls back to '/'.
    PathVectorT<std::string> components(ctx.separator != 0 ? ctx.separator : '/');
    for (size_t i = 0; i < pathList.GetCount(); ++i) {
        const std::string& c = pathList.GetString(i);
        if (!WireIsValidComponent(c)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: Got file with bad path component: %s", logName(),
                           c.c_str());
            return false;
        }
        components.push_back(c);
    }
    taken.Take(wire_key::kPath);
    std::string nameOnDisk;
    // An empty path list is accepted, and the entry then gets no name field.
    if (!components.empty()) {
        const std::string_view name = components.GetFileName();
        // The 2-byte prefix also counts the closing NUL, so 65534 bytes is the longest name that
        // fits.
        if (name.size() >= kWireMaxNameBytes) return false;
        builder.SetString(kWireNameField, name);
        nameOnDisk = WireNameOnDiskFor(ctx, name);
        if (!nameOnDisk.empty()) builder.SetString(kWireNameOnDiskField, nameOnDisk);
    }

    // A missing time reads as -1 and ends in the refusal of a bad time below.
    f.time = ClampTime(main.GetInt64(wire_key::kTime, -1));
    // Only the low four bits count, the width the type has in the packed word: 17 would be read as
    // 1.
    const uint32_t typeRead = static_cast<uint32_t>(main.GetInt64(wire_key::kType, 0)) & 0xF;
    f.otime = static_cast<uint64_t>(main.GetInt64(wire_key::kOTime, 0));
    taken.Take(wire_key::kTime);
    taken.Take(wire_key::kType);
    taken.Take(wire_key::kOTime);

    // A peer id is exactly 20 bytes: a shorter or non-string owner would be
    // read past its end or name nobody.
    const BencEntity* ownerEntity = main.Get(wire_key::kOwner);
    if (ownerEntity == nullptr || ownerEntity->GetType() != BENC_STRING ||
        ownerEntity->GetStringView().size() != kWirePeerIdSize) {
        LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: got dictionary without file owner", logName());
        return false;
    }
    PeerID owner;
    std::memcpy(owner.bytes.data(), ownerEntity->GetStringView().data(), kWirePeerIdSize);
    taken.Take(wire_key::kOwner);

    FileType type = static_cast<FileType>(typeRead);
    if (type == FT_FILE || type == FT_EMPTY_FILE) {
        f.mtime = ClampTime(main.GetInt64(wire_key::kMTime, -1));
        taken.Take(wire_key::kMTime);
    } else if (type != FT_STREAM) {
        // The writer sends mtime for files only, so folders and links get the current time here.
        // That also lets them pass the time test below and have their ctime read.
        f.mtime = ClampToUInt32(static_cast<uint64_t>(CoreWallNow.load()));
    }
    // Every type needs a valid time; a stream alone may lack an mtime.
    if (f.time == kUnsetTime || (type != FT_STREAM && f.mtime == kUnsetTime)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: got dictionary with bad time %u %u", logName(), f.time,
                       f.mtime);
        return false;
    }
    if (f.mtime != kUnsetTime && type != FT_STREAM) {
        f.ctime = ClampTime(main.GetInt64(wire_key::kCTime, -1));
        taken.Take(wire_key::kCTime);
    }

    const std::string& etag = main.GetString(wire_key::kEtag);
    if (!etag.empty()) {
        // The 1-byte prefix counts the NUL as well, so at most 254 bytes fit.
        if (etag.size() >= kWireMaxEtagBytes) return false;
        builder.SetString(kWireEtagField, etag);
        taken.Take(wire_key::kEtag);
    }
    const uint32_t writeTimes = static_cast<uint32_t>(main.GetInt64(wire_key::kWriteTimes, 0)) & 3;
    const uint32_t state = static_cast<uint32_t>(main.GetInt64(wire_key::kState, 0)) & 0xF;
    taken.Take(wire_key::kWriteTimes);
    taken.Take(wire_key::kState);

    std::string hashBytes;
    std::string link;
    // A stream shares the size and piece count with files but has no permission bits; its perm key
    // is taken all the same and therefore not carried over.
    if (type == FT_FILE || type == FT_STREAM) {
        f.size = static_cast<uint64_t>(main.GetInt64(wire_key::kSize, 0));
        f.totalPieces = static_cast<uint32_t>(main.GetInt64(wire_key::kNPieces, 0));
        if (type == FT_FILE) f.perm = static_cast<uint32_t>(main.GetInt64(wire_key::kPerm, 0));
        taken.Take(wire_key::kSize);
        taken.Take(wire_key::kNPieces);
        taken.Take(wire_key::kPerm);
        if (f.size != 0) {
            hashBytes = main.GetString(wire_key::kHash);
            // An empty hash is accepted as not yet hashed. Any other length than 20 or 32 is
            // refused, which also makes sure that the probe below has its eight bytes.
            if (!hashBytes.empty() && hashBytes.size() != kWireHashSizeShort && hashBytes.size() != kWireHashSizeLong) {
                LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: got dictionary with bad hash value", logName());
                return false;
            }
            if (!hashBytes.empty() && !WireIsZero(reinterpret_cast<const uint8_t*>(hashBytes.data()), kWireHashProbeBytes))
                builder.SetBytes(kWireHashField, hashBytes.data(), hashBytes.size());
            taken.Take(wire_key::kHash);
        } else if (type == FT_FILE) {
            // Reverses the writer's mapping: a file of size 0 is held under its own type.
            type = FT_EMPTY_FILE;
        }
    } else if (type == FT_DIRECTORY) {
        f.perm = static_cast<uint32_t>(main.GetInt64(wire_key::kPerm, 0));
        taken.Take(wire_key::kPerm);
    } else if (type == FT_SYMLINK) {
        link = main.GetString(wire_key::kLink);
        if (link.size() >= kWireMaxNameBytes) return false;
        if (!link.empty()) builder.SetString(kWireLinkField, link);
        taken.Take(wire_key::kLink);
    }
    // Both must be zero or both non-zero: 10 bytes with 0 pieces is refused, as is 0 bytes with 1
    // piece. Folders and links pass because both values keep their default of 0.
    if ((f.size != 0) != (f.totalPieces != 0)) {
        LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: failed to parse size=%Lu and npieces=%d", logName(),
                       f.size, int(f.totalPieces));
        return false;
    }

    // ACLs are built and checked here, interned only once the whole
    // message has been accepted.
    std::map<int32_t, std::unique_ptr<FSAclBase>> aclsByKind;
    const BencEntity* aclEntity = main.Get(wire_key::kAcl);
    if (aclEntity != nullptr && aclEntity->GetType() == BENC_LIST) {
        const auto& aclList = static_cast<const BencodedList&>(*aclEntity);
        for (size_t i = 0; i < aclList.GetCount(); ++i) {
            const BencodedDict* dict = aclList.GetDict(i);
            std::unique_ptr<FSAclBase> acl;
            if (dict != nullptr) {
                // Parsing works on a copy, so the caller's message stays as it was received.
                BencodedDict copy(*dict);
                acl = FSAclBase::FromDict(copy);
            }
            if (!acl || !acl->IsValid(ctx) || !ctx.acls) {
                const std::string text = acl ? SerializeAcl(*acl) : aclList.At(i)->ToString();
                LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: failed to parse acl dict: %s", logName(),
                               text.c_str());
                return false;
            }
            // Read before the call because the move in the next line's arguments would otherwise
            // compete with the access to acl.
            const int32_t kind = acl->GetType();
            aclsByKind.emplace(kind, std::move(acl));
        }
        taken.Take(wire_key::kAcl);
        // The ids must fit their field (one-byte length).
        if (aclsByKind.size() * kWireAclIdSize > FileEntryExtra::MaxDataLength(kWireAclField)) {
            LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: failed to parse acl dict: %s", logName(),
                           aclEntity->ToString().c_str());
            return false;
        }
    }

    const std::string& sig = message.GetString("sig");
    // A signature of another length does not refuse the message; the entry is accepted without
    // one.
    if (sig.size() == kWireSignatureSize) builder.SetBytes(kWireSigField, sig.data(), sig.size());
    f.havePieces = static_cast<uint32_t>(message.GetInt64("have", 0));

    // Whatever was not taken goes along, including rename_owner and rename_otime, which this
    // reader does not turn into a rename field.
    BencodedDict carried;
    for (const auto& [k, v] : main.GetDictMap())
        if (!taken.Has(k)) carried.Emplace(k, BencEntity(v));
    // Declared outside the block so that the bytes handed to the builder are still alive when it
    // is applied.
    ByteVector carriedBytes;
    if (!carried.GetDictMap().empty()) {
        carriedBytes = carried.SerializeToByteVector();
        builder.SetBytes(kWireCarriedMainField, carriedBytes.data(), carriedBytes.size());
    }

    if (!ctx.peerIds) {
        LogPrintMasked(LOG_FILES, "FC[%R]: SyncFileEntry: got dictionary without file owner", logName());
        return false;
    }
    // Accepted: now the owner and the ACLs get their rows.
    f.ownerId = ctx.peerIds->GetOrAdd(owner).first;
    std::vector<uint32_t> aclIds;
    // One row per kind, in the order of the map. With no ACLs the id list stays empty and no field
    // is set.
    for (auto& [kind, acl] : aclsByKind) aclIds.push_back(ctx.acls->Intern(acl).first);
    std::vector<uint8_t> aclBytes;
    WirePackIds(aclIds, aclBytes);
    if (!aclBytes.empty()) builder.SetBytes(kWireAclField, aclBytes.data(), aclBytes.size());

    // The old fields go together with their presence bits, so no bit can point into the freed
    // blob.
    FreeBlob();
    presence_ = 0;
    time_ = f.time;
    perm_ = f.perm;
    totalPieces_ = f.totalPieces;
    havePieces_ = f.havePieces;
    size_ = f.size;
    otime_ = f.otime;
    mtime_ = f.mtime;
    ctime_ = f.ctime;
    ownerId_ = f.ownerId;
    // Resets the whole word first, because the three setters below each change only their own bits
    // in it.
    packed_ = kDefaultPacked;
    SetWriteTimesRaw(writeTimes);
    SetStateRaw(static_cast<SyncFileState>(state));
    SetTypeRaw(type);
    // Receives the entry itself, so it comes after the fixed members have their new values and
    // before the builder is applied.
    AddDefaultExtraFields(*this, ctx, builder);
    FileEntryExtra(this).Apply(builder);
    // Moved only after Apply, because the name given to the builder is a view into these
    // components.
    GetRootRecord()->relativePath = std::move(components);
    return true;
}

// ---- network and signing forms ----

SyncFileEntry::SyncFileEntry(const ShareContext& ctx, const uint8_t* data, size_t length, const PeerID& sender,
                             const SyncFileEntry* base)
    : SyncFileEntry() {
    if (ConstructFromNet(ctx, data, length, sender, base)) GetRootRecord()->root = ctx.GetRootPathShared();
    else SetStateRaw(kUnknown);
}

// Clearing and reserving lets a caller pass the same buffer again and again without a new
// allocation for ordinary entries.
void SyncFileEntry::WriteNet(ByteVector& out) const {
    out.clear();
    if (out.capacity() < kWireNetReserve) out.reserve(kWireNetReserve);
    SerializeInternalV2(out, false, nullptr);
}

void SyncFileEntry::WriteSigningForm(ByteVector& out, const ShareContext& ctx) const {
    out.clear();
    if (out.capacity() < kWireNetReserve) out.reserve(kWireNetReserve);
    // The context is needed for this form alone, to turn local owner and ACL ids into values that
    // other agents share.
    SerializeInternalV2(out, true, &ctx);
}

// Writes header, main part, its carried tail, the fields, the carried extra bytes and the path,
// appended to what out holds. The signing form zeroes or leaves out what is local to an agent,
// then adds the owner's peer id and the ACL digests after the path.
void SyncFileEntry::SerializeInternalV2(ByteVector& out, bool signing, const ShareContext* ctx) const {
    // Fields 2-7 lie back to back in the blob, after the names: one walk
    // over the presence bits below 8 finds them (the blob is our own, its
    // prefixes are trusted). They make one run to copy, two in the signing
    // form, which leaves out the signature and the ACL ids.
    struct Run {
        const uint8_t* data;
        size_t size;
    };
    // Two slots are enough: without fields 2 and 5, the signing form is left with fields 3 and 4
    // as one run and 6 and 7 as the other.
    Run runs[2];
    size_t runCount = 0;
    size_t x = 0;
    size_t at = 0;
    // Takes the lowest set bit and then clears it, so the fields come in the order of their
    // numbers, which is their order in the blob. The name bits 0 and 1 are walked too, since their
    // bytes have to be skipped.
    for (uint32_t bits = presence_ & 0xFFu; bits != 0; bits &= bits - 1) {
        const uint32_t n = static_cast<uint32_t>(__builtin_ctz(bits));
        const FileEntryExtra::FieldLayout layout = FileEntryExtra::GetFieldLayout(n);
        size_t size = static_cast<size_t>(layout.fixedSize);
        if (layout.prefixWidth != 0) {
            // The prefix counts the value without itself: the prefix bytes 05 01 mean 261 bytes of
            // value and 263 to copy.
            size = extra_[at];
            if (layout.prefixWidth == 2) size |= size_t{extra_[at + 1]} << 8;
            size += layout.prefixWidth;
        }
        if (n >= kWireFirstNetField && !(signing && (n == kWireSigField || n == kWireAclField))) {
            // A field that starts where the last run ends extends it. When field 5 is absent,
            // fields 3, 4, 6 and 7 thus form a single run even in the signing form.
            if (runCount != 0 && runs[runCount - 1].data + runs[runCount - 1].size == extra_ + at)
                runs[runCount - 1].size += size;
            else
                runs[runCount++] = Run{extra_ + at, size};
            x += size;
        }
        // Advances past omitted fields as well; otherwise the next field would be read from the
        // wrong place.
        at += size;
    }
    const FileEntryExtra extra(this);
    const FileEntryExtra::FieldView carriedExtra = extra.GetView(kWireCarriedExtraField);
    uint32_t carriedBits = 0;
    const uint8_t* carriedTail = nullptr;
    size_t carriedTailSize = 0;
    if (carriedExtra.data != nullptr && carriedExtra.size >= kWireCarriedWordSize) {
        carriedBits = ByteOrder::LoadLE32(carriedExtra.data) & kWireCarriedBits;
        carriedTail = carriedExtra.data + kWireCarriedWordSize;
        carriedTailSize = static_cast<size_t>(carriedExtra.size - kWireCarriedWordSize);
        // Only the bytes after the 4-byte word count as extra data; the word itself is merged into
        // the presence bits.
        x += carriedTailSize;
    }
    const uint32_t mainSize = GetMainPartSize();
    // Non-zero for a record received with a longer main part than this agent knows.
    const size_t tail = mainSize > kWireKnownMainSize ? mainSize - kWireKnownMainSize : 0;
    // A standalone record's own path is read in place: building its view
    // costs more than the rest of the form.
    PathVectorT<std::string_view> treePath;
    const std::string_view* components = nullptr;
    size_t componentCount = 0;
    if (IsInTree()) {
        treePath = GetPathView();
        components = treePath.begin();
        componentCount = treePath.Size();
    } else if (const RootRecord* record = GetRootRecord()) {
        components = record->relativePath.begin();
        componentCount = record->relativePath.Size();
    }
    // One separator between neighbours: "docs" and "a.txt" take 1 + 4 + 5 = 10 bytes.
    size_t pathSize = componentCount == 0 ? 0 : componentCount - 1;
    for (size_t i = 0; i < componentCount; ++i) pathSize += components[i].size();

    // One resize, then plain stores.
    const size_t known = signing ? kWireKnownMainSize - 8 : kWireKnownMainSize;
    const size_t start = out.size();
    // The sum has to match the stores below byte for byte, because they advance a bare pointer
    // without testing for the end.
    out.resize(start + kWireHeaderSize + known + tail + x + pathSize);
    // Points into the buffer, so out must not grow until the last store through it.
    uint8_t* p = out.data() + start;
    auto u32 = [&p](uint32_t v) {
        ByteOrder::StoreLE32(p, v);
        p += 4;
    };
    auto u64 = [&p](uint64_t v) {
        ByteOrder::StoreLE64(p, v);
        p += 8;
    };
    auto bytes = [&p](const void* data, size_t n) {
        if (n != 0) std::memcpy(p, data, n);
        p += n;
    };
    // In the signing form too the header names the full main part size, although 8 bytes fewer
    // follow.
    u32(static_cast<uint32_t>(x) << kWireMainSizeBits | mainSize);
    u32(time_);
    u32(perm_);
    u32(totalPieces_);
    // How many pieces this agent holds is no part of the version, so the signing form has zero in
    // its place.
    u32(signing ? 0 : havePieces_);
    u64(size_);
    u64(otime_);
    u32(mtime_);
    u32(ctime_);
    // The owner id is a row of the local peer table. The signing form replaces it by the peer id
    // itself, appended after the path.
    if (!signing) {
        u32(ownerId_);
        u32(flags_);
    }
    u32(packed_ & ~kWirePackedLayoutMask);
    u32((presence_ & (signing ? kWireSigningFieldBits : kWireNetFieldBits)) | carriedBits);
    if (tail != 0) {
        // Exactly the tail the header announces, whatever field 29 holds.
        const FileEntryExtra::FieldView carriedMain = extra.GetView(kWireCarriedMainField);
        // If the main part size is 64, the tail is 8 bytes; a carried field of 5 bytes is copied
        // and followed by 3 zeros.
        const size_t have = carriedMain.data ? std::min<size_t>(tail, carriedMain.size) : 0;
        bytes(carriedMain.data, have);
        std::memset(p, 0, tail - have);
        p += tail - have;
    }
    for (size_t r = 0; r < runCount; ++r) bytes(runs[r].data, runs[r].size);
    bytes(carriedTail, carriedTailSize);
    for (size_t i = 0; i < componentCount; ++i) {
        // The separator on the wire is '/' whatever the local storage uses.
        if (i != 0) *p++ = '/';
        bytes(components[i].data(), components[i].size());
    }

    // From here the buffer may grow and move, which is possible because p is not used again.
    WireNetWriter w(out);
    if (!signing || ctx == nullptr) return;
    // An owner the table cannot name adds no bytes here.
    if (const PeerID* owner = ctx->peerIds ? ctx->peerIds->Get(ownerId_) : nullptr)
        w.Bytes(owner->bytes.data(), owner->bytes.size());
    const std::vector<uint32_t> aclIds = GetAclIds();
    if (aclIds.empty() || !ctx->acls) return;
    // A lone ACL needs no ordering, so its digest is written without looking at its kind.
    if (aclIds.size() == 1) {
        const ByteVector& digest = ctx->acls->GetDigest(aclIds[0]);
        w.Bytes(digest.data(), digest.size());
        return;
    }
    const uint32_t none = FSAclStorage::kNoId;
    // Several digests go in a fixed order, kind 0 before kind 1, so that agents whose tables
    // number the ACLs differently produce the same bytes. Within one kind the last id is used.
    uint32_t byKind[2] = {none, none};
    for (const uint32_t id : aclIds) {
        const FSAclBase* acl = ctx->acls->GetAclObject(id);
        if (acl == nullptr) continue;
        const int32_t kind = acl->GetType();
        // The test also keeps the index within the two slots; an ACL of another kind adds nothing.
        if (kind == int32_t(kWireAclKindPosix) || kind == int32_t(kWireAclKindWindows)) byKind[kind] = id;
    }
    for (const uint32_t id : byKind) {
        if (id == none) continue;
        const ByteVector& digest = ctx->acls->GetDigest(id);
        w.Bytes(digest.data(), digest.size());
    }
}

// The owner and ACL ids in the data are the sender's own numbers, translated through the
// conversion tables under the sender's slot. With a base entry, its ACL ids are used in place of
// the received ones, and its owner where the received owner has no translation.
bool SyncFileEntry::ConstructFromNet(const ShareContext& ctx, const uint8_t* data, size_t length,
                                     const PeerID& sender, const SyncFileEntry* base) {
    WireLogName logName(ctx);
    // The logged length is an int, so a larger size is capped.
    const int shown = static_cast<int>(std::min<size_t>(length, 0x7FFFFFFF));
    // Header and main part take 60 bytes and the path at least one, so the shortest message has
    // 61.
    if (data == nullptr || length <= kWireMinNetSize) {
        LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: size %z is less than minimal, data = %D", logName(),
                       length, data, shown);
        return false;
    }
    const uint32_t header = ByteOrder::LoadLE32(data);
    const uint32_t m = header & kWireMainSizeMask;
    const uint32_t x = header >> kWireMainSizeBits;
    // The extra 1 demands at least one byte of path after both parts. The field loop below relies
    // on this test for the end of its range.
    if (kWireHeaderSize + size_t{m} + size_t{x} + 1 > length) {
        LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: main/extra part %u/%u on buffer of size %z is invalid, "
                       "data = %D", logName(), m, x, length, data, shown);
        return false;
    }

    // The known main part over the defaults; a shorter one keeps them.
    uint8_t fixed[kWireKnownMainSize] = {};
    ByteOrder::StoreLE32(fixed + kWireNetTime, kUnsetTime);
    ByteOrder::StoreLE32(fixed + kWireNetMTime, kUnsetTime);
    ByteOrder::StoreLE32(fixed + kWireNetCTime, kUnsetTime);
    // The packed word starts from this entry's own value, so a main part too short to contain it
    // leaves that one.
    ByteOrder::StoreLE32(fixed + kWireNetPacked, packed_);
    std::memcpy(fixed, data + kWireHeaderSize, std::min<size_t>(m, kWireKnownMainSize));
    const uint32_t packed = ByteOrder::LoadLE32(fixed + kWireNetPacked);
    if (packed >> kWirePackedMainSizeShift != m) {
        LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: main part size is inconsistent %u/%u, data = %D",
                       logName(), m, packed >> kWirePackedMainSizeShift, data, shown);
        return false;
    }
    FileEntryExtra::Builder builder;
    // The surplus is kept for sending on, while packed_ retains the larger size, from which the
    // writer works out the tail.
    if (m > kWireKnownMainSize)
        builder.SetBytes(kWireCarriedMainField, data + kWireHeaderSize + kWireKnownMainSize, m - kWireKnownMainSize);
    const uint32_t bits = ByteOrder::LoadLE32(fixed + kWireNetPresence);
    if ((bits & ~kWireAllowedBits) != 0) {
        LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: got local fields in extra bits %x, data = %D", logName(),
                       bits, data, shown);
        return false;
    }

    const uint8_t* receivedAcls = nullptr;
    size_t receivedAclCount = 0;
    const uint8_t* p = data + kWireHeaderSize + m;
    const uint8_t* const extraEnd = p + x;
    // Fields carry no number of their own: their order and the presence bits alone say which one
    // comes next, so a single wrong size would shift all that follow.
    for (uint32_t n = kWireFirstNetField; n <= kWireLastNetField; ++n) {
        if ((bits >> n & 1) == 0) continue;
        const FileEntryExtra::FieldLayout layout = FileEntryExtra::GetFieldLayout(n);
        const size_t left = static_cast<size_t>(extraEnd - p);
        // Tested before the prefix is read, since its bytes might already lie outside the extra
        // part.
        if (layout.prefixWidth > left) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: field %u size prefix exceeds range, bits = %u, "
                           "data = %D", logName(), n, bits, data, shown);
            return false;
        }
        size_t valueSize = static_cast<size_t>(layout.fixedSize);
        if (layout.prefixWidth != 0) {
            valueSize = 0;
            for (uint32_t b = 0; b < layout.prefixWidth; ++b) valueSize |= size_t{p[b]} << (8 * b);
        }
        const size_t fieldSize = layout.prefixWidth + valueSize;
        // Prefix and value together must fit, so p never passes extraEnd and the subtraction for
        // the next field cannot wrap.
        if (fieldSize > left) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: field %u size %z exceeds range, bits = %u, "
                           "data = %D", logName(), n, fieldSize, bits, data, shown);
            return false;
        }
        const uint8_t* value = p + layout.prefixWidth;
        p += fieldSize;
        // An announced but empty field counts as absent. Its prefix has been skipped already, so
        // the next field is still found.
        if (valueSize == 0) continue;
        // Values this agent reads as text, ids or a digest must have that
        // form; the blob's readers trust it.
        bool wellFormed = true;
        if (n == kWireHashField) wellFormed = valueSize == kWireHashSizeShort || valueSize == kWireHashSizeLong;
        else if (n == kWireLinkField || n == kWireEtagField) wellFormed = value[valueSize - 1] == 0;
        else if (n == kWireAclField) wellFormed = valueSize % kWireAclIdSize == 0;
        if (!wellFormed) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: field %u value of size %z is malformed, data = %D",
                           logName(), n, valueSize, data, shown);
            return false;
        }
        if (n == kWireAclField) {
            // Only remembered here: the sender's ids cannot be stored before they are translated,
            // which needs the sender's slot.
            receivedAcls = value;
            receivedAclCount = valueSize / kWireAclIdSize;
        } else {
            builder.SetBytes(n, value, valueSize);
        }
    }
    // What follows field 7, and the field numbers this agent does not know,
    // go with the record so that it can pass them on.
    std::vector<uint8_t> carriedExtra;
    // With an unknown bit set and 12 bytes left over, the field becomes 16 bytes: the word of
    // bits, then the rest. Bits without any bytes are kept as well.
    if (p != extraEnd || (bits & kWireCarriedBits) != 0) {
        carriedExtra.resize(kWireCarriedWordSize + static_cast<size_t>(extraEnd - p));
        ByteOrder::StoreLE32(carriedExtra.data(), bits & kWireCarriedBits);
        if (p != extraEnd) std::memcpy(carriedExtra.data() + kWireCarriedWordSize, p, static_cast<size_t>(extraEnd - p));
        builder.SetBytes(kWireCarriedExtraField, carriedExtra.data(), carriedExtra.size());
    }

    // The path has no length of its own; it is whatever remains after the header and both parts.
    const std::string_view pathText(reinterpret_cast<const char*>(extraEnd), length - (kWireHeaderSize + m + x));
    if (pathText.empty()) {
        LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: path is missing, data = %D", logName(), data, shown);
        return false;
    }
    PathVectorT<std::string> components(ctx.separator != 0 ? ctx.separator : '/');
    // Splits at '/' and runs at least once. "a//b", "/a" and "a/" each give an empty component and
    // are refused.
    for (size_t at = 0;;) {
        const size_t slash = pathText.find('/', at);
        const std::string_view c = pathText.substr(at, slash == std::string_view::npos ? slash : slash - at);
        if (c.empty()) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: path component is empty, data = %D", logName(), data,
                           shown);
            return false;
        }
        if (!WireIsValidComponent(c)) {
            const std::string text(c);
            LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: path component \"%s\" is illegal, data = %D",
                           logName(), text.c_str(), data, shown);
            return false;
        }
        components.push_back(c);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    const std::string_view name = components.GetFileName();
    if (name.size() >= kWireMaxNameBytes) {
        const std::string text(name);
        LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: name \"%s\" is illegal, data = %D", logName(),
                       text.c_str(), data, shown);
        return false;
    }
    // The name is a view into components, which therefore stay in place until the builder has been
    // applied.
    builder.SetString(kWireNameField, name);
    const std::string nameOnDisk = WireNameOnDiskFor(ctx, name);
    if (!nameOnDisk.empty()) builder.SetString(kWireNameOnDiskField, nameOnDisk);

    // Refused before any table is touched: an unknown sender has no slot in
    // the conversion tables, and a base must give one id per received id.
    const uint32_t receivedOwner = ByteOrder::LoadLE32(fixed + kWireNetOwner);
    const uint32_t slot = ctx.peerIds ? ctx.peerIds->Find(sender) : PeerIDStorage::kNone;
    if (slot == PeerIDStorage::kNone || !ctx.conversionTables) {
        LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: invalid owner id %u, data = %D", logName(),
                       receivedOwner, data, shown);
        return false;
    }
    std::vector<uint32_t> baseAcls;
    if (receivedAclCount != 0 && base != nullptr) {
        baseAcls = base->GetAclIds();
        // The base's ids stand in for the received ones as a set, so their number has to be the
        // same.
        if (baseAcls.size() != receivedAclCount) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: %z acl ids for the %z of the local entry, data = %D",
                           logName(), receivedAclCount, baseAcls.size(), data, shown);
            return false;
        }
    }

    // The sender's id 0 is the sender itself.
    ConversionTableStorage& tables = *ctx.conversionTables;
    if (tables.Get(ConversionTableStorage::kOwnerIds, 0, slot) == ConversionTableStorage::kNoId)
        tables.Set(ConversionTableStorage::kOwnerIds, slot, slot, 0);
    // A received owner without a translation can be replaced only by the base's owner; without a
    // base the message is refused.
    uint32_t ownerId = tables.Get(ConversionTableStorage::kOwnerIds, receivedOwner, slot);
    if (ownerId == ConversionTableStorage::kNoId) {
        if (base == nullptr) {
            LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: invalid owner id %u, data = %D", logName(),
                           receivedOwner, data, shown);
            return false;
        }
        ownerId = base->GetOwnerID();
    }
    std::vector<uint32_t> aclIds = std::move(baseAcls);
    // Without a base, each id needs its own translation, and a single unknown one refuses the
    // message.
    if (receivedAclCount != 0 && base == nullptr) {
        aclIds.reserve(receivedAclCount);
        for (size_t i = 0; i < receivedAclCount; ++i) {
            const uint32_t remote = ByteOrder::LoadLE32(receivedAcls + i * kWireAclIdSize);
            const uint32_t local = tables.Get(ConversionTableStorage::kAclIds, remote, slot);
            if (local == ConversionTableStorage::kNoId) {
                LogPrintMasked(LOG_FILES, "FC[%R]: ConstructFromNet: invalid acl id %u, data = %D", logName(), remote,
                               data, shown);
                return false;
            }
            aclIds.push_back(local);
        }
    }
    std::vector<uint8_t> aclBytes;
    WirePackIds(aclIds, aclBytes);
    // No ids, no field: an entry without ACLs does not carry an empty one.
    if (!aclBytes.empty()) builder.SetBytes(kWireAclField, aclBytes.data(), aclBytes.size());

    // No check comes after this point, so the entry is replaced as a whole.
    FreeBlob();
    presence_ = 0;
    time_ = ByteOrder::LoadLE32(fixed + kWireNetTime);
    perm_ = ByteOrder::LoadLE32(fixed + kWireNetPerm);
    totalPieces_ = ByteOrder::LoadLE32(fixed + kWireNetTotalPieces);
    havePieces_ = ByteOrder::LoadLE32(fixed + kWireNetHavePieces);
    size_ = ByteOrder::LoadLE64(fixed + kWireNetSize);
    otime_ = ByteOrder::LoadLE64(fixed + kWireNetOTime);
    mtime_ = ByteOrder::LoadLE32(fixed + kWireNetMTime);
    ctime_ = ByteOrder::LoadLE32(fixed + kWireNetCTime);
    ownerId_ = ownerId;
    SetFlag(currentLayout, true);
    // State, type, write times and main part size are kept as sent; only the layout bits are
    // replaced by the local value.
    packed_ = (packed & ~kWirePackedLayoutMask) | kWirePackedLayoutOne;
    // Sees the received values in the entry, and adds its fields to the same builder before the
    // blob is built.
    AddDefaultExtraFields(*this, ctx, builder);
    FileEntryExtra(this).Apply(builder);
    GetRootRecord()->relativePath = std::move(components);
    return true;
}
