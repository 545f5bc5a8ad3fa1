/*
 * Logs a refused tunnel once for each remembered combination of folder, remote peer and remote
 * address. The logging call builds that key from the handler and the pipe and asks one
 * process-wide memory whether it is new; a known key ends the call without a line. Clearing the
 * memory lets the same refusal be logged again.
 */
#include "net/ConsoleTokenRefusal.h"

#include <string>

#include "crypto/FolderKey.h"
#include "net/EncryptHandler.h"
#include "net/OnceLoggedKeys.h"
#include "util/net/SockAddr.h"
#include "util/print/LogPrint.h"

namespace {

OnceLoggedKeys& ConsoleTokenRefusalsLogged() {
    static OnceLoggedKeys logged(kConsoleTokenRefusalsRemembered);
    return logged;
}

}  // namespace

void LogConsoleTokenRefusal(const EncryptHandler& handler, const EncryptHandlerReturnPipe* pipe) {
    const bool accepted = handler.role() == EncryptHandler::kServer;
    SockAddr remote;
    std::string address = "an unknown address";
    if (pipe != nullptr && pipe->GetRemoteAddress(&remote))
        address = accepted ? remote.ToText() : remote.ToTextWithPort();
    const std::string folder = handler.keyContext() != nullptr ? handler.keyContext()->idText : std::string();
    const std::string peer = handler.remotePeer().IsSet() ? handler.remotePeer().ToString() : std::string();
    // Missing parts stay empty between the separators: with no folder, peer or address the key is
    // "||an unknown address", so such refusals share one line.
    if (!ConsoleTokenRefusalsLogged().First(folder + "|" + peer + "|" + address)) return;
    // Written whatever the log mask: without it the refusal cannot be told
    // from any other failed handshake.
    const std::string peerText = peer.empty() ? std::string() : " (peer " + handler.remotePeer().ToShortString() + ")";
    LogPrintAlways(
        "Tunnel %s %s%s refused for folder %s: the peer offered no console key token and "
        "\"net.tls.require_mc_tokens\" is on; agents without a management console need it set to false",
        accepted ? "from" : "to", address.c_str(), peerText.c_str(), folder.c_str());
}

void ForgetConsoleTokenRefusals() { ConsoleTokenRefusalsLogged().Clear(); }
