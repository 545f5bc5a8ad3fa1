/*
 * Holds the credentials of five storage types together with the records of uploads, and moves both
 * between memory, the state file and the configuration. Init fills the provider slots and
 * publishes the endpoint lookup, Load fills the stores and upload maps before it starts the
 * providers, and Save writes the shape that Load reads. The upload maps share uploadsMutex_ and
 * the provider slots share providersMutex_; the two are not held together here. Changes to the
 * upload records raise uploadsChanged_, which SecondsTick reports and clears.
 */
#include "cloud/CloudStorage.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cloud/od/ODCredentialsProvider.h"
#include "cloud/s3/S3CredentialsProvider.h"
#include "crypto/AppSecrets.h"
#include "fs/CloudEndpointLookup.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"

namespace {

// Load and Save both use these member names, so a changed name leaves the credentials already in a
// state file unread.
constexpr char kS3CredsName[] = "s3_creds";
constexpr char kAfCredsName[] = "af_creds";
constexpr char kAzCredsName[] = "az_creds";
constexpr char kODCredsName[] = "od_creds";
constexpr char kGSCredsName[] = "gs_creds";

// Logs which part was ignored but not its value, as the state holds credentials.
void ReportCloudState(const char* what) {
    LogPrintMasked(LOG_GENERAL, "CloudStorage: %s in the state file has the wrong type, ignored", what);
}

// A copy of the policy's list with the secrets opened, wiped when it goes.
class OpenedStorageList {
public:
    // Works on its own copy, so the caller's list keeps its protected values. Members that are not
    // strings stay as they are.
    explicit OpenedStorageList(const BencodedList& storages) : list_(storages) {
        const auto& keys = CloudStorage::GetSecretKeys();
        for (size_t i = 0; i < list_.GetCount(); ++i) {
            BencodedDict* entry = list_.GetDict(i);
            if (entry == nullptr) continue;
            for (const std::string& key : keys) {
                BencEntity* value = entry->Get(key);
                if (value == nullptr || value->GetType() != BENC_STRING) continue;
                const Secrets::String opened = Secrets::String::FromProtected(value->GetString());
                value->SetString(opened.data(), static_cast<int64_t>(opened.size()));
            }
        }
    }
    // The destructor's body runs before list_ is destroyed, so the opened texts are overwritten
    // while their memory still belongs to the list. It walks the same entries and keys as the
    // constructor.
    ~OpenedStorageList() {
        const auto& keys = CloudStorage::GetSecretKeys();
        for (size_t i = 0; i < list_.GetCount(); ++i)
            if (BencodedDict* entry = list_.GetDict(i))
                for (const std::string& key : keys)
                    if (BencEntity* value = entry->Get(key); value && value->GetType() == BENC_STRING) Wipe(*value);
    }
    // A copy would be a second set of opened secrets with a lifetime of its own.
    OpenedStorageList(const OpenedStorageList&) = delete;
    OpenedStorageList& operator=(const OpenedStorageList&) = delete;
    // The reference holds opened secrets and is valid only while this object lives.
    const BencodedList& Get() const { return list_; }

private:
    static void Wipe(BencEntity& value) {
        const std::string& text = value.GetString();
        if (!text.empty()) std::memset(const_cast<char*>(text.data()), 0, text.size());
    }
    BencodedList list_;
};

// An entry that fails IsValid does not reach the store, so credentials already stored there are
// not replaced by it.
template <class Credentials>
void StoreConsoleEntry(CloudStorage& registry, const BencodedDict& entry) {
    Credentials credentials(entry);
    if (credentials.IsValid(false)) registry.Store<Credentials>().Set(std::move(credentials), true);
    else LogPrintMasked(LOG_GENERAL, "CloudStorage: a \"%s\" storage of the configuration is not valid, skipped",
                        CloudTypeName<Credentials>());
}

}  // namespace

void LogNoCloudCredentials(const char* type, const std::string& key) {
    LogPrintMasked(LOG_GENERAL, "No credentials \"%s\" for key \"%s\"", type, key.c_str());
}

