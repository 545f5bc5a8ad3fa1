/*
 * Keeps at most one shared connection per relay address and transport, and makes the outgoing
 * sockets that ride on it. CreateSocket finds or opens the connection for its key; the connection
 * reports back through OnConnectionStateChanged, which drops a lost one so that the next
 * CreateSocket opens another. The table, guarded by one mutex, holds the reference together with
 * the last error and its time, so GetStatus can still report a relay whose connection is gone.
 * References are let go only outside that mutex, because the release closes a pipe.
 */
#include "net/RelayConnections.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "errors/SyncErrors.h"
#include "net/ConnectionPool.h"
#include "net/EncryptHandlerPipe.h"
#include "net/NetCoreLink.h"
#include "net/NetGlobals.h"
#include "net/ServiceConnection.h"
#include "net/TunnelCheckConnection.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace Relay {
namespace {

constexpr uint32_t kRegistryLog = 1;

int64_t RegistryNow() { return static_cast<int64_t>(std::time(nullptr)); }

// An empty id while there is no core link; Open asks again on each call as long as the stored id
// is empty.
PeerID RelayOwnPeerFromCore() {
    NetCoreLink* link = Net::GetCoreLink();
    return link != nullptr ? link->GetOwnPeerId() : PeerID();
}

std::shared_ptr<TransferSettings> RelayRootSettings() {
    NetCoreLink* link = Net::GetCoreLink();
    return link != nullptr ? link->GetRootSettings() : nullptr;
}

// Reuses a dictionary already under the key, so two rows with the same host share one. The type is
// checked before the cast; any other value does not count and a new dictionary is set.
BencodedDict& RelayStatusDict(BencodedDict& parent, const std::string& key) {
    BencEntity* e = parent.Get(key);
    if (e != nullptr && e->GetType() == BENC_DICT) return static_cast<BencodedDict&>(*e);
    return static_cast<BencodedDict&>(*parent.Set(std::string(key), BencodedDict()).first);
}

void EmplaceStatusText(BencodedDict& dict, const char* key, const std::string& text) {
    BencEntity value;
    value.SetString(text.data(), static_cast<int64_t>(text.size()));
    dict.Emplace(key, std::move(value));
}

}  // namespace

Connections::Connections() : Connections(RelayOwnPeerFromCore(), Net::GetTransferLinks()) {}

Connections::Connections(const PeerID& own, const Quota::Links& links, DataPipeMessageThreadConfig* config)
    : own_(own), links_(links), config_(config) {}

Connections::~Connections() { CloseAll(); }

// The transport is part of the key: one relay reached over both TCP and uTP3 has two entries and
// two connections.
Connections::Key Connections::KeyOf(const ConfigAddress& relay, TRANSPORT transport) {
    return Key{transport, relay.GetText()};
}

// Null both for an unknown relay and for one whose connection was lost. The returned reference
// keeps the connection alive after the mutex is released.
std::shared_ptr<Connection> Connections::Find(const ConfigAddress& relay, TRANSPORT relayTransport) const {
    const Key key = KeyOf(relay, relayTransport);
    std::lock_guard<std::mutex> hold(lock_);
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : it->second.connection;
}

// Called without the table's mutex, so two threads may each make a connection for the same relay.
// The result is bound to its service connection but its stack is not initialised: CreateSocket
// does that only for the one that got into the table. Null when either half cannot be made.
std::shared_ptr<Connection> Connections::Open(ConnectionPool* pool, const ConfigAddress& relay,
                                              TRANSPORT relayTransport) {
    const int64_t timeout = pool->defaultTimeout() > 0 ? pool->defaultTimeout() : ConnectionPool::kNetDefaultTimeout;
    // Made before the core knew its id (an early first use): asked again.
    const PeerID own = own_.IsEmpty() ? RelayOwnPeerFromCore() : own_;
    std::shared_ptr<Connection> connection = Connection::Create(pool, relay, own, this, timeout, links_, config_);
    if (!connection) return nullptr;
    LogPrintMasked(kRegistryLog, "Relay: created relay[%s] connection %p", relay.GetText().c_str(),
                   static_cast<void*>(connection.get()));
    // The relay hop itself is a plain, unlimited service connection: the
    // streams inside bring their own encryption and are charged one by one.
    ServiceConnectRequest request(RelayRootSettings(), Net::GetServiceLinks(), relay, relayTransport, nullptr);
    request.serviceEndpoint = relay;
    request.pool = pool;
    request.plain = true;
    EncryptHandlerPipe* below = CreateServiceConnection(request);
    if (below == nullptr) return nullptr;
    connection->BindWithNext(below);
    return connection;
}

