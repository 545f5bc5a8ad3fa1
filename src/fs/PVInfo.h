#pragma once
// One version of a file as the storage shows it: kind, size, times, content
// hash, entity tag, ACL, the metadata record of a cloud object, the owner
// time and the placeholder state. Versions are compared under the folder's
// time rules to tell whether a file still matches its entry.
//
// Threads: a plain value; whoever holds it uses it. The ACL table it reads
// through the context locks itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/FSMetaImplBase.h"
#include "util/memory/ByteVector.h"

class FSAclBase;
class ShareContext;
class StringSerializable;
class SyncFileEntry;
class SyncFileInfo;

class PVInfo {
public:
    // Bits of `flags`.
    static constexpr uint32_t kLocal = 1u << 0;
    static constexpr uint32_t kTimesWritten = 1u << 1;
    static constexpr uint32_t kPlaceholder = 1u << 2;
    static constexpr uint32_t kPartialPlaceholder = 1u << 3;
    static constexpr uint32_t kFexShift = 30;
    static constexpr uint32_t kFexMask = 3u << kFexShift;
    static constexpr uint32_t kUnsetTime = 0xFFFFFFFF;
    static constexpr uint32_t kNoAcl = 0xFFFFFFFF;

    struct EqualsOptions {
        uint32_t mtimeMode = 0;
        uint32_t ctimeMode = 0;
        bool checkFex = false;
        bool checkAttributes = false;
    };

    PVInfo() = default;
    // The version a lookup shows; type 0 when the item does not exist.
    PVInfo(const SyncFileInfo& info, const ShareContext& ctx);
    // The version of an entry: its stored one unless current asks for its
    // present state (the stored one then has no otime). placeholders: the
    // folder treats every entry as a placeholder.
    PVInfo(const SyncFileEntry& entry, const ShareContext& ctx, bool current, bool placeholders);
    PVInfo(const PVInfo&) = default;
    PVInfo& operator=(const PVInfo&) = default;

    // Back to the initial values, except attributes and otime.
    void Reset();
    // A file without mtime or size, or a stream without size, is reset;
    // false then.
    bool Validate();
    // Interns the ACL in the folder's table.
    void SetAcl(const FSAclBase& acl, const ShareContext& ctx);
    void ClearAcl() { aclId = kNoAcl; }
    // hash, else the attributes' hash, else the empty hash.
    const ByteVector& GetHash() const;
    // The times and hash of the metadata record replace the storage's own,
    // and the times it sets are then compared symmetrically.
    void ApplyAttributes(EqualsOptions& options);

    // Whether the folder treats other as the same version; not symmetric.
    bool Equals(const PVInfo& other, const ShareContext& ctx, const EqualsOptions& options) const;
    // diskCheck: whether a file changed on disk since its entry was made.
    bool Equals(const PVInfo& other, const ShareContext& ctx, bool diskCheck) const;
    static EqualsOptions MakeOptions(const ShareContext& ctx, bool diskCheck);
    // Exact equality; the local and times-written bits and otime are not
    // compared.
    bool operator==(const PVInfo& other) const;

    // ---- Time comparisons and completeness of the files controller
    // One time comparison under a mode (0 exact within tolerance, 1 and 2
    // one-sided unless the times were written, 3 any); 0xFFFFFFFF reads as -1.
    bool TimeMatches(uint32_t a, uint32_t b, int64_t tolerance, uint32_t mode) const;
    // mtimes at the folder's resolution, then ctimes when both are set.
    bool TimesEqual(const PVInfo& other, const ShareContext& ctx, uint32_t mtimeMode, uint32_t ctimeMode) const;
    // A file's size and whole-second times cannot show a rewrite of the same
    // size made later in its mtime second: a state taken at some moment from
    // takenFrom to takenTo (wall-clock seconds, from <= to) that may lie
    // within that second proves no content unchanged.
    bool IsRacilyClean(int64_t takenFrom, int64_t takenTo) const;
    // A file version whose mtime lies from from to to (wall seconds).
    bool IsFileModifiedWithin(int64_t from, int64_t to) const;
    // allowStream: a hashed file without mtime is a stream. An incomplete
    // record is reset; false then.
    bool Normalize(bool allowStream);

    uint32_t GetFex() const { return flags >> kFexShift; }
    void SetFex(uint32_t state) { flags = (flags & ~kFexMask) | (state & 3) << kFexShift; }
    bool IsLocal() const { return (flags & kLocal) != 0; }
    bool TimesWritten() const { return (flags & kTimesWritten) != 0; }
    bool IsPlaceholder() const { return (flags & kPlaceholder) != 0; }
    bool IsPartialPlaceholder() const { return (flags & kPartialPlaceholder) != 0; }

    std::string ToString(const ShareContext& ctx) const;
    // Prints ToString through %O; must not outlive the version or the context.
    std::unique_ptr<StringSerializable> GetFmt(const ShareContext& ctx) const;

    uint32_t mtime = kUnsetTime;
    uint32_t ctime = kUnsetTime;
    uint64_t size = ~uint64_t{0};
    uint32_t type = 0;
    uint32_t flags = kTimesWritten;
    ByteVector hash;
    std::string etag;
    std::optional<FSMetaImplBase::Attributes> attributes;
    uint64_t otime = 0;
    uint32_t aclId = kNoAcl;
};