// The object is built on the first call, and the language makes that safe when several threads
// call at once. Install publishes the address of this same object.
CloudStorage& CloudStorage::Instance() {
    static CloudStorage instance;
    return instance;
}

void CloudStorage::Install() { SetCloudStorageLink(&Instance()); }

// Only two of the five types get a provider object; the others have just their store. A second
// call replaces the providers through SetProvider.
void CloudStorage::Init(const std::shared_ptr<RunContext>& context) {
    runContext_ = context;
    SetProvider(kS3Provider, std::make_unique<S3CredentialsProvider>(context));
    SetProvider(kODProvider, std::make_unique<ODCredentialsProvider>(context));
    // The folder probes below read endpoints through it.
    SetCloudEndpointLookup([this](std::string_view provider, std::string_view key) -> std::optional<std::string> {
        // Each branch works on a local credentials object, so moving the endpoint out of it does
        // not empty the stored one. Credentials that are not valid give nullopt rather than an
        // empty endpoint.
        if (provider == CloudTypeName<S3Credentials>()) {
            S3Credentials credentials = Store<S3Credentials>().Get(std::string(key));
            if (!credentials.IsValid(false)) return std::nullopt;
            return std::move(credentials.endpoint);
        }
        if (provider == CloudTypeName<AzCredentials>()) {
            AzCredentials credentials = Store<AzCredentials>().Get(std::string(key));
            if (!credentials.IsValid(false)) return std::nullopt;
            return std::move(credentials.endpoint);
        }
        if (provider == CloudTypeName<AfCredentials>()) {
            AfCredentials credentials = Store<AfCredentials>().Get(std::string(key));
            if (!credentials.IsValid(false)) return std::nullopt;
            return std::move(credentials.endpoint);
        }
        if (provider == CloudTypeName<GSCredentials>()) {
            GSCredentials credentials = Store<GSCredentials>().Get(std::string(key));
            if (!credentials.IsValid(false)) return std::nullopt;
            return std::move(credentials.endpoint);
        }
        if (provider == CloudTypeName<ODCredentials>()) {
            ODCredentials credentials = Store<ODCredentials>().Get(std::string(key));
            if (!credentials.IsValid(false)) return std::nullopt;
            return std::move(credentials.endpoint);
        }
        // An unknown provider name gets the same answer as a key without valid credentials.
        return std::nullopt;
    });
}

void CloudStorage::Load(const BencEntity* value) {
    // Null leaves the stores and the upload maps as they are.
    if (value == nullptr) return;
    if (value->GetType() != BENC_DICT) {
        ReportCloudState("\"cloud\"");
        return;
    }
    Load(static_cast<const BencodedDict&>(*value));
}

namespace {

// A provider's stored records: a list of dictionaries or a dictionary by
// storage key; anything else, and list elements that are no dictionary,
// are reported.
template <class Credentials>
void LoadCredentialsStore(CloudCredentialStores::CredentialsStorage<Credentials>& store, const BencodedDict& cloud,
                          const char* name) {
    const BencEntity* stored = cloud.Get(name);
    if (stored != nullptr && stored->GetType() != BENC_LIST && stored->GetType() != BENC_DICT) {
        ReportCloudState(("\"" + std::string(name) + "\"").c_str());
        stored = nullptr;
    }
    if (stored != nullptr && stored->GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(*stored);
        // This loop only reports; the list still goes to the store whole, with the odd elements in
        // it.
        for (size_t i = 0; i < list.GetCount(); ++i)
            if (list.GetDict(i) == nullptr) ReportCloudState(("an \"" + std::string(name) + "\" element").c_str());
    }
    // The store's Load runs even when the member is absent or of the wrong type, then with a
    // default BencEntity.
    store.Load(stored != nullptr ? *stored : BencEntity());
}

}  // namespace

