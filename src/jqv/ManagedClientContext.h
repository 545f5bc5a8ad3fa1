#pragma once
// What the management client remembers about its console: the addresses,
// the client token, the pinned server fingerprint, the applied policy and
// caches of what was last sent and learned. Saved in sync.dat as the
// "context" dictionary of the "JQV" entry; the client names it
// ManagedClient::Context.
//
// Threads: owned by the management client; used on the core thread or under
// the core lock only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/Secrets.h"
#include "jqv/ServerAddresses.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/net/SockAddr.h"
#include "util/net/Transport.h"

class FolderConfig;

// A job's custom path: where its transfer lives, and when that was last seen.
struct CustomPathCacheEntry {
    std::string path;
    int64_t transferId = 0;
    int64_t activeTime = 0;  // wall-clock seconds
};

class ManagedClientContext {
public:
    ManagedClientContext();

    // A new token when none is held (logs "Generate new ClientToken").
    void EnsureClientToken();
    // Forgets what was learned from the console; the addresses, lastSeen and
    // lastCustomPathSweep stay.
    void ResetServerIdentity();
    // The record becomes this one server text, not normalised; then the
    // identity is forgotten.
    void SetServerAddress(const std::string& text);
    // An outbound connection stands: the next reports go whole, and the
    // address that reached the console is remembered for its transport.
    void OnConnectionEstablished(const SockAddr& remote, TRANSPORT transport);
    // Erases the first custom path whose transfer id is this one.
    void RemoveCustomPath(int64_t transferId);

    // The "context" dictionary; the token only in its stored (encrypted) form.
    void Save(BencodedDict& out) const;
    // Malformed keys are skipped one by one; the rest is still read.
    void Load(const BencodedDict& saved);

    std::shared_ptr<FolderConfig> serviceConfig;
    std::shared_ptr<const ByteVector> serverFingerprint;
    Secrets::String clientToken;
    std::string eventsServerUrl;
    int64_t policyId = -1;
    BencodedDict policy;
    std::vector<std::pair<std::string, std::string>> tagMacros;
    BencodedDict lastStatus;
    BencodedDict lastResources;
    SockAddr lastServerAddr;  // the wildcard when none
    ServerAddresses addresses;
    std::map<int64_t, CustomPathCacheEntry> customPathCache;  // by jid
    int64_t lastCustomPathSweep = 0;                          // steady seconds
    uint64_t lastSeen = 0;                                    // wall-clock seconds
};
