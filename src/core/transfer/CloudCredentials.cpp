/*
 * Turns cloud account settings into credential records for S3, Azure, GS and OD, and keeps the
 * shared stores that hold them. A record starts either from a console dictionary, through its
 * constructor, or from a saved one, through Load; the two use different field names. Save writes
 * the location in the clear and the secrets encrypted, and leaves the secrets out when there is no
 * master key. IsValid, the expiry checks and the comparisons then tell callers whether a record is
 * usable, stale or changed. Plain HTTP is accepted from console settings just for loopback
 * endpoints, which the host parsing helpers decide. CloudCredentialStores gives its stores one
 * change callback, which passes the news on to the registered listeners.
 */
#include "core/transfer/CloudCredentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>

#include "crypto/AppSecrets.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/path/CloudPrefix.h"
#include "util/time/CoreClock.h"

// ---- Records

namespace {

// A secret is never stored in the clear: without a master key the record is
// saved without it and the secret lives in memory only (logged once per kind).
bool CloudSecretsStorable(const char* kind, const char* what) {
    // With a master key this returns before touching the mutex, so the lock and the set cost
    // nothing in the normal case.
    if (GetAppSecrets().HasMasterKey()) return true;
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::lock_guard<std::mutex> lock(mutex);
    // insert reports true just the first time a kind is seen, so a second Save of an "S3" record
    // without a master key logs nothing. The set is shared between threads, hence the lock above.
    if (logged.insert(kind).second)
        LogPrintMasked(LOG_GENERAL, "%s: no master key, %s are kept in memory only, not stored", kind, what);
    return false;
}

// Half a pair is as useless as none: an id without its secret, or the reverse, fails.
bool CloudCredentialsKeyPair(const Secrets::String& id, const Secrets::String& secret) {
    return !id.empty() && !secret.empty();
}

// Maps the console's word to one of the kinds the provider offers. "key" stands for two kinds, so
// the offered list settles which one: S3 and GS get kAccessKey, Azure gets kAccountKey. A word the
// provider doesn't offer, such as "iam" for GS, gives kNone, which the IsValid methods reject.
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

// The console's "useSSL": true only as a non-zero number or true (a text
// never counts); otherwise "http", but only for a loopback endpoint.
void CloudConsoleProto(const BencEntity& ssl, std::string_view host, const char* provider, std::string& proto) {
    const BencType type = ssl.GetType();
    // The type is tested before the value is read, so no text conversion can take part: the
    // integer 2 counts as secure, the text "1" does not.
    const bool secure = ((type == BENC_INT || type == BENC_BIGINT) && ssl.GetInt64(0) != 0) ||
                        (type == BENC_BOOL && ssl.GetBool(false));
    // There are three outcomes: HTTPS asked for, HTTP granted to a loopback host, or HTTP refused,
    // which leaves proto as the caller had it. The host is a view that need not end in a null
    // byte, so the log call passes its length along with the pointer.
    if (secure) proto = "https";
    else if (IsLoopbackEndpoint(host)) proto = "http";
    else
        LogPrintMasked(LOG_GENERAL, "%s: plain HTTP refused for endpoint %.*s, HTTPS kept", provider,
                       static_cast<int>(host.size()), host.data());
}

}  // namespace

S3Credentials::S3Credentials(const BencodedDict& dict)
    : bucket(dict.GetStringCopy("bucket")),
      region(dict.GetStringCopy("region")),
      authType(CloudAuthTypeOf(dict, {CloudAuthType::kAccessKey, CloudAuthType::kInstanceRole})),
      accessId(CloudCredentialsSecret(dict, "accessID")),
      accessSecret(CloudCredentialsSecret(dict, "accessSecret")) {
    // The endpoint is replaced only when the field is present, so a missing one keeps the member's
    // initial value. This must come before useSSL is handled, because the loopback test reads the
    // final endpoint.
    if (dict.Get("endpoint") != nullptr) endpoint = dict.GetStringCopy("endpoint");
    if (const BencEntity* ssl = dict.Get("useSSL")) {
        const bool plain = !ssl->GetBool(true);
        if (!plain) proto = "https";
        else if (IsLoopbackEndpoint(endpoint)) proto = "http";
        else LogPrintMasked(LOG_GENERAL, "S3: plain HTTP refused for endpoint %s, HTTPS kept", endpoint.c_str());
    }
}