namespace {

// [number, offset, length, tag] lists; a record of another shape is reported.
void LoadUploadParts(const BencEntity& stored, std::map<uint64_t, CloudUploadPart>& parts) {
    if (stored.GetType() != BENC_LIST) {
        ReportCloudState("an upload's part records");
        return;
    }
    const auto& list = static_cast<const BencodedList&>(stored);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedList* record = list.GetList(i);
        // The count is checked first, so At(3) is reached only in a record of four. The number and
        // length must be above zero while the offset may be zero: [1, 0, 500, "t"] is taken, [0,
        // 0, 500, "t"] is not.
        if (record == nullptr || record->GetCount() != 4 || record->GetInt64(0, -1) <= 0 ||
            record->GetInt64(1, -1) < 0 || record->GetInt64(2, -1) <= 0 || record->At(3)->GetType() != BENC_STRING) {
            ReportCloudState("an upload's part record");
            continue;
        }
        CloudUploadPart part;
        part.number = static_cast<uint64_t>(record->GetInt64(0));
        part.offset = static_cast<uint64_t>(record->GetInt64(1));
        part.length = static_cast<uint64_t>(record->GetInt64(2));
        part.tag = record->GetString(3);
        // When two records carry the same number, the later one in the list wins.
        parts.insert_or_assign(part.number, std::move(part));
    }
}

// Each member of the dictionary under name; anything but a dictionary
// there is reported.
template <class Take>
void ForEachStoredUpload(const BencodedDict& cloud, const char* name, Take take) {
    const BencEntity* stored = cloud.Get(name);
    if (stored == nullptr) return;
    if (stored->GetType() != BENC_DICT) {
        ReportCloudState(("\"" + std::string(name) + "\"").c_str());
        return;
    }
    for (const auto& [key, value] : stored->GetDictMap()) take(key, value);
}

// [size, hash, stamp]; a record of another shape is reported and skipped.
bool LoadUploadVersion(const BencEntity& stored, CloudUploadVersion& version) {
    const auto* record = stored.GetType() == BENC_LIST ? static_cast<const BencodedList*>(&stored) : nullptr;
    // A size of zero is accepted here, unlike a part's length, so an empty file can have a
    // version.
    if (record == nullptr || record->GetCount() != 3 || record->GetInt64(0, -1) < 0 ||
        record->At(1)->GetType() != BENC_STRING || record->At(2)->GetType() != BENC_STRING) {
        ReportCloudState("an upload's version");
        return false;
    }
    version.size = static_cast<uint64_t>(record->GetInt64(0));
    version.hash = record->GetString(1);
    version.stamp = record->GetString(2);
    return true;
}

}  // namespace

// The inner block releases uploadsMutex_ before providersMutex_ is taken. The providers' Init
// comes last, when credentials and uploads are in place, and runs with providersMutex_ held, so it
// must not call GetProvider or SetProvider on this thread.
void CloudStorage::Load(const BencodedDict& cloud) {
    LoadCredentialsStore(stores_.S3(), cloud, kS3CredsName);
    LoadCredentialsStore(stores_.Af(), cloud, kAfCredsName);
    LoadCredentialsStore(stores_.Az(), cloud, kAzCredsName);
    LoadCredentialsStore(stores_.OD(), cloud, kODCredsName);
    LoadCredentialsStore(stores_.GS(), cloud, kGSCredsName);
    {
        std::lock_guard<std::mutex> uploads(uploadsMutex_);
        LoadUploads(cloud);
    }
    std::lock_guard<std::mutex> lock(providersMutex_);
    for (const auto& provider : providers_)
        if (provider) provider->Init();
}

// The caller holds uploadsMutex_. Loaded records are merged over those in memory, and
// uploadsChanged_ is not raised because they come from the state itself.
void CloudStorage::LoadUploads(const BencodedDict& cloud) {
    ForEachStoredUpload(cloud, "uploads", [this](const std::string& key, const BencEntity& id) {
        if (id.GetType() != BENC_STRING) {
            ReportCloudState("an upload id");
            return;
        }
        uploads_.insert_or_assign(key, id.GetString());
    });
    // "uploads" maps a storage key to an upload id, while this member and "upload_versions" are
    // keyed by that id.
    ForEachStoredUpload(cloud, "upload_parts", [this](const std::string& id, const BencEntity& stored) {
        std::map<uint64_t, CloudUploadPart> parts;
        LoadUploadParts(stored, parts);
        // An upload whose part records were all rejected gets no entry, so Save does not write an
        // empty list for it.
        if (!parts.empty()) uploadParts_.insert_or_assign(id, std::move(parts));
    });
    ForEachStoredUpload(cloud, "upload_versions", [this](const std::string& id, const BencEntity& stored) {
        CloudUploadVersion version;
        if (LoadUploadVersion(stored, version)) uploadVersions_.insert_or_assign(id, std::move(version));
    });
}

