#include "transfer/CloudCredentials.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "util/bencode/bencoding.h"
#include "util/time/CoreClock.h"

// ---- Records

namespace {

bool CloudCredentialsKeyPair(const Secrets::String& id, const Secrets::String& secret) {
    return !id.empty() && !secret.empty();
}

// Splits "a/b/c" into at most n parts; the last takes the rest.
std::vector<std::string> CloudCredentialsKeyParts(const std::string& key, size_t n) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < n) {
        const size_t slash = key.find('/', start);
        if (slash == std::string::npos) break;
        parts.push_back(key.substr(start, slash - start));
        start = slash + 1;
    }
    parts.push_back(key.substr(start));
    parts.resize(n);
    return parts;
}

CloudAuthType CloudAuthTypeOf(const BencodedDict& dict, std::initializer_list<CloudAuthType> offered) {
    const std::string& word = dict.GetString("authType");
    for (const CloudAuthType type : offered) {
        const char* name = type == CloudAuthType::kAccessKey      ? "key"
                           : type == CloudAuthType::kAccountKey   ? "key"
                           : type == CloudAuthType::kInstanceRole ? "iam"
                           : type == CloudAuthType::kSasToken     ? "sas"
                           : type == CloudAuthType::kClientSecret ? "secret"
                                                                  : "";
        if (word == name) return type;
    }
    return CloudAuthType::kNone;
}

Secrets::String CloudCredentialsSecret(const BencodedDict& dict, const char* key) {
    return Secrets::String(std::string_view(dict.GetString(key)));
}

}  // namespace

S3Credentials::S3Credentials(const BencodedDict& dict)
    : bucket(dict.GetStringCopy("bucket")),
      region(dict.GetStringCopy("region")),
      authType(CloudAuthTypeOf(dict, {CloudAuthType::kAccessKey, CloudAuthType::kInstanceRole})),
      accessId(CloudCredentialsSecret(dict, "accessID")),
      accessSecret(CloudCredentialsSecret(dict, "accessSecret")) {}

AzCredentialsBase::AzCredentialsBase(const BencodedDict& dict)
    : account(dict.GetStringCopy("account")),
      container(dict.GetStringCopy("container")),
      authType(CloudAuthTypeOf(dict, {CloudAuthType::kAccountKey, CloudAuthType::kSasToken})),
      key(CloudCredentialsSecret(dict, "key")),
      sasToken(CloudCredentialsSecret(dict, "sasToken")) {}

GSCredentials::GSCredentials(const BencodedDict& dict)
    : bucket(dict.GetStringCopy("bucket")),
      project(dict.GetStringCopy("project")),
      authType(CloudAuthTypeOf(dict, {CloudAuthType::kAccessKey})),
      accessId(CloudCredentialsSecret(dict, "accessID")),
      accessSecret(CloudCredentialsSecret(dict, "accessSecret")) {}

ODCredentials::ODCredentials(const BencodedDict& dict)
    : tenantId(dict.GetStringCopy("tenantId")),
      drive(dict.GetStringCopy("drive")),
      clientId(dict.GetStringCopy("clientId")),
      authType(CloudAuthTypeOf(dict, {CloudAuthType::kClientSecret})),
      clientSecret(CloudCredentialsSecret(dict, "clientSecret")) {
    if (dict.Get("root") != nullptr) root = dict.GetStringCopy("root");
}

S3Credentials S3Credentials::WithKey(const std::string& key) const {
    S3Credentials copy = *this;
    copy.bucket = key;
    return copy;
}

bool S3Credentials::IsValid(bool containerRequired) const {
    if (containerRequired && bucket.empty()) return false;
    if (region.empty()) return false;
    return authType == CloudAuthType::kInstanceRole ||
           (authType == CloudAuthType::kAccessKey && CloudCredentialsKeyPair(accessId, accessSecret));
}

bool S3Credentials::operator==(const S3Credentials& other) const {
    return bucket == other.bucket && region == other.region && authType == other.authType &&
           accessId == other.accessId && accessSecret == other.accessSecret;
}

std::string AzCredentialsBase::KeyOf(const CloudPathT<std::string_view>& path) {
    if (path.GetBucket().empty()) return {};
    std::string key(path.GetAccount());
    key += '/';
    key += path.GetBucket();
    return key;
}

std::string AzCredentialsBase::GetKey() const { return container.empty() ? std::string() : account + "/" + container; }

void AzCredentialsBase::SetKey(const std::string& storageKey) {
    if (storageKey.empty()) {
        container.clear();
        return;
    }
    std::vector<std::string> parts = CloudCredentialsKeyParts(storageKey, 2);
    account = std::move(parts[0]);
    container = std::move(parts[1]);
}

