#pragma once
// APIv1 transfer-job methods: list, create, give paths, scripts and a time to
// live, commit, complete and remove jobs; read their activities and scans;
// the console's job entries that wait for a path.
//
// Threads: core thread, as every APIv1 handler.

#include <string>

#include "api/SyncApi.h"

class BencodedDict;

namespace SyncApi {

Error GetTransfers(const BencodedDict* params, std::string& reply);
Error GetTransferActivities(const BencodedDict* params, std::string& reply);
Error GetTransferScans(const BencodedDict* params, std::string& reply);
Error AddTransfer(const BencodedDict* params, std::string& reply);
Error RemoveTransfer(const BencodedDict* params, std::string& reply);
Error AddTransferPath(const BencodedDict* params, std::string& reply);
// The job's refusal of a script or of the commit is the reply's "error"
// and "message".
Error SetTransferCommand(const BencodedDict* params, std::string& reply);
// The job's refusal to complete in its state is the reply's "error" and
// "message".
Error SetTransferCompleted(const BencodedDict* params, std::string& reply);
Error SetTransferTtl(const BencodedDict* params, std::string& reply);
Error GetBaseTransferInfo(const BencodedDict* params, std::string& reply);
Error GetPostponedJobs(const BencodedDict* params, std::string& reply);
Error SetPostponedJobPath(const BencodedDict* params, std::string& reply);

}  // namespace SyncApi
