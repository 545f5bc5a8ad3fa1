#pragma once
// The credentials the agent holds for cloud locations, as the transfers use
// them: the credential records of the five providers, and the process-wide
// store of records per provider. The stores live in memory only: nothing saves or
// loads them, and no connection reads them, until the cloud storage itself
// takes them over.
//
// Threads: any. Each store guards its map with its own mutex, held only for
// a copy or an update; the change callbacks run after it is released, under
// the listeners' mutex.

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
#include "util/path/CloudPath.h"

class BencodedDict;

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
struct S3Credentials {
    S3Credentials() = default;
    // "bucket", "region", "authType", "accessID", "accessSecret".
    explicit S3Credentials(const BencodedDict& dict);

    std::string bucket;
    std::string region;
    CloudAuthType authType = CloudAuthType::kNone;
    Secrets::String accessId;
    Secrets::String accessSecret;

    static std::string KeyOf(const CloudPathT<std::string_view>& path) { return std::string(path.GetBucket()); }
    std::string GetKey() const { return bucket; }
    S3Credentials WithKey(const std::string& key) const;
    bool IsValid(bool containerRequired) const;
    bool operator==(const S3Credentials& other) const;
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

    static std::string KeyOf(const CloudPathT<std::string_view>& path);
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

    static std::string KeyOf(const CloudPathT<std::string_view>& path) { return std::string(path.GetBucket()); }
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

    static std::string KeyOf(const CloudPathT<std::string_view>& path);
    std::string GetKey() const;
    ODCredentials WithKey(const std::string& key) const;
    bool IsValid(bool containerRequired) const;
    bool operator==(const ODCredentials& other) const;
};

class CloudStorage {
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
        // Files the record under its own key. keep false marks an entry that
        // its connection takes away again. The owner hears of a new or changed
        // record.
        void Set(const Credentials& credentials, bool keep) {
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto [it, added] = map_.try_emplace(credentials.GetKey());
                if (added || !(it->second.credentials == credentials)) {
                    it->second.credentials = credentials;
                    changed = true;
                }
                it->second.keep = keep;
            }
            if (changed && onChanged_) onChanged_();
        }
        size_t Size() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return map_.size();
        }

    private:
        struct Entry {
            Credentials credentials;
            bool keep = true;
        };

        mutable std::mutex mutex_;
        std::map<std::string, Entry> map_;
        const std::function<void()> onChanged_;
    };

    CloudStorage();
    CloudStorage(const CloudStorage&) = delete;
    CloudStorage& operator=(const CloudStorage&) = delete;

    // The process's one registry.
    static CloudStorage& Instance();

    // A copy of a credentials dictionary whose texts (the providers' secrets
    // among them) are wiped when it goes.
    static std::unique_ptr<Secrets::BencodedDictWipe> CopyCredentialsDict(const BencodedDict& credentials);

    CredentialsStorage<S3Credentials>& S3() { return *s3Storage_; }
    CredentialsStorage<AfCredentials>& Af() { return *afStorage_; }
    CredentialsStorage<AzCredentials>& Az() { return *azStorage_; }
    CredentialsStorage<GSCredentials>& GS() { return *gsStorage_; }
    CredentialsStorage<ODCredentials>& OD() { return *odStorage_; }

    // One callback per owner, replacing an earlier one; called after any
    // store took a new or changed record, in owner-address order.
    void AddCredentialsListener(const void* owner, std::function<void()> callback);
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
