#include "core/transfer/JobPathCredentials.h"

#include <string>
#include <type_traits>

#include "core/transfer/CloudCredentials.h"
#include "util/print/LogPrint.h"

namespace {

template <class Credentials>
void ResolveCredentials(CloudCredentialStores::CredentialsStorage<Credentials>& store, const CloudPathT<std::string_view>& path,
                        bool* found) {
    // Azure records derive from the account-wide record ("account/"),
    // OneDrive ones from the tenant-wide record ("tenant//"); the others
    // from the provider's default record under the empty key.
    constexpr bool kAzure =
        std::is_base_of_v<AzCredentialsBase, Credentials> || std::is_same_v<ODCredentials, Credentials>;
    std::string key;
    std::string defaultKey;
    if constexpr (kAzure) {
        key = Credentials::GetKey(path);
        defaultKey = Credentials::GetAccountKey(path);
    } else {
        key = Credentials::KeyOf(path);
    }
    if (store.Get(key).IsValid(false)) {
        *found = true;
        return;
    }
    const Credentials fallback = store.Get(defaultKey);
    if (fallback.IsValid(false)) {
        if constexpr (kAzure || std::is_same_v<GSCredentials, Credentials>)
            store.Set(Credentials::Extend(fallback, key), true);
        else store.Set(fallback.WithKey(key), true);
        LogPrintMasked(LOG_GENERAL, "Extended credentials for %s from id '%s'", path.GetURL().c_str(),
                       defaultKey.c_str());
        *found = true;
        return;
    }
    LogPrintMasked(LOG_GENERAL, "No credentials for %s", path.GetURL().c_str());
}

}  // namespace

void ResolveJobPathCredentials(CloudCredentialStores& storage, const CloudPathT<std::string_view>& path, bool* found) {
    const std::string_view provider = path.GetProvider();
    if (provider == "s3") ResolveCredentials(storage.S3(), path, found);
    else if (provider == "gs") ResolveCredentials(storage.GS(), path, found);
    else if (provider == "af") ResolveCredentials(storage.Af(), path, found);
    else if (provider == "azure") ResolveCredentials(storage.Az(), path, found);
    else if (provider == "od") ResolveCredentials(storage.OD(), path, found);
}
