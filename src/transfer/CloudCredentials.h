#pragma once
// Cloud locations and the credentials the agent holds for them, as the
// transfers use them: a location parsed from its "cloud:/" text, the
// credential records of the five providers, and the process-wide stores of
// records per provider, which the cloud storage registry saves and loads.
//
// Threads: any. Each store guards its map with its own mutex, held only for
// a copy or an update; the change callbacks run after it is released, with
// no mutex held.

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/Secrets.h"
#include "fs/CloudEndpointLookup.h"
#include "util/bencode/bencoding.h"

// "cloud:/" provider "/" resource parts "/" path, viewed in the caller's
// text, which must outlive the object. Empty components are skipped. The
// resource parts are two (three for "od"): region or account or project,
// then bucket, container or share; for "od" tenant, root and drive. Parts
// the text leaves out are empty.
class CloudPathView {
public:
    // Nothing without the "cloud:" prefix or without a provider.
    static std::optional<CloudPathView> Parse(std::string_view text);

    std::string_view GetProvider() const { return provider_; }
    // Part i, counted from 1; empty when absent.
    std::string_view GetResource(size_t i) const;
    size_t GetResourceCount() const { return resources_.size(); }
    // Every resource part is named.
    bool IsComplete() const;
    const std::vector<std::string_view>& GetPathComponents() const { return path_; }
    // The canonical text: "cloud:/" + provider + "/" + resource parts + "/" + path.
    std::string GetURL() const;

private:
    std::string_view provider_;
    std::vector<std::string_view> resources_;
    std::vector<std::string_view> path_;
};

// Authentication kinds of the records; 0 is none chosen.
enum class CloudAuthType : int32_t {
    kNone = 0,
    kAccessKey = 1,     // "s3" and "gs": access id and secret
    kInstanceRole = 2,  // "s3": secrets fetched for the machine
    kAccountKey = 3,    // "azure" and "af": the account key
    kSasToken = 4,      // "azure" and "af": a shared access signature
    kClientSecret = 5,  // "od": an application's client secret
};

// Every record: equality, validity with or without its container (bucket,
// container, share; root and drive for "od"), its storage key, and a
// copy filed under another key. The key of a record without a container is
// empty: that entry holds the provider's default credentials. Each also
// reads the console's credentials dictionary of its provider: "authType"
// "key", "iam", "sas" or "secret" as the provider offers it; any other or
// none chooses no kind.
// An endpoint ("host", "host:port", "[v6]:port") that names this machine:
// a literal address of 127.0.0.0/8 or ::1, or "localhost".
bool IsLoopbackEndpoint(std::string_view endpoint);

// One bucket: where (bucket, region, endpoint, protocol) and how to sign (an
// access key, or the machine's instance role, whose secrets are fetched at
// run time). Session token and expiration live in memory only: no
// dictionary form carries them.
struct S3Credentials {
    S3Credentials() = default;
    // The console form: "bucket", "region", "accessID", "accessSecret",
    // "authType", "endpoint" (when present), "useSSL" (when present; false
    // gives "http" only for a loopback endpoint: a remote service is never
    // reached in clear).
    explicit S3Credentials(const BencodedDict& dict);
    // A copy filed under another bucket.
    S3Credentials(const S3Credentials& other, std::string otherBucket);
    S3Credentials(const S3Credentials&) = default;
    S3Credentials(S3Credentials&&) = default;
    S3Credentials& operator=(const S3Credentials&) = default;
    S3Credentials& operator=(S3Credentials&&) = default;

    std::string bucket;
    std::string region;
    std::string endpoint = std::string(kS3DefaultEndpoint);
    std::string proto = "https";
    CloudAuthType authType = CloudAuthType::kNone;
    Secrets::String accessId;
    Secrets::String accessSecret;
    Secrets::String sessionToken;
    // Wall-clock seconds; instance-role secrets only.
    int64_t expiration = INT64_MAX;

    // The stored form: "bucket", "region", "endpoint", "proto", "auth_type",
    // and for an access key "access_id" and "access_secret", encrypted with
    // the master key. Without a master key they are left out (the record
    // then lives in memory only; logged once a process). Reading takes the
    // storage key for an empty "bucket" and decrypts the secrets.
    void Load(const BencodedDict& dict, const std::string& storageKey);
    void Save(BencodedDict& dict) const;

    static std::string KeyOf(const CloudPathView& path) { return std::string(path.GetResource(2)); }
    std::string GetKey() const { return bucket; }
    S3Credentials WithKey(const std::string& key) const { return S3Credentials(*this, key); }
    bool IsValid(bool containerRequired) const;
    // Instance-role secrets that are missing or past their expiration.
    bool IsExpired() const;
    // Takes the other record's access id, secret, token and expiration.
    void CopyRoleSecrets(const S3Credentials& other);
    bool operator==(const S3Credentials& other) const;

