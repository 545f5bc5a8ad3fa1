#pragma once
// What the metadata records of the object stores share: one text map whose
// entries travel as the provider's metadata headers ("x-amz-meta-",
// "x-ms-meta-"; the requests add and strip the prefix), a size rule on the
// records the agent writes, and the conversion of an attribute record into
// entries. Each provider says how large its headers may grow and what one
// entry costs beside its name and value.
//
// Threads: no lock; a record belongs to the one handle, file information
// record or request that holds it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fs/FSMetaImplBase.h"

class CloudFSMetaImpl : public FSMetaImplBase {
public:
    // {"key": "value", ...}; nothing escaped; "{}" when empty.
    std::string Format() const override;
    // With decode, "%" and two hexadecimal digits become that byte.
    std::optional<std::string> Get(const std::string& key, bool decode) const override;
    // The decimal digits before the first "."; not found beyond 32 bits.
    std::pair<uint32_t, bool> GetNumber(const std::string& key) const override;
    // Two hexadecimal digits a byte; any other character counts as 0.
    std::optional<ByteVector> GetBytes(const std::string& key) const override;
    // With encode the value is stored percent-encoded ("/" kept). Refused
    // (false, nothing changed) when the entries stored, each counted with
    // the overhead, plus the new key and value would pass the limit; a key
    // being replaced still counts with its old value.
    bool Set(const std::string& key, const std::string& value, bool encode) override;
    bool Remove(const std::string& key) override;
    const Map& GetMap() const override { return map_; }

    size_t MaxSize() const { return maxSize_; }
    size_t EntryOverhead() const { return entryOverhead_; }

protected:
    CloudFSMetaImpl(size_t maxSize, size_t entryOverhead);
    // "ctime", "mtime", "mode", the hash, then the owners of the ACL ids,
    // in that order, each through Set: what the size rule refuses is left
    // out and the later entries are still tried. An ACL that cannot travel
    // (a kind other than POSIX and Windows, a POSIX "perm" other than the
    // mode's) is skipped with a line under the log name.
    void SetAttributes(const Attributes& attributes, const ShareContext& ctx, const char* logName);
    // A server's entry: the first of a key stays, the size rule does not
    // apply, an empty key is skipped.
    void Insert(std::string key, std::string value);

    Map map_;

private:
    size_t maxSize_;
    size_t entryOverhead_;
};