AzCredentialsBase::AzCredentialsBase(const BencodedDict& dict, std::string_view defaultEndpoint)
    : account(dict.GetStringCopy("account")),
      container(dict.GetStringCopy("container")),
      endpoint(defaultEndpoint),
      authType(CloudAuthTypeOf(dict, {CloudAuthType::kAccountKey, CloudAuthType::kSasToken})),
      key(CloudCredentialsSecret(dict, "key")),
      sasToken(CloudCredentialsSecret(dict, "sasToken")) {
    // The default endpoint gives way to any endpoint field that is present, even an empty one,
    // which IsValid later rejects.
    if (dict.Get("endpoint") != nullptr) endpoint = dict.GetStringCopy("endpoint");
}

// The emulator is recognised by its address, never by a text prefix: a
// host such as "127.0.0.1.example.net" is a remote name and keeps HTTPS.
AzCredentials::AzCredentials(const BencodedDict& dict) : AzCredentialsBase(dict, kAzDefaultEndpoint) {
    // The base constructor has finished by now, so account, key and endpoint hold their final
    // values. All three must match; the name "localhost" is not enough here, since this test takes
    // numeric addresses only.
    if (account == kAzEmulatorAccount && key.View() == kAzEmulatorKey && IsLoopbackAddressEndpoint(endpoint))
        proto = "http";
}

GSCredentials::GSCredentials(const BencodedDict& dict)
    : bucket(dict.GetStringCopy("bucket")),
      project(dict.GetStringCopy("project")),
      authType(CloudAuthTypeOf(dict, {CloudAuthType::kAccessKey})),
      accessId(CloudCredentialsSecret(dict, "accessID")),
      accessSecret(CloudCredentialsSecret(dict, "accessSecret")) {
    if (dict.Get("endpoint") != nullptr) endpoint = dict.GetStringCopy("endpoint");
    // The endpoint is already settled at this point; CloudConsoleProto needs it to judge whether
    // HTTP may be used.
    if (const BencEntity* ssl = dict.Get("useSSL")) CloudConsoleProto(*ssl, endpoint, "GS", proto);
}

ODCredentials::ODCredentials(const BencodedDict& dict)
    : tenant(dict.GetStringCopy("tenantId")),
      authType(CloudAuthTypeOf(dict, {CloudAuthType::kClientSecret})),
      accessToken(CloudCredentialsSecret(dict, "accessToken")),
      clientId(dict.GetStringCopy("clientId")),
      clientSecret(CloudCredentialsSecret(dict, "clientSecret")),
      rootName(dict.GetStringCopy("root")),
      driveName(dict.GetStringCopy("drive")) {
    // The endpoint here may carry a path, which would spoil the loopback test.
    // "localhost:8080/v1.0" is cut at the slash to "localhost:8080"; without a slash, find gives
    // npos and substr keeps the whole text.
    if (dict.Get("endpoint") != nullptr) endpoint = dict.GetStringCopy("endpoint");
    // The host part of "host:port/v1.0".
    if (const BencEntity* ssl = dict.Get("useSSL"))
        CloudConsoleProto(*ssl, std::string_view(endpoint).substr(0, endpoint.find('/')), "OD", proto);
}

// Copies the whole record first, including any role session token and its expiry, then changes the
// bucket alone.
S3Credentials::S3Credentials(const S3Credentials& other, std::string otherBucket) : S3Credentials(other) {
    bucket = std::move(otherBucket);
}