// relayTransport is the hop to the relay and goes into the key; the socket and the pool lookup use
// the relayed form, so TCP gives PROXY and uTP3 gives PROXY_UTP3. Null only when there is no pool:
// a relay that cannot be opened still yields a socket, which fails later.
SocketPtr Connections::CreateSocket(const ConfigAddress& relay, TRANSPORT relayTransport, const PeerID& target) {
    if (relayTransport != TCP && relayTransport != uTP3)
        AssertFailed(QS_ASSERT_SOURCE("net/RelayConnections"), 90, kAssertCode);
    const TRANSPORT relayed = relayTransport == TCP ? PROXY : PROXY_UTP3;
    ConnectionPool* pool = Net::GetPoolForTransport(relay.GetSockAddr(), relayed);
    if (pool == nullptr) return nullptr;
    const Key key = KeyOf(relay, relayTransport);

    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = table_.find(key);
        if (it != table_.end() && it->second.connection) connection = it->second.connection;
    }
    std::shared_ptr<Connection> made;
    if (!connection) {
        made = Open(pool, relay, relayTransport);
        std::shared_ptr<Connection> raced;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Makes the entry if it is missing, even when Open failed, so the status can show the
            // error.
            Entry& entry = table_[key];
            if (entry.connection) {
                // Another thread made one meanwhile: one connection per relay.
                connection = entry.connection;
                // Leaves made empty, so the start below is skipped for the losing connection.
                raced = std::move(made);
            } else {
                entry.address = relay;
                entry.connection = made;
                entry.error = made ? DataPipeError()
                                   : DataPipeError(SE_NET_PROTOCOL_DISABLED, "Relay::Connections",
                                                   "no connection to the relay could be made");
                entry.time = RegistryNow();
                connection = made;
            }
        }
        // Dropped outside the table's mutex: the release closes the pipe.
        raced.reset();
        // Started only once it is in the table: a state call for a connection not yet there would
        // be ignored as a stranger's. The posted task holds a weak reference, so one dropped
        // before the task runs is not kept alive by it.
        if (made && connection == made) {
            made->RunOnNetworkThread([weak = std::weak_ptr<Connection>(made)] {
                if (std::shared_ptr<Connection> c = weak.lock()) c->StackInitialized();
            });
        }
    }
    // Without a connection the socket's weak reference is empty: its stack's
    // initialisation fails it with SE_NET_PROTOCOL_DISABLED.
    SocketPtr socket(new Socket(pool, relayed, relay.GetSockAddr(), target, links_, connection));
    return socket;
}

// source is only compared, not dereferenced, as the connection may already be deleted. Example: a
// connection fails and its entry is emptied; its next call finds null instead of source and
// returns, so the first error stays.
void Connections::OnConnectionStateChanged(const Connection* source, const ConfigAddress& relay,
                                           TRANSPORT transport, DataPipe::State state, const DataPipeError& error) {
    const Key key = KeyOf(relay, transport);
    std::shared_ptr<Connection> dropped;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = table_.find(key);
        // A late call of a connection already dropped changes nothing: the
        // entry keeps the first error of its loss, or belongs to a newer one.
        if (it == table_.end() || it->second.connection.get() != source) return;
        Entry& entry = it->second;
        entry.time = RegistryNow();
        entry.error = state > DataPipe::kEstablished ? error : DataPipeError();
        // Emptying the entry is what lets the next CreateSocket open a new connection.
        if (state > DataPipe::kEstablished) dropped = std::move(entry.connection);
    }
    if (state > DataPipe::kEstablished) {
        LogPrintMasked(kRegistryLog, "Relay: Connection to the relay[%s] has been lost (%s)", relay.GetText().c_str(),
                       error.ToString().c_str());
    }
    // The last reference goes outside the mutex: it closes the connection.
    dropped.reset();
}

