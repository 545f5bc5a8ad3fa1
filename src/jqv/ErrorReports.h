#pragma once
// Errors as the console reads them: the agent-wide "errors" list of the core
// state and each share's "errors" list of its folder state. Codes travel as
// their "SE_" names, never as numbers.
//
// Threads: the core thread (or the core lock held), where the core state and
// the folder states are read.

#include <cstddef>
#include <string>

#include "errors/SyncErrors.h"

class BencodedDict;
class CoreState;
class FolderState;

// Codes the agent-wide list never carries: conditions of the console
// connection itself and of peers the console already knows about.
bool IsCoreErrorHiddenFromConsole(SYNC_ERROR code);

// Appends {"code", "description"} per shown core error to report's "errors"
// (made when missing); the number of its elements.
size_t FillCoreErrors(BencodedDict& report, CoreState& state);

// The share record's "errors": shown, active, newly flagged entries with a
// code, in the folder state's order.
void FillShareErrors(const FolderState& state, BencodedDict& record);

// {"policy_id", "shares": {id: {"id", "errors": [{"code", "description"}]}}};
// an empty text is replaced by the code's user text.
BencodedDict MakeShareErrorReport(int64_t policyId, const std::string& shareId, SYNC_ERROR code,
                                  const std::string& text);
// {"policy_id", "shares": {id: {"id", "status"}}}.
BencodedDict MakeShareStatusReport(int64_t policyId, const std::string& shareId, const std::string& status);
