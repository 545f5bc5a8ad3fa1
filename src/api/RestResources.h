#pragma once
// The REST v3 resources under "/api/v3/": the token, the agent ("client"),
// its tags, the runs of folders and jobs, and the feed of a job run
// ("transfer"). Each is a route handler (RestRouter.h) that reads or changes
// core objects directly and returns the HTTP status; the connection writes
// the reply. Every resource answers 503 with an empty body while the core
// does not exist.
//
// Threads: core thread only (the connection runs the router there).

#include <cstddef>
#include <cstdint>
#include <string>

class BencodedDict;
class SyncApiConnection;

namespace SyncApiCommon {

struct RestRouteItem;

// The route table, in registration order.
const RestRouteItem* RestV3Routes(size_t* count);

int RestGetToken(uintptr_t userData, int authState, BencodedDict& params, std::string& contentType,
                 std::string& body, SyncApiConnection* connection);
int RestGetClient(uintptr_t userData, int authState, BencodedDict& params, std::string& contentType,
                  std::string& body, SyncApiConnection* connection);
int RestPatchClient(uintptr_t userData, int authState, BencodedDict& params, std::string& contentType,
                    std::string& body, SyncApiConnection* connection);
int RestPatchTags(uintptr_t userData, int authState, BencodedDict& params, std::string& contentType,
                  std::string& body, SyncApiConnection* connection);
int RestGetTags(uintptr_t userData, int authState, BencodedDict& params, std::string& contentType,
                std::string& body, SyncApiConnection* connection);
int RestGetRuns(uintptr_t userData, int authState, BencodedDict& params, std::string& contentType,
                std::string& body, SyncApiConnection* connection);
int RestPatchTransfer(uintptr_t userData, int authState, BencodedDict& params, std::string& contentType,
                      std::string& body, SyncApiConnection* connection);

// The agent's restart, as PATCH "client" {"restart": true} asks for it: 0
// requested, -1 already pending, else an error number. Tests swap it so that
// the test process is not ended; null restores the real one.
using RestRestartFunction = int (*)();
void SetRestRestartForTesting(RestRestartFunction restart);

}  // namespace SyncApiCommon
