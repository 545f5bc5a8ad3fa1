#include "fs/FSAclStorage.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "crypto/BaseHash.h"
#include "crypto/Sha1.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/SyncDb.h"
#include "util/bencode/bencoding.h"
#include "util/codec/ByteOrder.h"
#include "util/print/LogPrint.h"

namespace {

ByteVector AclIdKey(uint32_t id) {
    uint8_t key[4];
    ByteOrder::StoreLE32(key, id);
    return ByteVector(key, sizeof(key));
}

ByteVector Sha1Of(const ByteVector& bytes) {
    ByteVector out;
    out.resize(Sha1::kDigestSize);
    Sha1 sha;
    sha.Update(bytes);
    sha.Final(out.data(), out.size());
    return out;
}

}  // namespace

// Keyed by the digest's first eight bytes, little-endian.
struct FSAclDigestHash {
    size_t operator()(const ByteVector& d) const {
        if (d.size() < 8) return 0;
        return static_cast<size_t>(ByteOrder::LoadLE64(d.data()));
    }
};

struct FSAclStorage::Impl {
    struct Entry {
        uint32_t id = 0;
        std::unique_ptr<FSAclBase> acl;
        std::string text;
        BencodedDict dict;
        ByteVector digest;
    };

    std::unique_ptr<BaseHash> NewHasher() const { return folderHash ? folderHash() : Sha1Factory(); }
    ByteVector Finish(BaseHash& hasher) const {
        ByteVector out;
        out.resize(hasher.DigestSize());
        hasher.Final(out.data(), out.size());
        return out;
    }
    ByteVector HashAll() const {
        auto hasher = NewHasher();
        for (const auto& e : entries) hasher->Update(e->digest);
        return Finish(*hasher);
    }
    const Entry* At(uint32_t id) const { return id < entries.size() ? entries[id].get() : nullptr; }

    HasherFactory folderHash;
    std::string logName;
    SyncDb* db = nullptr;
    std::vector<std::shared_ptr<Entry>> entries;
    std::unordered_map<ByteVector, std::shared_ptr<Entry>, FSAclDigestHash> index;
    ByteVector tableHash;
    bool stale = true;
    mutable std::mutex mutex;
};

FSAclStorage::FSAclStorage(HasherFactory folderHash, std::string logName) : impl_(std::make_unique<Impl>()) {
    impl_->folderHash = std::move(folderHash);
    impl_->logName = std::move(logName);
    impl_->index.max_load_factor(1.0f);
    impl_->tableHash = impl_->HashAll();
}

FSAclStorage::~FSAclStorage() = default;

void FSAclStorage::SetDb(SyncDb* db) {
    std::lock_guard lock(impl_->mutex);
    impl_->db = db;
}

std::pair<uint32_t, const FSAclBase*> FSAclStorage::Intern(std::unique_ptr<FSAclBase>& acl) {
    if (!acl) return {kNoId, nullptr};
    ByteVector serial = acl->Serialize();
    ByteVector digest = Sha1Of(serial);
    std::lock_guard lock(impl_->mutex);
    if (auto it = impl_->index.find(digest); it != impl_->index.end()) return {it->second->id, it->second->acl.get()};
    auto entry = std::make_shared<Impl::Entry>();
    entry->id = static_cast<uint32_t>(impl_->entries.size());
    entry->text = SerializeAcl(*acl);
    acl->ToDict(entry->dict);
    entry->digest = std::move(digest);
    entry->acl = std::move(acl);
    impl_->entries.push_back(entry);
    impl_->index.emplace(entry->digest, entry);
    impl_->stale = true;
    if (impl_->db) impl_->db->SetValue(SyncDb::kFsAcl, AclIdKey(entry->id), std::move(serial));
    return {entry->id, entry->acl.get()};
}

uint32_t FSAclStorage::Find(const FSAclBase& acl) const {
    const ByteVector digest = Sha1Of(acl.Serialize());
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->index.find(digest);
    return it == impl_->index.end() ? kNoId : it->second->id;
}

const FSAclBase* FSAclStorage::GetAclObject(uint32_t id) const {
    std::lock_guard lock(impl_->mutex);
    const Impl::Entry* e = impl_->At(id);
    return e ? e->acl.get() : nullptr;
}

