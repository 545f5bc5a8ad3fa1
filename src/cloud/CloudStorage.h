#pragma once
// The one registry of cloud credentials and of unfinished multipart uploads.
// It owns the state file's "cloud" entry: the credential stores
// (CloudCredentialStores, the transfers' own) are loaded from it and saved
// into it, the console's policy and the configuration file's "storages"
// fill them, and every connection takes its credentials from here by
// storage key. S3 ("s3_creds"), Azure Files ("af_creds"), Azure Blob
// ("az_creds"), OneDrive ("od_creds") and Google Storage ("gs_creds")
// records have a stored form.
// The registry also owns the credential providers that renew expiring
// credentials (first S3, second OneDrive).
//
// Threads: Init, Load, Save, SecondsTick, ApplyStorages and Shutdown on the
// core thread; credentials, uploads and listeners from any thread. Each
// store, the uploads and the listeners have mutexes of their own; change
// callbacks run with none of them held.

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/state/links/CloudStorageLink.h"
#include "core/base/CoreLock.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/bencoding.h"

struct RunContext;

class CloudCredentialsProvider {
public:
    virtual ~CloudCredentialsProvider() = default;
    // After the stores were loaded.
    virtual void Init() = 0;
    virtual void SecondsTick() = 0;
    // Expired credentials were met: fetch fresh ones.
    virtual void RefreshCredentials() = 0;
};

// What one written part of an open upload covers, as its write reported
// it: a restarted agent keeps only the listed parts that match their record.
struct CloudUploadPart {
    uint64_t number = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    // The part's ETag (S3, Google) or content MD5 (Azure) from the reply;
    // empty when it gave none.
    std::string tag;
};

// Which version of a file an upload holds, as the download that began it
// knew the version: the file's size, its hash as hex text (empty when it
// knew none) and the owner's stamp of the version (empty when none).
struct CloudUploadVersion {
    uint64_t size = 0;
    std::string hash;
    std::string stamp;

    // Shown to be the same version: the same size, and the same hash where
    // both are known, else the same stamp (a file no one hashed yet).
    bool IsShownSame(const CloudUploadVersion& other) const {
        if (size != other.size) return false;
        if (!hash.empty() && !other.hash.empty()) return hash == other.hash;
        return !stamp.empty() && stamp == other.stamp;
    }
    // Shown to be another version: another size, or another hash where both
    // are known.
    bool IsShownOther(const CloudUploadVersion& other) const {
        return size != other.size || (!hash.empty() && !other.hash.empty() && hash != other.hash);
    }
};

class CloudStorage final : public CloudStorageLink {
public:
    template <class Credentials>
    using CredentialsStorage = CloudCredentialStores::CredentialsStorage<Credentials>;

    // Slots of the providers.
    static constexpr size_t kS3Provider = 0;
    static constexpr size_t kODProvider = 1;

    static CloudStorage& Instance();
    // Hands the registry to the core.
    static void Install();

    // ---- The core's calls
    void Init(const std::shared_ptr<RunContext>& context) override;
    // The state file's "cloud" entry; anything but a dictionary is reported
    // and ignored, as is a member of the wrong type.
    void Load(const BencEntity* value) override;
    bool Write(BencodeWriter& out, const char* key) override;
    void StoreStorages(const std::vector<std::shared_ptr<Secrets::BencodedDictWipe>>& storages) override;
    bool SecondsTick() override;
    std::vector<std::string> UploadsUnder(const std::string& prefix) const override;
    void Shutdown() override;

    void Load(const BencodedDict& cloud);
    // Fills a new, empty dictionary: the S3, Azure and OneDrive lists of entries
    // that are not stale, the other providers' lists as read, "uploads" and,
    // when there are any, "upload_parts" (upload id to the list of its
    // [number, offset, length, tag] part records) and "upload_versions"
    // (upload id to [size, hash, stamp] of the version it holds).
    void Save(BencodedDict& cloud) const;
    // The policy's "storages" list, its secrets encrypted as the management
    // client keeps them: each store takes the entries of its type.
    void ApplyStorages(const BencodedList& storages);

    // ---- Credentials
    template <class Credentials>
    CredentialsStorage<Credentials>& Store();
    // The record under key; a record that is not valid (the bucket not
    // required) is logged and answered with the default record.
    template <class Credentials>
    Credentials GetCredentials(const std::string& key);
    template <class Credentials>
    void ForEachCredentials(const std::function<void(Credentials&)>& callback) {
        Store<Credentials>().ForEach(callback);
    }
    // Removes the record's entry unless it is kept.
    template <class Credentials>
    void ReleaseCredentials(const Credentials& credentials) {
        Store<Credentials>().Release(credentials.GetKey());
    }
    void AddCredentialsListener(const void* owner, std::function<void()> callback) {
        stores_.AddCredentialsListener(owner, std::move(callback));
    }
    void RemoveCredentialsListener(const void* owner) { stores_.RemoveCredentialsListener(owner); }
    // A provider's listener: refresh() runs under the core lock while the
    // provider's state (its mutex and alive flag) says it lives; a copy still
    // delivered after the provider went finds it gone.
    template <class State, class Refresh>
    void AddProviderListener(const void* owner, const std::shared_ptr<State>& state, Refresh refresh) {
        AddCredentialsListener(owner, [weak = std::weak_ptr<State>(state), refresh = std::move(refresh)] {
            CoreLockGuard core;
            const std::shared_ptr<State> alive = weak.lock();
            if (!alive) return;
            {
                std::lock_guard<std::mutex> lock(alive->mutex);
                if (!alive->alive) return;
            }
            refresh();
        });
    }

