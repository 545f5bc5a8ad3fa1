#include "transfer/CloudCredentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>

#include "crypto/AppSecrets.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/path/CloudPrefix.h"
#include "util/time/CoreClock.h"

// ---- Locations

std::optional<CloudPathView> CloudPathView::Parse(std::string_view text) {
    if (!HasCloudPathPrefix(text.data(), text.size())) return std::nullopt;
    std::vector<std::string_view> parts;
    size_t i = kCloudPathPrefix.size();
    while (i < text.size()) {
        const size_t end = std::min(text.find('/', i), text.size());
        if (end > i) parts.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    if (parts.empty()) return std::nullopt;
    CloudPathView path;
    path.provider_ = parts[0];
    const size_t resources = path.provider_ == "od" ? 3 : 2;
    size_t next = 1;
    for (; next < parts.size() && path.resources_.size() < resources; ++next) path.resources_.push_back(parts[next]);
    path.path_.assign(parts.begin() + static_cast<std::ptrdiff_t>(next), parts.end());
    return path;
}

std::string_view CloudPathView::GetResource(size_t i) const {
    return i >= 1 && i <= resources_.size() ? resources_[i - 1] : std::string_view();
}

bool CloudPathView::IsComplete() const { return resources_.size() == (provider_ == "od" ? 3u : 2u); }

std::string CloudPathView::GetURL() const {
    std::string url = "cloud:/";
    url += provider_;
    url += '/';
    for (size_t i = 0; i < resources_.size(); ++i) {
        if (i > 0) url += '/';
        url += resources_[i];
    }
    url += '/';
    for (size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) url += '/';
        url += path_[i];
    }
    return url;
}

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
      accessSecret(CloudCredentialsSecret(dict, "accessSecret")) {
    if (dict.Get("endpoint") != nullptr) endpoint = dict.GetStringCopy("endpoint");
    if (const BencEntity* ssl = dict.Get("useSSL")) {
        const bool plain = !ssl->GetBool(true);
        if (!plain) proto = "https";
        else if (IsLoopbackEndpoint(endpoint)) proto = "http";
        else LogPrintMasked(LOG_GENERAL, "S3: plain HTTP refused for endpoint %s, HTTPS kept", endpoint.c_str());
    }
}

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

S3Credentials::S3Credentials(const S3Credentials& other, std::string otherBucket) : S3Credentials(other) {
    bucket = std::move(otherBucket);
}

void S3Credentials::Load(const BencodedDict& dict, const std::string& storageKey) {
    bucket = dict.GetStringCopy("bucket");
    if (bucket.empty()) bucket = storageKey;
    region = dict.GetStringCopy("region");
    endpoint = dict.GetStringCopy("endpoint");
    proto = dict.GetStringCopy("proto");
    authType = static_cast<CloudAuthType>(dict.GetInt("auth_type", 0));
    accessId = Secrets::String::FromProtected(dict.GetString("access_id"));
    accessSecret = Secrets::String::FromProtected(dict.GetString("access_secret"));
    sessionToken.clear();
    expiration = INT64_MAX;
}

void S3Credentials::Save(BencodedDict& dict) const {
    dict.InsertStringChecked("bucket", bucket);
    dict.InsertStringChecked("region", region);
    dict.InsertStringChecked("endpoint", endpoint);
    dict.InsertStringChecked("proto", proto);
    dict.InsertInt("auth_type", static_cast<int32_t>(authType));
    if (authType != CloudAuthType::kAccessKey) return;
    if (!GetAppSecrets().HasMasterKey()) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            LogPrintMasked(LOG_GENERAL, "S3: no master key, access keys are kept in memory only, not stored");
        return;
    }
    dict.InsertStringChecked("access_id", AppSecrets::EncryptValue(accessId));
    dict.InsertStringChecked("access_secret", AppSecrets::EncryptValue(accessSecret));
}