// An upload "u1" of key "k" is written as uploads {"k": "u1"}, upload_versions {"u1": [size, hash,
// stamp]} and upload_parts {"u1": [[1, 0, 500, "t"]]}. The order inside the lists is what the load
// functions check and read, so both sides must change together.
void CloudStorage::Save(BencodedDict& cloud) const {
    CloudCredentialStores& stores = stores_;
    stores.S3().Save(cloud, kS3CredsName);
    stores.Af().Save(cloud, kAfCredsName);
    stores.Az().Save(cloud, kAzCredsName);
    stores.OD().Save(cloud, kODCredsName);
    stores.GS().Save(cloud, kGSCredsName);
    // Held to the end, so the three upload members show one moment and no upload changes between
    // them.
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    // Written even when there are no uploads, unlike the two members below.
    BencodedDict& uploads = cloud.InsertDict("uploads");
    for (const auto& [key, id] : uploads_) uploads.InsertStringChecked(key.c_str(), id);
    // Only with records: a state without them reads as an older agent's.
    if (!uploadVersions_.empty()) {
        BencodedDict& versions = cloud.InsertDict("upload_versions");
        for (const auto& [id, version] : uploadVersions_) {
            BencodedList& record = versions.InsertList(id.c_str());
            record.AppendInt64(static_cast<int64_t>(version.size));
            record.AppendString(version.hash.data(), version.hash.size());
            record.AppendString(version.stamp.data(), version.stamp.size());
        }
    }
    if (uploadParts_.empty()) return;
    BencodedDict& records = cloud.InsertDict("upload_parts");
    for (const auto& [id, parts] : uploadParts_) {
        BencodedList& list = records.InsertList(id.c_str());
        for (const auto& [number, part] : parts) {
            BencodedList& record = list.AppendList();
            // The number goes into the record because the parts are written as a list, which drops
            // the map's key.
            record.AppendInt64(static_cast<int64_t>(part.number));
            record.AppendInt64(static_cast<int64_t>(part.offset));
            record.AppendInt64(static_cast<int64_t>(part.length));
            record.AppendString(part.tag.data(), part.tag.size());
        }
    }
}

// Save fills a temporary dictionary first, so uploadsMutex_ is already free when the writer puts
// out the data. If the key cannot be written, the entity is not attempted and the result is false.
bool CloudStorage::Write(BencodeWriter& out, const char* key) {
    BencodedDict cloud;
    Save(cloud);
    return out.WriteCString(key) && out.WriteEntity(cloud);
}

// One opened copy serves all five stores and is wiped on return. Each store receives the whole
// list along with its own type name.
void CloudStorage::ApplyStorages(const BencodedList& storages) {
    const OpenedStorageList opened(storages);
    stores_.S3().ApplyStorages(opened.Get(), CloudTypeName<S3Credentials>());
    stores_.Af().ApplyStorages(opened.Get(), CloudTypeName<AfCredentials>());
    stores_.Az().ApplyStorages(opened.Get(), CloudTypeName<AzCredentials>());
    stores_.GS().ApplyStorages(opened.Get(), CloudTypeName<GSCredentials>());
    stores_.OD().ApplyStorages(opened.Get(), CloudTypeName<ODCredentials>());
}

