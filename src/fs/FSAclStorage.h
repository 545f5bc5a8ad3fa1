#pragma once
// A folder's table of distinct ACLs: entries carry ACL ids, every ACL is
// stored once here, found by the SHA-1 digest of its serial form, and kept
// in the folder database's "fs_acl" table. A hash over the table lets peers
// exchange only the ACLs the other side lacks.
//
// Threads: the core thread and workers; the storage's mutex guards the table,
// the index and the table hash for every call (taken after the conversion
// storage's in MappingHash). SyncDb::SetValue takes the database's own mutex
// inside it. References returned stay valid while their id is in the table.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/memory/ByteVector.h"

class BaseHash;
class BencodedDict;
class FSAclBase;
class SyncDb;

class FSAclStorage {
public:
    static constexpr uint32_t kNoId = 0xFFFFFFFF;
    using HasherFactory = std::function<std::unique_ptr<BaseHash>()>;

    // folderHash: makes the folder's hasher for the table and mapping
    // hashes (null: SHA-1). logName: the folder's short id for log lines.
    explicit FSAclStorage(HasherFactory folderHash = nullptr, std::string logName = std::string());
    ~FSAclStorage();
    FSAclStorage(const FSAclStorage&) = delete;
    FSAclStorage& operator=(const FSAclStorage&) = delete;

    // Null: changes stay in memory only.
    void SetDb(SyncDb* db);

    // The id of the ACL, stored on first use: then the storage takes the
    // object over and acl becomes empty; else the caller keeps it.
    std::pair<uint32_t, const FSAclBase*> Intern(std::unique_ptr<FSAclBase>& acl);
    uint32_t Find(const FSAclBase& acl) const;

    // Out-of-range ids give null or shared empty values.
    const FSAclBase* GetAclObject(uint32_t id) const;
    const ByteVector& GetDigest(uint32_t id) const;
    const std::string& GetText(uint32_t id) const;
    const BencodedDict& GetAcl(uint32_t id) const;
    // The dictionaries of ids first .. size - 1.
    std::vector<BencodedDict> GetAclsFrom(uint32_t first) const;
    // Last id (kNoId when empty) and the hash over all digests in id order.
    std::pair<uint32_t, ByteVector> GetTableInfo();
    // The folder hash over the digests of the listed ids. An id outside the
    // table (dropped by a load) makes a hash no peer announces.
    ByteVector MappingHash(const std::vector<uint32_t>& ids) const;
    void SaveAll();
    size_t Size() const;

    // Reads "fs_acl". Damaged rows are skipped and logged; ids above the
    // first missing one are dropped and their rows deleted at the next
    // flush. True when the database holds no error afterwards.
    bool Load();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
