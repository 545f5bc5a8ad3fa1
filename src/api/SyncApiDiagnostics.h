#pragma once
// APIv1 diagnostics and network methods: debug masks, peer ids, rate limits,
// single-path removal and download cancellation, the speed test, warnings,
// connectivity, induced faults and the console address.
//
// Threads: core thread, as every APIv1 handler; the speed test's status
// lines may arrive on other threads and are kept under a mutex.

#include <string>

#include "api/SyncApi.h"

namespace SyncApi {

Error SetDebugOptions(const BencodedDict* params, std::string& reply);
Error GetPeerId(const BencodedDict* params, std::string& reply);
Error CancelDownloading(const BencodedDict* params, std::string& reply);
Error SetSpeedLimits(const BencodedDict* params, std::string& reply);
Error GetSpeedLimits(const BencodedDict* params, std::string& reply);
Error IsSyncing(const BencodedDict* params, std::string& reply);
Error RemovePath(const BencodedDict* params, std::string& reply);
Error SimulateUnhandledException(const BencodedDict* params, std::string& reply);
Error TestNetworkSpeed(const BencodedDict* params, std::string& reply);
Error GetMaxEventId(const BencodedDict* params, std::string& reply);
Error SetServerAddr(const BencodedDict* params, std::string& reply);
Error GetServerSharedLocks(const BencodedDict* params, std::string& reply);
Error IgnoreWarning(const BencodedDict* params, std::string& reply);
Error GetConnectivityReport(const BencodedDict* params, std::string& reply);
Error BreakFsAccess(const BencodedDict* params, std::string& reply);
Error GetPeerIdB32ToHashKey64Map(const BencodedDict* params, std::string& reply);

}  // namespace SyncApi
