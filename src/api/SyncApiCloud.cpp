// APIv1 set_cloud_credentials.

#include "api/SyncApiCloud.h"

#include <string_view>

#include "api/SyncApiParams.h"
#include "cloud/CloudStorage.h"
#include "core/transfer/CloudCredentials.h"
#include "util/bencode/bencoding.h"

namespace SyncApi {

namespace {

// Straight from the parameter into the wiping holder.
Secrets::String SecretText(const BencodedDict& params, const char* key) {
    return Secrets::String(params.GetStringView(key));
}

// "endpoint" and "proto" when given; false for a protocol that is not
// "https", or "http" to an endpoint that is not this machine.
template <class Credentials>
bool ApplyEndpoint(const BencodedDict& params, Credentials& record) {
    if (params.Get("endpoint") != nullptr) record.endpoint = Text(params, "endpoint");
    if (params.Get("proto") != nullptr) record.proto = Text(params, "proto");
    if (record.proto == "https") return true;
    if (record.proto != "http") return false;
    // The OneDrive endpoint carries its version path after the host.
    const std::string_view host = std::string_view(record.endpoint).substr(0, record.endpoint.find('/'));
    return IsLoopbackEndpoint(host);
}

template <class Credentials>
Error Store(const BencodedDict& params, Credentials&& record, std::string& reply) {
    if (!ApplyEndpoint(params, record)) return kInvalidParameter;
    if (!record.IsValid(true)) return kMissingParameter;
    CloudStorage::Instance().Store<std::decay_t<Credentials>>().Set(std::move(record), true);
    reply = "{\"error\":0}";
    return kOk;
}

}  // namespace

Error SetCloudCredentials(const BencodedDict* params, std::string& reply) {
    if (params->Get("provider") == nullptr) return kMissingParameter;
    const std::string provider = Text(*params, "provider");
    if (provider == "s3") {
        S3Credentials record;
        record.authType = CloudAuthType::kAccessKey;
        record.accessId = SecretText(*params, "key");
        record.accessSecret = SecretText(*params, "secret");
        record.bucket = Text(*params, "bucket");
        record.region = Text(*params, "region");
        return Store(*params, std::move(record), reply);
    }
    if (provider == "azure" || provider == "af") {
        const auto fill = [&](AzCredentialsBase& record) {
            record.authType = CloudAuthType::kAccountKey;
            record.account = Text(*params, "account");
            record.container = Text(*params, "container");
            record.key = SecretText(*params, "key");
        };
        if (provider == "azure") {
            AzCredentials record;
            fill(record);
            return Store(*params, std::move(record), reply);
        }
        AfCredentials record;
        fill(record);
        return Store(*params, std::move(record), reply);
    }
    if (provider == "gs") {
        GSCredentials record;
        record.authType = CloudAuthType::kAccessKey;
        record.accessId = SecretText(*params, "key");
        record.accessSecret = SecretText(*params, "secret");
        record.bucket = Text(*params, "bucket");
        record.project = Text(*params, "project");
        return Store(*params, std::move(record), reply);
    }
    if (provider == "od") {
        ODCredentials record;
        record.authType = CloudAuthType::kClientSecret;
        record.tenant = Text(*params, "tenantId");
        record.clientId = Text(*params, "clientId");
        record.clientSecret = SecretText(*params, "clientSecret");
        record.rootName = Text(*params, "rootName");
        record.driveName = Text(*params, "driveName");
        return Store(*params, std::move(record), reply);
    }
    return kInvalidParameter;
}

}  // namespace SyncApi