    // The dictionary keys whose values are secrets, in both forms.
    static const std::vector<std::string>& GetSecretKeys();
};

// "af" (the container is the share) and "azure" share one form: the key is
// account "/" container.
struct AzCredentialsBase {
    AzCredentialsBase() = default;
    // "account", "container" (the share for "af"), "authType", "key", "sasToken".
    explicit AzCredentialsBase(const BencodedDict& dict);

    std::string account;
    std::string container;
    CloudAuthType authType = CloudAuthType::kNone;
    Secrets::String key;
    Secrets::String sasToken;

    static std::string KeyOf(const CloudPathView& path);
    std::string GetKey() const;
    bool IsValid(bool containerRequired) const;
    bool operator==(const AzCredentialsBase& other) const;

protected:
    void SetKey(const std::string& storageKey);
};

struct AfCredentials : AzCredentialsBase {
    using AzCredentialsBase::AzCredentialsBase;
    AfCredentials WithKey(const std::string& storageKey) const;
};

struct AzCredentials : AzCredentialsBase {
    using AzCredentialsBase::AzCredentialsBase;
    AzCredentials WithKey(const std::string& storageKey) const;
};

struct GSCredentials {
    GSCredentials() = default;
    // "bucket", "project", "authType", "accessID", "accessSecret".
    explicit GSCredentials(const BencodedDict& dict);

    std::string bucket;
    std::string project;
    CloudAuthType authType = CloudAuthType::kNone;
    Secrets::String accessId;
    Secrets::String accessSecret;

    static std::string KeyOf(const CloudPathView& path) { return std::string(path.GetResource(2)); }
    std::string GetKey() const { return bucket; }
    GSCredentials WithKey(const std::string& key) const;
    bool IsValid(bool containerRequired) const;
    bool operator==(const GSCredentials& other) const;
};

// The key is tenant "/" root "/" drive; empty without root and drive.
struct ODCredentials {
    ODCredentials() = default;
    // "tenantId", "root" (when present), "drive", "authType", "clientId",
    // "clientSecret"; a console's "accessToken" has no known expiry and so
    // never counts.
    explicit ODCredentials(const BencodedDict& dict);

    std::string tenantId;
    std::string root = "sites";
    std::string drive;
    std::string clientId;
    CloudAuthType authType = CloudAuthType::kNone;
    Secrets::String clientSecret;
    Secrets::String accessToken;
    // Wall-clock seconds after which accessToken no longer counts.
    int64_t accessTokenExpires = 0;

    static std::string KeyOf(const CloudPathView& path);
    std::string GetKey() const;
    ODCredentials WithKey(const std::string& key) const;
    bool IsValid(bool containerRequired) const;
    bool operator==(const ODCredentials& other) const;
};

// The process's credential stores, one per provider, by storage key. The
// cloud storage registry (a library above) loads and saves them, applies the
// console's policy to them and hands them to connections; the transfers
// read and add records here.
class CloudCredentialStores {
public:
    // One provider's records by storage key.
    template <class Credentials>
    class CredentialsStorage {
    public:
        explicit CredentialsStorage(std::function<void()> onChanged) : onChanged_(std::move(onChanged)) {}