// Here the entry's type picks the store, and the entries are used as they come, without the
// opening step of ApplyStorages. An entry of unknown type is skipped and the rest still go in.
void CloudStorage::StoreStorages(const std::vector<std::shared_ptr<Secrets::BencodedDictWipe>>& storages) {
    for (const auto& held : storages) {
        const BencodedDict& entry = held->Get();
        const std::string_view type = entry.GetStringView("type");
        if (type == CloudTypeName<S3Credentials>()) StoreConsoleEntry<S3Credentials>(*this, entry);
        else if (type == CloudTypeName<AfCredentials>()) StoreConsoleEntry<AfCredentials>(*this, entry);
        else if (type == CloudTypeName<AzCredentials>()) StoreConsoleEntry<AzCredentials>(*this, entry);
        else if (type == CloudTypeName<GSCredentials>()) StoreConsoleEntry<GSCredentials>(*this, entry);
        else if (type == CloudTypeName<ODCredentials>()) StoreConsoleEntry<ODCredentials>(*this, entry);
        else LogPrintMasked(LOG_GENERAL, "CloudStorage: a storage of the configuration has no known type, skipped");
    }
}

// The providers tick with providersMutex_ held, so they must not come back for a slot on this
// thread.
bool CloudStorage::SecondsTick() {
    {
        std::lock_guard<std::mutex> lock(providersMutex_);
        for (const auto& provider : providers_)
            if (provider) provider->SecondsTick();
    }
    // Reading and clearing are one atomic step, so a change made just after it is reported by the
    // next tick. Two SetUpload calls between ticks give true once, then false.
    return uploadsChanged_.exchange(false);
}

void CloudStorage::Shutdown() {
    // The swap leaves null pointers in the slots, so GetProvider returns null from then on, even
    // while the old providers are still being destroyed.
    std::array<std::unique_ptr<CloudCredentialsProvider>, 2> ending;
    {
        std::lock_guard<std::mutex> lock(providersMutex_);
        ending.swap(providers_);
    }
    // Last first; each removes its listener, which must not wait on our mutex.
    for (auto it = ending.rbegin(); it != ending.rend(); ++it) it->reset();
    // The lookup set by Init captures this object, so it is replaced by an empty one here.
    SetCloudEndpointLookup({});
    runContext_.reset();
}

// The slot keeps ownership: the pointer is good only until SetProvider replaces that provider or
// Shutdown destroys it. An empty slot and one out of range both give null.
CloudCredentialsProvider* CloudStorage::GetProvider(size_t slot) {
    std::lock_guard<std::mutex> lock(providersMutex_);
    return slot < providers_.size() ? providers_[slot].get() : nullptr;
}

void CloudStorage::SetProvider(size_t slot, std::unique_ptr<CloudCredentialsProvider> provider) {
    // Declared outside the locked block so that the replaced provider is destroyed after the mutex
    // is released; its destructor removes a listener and must not run under the lock.
    std::unique_ptr<CloudCredentialsProvider> previous;
    {
        std::lock_guard<std::mutex> lock(providersMutex_);
        // For a slot out of range nothing changes, and the provider passed in is destroyed with
        // the parameter.
        if (slot >= providers_.size()) return;
        previous = std::move(providers_[slot]);
        providers_[slot] = std::move(provider);
    }
}

// An empty string means that no upload is recorded for the key.
std::string CloudStorage::GetUpload(const std::string& key) const {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    const auto it = uploads_.find(key);
    return it != uploads_.end() ? it->second : std::string();
}

std::vector<std::string> CloudStorage::UploadsUnder(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    std::vector<std::string> keys;
    // The map is sorted, so keys with one prefix stand together and the walk can stop at the first
    // that differs. With "a/1", "a/2" and "b/1", the prefix "a/" yields the first two and ends at
    // "b/1".
    for (auto it = uploads_.lower_bound(prefix); it != uploads_.end() && it->first.starts_with(prefix); ++it)
        keys.push_back(it->first);
    return keys;
}

// Replaces the id recorded for the key. Parts and version belong to the id, so those of a replaced
// id stay until RemoveUpload is called with it.
void CloudStorage::SetUpload(const std::string& key, const std::string& uploadId) {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    uploads_.insert_or_assign(key, uploadId);
    uploadsChanged_ = true;
}

