#include "transfer/JobPathCredentials.h"

#include <string>

#include "transfer/CloudCredentials.h"
#include "util/print/LogPrint.h"

namespace {

template <class Credentials>
void ResolveCredentials(CloudCredentialStores::CredentialsStorage<Credentials>& store, const CloudPathView& path,
                        bool* found) {
    const std::string key = Credentials::KeyOf(path);
    if (store.Get(key).IsValid(false)) {
        *found = true;
        return;
    }
    const std::string defaultKey;
    const Credentials fallback = store.Get(defaultKey);
    if (fallback.IsValid(false)) {
        store.Set(fallback.WithKey(key), true);
        LogPrintMasked(LOG_GENERAL, "Extended credentials for %s from id '%s'", path.GetURL().c_str(),
                       defaultKey.c_str());
        *found = true;
        return;
    }
    LogPrintMasked(LOG_GENERAL, "No credentials for %s", path.GetURL().c_str());
}

}  // namespace

void ResolveJobPathCredentials(CloudCredentialStores& storage, const CloudPathView& path, bool* found) {
    const std::string_view provider = path.GetProvider();
    if (provider == "s3") ResolveCredentials(storage.S3(), path, found);
    else if (provider == "gs") ResolveCredentials(storage.GS(), path, found);
    else if (provider == "af") ResolveCredentials(storage.Af(), path, found);
    else if (provider == "azure") ResolveCredentials(storage.Az(), path, found);
    else if (provider == "od") ResolveCredentials(storage.OD(), path, found);
}
