#pragma once
// The dictionary form of one scan record, and the local API's answers about
// a folder's scans.
//
// Threads: plain functions over values; the answers read the controller and
// run on the core thread with the core lock held.

#include <string>

class BencodedDict;
class SharedScanState;
class SyncFilesController;

// One scan as a dictionary. The root is written relative to basePath when it
// is basePath or lies under it; an empty basePath keeps it absolute. A scan
// that did not run (status 0) or was aborted carries no duration or counters.
void WriteScanRecord(const SharedScanState& state, BencodedDict& out, const std::string& basePath);
// A relative root is joined to rootPath. A record stored while its scan ran
// comes back aborted with the reason "shutdown".
SharedScanState ReadScanRecord(const BencodedDict& record, const std::string& rootPath);

// {"scans": the controller's scans with roots relative to its folder,
// "error": 0}; a missing folder (null) gets "error" SE_INVALID_PARAMETER_VALUE.
BencodedDict AnswerFolderScansRequest(const SyncFilesController* controller);
// Sets lazy indexing; false for a missing folder.
bool AnswerLazyIndexingRequest(SyncFilesController* controller, bool lazy);