// Takes the upload id, not the key, so uploads_ is searched by value and every key with that id
// goes. The flag is raised only when something was removed, which spares a report for an unknown
// id.
void CloudStorage::RemoveUpload(const std::string& uploadId) {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    if (std::erase_if(uploads_, [&](const auto& entry) { return entry.second == uploadId; }) != 0)
        uploadsChanged_ = true;
    if (uploadParts_.erase(uploadId) != 0) uploadsChanged_ = true;
    if (uploadVersions_.erase(uploadId) != 0) uploadsChanged_ = true;
}

void CloudStorage::AddUploadPart(const std::string& uploadId, const CloudUploadPart& part) {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    // The first part creates the upload's entry; a part sent again under the same number replaces
    // its earlier record.
    uploadParts_[uploadId].insert_or_assign(part.number, part);
    uploadsChanged_ = true;
}

// Drops the parts alone: the upload's id and version stay recorded.
void CloudStorage::RemoveUploadParts(const std::string& uploadId) {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    if (uploadParts_.erase(uploadId) != 0) uploadsChanged_ = true;
}

void CloudStorage::SetUploadVersion(const std::string& uploadId, const CloudUploadVersion& version) {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    uploadVersions_.insert_or_assign(uploadId, version);
    uploadsChanged_ = true;
}

// Returning nullopt keeps an upload without a version apart from one whose version has size zero.
std::optional<CloudUploadVersion> CloudStorage::GetUploadVersion(const std::string& uploadId) const {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    const auto it = uploadVersions_.find(uploadId);
    if (it == uploadVersions_.end()) return std::nullopt;
    return it->second;
}

// Returns a copy, so the caller can go through the parts without the lock while others are added.
std::map<uint64_t, CloudUploadPart> CloudStorage::GetUploadParts(const std::string& uploadId) const {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    const auto it = uploadParts_.find(uploadId);
    return it != uploadParts_.end() ? it->second : std::map<uint64_t, CloudUploadPart>();
}

// One set for all types, because the lists handled here mix entries of different providers. It is
// built once on first use, and a name shared by several providers appears once.
const std::set<std::string, std::less<>>& CloudStorage::GetSecretKeys() {
    static const std::set<std::string, std::less<>> kKeys = [] {
        std::set<std::string, std::less<>> keys(S3Credentials::GetSecretKeys().begin(),
                                                S3Credentials::GetSecretKeys().end());
        // Google Storage, Azure Blob and Files, OneDrive.
        keys.insert(GSCredentials::GetSecretKeys().begin(), GSCredentials::GetSecretKeys().end());
        keys.insert(AzCredentialsBase::GetSecretKeys().begin(), AzCredentialsBase::GetSecretKeys().end());
        keys.insert(ODCredentials::GetSecretKeys().begin(), ODCredentials::GetSecretKeys().end());
        return keys;
    }();
    return kKeys;
}

// Nothing here marks a value as already encrypted, so a dictionary must pass through only once; a
// second pass would take the encrypted text for the secret.
void CloudStorage::EncryptSecretsInPlace(BencodedDict& credentials) {
    for (const std::string& key : GetSecretKeys()) {
        BencEntity* value = credentials.Get(key);
        if (value == nullptr) continue;
        Secrets::String secret;
        if (value->GetType() == BENC_STRING) {
            // The entity owns its text: the plain bytes stay only in the holder.
            const std::string& text = value->GetString();
            // The holder must take the text before the next line zeroes it, or zeros would be
            // encrypted in its place.
            secret = Secrets::String(std::string_view(text));
            if (!text.empty()) std::memset(const_cast<char*>(text.data()), 0, text.size());
        } else {
            // A secret stored as another type, such as a number, is turned into text first, so the
            // member ends up as an encrypted string too.
            secret = Secrets::String(value->ToString());
        }
        value->SetStringMove(AppSecrets::EncryptValue(secret));
    }
}

// Works on the caller's list itself; elements that are not dictionaries are left alone.
void CloudStorage::EncryptStorageListSecrets(BencodedList& storages) {
    for (size_t i = 0; i < storages.GetCount(); ++i)
        if (BencodedDict* entry = storages.GetDict(i)) EncryptSecretsInPlace(*entry);
}
