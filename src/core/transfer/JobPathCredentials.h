#pragma once
// Whether the agent holds credentials for a job's cloud path: its own, under
// the path's storage key, or its provider's default ones (the entry under
// the empty key; for "azure" and "af" the account-wide record under the
// account and "/"), which are then copied to the path's key and stored.
//
// Threads: the core thread; each store's mutex is held only for a copy or
// an update, never across the checks or the log.

#include <string_view>

#include "util/path/CloudPath.h"

class CloudCredentialStores;

// Sets *found when credentials for path exist after the call; never clears
// it. A provider other than "s3", "gs", "af", "azure" and "od" finds nothing
// and logs nothing.
void ResolveJobPathCredentials(CloudCredentialStores& storage, const CloudPathT<std::string_view>& path, bool* found);
