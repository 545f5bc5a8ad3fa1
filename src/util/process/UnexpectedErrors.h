#pragma once
// The unexpected-errors trap: an operator lists error conditions in
// ORVANTI_SYNC_UNEXPECTED_ERRORS and the process stops where one occurs.
// Conditions are named by the constants below and compared by address, so
// callers pass the constant itself, never a copy of its text.

#include <vector>

class IdleMeter;

namespace UnexpectedErrors {

extern const char kTunnel[];
extern const char kBencodingDecode[];
extern const char kCompression[];
extern const char kEncryption[];
extern const char kPieceChecksum[];
extern const char kTorrentTimeout[];
extern const char kHTTPIncompleteResponse[];
extern const char kMTLongTask[];

// Reads the environment variable and replaces the armed list. Called once at
// the end of start-up, before other threads check.
void Init();
// Stops the process (fatal assertion) when the name is armed; else nothing.
void Check(const char* name);
// On the message thread when its loop starts: when kMTLongTask is armed,
// unblocks SIGUSR2 here, makes it end the process in this thread, and starts
// a thread that sends it when one pass of work (the meter's busy-since mark)
// outlasts a 50 ms look. Nothing otherwise.
void StartWatcher(IdleMeter* meter);
// Ends and joins the watcher thread when one runs.
void StopWatcher();
// The armed names in order; a name may appear more than once.
const std::vector<const char*>& GetArmedList();

}  // namespace UnexpectedErrors