        // A copy of the record under key; the default record when absent.
        Credentials Get(const std::string& key) const {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = map_.find(key);
            return it != map_.end() ? it->second.credentials : Credentials();
        }
        // Files the record under its own key and clears its stale mark. keep
        // false marks an entry that its connection takes away again; keep is
        // sticky: once an entry is kept, a later Set never clears it. The
        // owner hears of a new or changed record.
        void Set(Credentials credentials, bool keep) {
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto [it, added] = map_.try_emplace(credentials.GetKey());
                if (added || !(it->second.credentials == credentials)) {
                    it->second.credentials = std::move(credentials);
                    changed = true;
                }
                it->second.stale = false;
                it->second.keep = added ? keep : (it->second.keep || keep);
            }
            if (changed && onChanged_) onChanged_();
        }
        // Removes an entry that is not kept.
        void Release(const std::string& key) {
            bool removed = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const auto it = map_.find(key);
                if (it != map_.end() && !it->second.keep) {
                    map_.erase(it);
                    removed = true;
                }
            }
            if (removed && onChanged_) onChanged_();
        }
        // Every record in key order, under the mutex; the callback may change
        // them in place; no change callback follows.
        void ForEach(const std::function<void(Credentials&)>& callback) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [key, entry] : map_) callback(entry.credentials);
        }
        // The console's storage entries of this provider's type: valid ones
        // are stored with keep, every other stored entry becomes stale (still
        // usable, no longer saved). One change callback when anything changed.
        void ApplyStorages(const BencodedList& storages, std::string_view type);
        // Replaces the whole map with what the stored form holds: a list of
        // records, or a dictionary of records by storage key.
        void Load(const BencEntity& stored);
        // The list form of every entry that is not stale; nothing when empty.
        void Save(BencodedDict& cloud, const char* name) const;
        size_t Size() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return map_.size();
        }

    private:
        struct Entry {
            Credentials credentials;
            bool stale = false;
            bool keep = true;
        };

        mutable std::mutex mutex_;
        std::map<std::string, Entry> map_;
        const std::function<void()> onChanged_;
    };

    CloudCredentialStores();
    CloudCredentialStores(const CloudCredentialStores&) = delete;
    CloudCredentialStores& operator=(const CloudCredentialStores&) = delete;

    // The process's one set of stores.
    static CloudCredentialStores& Instance();

    // A copy of a credentials dictionary whose texts (the providers' secrets
    // among them) are wiped when it goes.
    static std::unique_ptr<Secrets::BencodedDictWipe> CopyCredentialsDict(const BencodedDict& credentials);

    CredentialsStorage<S3Credentials>& S3() { return *s3Storage_; }
    CredentialsStorage<AfCredentials>& Af() { return *afStorage_; }
    CredentialsStorage<AzCredentials>& Az() { return *azStorage_; }
    CredentialsStorage<GSCredentials>& GS() { return *gsStorage_; }
    CredentialsStorage<ODCredentials>& OD() { return *odStorage_; }
    // The same stores held for a call that must outlive a concurrent reset.
    std::shared_ptr<CredentialsStorage<S3Credentials>> S3Shared() { return s3Storage_; }

    // One callback per owner, replacing an earlier one; called after any
    // store took a new, changed or removed record, in owner-address order,
    // with no mutex held (a callback may take the core lock and store).
    void AddCredentialsListener(const void* owner, std::function<void()> callback);
    // An owner that never registered is a programming error.
    void RemoveCredentialsListener(const void* owner);

private:
    void OnCredentialsChanged();

    std::mutex listenersMutex_;
    std::map<const void*, std::function<void()>> listeners_;
    std::shared_ptr<CredentialsStorage<S3Credentials>> s3Storage_;
    std::shared_ptr<CredentialsStorage<AfCredentials>> afStorage_;
    std::shared_ptr<CredentialsStorage<AzCredentials>> azStorage_;
    std::shared_ptr<CredentialsStorage<GSCredentials>> gsStorage_;
    std::shared_ptr<CredentialsStorage<ODCredentials>> odStorage_;
};

template <class Credentials>
void CloudCredentialStores::CredentialsStorage<Credentials>::ApplyStorages(const BencodedList& storages,
                                                                          std::string_view type) {
    std::map<std::string, Credentials> listed;
    for (size_t i = 0; i < storages.GetCount(); ++i) {
        const BencodedDict* entry = storages.GetDict(i);
        if (entry == nullptr || entry->GetStringView("type") != type) continue;
        Credentials credentials(*entry);
        if (!credentials.IsValid(false)) continue;
        std::string key = credentials.GetKey();
        listed.insert_or_assign(std::move(key), std::move(credentials));
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, credentials] : listed) {
            auto [it, added] = map_.try_emplace(key);
            if (added || !(it->second.credentials == credentials)) {
                it->second.credentials = std::move(credentials);
                changed = true;
            }
            it->second.stale = false;
            it->second.keep = true;
        }
        for (auto& [key, entry] : map_)
            if (listed.find(key) == listed.end()) entry.stale = true;
    }
    if (changed && onChanged_) onChanged_();
}

template <class Credentials>
void CloudCredentialStores::CredentialsStorage<Credentials>::Load(const BencEntity& stored) {
    std::map<std::string, Entry> loaded;
    if (stored.GetType() == BENC_DICT) {
        for (const auto& [key, value] : stored.GetDictMap()) {
            Entry entry;
            const BencodedDict empty;
            const BencodedDict& record =
                value.GetType() == BENC_DICT ? static_cast<const BencodedDict&>(value) : empty;
            entry.credentials.Load(record, key);
            std::string own = entry.credentials.GetKey();
            loaded.insert_or_assign(std::move(own), std::move(entry));
        }
    } else if (stored.GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(stored);
        for (size_t i = 0; i < list.GetCount(); ++i) {
            Entry entry;
            const BencodedDict empty;
            const BencodedDict* record = list.GetDict(i);
            entry.credentials.Load(record ? *record : empty, std::string());
            std::string own = entry.credentials.GetKey();
            loaded.insert_or_assign(std::move(own), std::move(entry));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    map_.swap(loaded);
}

template <class Credentials>
void CloudCredentialStores::CredentialsStorage<Credentials>::Save(BencodedDict& cloud, const char* name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (map_.empty()) return;
    BencodedList& list = cloud.InsertList(name);
    for (const auto& [key, entry] : map_)
        if (!entry.stale) entry.credentials.Save(list.AppendDict());
}
