#pragma once
// The credentials the agent holds for cloud locations, as the transfers use
// them: the credential records of the five providers, and the process-wide
// stores of records per provider, which the cloud storage registry saves and
// loads.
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

#include "errors/ErrorInfo.h"
#include "crypto/Secrets.h"
#include "fs/CloudEndpointLookup.h"
#include "util/bencode/bencoding.h"
#include "util/path/CloudPath.h"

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
// empty: that entry holds the provider's default credentials ("azure" and
// "af" instead keep an account-wide record under the account and "/").
// Each also reads the console's credentials dictionary of its provider:
// "authType" "key", "iam", "sas" or "secret" as the provider offers it; any
// other or none chooses no kind.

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

    static std::string KeyOf(const CloudPathT<std::string_view>& path) { return std::string(path.GetBucket()); }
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

// The default endpoint suffixes of the two Azure services: the account is
// then a host name prefix; any other endpoint is addressed path-style.
inline constexpr std::string_view kAzDefaultEndpoint = "blob.core.windows.net";
inline constexpr std::string_view kAfDefaultEndpoint = "file.core.windows.net";
// The storage emulator's account and its published account key.
inline constexpr std::string_view kAzEmulatorAccount = "devstoreaccount1";
inline constexpr std::string_view kAzEmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// An endpoint whose host is a literal loopback address (127.0.0.0/8, ::1),
// with or without a port; a host name never counts.
bool IsLoopbackAddressEndpoint(std::string_view endpoint);

// "azure" and "af" (the container is the share) share one form. The key is
// account "/" container: an account-wide record's key is the account and
// "/", from which a container's record is derived (Extend). The stored form
// writes the auth types as 1 (account key) and 2 (SAS token).
struct AzCredentialsBase {
    std::string account;
    std::string container;
    std::string endpoint;
    std::string proto = "https";
    CloudAuthType authType = CloudAuthType::kNone;
    Secrets::String key;
    Secrets::String sasToken;

    // Account and container (empty when the path has none) of a path.
    template <class T>
    static std::string GetKey(const CloudPathT<T>& path) {
        std::string text(std::string_view(path.GetAccount()));
        text += '/';
        text += std::string_view(path.GetBucket());
        return text;
    }
    // The key of the account-wide record of a path's account.
    template <class T>
    static std::string GetAccountKey(const CloudPathT<T>& path) {
        std::string text(std::string_view(path.GetAccount()));
        text += '/';
        return text;
    }
    std::string GetKey() const { return account + "/" + container; }
    bool IsValid(bool containerRequired) const;
    // Records are compared only once valid: equal auth types that are
    // neither kind are a programming error.
    bool operator==(const AzCredentialsBase& other) const;

    // "account", "container", "endpoint", "proto", "auth_type", "key" and
    // "sas_token" (encrypted with the master key when there is one).
    void Load(const BencodedDict& dict, const std::string& storageKey);
    void Save(BencodedDict& dict) const;

    static const std::vector<std::string>& GetSecretKeys();

protected:
    explicit AzCredentialsBase(std::string_view defaultEndpoint) : endpoint(defaultEndpoint) {}
    // The console form: "account", "container", "authType" ("key" or "sas"),
    // "key", "sasToken", and "endpoint" when present.
    AzCredentialsBase(const BencodedDict& dict, std::string_view defaultEndpoint);
    // The container named by a key of this record's account; else unchanged.
    void ExtendTo(const std::string& storageKey);
};

struct AfCredentials : AzCredentialsBase {
    AfCredentials() : AzCredentialsBase(kAfDefaultEndpoint) {}
    explicit AfCredentials(const BencodedDict& dict) : AzCredentialsBase(dict, kAfDefaultEndpoint) {}
    static AfCredentials Extend(const AfCredentials& accountWide, const std::string& storageKey) {
        AfCredentials copy = accountWide;
        copy.ExtendTo(storageKey);
        return copy;
    }
};

struct AzCredentials : AzCredentialsBase {
    AzCredentials() : AzCredentialsBase(kAzDefaultEndpoint) {}
    // With the emulator rule: the emulator's account and key at a loopback
    // address are reached over plain HTTP; every other record keeps HTTPS.
    explicit AzCredentials(const BencodedDict& dict);
    static AzCredentials Extend(const AzCredentials& accountWide, const std::string& storageKey) {
        AzCredentials copy = accountWide;
        copy.ExtendTo(storageKey);
        return copy;
    }
};

// The service host of Google Storage's XML interface, the default endpoint;
// a bucket is addressed as a subdomain of the endpoint.
inline constexpr std::string_view kGSDefaultEndpoint = "storage.googleapis.com";

// One Google Storage bucket reached through the XML interface with an HMAC
// key: bucket, project, endpoint, protocol and the key pair. The key is the
// bucket; the project-wide record's is empty, from which a bucket's record
// is derived (Extend).
struct GSCredentials {
    GSCredentials() = default;
    // The console form: "bucket", "project", "authType" ("key"),
    // "accessID", "accessSecret", "endpoint" and "useSSL" when present.
    // "useSSL" counts as true only as a non-zero number or true; otherwise
    // it gives "http" only for a loopback endpoint: the HMAC signature never
    // travels in clear to another host.
    explicit GSCredentials(const BencodedDict& dict);

