#pragma once
// APIv1: calls named by the query parameter "method", looked up in two fixed
// tables (coroutine handlers, plain handlers) and run on the core thread.
//
// Threads: Dispatch and every handler run on the core thread; the tables are
// built during static initialisation and only read afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "util/threads/CoTask.h"

class BencodedDict;

namespace SyncApi {

// The result code of a call; the reply text counts only when it is kOk.
using Error = int;
enum : Error {
    kOk = 0,
    kNoSuchMethod = 1,
    kMissingParameter = 2,
    kInvalidParameter = 3,  // also: the parameters name nothing
    kRefused = 5,
    kPidTokenMismatch = 6,
};

// A plain handler: returns the code and, on kOk, leaves the JSON text in reply.
using Handler = std::function<Error(const BencodedDict* params, std::string& reply)>;
// A coroutine handler: starts at once, may suspend while it awaits other
// coroutines, sets code and reply before it finishes.
using CoHandler = std::function<CoTask::EagerTask(const BencodedDict* params, std::string& reply, Error& code,
                                                  CoUtil::Scheduler& scheduler)>;
using MethodMap = std::map<std::string, Handler>;
using CoMethodMap = std::map<std::string, CoHandler>;

// The setting overrides every folder and job made through APIv1 starts
// with: {"net.tls.require_mc_tokens": 0}. Built on first use, never changed.
const BencodedDict& FolderOverrides();

// The fixed tables; names compare byte by byte.
const CoMethodMap& CoMethodTable();
const MethodMap& MethodTable();

// Runs the method named (taken over) with params: code is preset to
// kNoSuchMethod; logs the request with its sensitive values masked and the
// reply. Finishes within the call unless a coroutine handler suspended: the
// caller then keeps the task and resumes it (ResumeInnermost) once per core
// loop cycle until it has finished. params, reply and code must stay valid
// until then and are read only after it finished.
CoTask::EagerTask Dispatch(std::string method, const BencodedDict& params, std::string& reply, Error& code,
                           CoUtil::Scheduler& scheduler);
// The same over tables of the caller's (the fixed ones are what Dispatch uses).
CoTask::EagerTask DispatchWith(const CoMethodMap& coMethods, const MethodMap& methods, std::string method,
                               const BencodedDict& params, std::string& reply, Error& code,
                               CoUtil::Scheduler& scheduler);

// The message of an error reply {"error": code, "message": text}.
std::string GetErrorText(int code, const std::string& method);

// Agent information and shutdown; they ignore their parameters.
Error GetOs(const BencodedDict* params, std::string& reply);
Error GetVersion(const BencodedDict* params, std::string& reply);
Error GetSpeed(const BencodedDict* params, std::string& reply);
Error GetNetSpeed(const BencodedDict* params, std::string& reply);
Error Shutdown(const BencodedDict* params, std::string& reply);

}  // namespace SyncApi
