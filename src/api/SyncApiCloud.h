#pragma once
// APIv1 set_cloud_credentials: one provider's credentials record from the
// call's parameters, checked, then stored in the cloud registry.
//
// Threads: core thread, as every APIv1 handler; the credential stores lock
// themselves.

#include <string>

#include "api/SyncApi.h"

class BencodedDict;

namespace SyncApi {

// "provider" "s3", "azure", "af", "gs" or "od" with its keys; "proto" "http"
// only for a loopback endpoint (a secret never travels in clear to another
// host), any other protocol than "http" and "https" refused.
Error SetCloudCredentials(const BencodedDict* params, std::string& reply);

}  // namespace SyncApi