    std::string bucket;
    std::string project;
    std::string endpoint = std::string(kGSDefaultEndpoint);
    std::string proto = "https";
    CloudAuthType authType = CloudAuthType::kNone;
    Secrets::String accessId;
    Secrets::String accessSecret;

    // The stored form: "bucket", "project", "endpoint", "proto", "auth_type",
    // "access_id" and "access_secret" (encrypted with the master key when
    // there is one).
    void Load(const BencodedDict& dict, const std::string& storageKey);
    void Save(BencodedDict& dict) const;

    // The path's bucket (its second resource part); empty when it has none.
    static std::string KeyOf(const CloudPathT<std::string_view>& path) { return std::string(path.GetBucket()); }
    std::string GetKey() const { return bucket; }
    // A copy of the project-wide record for the bucket; nothing else changes.
    static GSCredentials Extend(const GSCredentials& projectWide, const std::string& bucket);
    bool IsValid(bool containerRequired) const;
    bool operator==(const GSCredentials& other) const;

    // The dictionary keys whose values are secrets, in both forms.
    static const std::vector<std::string>& GetSecretKeys();
};

// The Graph host and version path a OneDrive record reaches by default.
inline constexpr std::string_view kODDefaultEndpoint = "graph.microsoft.com/v1.0";

// One OneDrive or SharePoint drive reached through Microsoft Graph with an
// application's client secret: the configuration, and what the credentials
// provider renews by itself (the access token with its expiry, the site and
// drive ids with theirs, the error of the last renewal). The key is tenant
// "/" site name "/" drive name; the tenant-wide record's is the tenant and
// "//", from which a drive's record is derived (Extend). "root" is the
// collection segment the site is addressed under; the console's "root"
// names the site (rootName).
struct ODCredentials {
    ODCredentials() = default;
    // The console form: "tenantId", "root" (the site), "drive", "authType"
    // ("secret"), "accessToken", "clientId", "clientSecret", "endpoint" and
    // "useSSL" when present. "useSSL" false gives "http" only for a loopback
    // endpoint: a bearer token never travels in clear to another host.
    explicit ODCredentials(const BencodedDict& dict);

    std::string tenant;
    std::string root = "sites";
    std::string endpoint = std::string(kODDefaultEndpoint);
    std::string proto = "https";
    CloudAuthType authType = CloudAuthType::kNone;
    Secrets::String accessToken;
    std::string clientId;
    Secrets::String clientSecret;
    // Wall-clock seconds at which the access token stops being valid.
    int64_t expiration = 0;
    std::string rootName;
    std::string driveName;
    // Resolved by the provider; never stored.
    std::string siteId;
    std::string driveId;
    int64_t idsExpiration = 0;
    // The last renewal's.
    ErrorInfo error;

    // The stored form: "endpoint", "proto", "tenant_id", "root",
    // "root_name", "drive_name", "auth_type" (1 client secret), "client_id",
    // "access_token" and "client_secret" (encrypted with the master key),
    // "expiration", and "error" as the bencoding of {"http_code", "message",
    // "sync_error", "system_error"}. A record read without a readable error
    // counts as failed until its next renewal.
    void Load(const BencodedDict& dict, const std::string& storageKey);
    void Save(BencodedDict& dict) const;

    // The path's tenant, site and drive as they stand ("t/site/drive");
    // empty when the path names no tenant.
    template <class T>
    static std::string GetKey(const CloudPathT<T>& path) {
        const auto& parts = path.GetResourcePart();
        if (std::string_view(parts[0]).empty()) return std::string();
        std::string key{std::string_view(parts[0])};
        for (size_t i = 1; i < 3; ++i) {
            key += '/';
            key += std::string_view(parts[i]);
        }
        return key;
    }
    // The key of the tenant-wide record of a path's tenant.
    template <class T>
    static std::string GetAccountKey(const CloudPathT<T>& path) {
        return std::string(std::string_view(path.GetResourcePart()[0])) + "//";
    }
    std::string GetKey() const { return tenant + "/" + rootName + "/" + driveName; }
    // The site and drive named by a key of this record's tenant ("t/site/drive",
    // the drive taking every further "/"); otherwise an unchanged copy.
    static ODCredentials Extend(const ODCredentials& tenantWide, const std::string& storageKey);

    bool IsValid(bool namesRequired) const;
    // The configuration only: a renewed record equals the one it came from.
    // Records are compared only once valid: equal auth types other than the
    // client secret are a programming error.
    bool operator==(const ODCredentials& other) const;
    // Against the core's wall clock.
    bool IsTokenExpired() const;
    bool AreIdsExpired() const;
    // The token (client secret only) or the ids are due.
    bool NeedsRefresh() const;

    static const std::vector<std::string>& GetSecretKeys();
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
