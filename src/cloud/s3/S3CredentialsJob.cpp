#include "cloud/s3/S3CredentialsJob.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "errors/SyncErrors.h"
#include "crypto/Secrets.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpOutgoingMessage.h"
#include "core/agent/TorrentSession.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/TextCodecs.h"
#include "util/posix/Timestamp.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kJobSource = QS_ASSERT_SOURCE("cloud/s3/S3CredentialsJob");
constexpr char kTokenPath[] = "/latest/api/token";
constexpr char kRolePath[] = "/latest/meta-data/iam/security-credentials/";
constexpr char kTokenTtlHeader[] = "X-aws-ec2-metadata-token-ttl-seconds";
constexpr char kTokenHeader[] = "X-aws-ec2-metadata-token";
constexpr char kTokenTtl[] = "300";

std::mutex& EndpointMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& EndpointOverride() {
    static std::string endpoint;
    return endpoint;
}

std::string MetadataUrl(const char* path) {
    std::lock_guard<std::mutex> lock(EndpointMutex());
    const std::string& endpoint = EndpointOverride();
    return "http://" + (endpoint.empty() ? std::string(kInstanceMetadataHost) : endpoint) + path;
}

// Overwrites the bytes the reply holds: the token, or the role's secrets.
void WipeReply(HttpServerResponse& reply) {
    if (!reply.body.empty()) WipeBytes(reply.body.data(), reply.body.size());
}

void WipeText(const std::string& text) {
    if (!text.empty()) WipeBytes(const_cast<char*>(text.data()), text.size());
}

// One blocking metadata request with its header; never null.
std::shared_ptr<HttpServerResponse> MetadataRequest(HttpConnectionPool* pool, HttpMethod method, std::string url,
                                                    const char* header, std::string_view value) {
    if (pool == nullptr) return HttpConnectionPool::Synthetic(SE_NET_RESTART);
    std::string shown = url;
    HttpRequest request(method, url, std::move(shown), true);
    request.SetHeader(header, value);
    if (method == HTTP_PUT) request.SetHeader("Content-Length", "0");
    // The bodies are the session token and the role's secrets.
    request.hideResponseBody = true;
    request.timeoutSeconds = S3CredentialsJob::kTimeoutSeconds;
    return pool->SendRequest(std::move(request));
}

void LogFailed(const char* line, const HttpServerResponse& reply) {
    LogPrintMasked(LOG_GENERAL, line, static_cast<unsigned long long>(reply.errorCode), reply.status);
}

bool IsRoleSecretKey(const std::string& key) {
    return key == "SecretAccessKey" || key == "Token" || key == "AccessKeyId";
}

// A copy for the log: the secret, the token and the access key id, at any
// depth, replaced by what they are.
BencEntity MaskedCopy(const BencEntity& value) {
    if (value.GetType() == BENC_DICT) {
        BencodedDict copy;
        for (const auto& [key, member] : value.GetDictMap()) {
            if (key == "SecretAccessKey") copy.InsertCString(key.c_str(), "<secret key>");
            else if (key == "Token") copy.InsertCString(key.c_str(), "<token>");
            else if (key == "AccessKeyId") copy.InsertCString(key.c_str(), "<access key id>");
            else copy.Insert(key.c_str(), MaskedCopy(member));
        }
        return copy;
    }
    if (value.GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(value);
        BencodedList copy;
        for (size_t i = 0; i < list.GetCount(); ++i) copy.Append(MaskedCopy(*list.At(i)));
        return copy;
    }
    return value;
}

// Overwrites the role's secrets in the parsed reply, at any depth.
void WipeSecrets(BencEntity& value) {
    if (value.GetType() == BENC_DICT) {
        value.VisitDictEntries([](const std::string& key, BencEntity* member) {
            if (IsRoleSecretKey(key) && member->GetType() == BENC_STRING) WipeText(member->GetString());
            else WipeSecrets(*member);
            return true;
        });
    } else if (value.GetType() == BENC_LIST) {
        auto& list = static_cast<BencodedList&>(value);
        for (size_t i = 0; i < list.GetCount(); ++i) WipeSecrets(*list.At(i));
    }
}

// The member as a non-empty text; null otherwise.
const std::string* NonEmptyText(const BencodedDict& dict, const char* key) {
    const BencEntity* value = dict.Get(key);
    if (value == nullptr || value->GetType() != BENC_STRING || value->GetString().empty()) return nullptr;
    return &value->GetString();
}

bool IsRoleNameByte(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr(S3CredentialsJob::kRoleNameMarks, c) != nullptr;
}

}  // namespace

bool SetInstanceMetadataEndpointForTesting(const std::string& endpoint) {
    if (!endpoint.empty() && !IsLoopbackEndpoint(endpoint)) return false;
    std::lock_guard<std::mutex> lock(EndpointMutex());
    EndpointOverride() = endpoint;
    return true;
}

HttpPoolSource CloudHttpPoolSource() {
    return [] { return TorrentSession::GetHttpPool(); };
}

