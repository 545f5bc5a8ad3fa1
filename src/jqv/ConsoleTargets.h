#pragma once
// The targets one batch of console connection attempts tries at once: the
// direct and the proxy route, and from the fifth batch after the last
// success through an ordinary target the recovery routes too. Also the host
// names the console's certificate may carry, read from
// allow_server_trusted_cert_hostname.
//
// Threads: values built and read on the core thread by the management
// client; no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/net/ConfigAddress.h"
#include "util/net/Transport.h"

class FolderConfig;
class ServerAddresses;

struct ConsoleTarget {
    ConfigAddress address;
    TRANSPORT transport = TCP;
    bool recovery = false;
};

// Batches before the recovery targets join: they come with the fifth.
constexpr uint32_t kRecoveryAfterAttempts = 4;

// Ordered by transport, then by address text (byte order); a target with
// the transport and address text of one already held is not added, so the
// first one inserted stays. Unset addresses are never targets.
class ConsoleTargetSet {
public:
    // False when the address is unset or the target is held already.
    bool Insert(const ConfigAddress& address, TRANSPORT transport, bool recovery);
    const std::vector<ConsoleTarget>& Targets() const { return targets_; }

private:
    std::vector<ConsoleTarget> targets_;
};

// attempts: batches started since the last success through a non-recovery
// target. commandLineServer: the normalised command-line "server" (empty
// when none). serviceAddresses: every address of the service configuration
// received with the policy.
std::vector<ConsoleTarget> BuildConsoleTargets(const ServerAddresses& addresses, uint32_t attempts,
                                               const ConfigAddress& commandLineServer,
                                               const std::vector<ConfigAddress>& serviceAddresses);

// Every address of every group of a service configuration (trackers,
// relays, push proxies); empty for none.
std::vector<ConfigAddress> ServiceConfigAddresses(const FolderConfig* config);

// The accepted host names of the console's certificate, split from the
// setting's text at ";", "," and " " (empty pieces are no names). The list
// is kept while the text stays the same.
class TrustedHostNames {
public:
    // Null for an empty text.
    std::shared_ptr<const std::vector<std::string>> Get(const std::string& text);

private:
    std::string text_;
    std::shared_ptr<const std::vector<std::string>> names_;
};