// Releasing the pointer leaves socket empty, which tells the connection that the stream was taken.
void Connections::OnIncomingSocket(SocketPtr& socket) {
    TunnelCheckConnection::AcceptFromListener(std::unique_ptr<DataPipe, DataPipeDeleter>(socket.release()), PeerID());
}

// Entries stay in the table with the restart error, including those already lost. Their
// connections are empty from here on, so late state calls no longer match and cannot overwrite
// that error.
void Connections::CloseAll() {
    LogPrintMasked(kRegistryLog, "Relay: Relay::Connections::CloseAll");
    std::vector<std::shared_ptr<Connection>> dropped;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const int64_t now = RegistryNow();
        for (auto& [key, entry] : table_) {
            entry.error = DataPipeError(SE_NET_RESTART);
            entry.time = now;
            if (entry.connection) dropped.push_back(std::move(entry.connection));
        }
    }
    dropped.clear();
}

// Rows are copied under the mutex and the dictionaries built after it is released. The result
// nests host and port, then transport, then the fields t, error and msg.
void Connections::GetStatus(BencodedDict& out) const {
    struct Row {
        std::string host;
        TRANSPORT transport;
        std::string error;
        const char* msg;
        int64_t time;
    };
    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [key, entry] : table_) {
            char host[300];
            std::snprintf(host, sizeof host, "%s:%d", entry.address.GetHost().c_str(), int(entry.address.GetPort()));
            // "disconnected" stands unless a connection is present; a row holds error text only
            // when it has no connection.
            Row row{host, key.transport, std::string(), "disconnected", entry.time};
            if (entry.connection) {
                row.msg = entry.connection->state() == DataPipe::kConnected ? "connected" : "connecting";
            } else if (!entry.error.empty()) {
                row.error = entry.error.ToString();
            }
            rows.push_back(std::move(row));
        }
    }
    for (const Row& row : rows) {
        BencodedDict& transport = RelayStatusDict(RelayStatusDict(out, row.host), TransportName(row.transport));
        BencEntity t;
        t.SetInt64(static_cast<int32_t>(row.time));
        transport.Emplace("t", std::move(t));
        EmplaceStatusText(transport, "error", row.error);
        EmplaceStatusText(transport, "msg", row.msg);
    }
}

namespace {
// The release store pairs with the acquire loads: a thread that sees the pointer also sees the
// finished object, without taking the mutex.
std::atomic<Connections*> g_relayConnections{nullptr};
std::mutex g_relayConnectionsLock;
}  // namespace

Connections& GetRelayConnections() {
    if (Connections* existing = g_relayConnections.load(std::memory_order_acquire)) return *existing;
    std::lock_guard<std::mutex> hold(g_relayConnectionsLock);
    // Looked at again under the mutex, since another thread may have made the object while this
    // one waited.
    if (Connections* existing = g_relayConnections.load(std::memory_order_acquire)) return *existing;
    // Never destroyed: at exit the pools its connections would be released
    // on are gone; the torrent session's stop has dropped them by then.
    auto* made = new Connections();
    g_relayConnections.store(made, std::memory_order_release);
    return *made;
}

// Does not create the registry: out stays untouched when no relay has been used yet.
void GetRelayStatus(BencodedDict& out) {
    if (Connections* existing = g_relayConnections.load(std::memory_order_acquire)) existing->GetStatus(out);
}

}  // namespace Relay
