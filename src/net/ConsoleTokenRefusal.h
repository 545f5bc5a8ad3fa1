#pragma once
// The one log line that explains a tunnel refused because neither side
// brought a console key token while "net.tls.require_mc_tokens" is on: the
// key exchange then fails with a bare TLS alert on the other side, which
// tells the user nothing. Agents without a management console have no such
// tokens, so the line names the setting.
//
// Threads: the network threads of the handlers; the memory of the lines
// written is process-wide and guards itself.

#include <cstddef>

class EncryptHandler;
class EncryptHandlerReturnPipe;

// Refusals remembered; past this the oldest may be logged again.
inline constexpr size_t kConsoleTokenRefusalsRemembered = 256;

// Logs the refusal of handler's tunnel once per folder, remote peer and
// remote address (for an accepted connection the address without its port,
// which changes at every attempt). pipe may be null or not know the address.
void LogConsoleTokenRefusal(const EncryptHandler& handler, const EncryptHandlerReturnPipe* pipe);

// Forgets the refusals logged so far, so that each is logged again.
void ForgetConsoleTokenRefusals();
