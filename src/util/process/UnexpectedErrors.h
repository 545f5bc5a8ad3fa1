#pragma once
// The unexpected-errors trap: an operator lists error conditions in
// ORVANTI_SYNC_UNEXPECTED_ERRORS and the process stops where one occurs.
// Conditions are named by the constants below and compared by address, so
// callers pass the constant itself, never a copy of its text.

#include <vector>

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
// The armed names in order; a name may appear more than once.
const std::vector<const char*>& GetArmedList();

}  // namespace UnexpectedErrors
