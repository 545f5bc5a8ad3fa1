#pragma once
// The agent's one registry of relay connections: hands out outgoing relay
// sockets to peers behind relay servers over one Relay::Connection per relay
// address and transport (made on demand, never retried on its own), keeps
// each relay's last state, error and time for the connectivity report, and
// passes streams other peers open through a relay to the tunnel acceptor.
// Entries are never removed: a relay used once keeps its entry, with its
// last error, until the process ends.
//
// Threads: CreateSocket runs on the thread that builds a service connection,
// GetStatus and CloseAll on their callers' threads, the state calls on the
// connections' message thread and OnIncomingSocket on a connection's network
// thread. The table sits behind the table mutex, which is never held while
// calling into a pipe (the last reference to a connection is dropped after
// the mutex is released).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "events/PeerID.h"
#include "net/DataPipeError.h"
#include "net/RelayConnection.h"
#include "util/net/ConfigAddress.h"
#include "util/net/RatePool.h"
#include "util/net/Transport.h"

class BencodedDict;

namespace Relay {

class Connections final : public ConnectionListener {
public:
    // The agent's own peer id from the core, the transfer rate pools, the
    // core message thread.
    Connections();
    // Explicit peer id, rate pools and message thread (null: the core's).
    Connections(const PeerID& own, const Quota::Links& links, DataPipeMessageThreadConfig* config = nullptr);
    ~Connections();

    // An outgoing socket to the target through the relay (transport TCP or
    // uTP3; anything else is a programming error). Its stack above is the
    // caller's to build; its StackInitialized asks the relay for the stream.
    // None when no pool serves the transport. When no relay connection can
    // be made (a paused pool), the socket fails with
    // SE_NET_PROTOCOL_DISABLED once its stack is initialised.
    SocketPtr CreateSocket(const ConfigAddress& relay, TRANSPORT relayTransport, const PeerID& target);
    // Drops every relay connection; each entry reads SE_NET_RESTART.
    void CloseAll();
    // Adds {"host:port": {"TCP": {"error", "msg", "t"}}} for every relay
    // ever used; keys already in the dictionary keep their values.
    void GetStatus(BencodedDict& out) const;

    // ---- ConnectionListener
    void OnConnectionStateChanged(const Connection* source, const ConfigAddress& relay, TRANSPORT transport,
                                  DataPipe::State state, const DataPipeError& error) override;
    void OnIncomingSocket(SocketPtr& socket) override;

    // The connection of the entry, or none (tests and the report).
    std::shared_ptr<Connection> Find(const ConfigAddress& relay, TRANSPORT relayTransport) const;

private:
    struct Key {
        TRANSPORT transport;
        std::string text;
        bool operator<(const Key& other) const {
            if (transport != other.transport) return transport < other.transport;
            return text < other.text;
        }
    };
    struct Entry {
        ConfigAddress address;
        std::shared_ptr<Connection> connection;
        DataPipeError error;
        int64_t time = 0;
    };

    static Key KeyOf(const ConfigAddress& relay, TRANSPORT transport);
    // A new relay connection with its transport below, or none.
    std::shared_ptr<Connection> Open(ConnectionPool* pool, const ConfigAddress& relay, TRANSPORT relayTransport);

    PeerID own_;
    Quota::Links links_;
    DataPipeMessageThreadConfig* config_;
    mutable std::mutex lock_;
    std::map<Key, Entry> table_;
};

// The process-wide registry, made on first use (thread-safe).
Connections& GetRelayConnections();
// The process-wide registry's status, into out; nothing when none exists.
void GetRelayStatus(BencodedDict& out);

}  // namespace Relay
