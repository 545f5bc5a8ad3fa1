#include "jqv/CloudStorages.h"

#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kCloudPolicyLog = 0x20200000;

}  // namespace

const std::set<std::string, std::less<>>& CloudSecretKeyNames() {
    // S3 and Google Storage; Azure Blob and Files; OneDrive.
    static const std::set<std::string, std::less<>> kNames = {
        "access_id",   "access_secret", "accessID",      "accessSecret",  // s3, gs
        "key",         "sas_token",     "sasToken",                       // azure, af
        "access_token", "client_secret", "accessToken",  "clientSecret",  // od
    };
    return kNames;
}

namespace PolicyCloudStorages {

void ApplyStorages(const BencodedList& storages) {
    LogPrintMasked(kCloudPolicyLog, "JQV: %u cloud storage entries received, kept with the policy",
                   static_cast<unsigned>(storages.GetCount()));
}

}  // namespace PolicyCloudStorages