const ByteVector& FSAclStorage::GetDigest(uint32_t id) const {
    static const ByteVector kEmpty;
    std::lock_guard lock(impl_->mutex);
    const Impl::Entry* e = impl_->At(id);
    return e ? e->digest : kEmpty;
}

const std::string& FSAclStorage::GetText(uint32_t id) const {
    static const std::string kEmpty;
    std::lock_guard lock(impl_->mutex);
    const Impl::Entry* e = impl_->At(id);
    return e ? e->text : kEmpty;
}

const BencodedDict& FSAclStorage::GetAcl(uint32_t id) const {
    static const BencodedDict kEmpty;
    std::lock_guard lock(impl_->mutex);
    const Impl::Entry* e = impl_->At(id);
    return e ? e->dict : kEmpty;
}

std::vector<BencodedDict> FSAclStorage::GetAclsFrom(uint32_t first) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<BencodedDict> out;
    for (size_t i = first; i < impl_->entries.size(); ++i) out.push_back(impl_->entries[i]->dict);
    return out;
}

std::pair<uint32_t, ByteVector> FSAclStorage::GetTableInfo() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stale) {
        impl_->tableHash = impl_->HashAll();
        impl_->stale = false;
    }
    return {static_cast<uint32_t>(impl_->entries.size()) - 1, impl_->tableHash};
}

ByteVector FSAclStorage::MappingHash(const std::vector<uint32_t>& ids) const {
    std::lock_guard lock(impl_->mutex);
    // No peer announces an empty hash: an unknown id never matches.
    for (uint32_t id : ids) {
        if (id >= impl_->entries.size()) return ByteVector();
    }
    auto hasher = impl_->NewHasher();
    for (uint32_t id : ids) hasher->Update(impl_->entries[id]->digest);
    return impl_->Finish(*hasher);
}

void FSAclStorage::SaveAll() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->db) return;
    for (const auto& e : impl_->entries) impl_->db->SetValue(SyncDb::kFsAcl, AclIdKey(e->id), e->acl->Serialize());
}

size_t FSAclStorage::Size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->entries.size();
}

bool FSAclStorage::Load() {
    std::lock_guard lock(impl_->mutex);
    Impl& m = *impl_;
    if (!m.db) return false;
    for (auto cursor = m.db->BeginKeyValues(SyncDb::kFsAcl); cursor != SyncDb::KeyValueCursor::End(); ++cursor) {
        const ByteVector& key = cursor.Key();
        const ByteVector& value = cursor.Value();
        // Only a damaged file holds other key lengths: the row is left out.
        if (key.size() != 4) {
            LogPrintMasked(LOG_DB, "DB[%s][fs_acl]: skipping row with a key of %z bytes", m.logName.c_str(),
                           key.size());
            continue;
        }
        const uint32_t id = ByteOrder::LoadLE32(key.data());
        std::unique_ptr<FSAclBase> acl = FSAclBase::FromBytes(value.data(), value.size());
        if (!acl) continue;
        if (m.entries.size() < static_cast<size_t>(id) + 1) m.entries.resize(static_cast<size_t>(id) + 1);
        auto entry = std::make_shared<Impl::Entry>();
        entry->id = id;
        entry->text = SerializeAcl(*acl);
        acl->ToDict(entry->dict);
        entry->digest = Sha1Of(value);
        entry->acl = std::move(acl);
        m.index[entry->digest] = entry;
        m.entries[id] = std::move(entry);
    }
    for (size_t i = 0; i < m.entries.size(); ++i) {
        if (m.entries[i]) continue;
        LogPrintMasked(LOG_DB, "DB[%s][fs_acl]: id %z is missing from db, will erase greater values",
                       m.logName.c_str(), i);
        for (size_t j = i + 1; j < m.entries.size(); ++j) {
            if (!m.entries[j]) continue;
            LogPrintMasked(LOG_DB, "DB[%s][fs_acl]: removing acl %z: \"%s\"", m.logName.c_str(), j,
                           m.entries[j]->text.c_str());
            // The row goes too, so a later load cannot revive it under an id
            // handed out meanwhile.
            m.db->RemoveValue(SyncDb::kFsAcl, AclIdKey(static_cast<uint32_t>(j)));
        }
        m.entries.resize(i);
        break;
    }
    m.index.clear();
    for (const auto& e : m.entries) m.index[e->digest] = e;
    m.tableHash = m.HashAll();
    m.stale = false;
    return m.db->GetErrorCode() == 0;
}