bool AzCredentialsBase::IsValid(bool containerRequired) const {
    if (account.empty() || (containerRequired && container.empty())) return false;
    return (authType == CloudAuthType::kAccountKey && !key.empty()) ||
           (authType == CloudAuthType::kSasToken && !sasToken.empty());
}

bool AzCredentialsBase::operator==(const AzCredentialsBase& other) const {
    return account == other.account && container == other.container && authType == other.authType &&
           key == other.key && sasToken == other.sasToken;
}

AfCredentials AfCredentials::WithKey(const std::string& storageKey) const {
    AfCredentials copy = *this;
    copy.SetKey(storageKey);
    return copy;
}

AzCredentials AzCredentials::WithKey(const std::string& storageKey) const {
    AzCredentials copy = *this;
    copy.SetKey(storageKey);
    return copy;
}

GSCredentials GSCredentials::WithKey(const std::string& key) const {
    GSCredentials copy = *this;
    copy.bucket = key;
    return copy;
}

bool GSCredentials::IsValid(bool containerRequired) const {
    if ((containerRequired && bucket.empty()) || project.empty()) return false;
    return authType == CloudAuthType::kAccessKey && CloudCredentialsKeyPair(accessId, accessSecret);
}

bool GSCredentials::operator==(const GSCredentials& other) const {
    return bucket == other.bucket && project == other.project && authType == other.authType &&
           accessId == other.accessId && accessSecret == other.accessSecret;
}

std::string ODCredentials::KeyOf(const CloudPathT<std::string_view>& path) {
    const CloudPathT<std::string_view>::ResourcePart& parts = path.GetResourcePart();
    if (parts[2].empty()) return {};
    std::string key(parts[0]);
    for (size_t i = 1; i < 3; ++i) {
        key += '/';
        key += parts[i];
    }
    return key;
}

std::string ODCredentials::GetKey() const {
    return drive.empty() ? std::string() : tenantId + "/" + root + "/" + drive;
}

ODCredentials ODCredentials::WithKey(const std::string& key) const {
    ODCredentials copy = *this;
    if (key.empty()) {
        copy.drive.clear();
        return copy;
    }
    std::vector<std::string> parts = CloudCredentialsKeyParts(key, 3);
    copy.tenantId = std::move(parts[0]);
    copy.root = std::move(parts[1]);
    copy.drive = std::move(parts[2]);
    return copy;
}

bool ODCredentials::IsValid(bool containerRequired) const {
    if (tenantId.empty() || clientId.empty()) return false;
    if (containerRequired && (root.empty() || drive.empty())) return false;
    if (authType != CloudAuthType::kClientSecret) return false;
    const bool tokenValid = !accessToken.empty() && accessTokenExpires > CoreWallNow.load(std::memory_order_relaxed);
    return !clientSecret.empty() || tokenValid;
}

bool ODCredentials::operator==(const ODCredentials& other) const {
    return tenantId == other.tenantId && root == other.root && drive == other.drive && clientId == other.clientId &&
           authType == other.authType && clientSecret == other.clientSecret && accessToken == other.accessToken &&
           accessTokenExpires == other.accessTokenExpires;
}

// ---- Registry

CloudStorage::CloudStorage() {
    const auto changed = [this] { OnCredentialsChanged(); };
    s3Storage_ = std::make_shared<CredentialsStorage<S3Credentials>>(changed);
    afStorage_ = std::make_shared<CredentialsStorage<AfCredentials>>(changed);
    azStorage_ = std::make_shared<CredentialsStorage<AzCredentials>>(changed);
    gsStorage_ = std::make_shared<CredentialsStorage<GSCredentials>>(changed);
    odStorage_ = std::make_shared<CredentialsStorage<ODCredentials>>(changed);
}

CloudStorage& CloudStorage::Instance() {
    static CloudStorage instance;
    return instance;
}

std::unique_ptr<Secrets::BencodedDictWipe> CloudStorage::CopyCredentialsDict(const BencodedDict& credentials) {
    return std::make_unique<Secrets::BencodedDictWipe>(BencodedDict(credentials));
}

void CloudStorage::AddCredentialsListener(const void* owner, std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_[owner] = std::move(callback);
}

void CloudStorage::RemoveCredentialsListener(const void* owner) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_.erase(owner);
}

void CloudStorage::OnCredentialsChanged() {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (const auto& [owner, callback] : listeners_)
        if (callback) callback();
}
