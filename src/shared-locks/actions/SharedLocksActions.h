#pragma once
// The console's lock actions: "getSharedLocksList" pages through a folder's
// locks, "forceRevokeSharedLocks" closes named locks at once and those a
// "where" clause matches on a worker. Refusals are final replies with an
// error text and no error code; results travel as text in "info".
//
// Threads: the actions run where the console's actions are dispatched (the
// core thread, core lock held); their jobs run on the console-action
// workers and complete on the core thread.

#include <string>

class BencodedDict;
class MCActionsHandler;

namespace SharedLocksActions {

bool GetSharedLocksList(MCActionsHandler& handler, const std::string& token, const BencodedDict& request);
bool ForceRevokeSharedLocks(MCActionsHandler& handler, const std::string& token, const BencodedDict& request);

// Hands both to the console's action table; the program calls it at start.
void Install();

}  // namespace SharedLocksActions