void S3Credentials::Load(const BencodedDict& dict, const std::string& storageKey) {
    bucket = dict.GetStringCopy("bucket");
    // A saved record without a bucket name takes the key it was stored under.
    if (bucket.empty()) bucket = storageKey;
    region = dict.GetStringCopy("region");
    endpoint = dict.GetStringCopy("endpoint");
    proto = dict.GetStringCopy("proto");
    // The enum's own number is what Save wrote, so renumbering CloudAuthType would change the
    // meaning of saved S3 and GS records. A number that matches no accepted kind is caught by
    // IsValid.
    authType = static_cast<CloudAuthType>(dict.GetInt("auth_type", 0));
    accessId = Secrets::String::FromProtected(dict.GetString("access_id"));
    accessSecret = Secrets::String::FromProtected(dict.GetString("access_secret"));
    // The session token and its expiry are not part of the saved form. Clearing the token makes
    // IsExpired true for a loaded instance-role record until CopyRoleSecrets supplies a new one.
    sessionToken.clear();
    expiration = INT64_MAX;
}

void S3Credentials::Save(BencodedDict& dict) const {
    dict.InsertStringChecked("bucket", bucket);
    dict.InsertStringChecked("region", region);
    dict.InsertStringChecked("endpoint", endpoint);
    dict.InsertStringChecked("proto", proto);
    dict.InsertInt("auth_type", static_cast<int32_t>(authType));
    // Keys of an instance role are temporary and can be fetched again, so only a fixed access key
    // goes on to be stored.
    if (authType != CloudAuthType::kAccessKey) return;
    // The location fields are already written, so without a master key the record itself is still
    // saved, just without its keys.
    if (!CloudSecretsStorable("S3", "access keys")) return;
    dict.InsertStringChecked("access_id", AppSecrets::EncryptValue(accessId));
    dict.InsertStringChecked("access_secret", AppSecrets::EncryptValue(accessSecret));
}

// The bucket is checked only on request, so a record that isn't tied to a bucket can pass. An
// instance role is valid without any keys; whether they have to be fetched is for IsExpired to
// say.
bool S3Credentials::IsValid(bool containerRequired) const {
    if (containerRequired && bucket.empty()) return false;
    if (region.empty() || endpoint.empty() || proto.empty()) return false;
    return authType == CloudAuthType::kInstanceRole ||
           (authType == CloudAuthType::kAccessKey && CloudCredentialsKeyPair(accessId, accessSecret));
}

bool S3Credentials::IsExpired() const {
    if (authType != CloudAuthType::kInstanceRole) return false;
    // An empty token counts as expired whatever the stored time says. The limit itself is already
    // too late: with an expiration of 1000, a clock at 1000 gives true.
    return sessionToken.empty() || CoreWallNow.load(std::memory_order_relaxed) >= expiration;
}

// The four values belong together: a new token with the old expiration would make IsExpired give
// the wrong answer. The location and the kind stay as they are.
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
    // Instance-role records also end here. Their keys and token change with each CopyRoleSecrets,
    // and comparing them would make a renewed record look like a different one.
    if (authType != CloudAuthType::kAccessKey) return true;
    return accessId == other.accessId && accessSecret == other.accessSecret && sessionToken == other.sessionToken;
}

// Lists the secret fields under both spellings: those Save writes and those the console
// constructor reads. A new secret field needs both of its names here. The GS and OD lists follow
// the same pattern.
const std::vector<std::string>& S3Credentials::GetSecretKeys() {
    static const std::vector<std::string> kKeys = {"access_id", "access_secret", "accessID", "accessSecret"};
    return kKeys;
}