bool S3Credentials::IsValid(bool containerRequired) const {
    if (containerRequired && bucket.empty()) return false;
    if (region.empty() || endpoint.empty() || proto.empty()) return false;
    return authType == CloudAuthType::kInstanceRole ||
           (authType == CloudAuthType::kAccessKey && CloudCredentialsKeyPair(accessId, accessSecret));
}

bool S3Credentials::IsExpired() const {
    if (authType != CloudAuthType::kInstanceRole) return false;
    return sessionToken.empty() || CoreWallNow.load(std::memory_order_relaxed) >= expiration;
}

void S3Credentials::CopyRoleSecrets(const S3Credentials& other) {
    accessId = other.accessId;
    accessSecret = other.accessSecret;
    sessionToken = other.sessionToken;
    expiration = other.expiration;
}

// Records of no known kind compare by their location alone.
bool S3Credentials::operator==(const S3Credentials& other) const {
    if (bucket != other.bucket || region != other.region || endpoint != other.endpoint || proto != other.proto ||
        authType != other.authType)
        return false;
    if (authType != CloudAuthType::kAccessKey) return true;
    return accessId == other.accessId && accessSecret == other.accessSecret && sessionToken == other.sessionToken;
}

const std::vector<std::string>& S3Credentials::GetSecretKeys() {
    static const std::vector<std::string> kKeys = {"access_id", "access_secret", "accessID", "accessSecret"};
    return kKeys;
}

bool IsLoopbackEndpoint(std::string_view endpoint) {
    std::string host;
    if (endpoint.starts_with('[')) {
        const size_t close = endpoint.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = endpoint.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        host = std::string(endpoint.substr(1, close - 1));
    } else if (std::count(endpoint.begin(), endpoint.end(), ':') > 1) {
        host = std::string(endpoint);
    } else {
        host = std::string(endpoint.substr(0, endpoint.find(':')));
    }
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string AzCredentialsBase::KeyOf(const CloudPathView& path) {
    if (path.GetResource(2).empty()) return {};
    std::string key(path.GetResource(1));
    key += '/';
    key += path.GetResource(2);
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

std::string ODCredentials::KeyOf(const CloudPathView& path) {
    if (path.GetResource(3).empty()) return {};
    std::string key(path.GetResource(1));
    for (size_t i = 2; i <= 3; ++i) {
        key += '/';
        key += path.GetResource(i);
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

// ---- Stores

CloudCredentialStores::CloudCredentialStores() {
    const auto changed = [this] { OnCredentialsChanged(); };
    s3Storage_ = std::make_shared<CredentialsStorage<S3Credentials>>(changed);
    afStorage_ = std::make_shared<CredentialsStorage<AfCredentials>>(changed);
    azStorage_ = std::make_shared<CredentialsStorage<AzCredentials>>(changed);
    gsStorage_ = std::make_shared<CredentialsStorage<GSCredentials>>(changed);
    odStorage_ = std::make_shared<CredentialsStorage<ODCredentials>>(changed);
}

CloudCredentialStores& CloudCredentialStores::Instance() {
    static CloudCredentialStores instance;
    return instance;
}

std::unique_ptr<Secrets::BencodedDictWipe> CloudCredentialStores::CopyCredentialsDict(const BencodedDict& credentials) {
    return std::make_unique<Secrets::BencodedDictWipe>(BencodedDict(credentials));
}

void CloudCredentialStores::AddCredentialsListener(const void* owner, std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_[owner] = std::move(callback);
}

void CloudCredentialStores::RemoveCredentialsListener(const void* owner) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    if (listeners_.erase(owner) == 0) AssertFailed(QS_ASSERT_SOURCE("cloud/CloudStorage"), __LINE__, kAssertCode);
}

// Copies, called with no mutex held: a callback takes the core lock, and a
// thread that holds it may be storing credentials right now.
void CloudCredentialStores::OnCredentialsChanged() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(listenersMutex_);
        callbacks.reserve(listeners_.size());
        for (const auto& [owner, callback] : listeners_)
            if (callback) callbacks.push_back(callback);
    }
    for (const std::function<void()>& callback : callbacks) callback();
}