// ---- Worker thread: the fetch

S3CredentialsJob::S3CredentialsJob(Callback callback, HttpPoolSource pool)
    : callback_(std::move(callback)), pool_(std::move(pool)) {}

// A queue dropped at shutdown deletes the job unrun: the provider still
// hears that this fetch is over.
S3CredentialsJob::~S3CredentialsJob() { Deliver(); }

bool S3CredentialsJob::Complete() {
    Deliver();
    return true;
}

void S3CredentialsJob::Deliver() {
    if (!callback_) return;
    Callback callback = std::move(callback_);
    callback_ = nullptr;
    callback(std::move(credentials_));
}

std::string S3CredentialsJob::RoleNameOf(std::string_view reply) {
    std::string_view line = reply.substr(0, reply.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.size() > kMaxRoleName) return {};
    for (const char c : line)
        if (!IsRoleNameByte(static_cast<unsigned char>(c))) return {};
    return std::string(line);
}

bool S3CredentialsJob::Perform() {
    HttpConnectionPool* pool = pool_ ? pool_() : nullptr;

    std::shared_ptr<HttpServerResponse> reply = MetadataRequest(pool, HTTP_PUT, MetadataUrl(kTokenPath),
                                                                kTokenTtlHeader, kTokenTtl);
    if (reply->IsError()) {
        LogFailed("S3_CREDS: IMDSv2 token request failed, error = %Lu (%d)", *reply);
        return true;
    }
    const Secrets::String token(reply->GetBodyAsString());
    WipeReply(*reply);

    reply = MetadataRequest(pool, HTTP_GET, MetadataUrl(kRolePath), kTokenHeader, token.View());
    if (reply->IsError()) {
        LogFailed("S3_CREDS: IAM role name request failed, error = %Lu (%d)", *reply);
        return true;
    }
    // The name goes into the next request's path: only a name of the
    // service's own alphabet, never a path of the reply's choosing.
    const std::string role = RoleNameOf(reply->GetBodyAsString());
    if (role.empty()) {
        LogPrintMasked(LOG_GENERAL, "S3_CREDS: IAM role name reply is not a role name (%d bytes)",
                       static_cast<int>(reply->body.size()));
        return true;
    }

    reply = MetadataRequest(pool, HTTP_GET, MetadataUrl(kRolePath) + UrlEncode(role), kTokenHeader, token.View());
    if (reply->IsError()) {
        LogFailed("S3_CREDS: IAM credentials request failed, error = %Lu (%d)", *reply);
        WipeReply(*reply);
        return true;
    }
    std::optional<BencJson::Parser> parser;
    {
        std::string text = reply->GetBodyAsString();
        WipeReply(*reply);
        const bool parsed = BencJson::ParseText(parser, text.data(), static_cast<int64_t>(text.size()));
        Secrets::WipeString(text);
        if (!parsed) {
            if (parser) WipeSecrets(parser->Root());
            LogPrintMasked(LOG_GENERAL, "S3_CREDS: Failed to parse IAM credentials json");
            ReportAssertFailure(kJobSource, __LINE__, kAssertCode);
            return true;
        }
    }
    BencodedList& root = parser->Root();
    const BencodedDict* dict = root.GetDict(0);
    const std::string* accessId = dict != nullptr ? NonEmptyText(*dict, "AccessKeyId") : nullptr;
    const std::string* secret = dict != nullptr ? NonEmptyText(*dict, "SecretAccessKey") : nullptr;
    const std::string* sessionToken = dict != nullptr ? NonEmptyText(*dict, "Token") : nullptr;
    const std::string* expiration = dict != nullptr ? NonEmptyText(*dict, "Expiration") : nullptr;
    if (accessId == nullptr || secret == nullptr || sessionToken == nullptr || expiration == nullptr) {
        // Only a document of the service's form is shown; its secrets masked.
        const std::string shown = dict != nullptr ? BencToJson(MaskedCopy(*dict)) : std::string("(not an object)");
        WipeSecrets(root);
        LogPrintMasked(LOG_GENERAL, "S3_CREDS: Bad IAM credentials json: %s", shown.c_str());
        ReportAssertFailure(kJobSource, __LINE__, kAssertCode);
        return true;
    }
    // Secrets without a time they end are never kept.
    const int64_t expires = Timestamp::Parse(*expiration, kTimestampIso8601, kTimestampRoundDown).seconds;
    if (expires <= 0) {
        LogPrintMasked(LOG_GENERAL, "S3_CREDS: IAM credentials expiration \"%s\" is not a time", expiration->c_str());
        WipeSecrets(root);
        return true;
    }
    credentials_.accessId = Secrets::String(std::string_view(*accessId));
    credentials_.accessSecret = Secrets::String(std::string_view(*secret));
    credentials_.sessionToken = Secrets::String(std::string_view(*sessionToken));
    credentials_.expiration = expires;
    WipeSecrets(root);
    return true;
}