namespace {

// The host of "host", "host:port", "[v6]:port" or a bare IPv6 address;
// false for a bracket that is not closed or followed by anything but a port.
bool CloudEndpointHost(std::string_view endpoint, std::string* host) {
    // For "[::1]:9000" the closing bracket is at index 4, the rest is ":9000" and the host becomes
    // "::1". Without brackets, two or more colons can only mean a bare IPv6 address, so "::1" is
    // taken whole, while "localhost:9000" is cut at its single colon.
    if (endpoint.starts_with('[')) {
        const size_t close = endpoint.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = endpoint.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return false;
        *host = std::string(endpoint.substr(1, close - 1));
    } else if (std::count(endpoint.begin(), endpoint.end(), ':') > 1) {
        *host = std::string(endpoint);
    } else {
        *host = std::string(endpoint.substr(0, endpoint.find(':')));
    }
    return true;
}

// Parses the text as a numeric address and makes no name lookup, so a host name gives false.
bool IsLoopbackAddress(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

// Accepts the exact lower-case name "localhost" besides the numeric loopback addresses. An
// endpoint whose brackets don't parse is treated as remote.
bool IsLoopbackEndpoint(std::string_view endpoint) {
    std::string host;
    if (!CloudEndpointHost(endpoint, &host)) return false;
    return host == "localhost" || IsLoopbackAddress(host);
}

bool IsLoopbackAddressEndpoint(std::string_view endpoint) {
    std::string host;
    return CloudEndpointHost(endpoint, &host) && IsLoopbackAddress(host);
}

// Only the secret of the chosen kind counts, so a SAS record holding just an account key is
// invalid.
bool AzCredentialsBase::IsValid(bool containerRequired) const {
    if (account.empty() || (containerRequired && container.empty())) return false;
    if (endpoint.empty() || proto.empty()) return false;
    return (authType == CloudAuthType::kAccountKey && !key.empty()) ||
           (authType == CloudAuthType::kSasToken && !sasToken.empty());
}

bool AzCredentialsBase::operator==(const AzCredentialsBase& other) const {
    if (account != other.account || container != other.container || endpoint != other.endpoint ||
        proto != other.proto || authType != other.authType)
        return false;
    // Only the secret in use is compared; a leftover value in the other field doesn't make two
    // records differ. Records that agree up to here must be of one of these two kinds, as another
    // kind ends in AssertFailed.
    if (authType == CloudAuthType::kAccountKey) return key == other.key;
    if (authType == CloudAuthType::kSasToken) return sasToken == other.sasToken;
    AssertFailed(QS_ASSERT_SOURCE("cloud/azure/AzCredentials"), __LINE__, kAssertCode);
}

namespace {

// The stored numbers of the two kinds.
constexpr int32_t kAzStoredAccountKey = 1;
// These numbers are kept apart from CloudAuthType, so the enum can be reordered without touching
// saved Azure records. Save writes 0 for another kind, and Load turns any number but 1 and 2 into
// kNone.
constexpr int32_t kAzStoredSasToken = 2;

}  // namespace

void AzCredentialsBase::Load(const BencodedDict& dict, const std::string&) {
    account = dict.GetStringCopy("account");
    container = dict.GetStringCopy("container");
    endpoint = dict.GetStringCopy("endpoint");
    proto = dict.GetStringCopy("proto");
    const int32_t stored = dict.GetInt("auth_type", 0);
    authType = stored == kAzStoredAccountKey  ? CloudAuthType::kAccountKey
               : stored == kAzStoredSasToken ? CloudAuthType::kSasToken
                                              : CloudAuthType::kNone;
    // Load expects the protected form that Save produced with EncryptValue; the console
    // constructor, in contrast, takes these fields as plain text.
    key = Secrets::String::FromProtected(dict.GetString("key"));
    sasToken = Secrets::String::FromProtected(dict.GetString("sas_token"));
}

void AzCredentialsBase::Save(BencodedDict& dict) const {
    dict.InsertStringChecked("account", account);
    dict.InsertStringChecked("container", container);
    dict.InsertStringChecked("endpoint", endpoint);
    dict.InsertStringChecked("proto", proto);
    dict.InsertInt("auth_type", authType == CloudAuthType::kAccountKey ? kAzStoredAccountKey
                                : authType == CloudAuthType::kSasToken ? kAzStoredSasToken
                                                                       : 0);
    // Both secrets are written whatever the kind, so this one check covers the two of them.
    if (!CloudSecretsStorable("AZ", "keys and SAS tokens")) return;
    dict.InsertStringChecked("key", AppSecrets::EncryptValue(key));
    dict.InsertStringChecked("sas_token", AppSecrets::EncryptValue(sasToken));
}

const std::vector<std::string>& AzCredentialsBase::GetSecretKeys() {
    static const std::vector<std::string> kKeys = {"key", "sas_token", "sasToken"};
    return kKeys;
}

// With account "acct", the key "acct/photos" sets container to "photos". The slash is part of the
// prefix, so "acct2/photos" doesn't match and the container stays unchanged.
void AzCredentialsBase::ExtendTo(const std::string& storageKey) {
    const std::string prefix = account + "/";
    if (storageKey.starts_with(prefix)) container = storageKey.substr(prefix.size());
}

// Derives the record for one bucket from a project-wide one; the original is left untouched.
GSCredentials GSCredentials::Extend(const GSCredentials& projectWide, const std::string& bucketName) {
    GSCredentials copy = projectWide;
    copy.bucket = bucketName;
    return copy;
}

void GSCredentials::Load(const BencodedDict& dict, const std::string&) {
    bucket = dict.GetStringCopy("bucket");
    project = dict.GetStringCopy("project");
    endpoint = dict.GetStringCopy("endpoint");
    proto = dict.GetStringCopy("proto");
    authType = static_cast<CloudAuthType>(dict.GetInt("auth_type", 0));
    accessId = Secrets::String::FromProtected(dict.GetString("access_id"));
    accessSecret = Secrets::String::FromProtected(dict.GetString("access_secret"));
}

void GSCredentials::Save(BencodedDict& dict) const {
    dict.InsertStringChecked("bucket", bucket);
    dict.InsertStringChecked("project", project);
    dict.InsertStringChecked("endpoint", endpoint);
    dict.InsertStringChecked("proto", proto);
    dict.InsertInt("auth_type", static_cast<int32_t>(authType));
    if (!CloudSecretsStorable("GS", "HMAC keys")) return;
    dict.InsertStringChecked("access_id", AppSecrets::EncryptValue(accessId));
    dict.InsertStringChecked("access_secret", AppSecrets::EncryptValue(accessSecret));
}

bool GSCredentials::IsValid(bool containerRequired) const {
    if (containerRequired && bucket.empty()) return false;
    if (project.empty() || endpoint.empty() || proto.empty()) return false;
    return authType == CloudAuthType::kAccessKey && CloudCredentialsKeyPair(accessId, accessSecret);
}

// Unlike the S3 comparison, this one compares the keys whatever the kind, as GS offers no role
// with changing keys.
bool GSCredentials::operator==(const GSCredentials& other) const {
    return bucket == other.bucket && project == other.project && endpoint == other.endpoint && proto == other.proto &&
           authType == other.authType && accessId == other.accessId && accessSecret == other.accessSecret;
}

const std::vector<std::string>& GSCredentials::GetSecretKeys() {
    static const std::vector<std::string> kKeys = {"access_id", "access_secret", "accessID", "accessSecret"};
    return kKeys;
}

namespace {

// The stored number of the client secret.
constexpr int32_t kODStoredClientSecret = 1;

}  // namespace

void ODCredentials::Load(const BencodedDict& dict, const std::string&) {
    endpoint = dict.GetStringCopy("endpoint");
    proto = dict.GetStringCopy("proto");
    tenant = dict.GetStringCopy("tenant_id");
    root = dict.GetStringCopy("root");
    rootName = dict.GetStringCopy("root_name");
    driveName = dict.GetStringCopy("drive_name");
    authType = dict.GetInt("auth_type", 0) == kODStoredClientSecret ? CloudAuthType::kClientSecret
                                                                    : CloudAuthType::kNone;
    accessToken = Secrets::String::FromProtected(dict.GetString("access_token"));
    clientId = dict.GetStringCopy("client_id");
    clientSecret = Secrets::String::FromProtected(dict.GetString("client_secret"));
    expiration = dict.GetInt64("expiration", 0);
    // Looked-up ids are not saved. Emptying them makes AreIdsExpired true for a record that has
    // names, so the ids are looked up again after a load.
    siteId.clear();
    driveId.clear();
    idsExpiration = 0;
    // Starts from a fresh error so that nothing from an earlier state of this object survives the
    // early returns below.
    error = ErrorInfo();
    const std::string& stored = dict.GetString("error");
    if (stored.empty()) {
        // No error of its own: failed until a renewal succeeds.
        error.http_status = 0;
        return;
    }
    // The error is stored as a bencoded dictionary inside a string field, so it is decoded a
    // second time here.
    const BencodedDict decoded(ByteVector(stored.data(), stored.size()));
    if (decoded.GetType() != BENC_DICT) {
        // Unreadable error data is marked with -1 in the three numeric fields, which keeps it
        // apart from the zeros used for values that are absent.
        error.code = static_cast<SYNC_ERROR>(-1);
        error.system_error = -1;
        error.http_status = -1;
        return;
    }
    error.message = decoded.GetStringCopy("message");
    error.code = static_cast<SYNC_ERROR>(decoded.GetInt64("sync_error", 0));
    error.system_error = decoded.GetInt("system_error", 0);
    error.http_status = decoded.GetInt("http_code", 0);
}

void ODCredentials::Save(BencodedDict& dict) const {
    dict.InsertStringChecked("endpoint", endpoint);
    dict.InsertStringChecked("proto", proto);
    dict.InsertStringChecked("tenant_id", tenant);
    dict.InsertStringChecked("root", root);
    dict.InsertStringChecked("root_name", rootName);
    dict.InsertStringChecked("drive_name", driveName);
    dict.InsertInt("auth_type", authType == CloudAuthType::kClientSecret ? kODStoredClientSecret : 0);
    dict.InsertStringChecked("client_id", clientId);
    // Unlike the other Save methods, this one can't return early without a master key: the
    // expiration and the error still have to be written below.
    if (CloudSecretsStorable("OD", "client secrets and tokens")) {
        dict.InsertStringChecked("access_token", AppSecrets::EncryptValue(accessToken));
        dict.InsertStringChecked("client_secret", AppSecrets::EncryptValue(clientSecret));
    }
    dict.InsertInt64("expiration", expiration);
    // Builds the nested dictionary that Load decodes. It is written even when there is no error,
    // so the empty-string case in Load is for records without this field.
    BencodedDict stored;
    stored.InsertInt("http_code", error.http_status);
    stored.InsertStringChecked("message", error.message);
    stored.InsertInt64("sync_error", static_cast<int64_t>(error.code));
    stored.InsertInt("system_error", error.system_error);
    const ByteVector bytes = stored.SerializeToByteVector();
    dict.InsertStringChecked("error", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Splits the key at the first slash after the tenant. With tenant "t1", the key "t1/site/drive"
// gives rootName "site" and driveName "drive", and "t1/a/b/c" gives "a" and "b/c". A key of
// another tenant, or one without a second slash, returns the copy with its names unchanged.
ODCredentials ODCredentials::Extend(const ODCredentials& tenantWide, const std::string& storageKey) {
    ODCredentials copy = tenantWide;
    const std::string prefix = copy.tenant + "/";
    if (!storageKey.starts_with(prefix)) return copy;
    const std::string rest = storageKey.substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return copy;
    copy.rootName = rest.substr(0, slash);
    copy.driveName = rest.substr(slash + 1);
    return copy;
}

bool ODCredentials::IsValid(bool namesRequired) const {
    if (tenant.empty()) return false;
    if (namesRequired && (rootName.empty() || driveName.empty())) return false;
    if (endpoint.empty() || proto.empty() || authType != CloudAuthType::kClientSecret) return false;
    // A token alone is enough to work with for now; without one, the client id and secret are both
    // needed to obtain it.
    return !accessToken.empty() || (!clientId.empty() && !clientSecret.empty());
}

// The access token, its expiration, the looked-up ids and the last error are left out on purpose
// of this comparison: they change with a renewal, while the account stays the same.
bool ODCredentials::operator==(const ODCredentials& other) const {
    if (tenant != other.tenant || rootName != other.rootName || root != other.root || driveName != other.driveName ||
        endpoint != other.endpoint || proto != other.proto || authType != other.authType || clientId != other.clientId)
        return false;
    if (authType == CloudAuthType::kClientSecret) return clientSecret == other.clientSecret;
    AssertFailed(QS_ASSERT_SOURCE("cloud/od/ODCredentials"), __LINE__, kAssertCode);
}

bool ODCredentials::IsTokenExpired() const {
    // The clock is read with relaxed ordering because just its value matters here; no other data
    // is published through it.
    return accessToken.empty() || CoreWallNow.load(std::memory_order_relaxed) >= expiration;
}

// A name without its id means the lookup is still to be done, whatever the time. A record with
// neither names nor ids has nothing to look up, so it doesn't expire; otherwise idsExpiration
// decides.
bool ODCredentials::AreIdsExpired() const {
    if (!rootName.empty() && siteId.empty()) return true;
    if (!driveName.empty() && driveId.empty()) return true;
    if (siteId.empty() && driveId.empty()) return false;
    return CoreWallNow.load(std::memory_order_relaxed) >= idsExpiration;
}

// True if either the token or the ids are out of date. The token matters just for the
// client-secret kind, but the ids are checked for any kind.
bool ODCredentials::NeedsRefresh() const {
    if (authType == CloudAuthType::kClientSecret && IsTokenExpired()) return true;
    return AreIdsExpired();
}

const std::vector<std::string>& ODCredentials::GetSecretKeys() {
    static const std::vector<std::string> kKeys = {"access_token", "client_secret", "accessToken", "clientSecret"};
    return kKeys;
}

// ---- Stores

CloudCredentialStores::CloudCredentialStores() {
    // The stores share this one callback, so a listener learns that something changed but not in
    // which store. It captures this, so it must not be called once this object is gone.
    const auto changed = [this] { OnCredentialsChanged(); };
    s3Storage_ = std::make_shared<CredentialsStorage<S3Credentials>>(changed);
    afStorage_ = std::make_shared<CredentialsStorage<AfCredentials>>(changed);
    azStorage_ = std::make_shared<CredentialsStorage<AzCredentials>>(changed);
    gsStorage_ = std::make_shared<CredentialsStorage<GSCredentials>>(changed);
    odStorage_ = std::make_shared<CredentialsStorage<ODCredentials>>(changed);
}

CloudCredentialStores& CloudCredentialStores::Instance() {
    // Built on first use; the language guarantees that threads arriving together get one fully
    // constructed instance.
    static CloudCredentialStores instance;
    return instance;
}

// The caller owns the returned wrapper, which is built from a copy, so the dictionary passed in
// stays as it was.
std::unique_ptr<Secrets::BencodedDictWipe> CloudCredentialStores::CopyCredentialsDict(const BencodedDict& credentials) {
    return std::make_unique<Secrets::BencodedDictWipe>(BencodedDict(credentials));
}

// The owner pointer is just a key: registering the same owner again replaces its callback instead
// of adding a second.
void CloudCredentialStores::AddCredentialsListener(const void* owner, std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_[owner] = std::move(callback);
}

void CloudCredentialStores::RemoveCredentialsListener(const void* owner) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    // Removal must be paired with an earlier registration; an unknown owner is treated as a
    // programming error.
    if (listeners_.erase(owner) == 0) AssertFailed(QS_ASSERT_SOURCE("cloud/CloudStorage"), __LINE__, kAssertCode);
}

// Copies, called with no mutex held: a callback takes the core lock, and a
// thread that holds it may be storing credentials right now.
void CloudCredentialStores::OnCredentialsChanged() {
    std::vector<std::function<void()>> callbacks;
    {
        // The lock covers just the copying, so a callback may itself add or remove listeners
        // without blocking on this mutex. Such a change takes effect from the next notification,
        // as the current one works from the copied list. Empty callbacks are skipped because
        // calling an empty std::function throws.
        std::lock_guard<std::mutex> lock(listenersMutex_);
        callbacks.reserve(listeners_.size());
        for (const auto& [owner, callback] : listeners_)
            if (callback) callbacks.push_back(callback);
    }
    for (const std::function<void()>& callback : callbacks) callback();
}
