#pragma once
// Fills the uTP3 context's configuration from the settings.
//
// Threads: runs on the caller's thread (the UDP socket manager's network
// thread); touches nothing shared.

#include <string>

#include "net/utp3/Utp3Config.h"

class TransferSettings;

namespace Utp3 {

// More send threads than this cannot be steered by the dispatch thread.
constexpr unsigned kMaxSendThreads = 10;

// Fills `config` from the net.utp3.* settings. A send-thread count above
// kMaxSendThreads is refused: the answer is false, `error` holds
// "ActiveSendThreads() too many threads" and `config` is left as it was, so
// the caller keeps uTP3 off and its other transports running. A socket-read
// count below the send-thread count is raised to it and logged.
bool ApplyContextSettings(const TransferSettings& settings, ContextConfig& config, std::string& error);

}  // namespace Utp3
