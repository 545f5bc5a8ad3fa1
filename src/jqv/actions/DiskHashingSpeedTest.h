#pragma once
// The disk hashing and listing speed test ("testDiskPerformance"): started
// by the action handler, which owns the action's entry; this unit owns the
// test itself. Core thread, under the core lock.

#include <string>

class BencodedDict;
class MCActionsHandler;

// Starts the test for the request, or answers it; true when a test runs.
bool StartHashingSpeedTest(MCActionsHandler& handler, const std::string& token, const BencodedDict& request);
