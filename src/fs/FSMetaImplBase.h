#pragma once
// The metadata set a storage keeps with each object, and the attribute
// record (mode, times, hash, ACL ids) that a set converts into.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/FSAclStorage.h"
#include "fs/util/FileInfo.h"
#include "util/memory/ByteVector.h"
#include "util/string/StringSerializable.h"

class BencodedDict;

class FSAclBase;
class ShareContext;

// An item's ACLs, at most one per kind, in ascending kind.
using FSAclSet = std::map<int32_t, std::unique_ptr<FSAclBase>>;

class FSMetaImplBase : public StringSerializable {
public:
    using Map = std::unordered_map<std::string, std::string>;

    struct Attributes {
        uint32_t mode = 0;
        uint32_t pieceCount = 0;
        uint32_t creationTime = 0xFFFFFFFF;      // not set
        uint32_t modificationTime = 0xFFFFFFFF;  // not set
        ByteVector hash;
        std::vector<uint32_t> aclIds;  // at most 15

        static constexpr size_t kHeaderSize = 20;
        static constexpr size_t kMaxHashSize = 128;
        static constexpr size_t kMaxAclIds = 15;

        // Any of the mode bits 0111.
        bool IsExecutable() const { return (mode & 0111) != 0; }
        // Little-endian: mode, creation time, modification time, piece
        // count, flags (ACL id count in bits 4-7), the ids, the hash.
        ByteVector Serialize() const;
        // Malformed input is reported and leaves the default record.
        void Deserialize(const void* bytes, size_t length);
        // "x-t:%u x-md:%u x-mt:%u x-ct:%u[ x-h:%O x-np:%u][ x-acl: %s]..."
        std::string ToString(const ShareContext& ctx) const;
        // Prints ToString lazily through %O; the record and the context must
        // outlive it.
        std::unique_ptr<StringSerializable> GetFmt(const ShareContext& ctx) const;
        // An empty hash matches any hash.
        bool Equals(const Attributes& other) const;
        bool EqualsStrict(const Attributes& other) const;
    };

    FSMetaImplBase() = default;
    ~FSMetaImplBase() override = default;

    // The text of Format; an implementation overrides one of the two.
    std::string ToString() const override { return Format(); }

    virtual std::optional<std::string> Get(const std::string& key, bool decode) const = 0;
    // The value as an unsigned decimal; found is false when the key is absent
    // or its value is not a number that fits.
    virtual std::pair<uint32_t, bool> GetNumber(const std::string& key) const;
    // The value read as hexadecimal text, two digits a byte.
    virtual std::optional<ByteVector> GetBytes(const std::string& key) const;
    // Stores FSMeta::FormatHash under "qvmhash"; false when the store refuses.
    virtual bool SetHash(const ByteVector& hash, uint32_t pieceCount);
    virtual bool Set(const std::string& key, const std::string& value, bool encode) = 0;
    virtual bool Remove(const std::string& key) = 0;
    virtual const Map& GetMap() const = 0;
    virtual Attributes GetAttributes(const ShareContext& ctx) const;
    // "mode" is found and its bits 12-15 are 0xA.
    virtual bool IsSymlink() const;

    // Type bits of the type (1 and 4 file, 2 folder, 3 link; any other type
    // is fatal) with the "perm" of the first POSIX ACL among the ids, else
    // 0755 for folders and executables and 0644 for the rest.
    static uint32_t MakeMode(const ShareContext& ctx, FileType type, bool executable,
                             const std::vector<uint32_t>& aclIds);
};