    // The provider of a slot; null when none runs.
    CloudCredentialsProvider* GetProvider(size_t slot);
    // Installs (or with null removes) the provider of a slot; Init makes
    // the providers that this build has.
    void SetProvider(size_t slot, std::unique_ptr<CloudCredentialsProvider> provider);

    // ---- Uploads: object's cloud path to the provider's upload id
    std::string GetUpload(const std::string& key) const;
    void SetUpload(const std::string& key, const std::string& uploadId);
    // Every entry of that upload id, whatever its key, its part records and
    // its version.
    void RemoveUpload(const std::string& uploadId);
    // The record of a part written to the upload; one of the same number
    // is replaced.
    void AddUploadPart(const std::string& uploadId, const CloudUploadPart& part);
    // By part number; none for an upload without records (as an older state
    // file left it).
    std::map<uint64_t, CloudUploadPart> GetUploadParts(const std::string& uploadId) const;
    // Forgets the part records of an upload the agent meant to end and could
    // not: the upload stays recorded for a later end, but no later download
    // of the path may take its parts for its own bytes.
    void RemoveUploadParts(const std::string& uploadId);
    // The version the upload holds, replacing one recorded before.
    void SetUploadVersion(const std::string& uploadId, const CloudUploadVersion& version);
    // None for an upload recorded without one (as an older state file left it).
    std::optional<CloudUploadVersion> GetUploadVersion(const std::string& uploadId) const;

    // ---- Secrets of credential dictionaries
    // Every provider's secret keys, in both the console's and the stored spelling.
    static const std::set<std::string, std::less<>>& GetSecretKeys();
    // Each secret value replaced by its text encrypted with the master key.
    static void EncryptSecretsInPlace(BencodedDict& credentials);
    static void EncryptStorageListSecrets(BencodedList& storages);

private:
    CloudStorage() = default;
    // "uploads", "upload_parts" and "upload_versions"; uploadsMutex_ held.
    void LoadUploads(const BencodedDict& cloud);

    CloudCredentialStores& stores_ = CloudCredentialStores::Instance();
    std::shared_ptr<RunContext> runContext_;
    std::mutex providersMutex_;
    std::array<std::unique_ptr<CloudCredentialsProvider>, 2> providers_;
    mutable std::mutex uploadsMutex_;
    std::map<std::string, std::string> uploads_;
    std::map<std::string, std::map<uint64_t, CloudUploadPart>> uploadParts_;
    std::map<std::string, CloudUploadVersion> uploadVersions_;
    // An upload was set or removed since the last tick.
    std::atomic<bool> uploadsChanged_{false};
};

template <>
inline CloudStorage::CredentialsStorage<S3Credentials>& CloudStorage::Store<S3Credentials>() {
    return stores_.S3();
}
template <>
inline CloudStorage::CredentialsStorage<AfCredentials>& CloudStorage::Store<AfCredentials>() {
    return stores_.Af();
}
template <>
inline CloudStorage::CredentialsStorage<AzCredentials>& CloudStorage::Store<AzCredentials>() {
    return stores_.Az();
}
template <>
inline CloudStorage::CredentialsStorage<GSCredentials>& CloudStorage::Store<GSCredentials>() {
    return stores_.GS();
}
template <>
inline CloudStorage::CredentialsStorage<ODCredentials>& CloudStorage::Store<ODCredentials>() {
    return stores_.OD();
}

// The provider's type name ("s3", "af", "azure", "gs", "od").
template <class Credentials>
const char* CloudTypeName();
template <>
inline const char* CloudTypeName<S3Credentials>() { return "s3"; }
template <>
inline const char* CloudTypeName<AfCredentials>() { return "af"; }
template <>
inline const char* CloudTypeName<AzCredentials>() { return "azure"; }
template <>
inline const char* CloudTypeName<GSCredentials>() { return "gs"; }
template <>
inline const char* CloudTypeName<ODCredentials>() { return "od"; }

void LogNoCloudCredentials(const char* type, const std::string& key);

template <class Credentials>
Credentials CloudStorage::GetCredentials(const std::string& key) {
    Credentials credentials = Store<Credentials>().Get(key);
    if (credentials.IsValid(false)) return credentials;
    LogNoCloudCredentials(CloudTypeName<Credentials>(), key);
    return Credentials();
}
