#include "net/TrackerController.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/BindState.h"
#include "net/NetCoreLink.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/time/CachedClock.h"

namespace Tracker {

namespace client {

constexpr uint32_t kTrackerLog = 1;
constexpr int32_t kProtocolVersion = 2;

int64_t SteadyNow() { return CachedSteadyClock.load(std::memory_order_relaxed); }
int64_t WallNow() { return CachedWallClock.load(std::memory_order_relaxed); }


SockAddr WithPort(SockAddr address, uint16_t port) {
    address.port = port;
    return address;
}

uint16_t ActualBindPort() { return static_cast<uint16_t>(g_coreSettings.actual_bind_port); }

bool IsHighAvailability() {
    const char* mode = g_coreSettings.tracker_mode;
    return mode != nullptr && std::strcmp(mode, "ha") == 0;
}

// Whether an address may go into an announcement, given the bind address.
bool IsAnnounceable(const SockAddr& address, const SockAddr& bind) {
    const bool bindAllZero = IsAllZero(bind);
    if (g_coreSettings.use_only_bind_interface != 0 && bindAllZero) return false;
    if (!bindAllZero && !(address == WithPort(bind, ActualBindPort()))) return false;
    if (address.family != SockAddr::kFamilyIPv4 && address.family != SockAddr::kFamilyIPv6 &&
        address.family != SockAddr::kFamilyInProc)
        return false;
    if (address.IsLoopback() || IsAllZero(address)) return false;
    if (!Net::IsAddressAllowed(address)) return false;
    return !address.IsLinkLocal();
}

void AppendCompact(BencodedList& list, const SockAddr& address) {
    ByteVector bytes;
    if (address.AppendCompact(bytes, true) != 0) list.AppendString(bytes.data(), bytes.size());
}

bool SameBytes(const ByteVector& bytes, const std::string& text) {
    return bytes.size() == text.size() && (text.empty() || std::memcmp(bytes.data(), text.data(), text.size()) == 0);
}

}  // namespace client

bool Controller::ServerKey::operator==(const ServerKey& other) const {
    return ipv4 == other.ipv4 && ipv6 == other.ipv6;
}

size_t Controller::ServerKeyHash::operator()(const ServerKey& key) const {
    size_t h = 1469598103934665603ull;
    auto mix = [&h](const SockAddr& a) {
        for (uint8_t b : a.addr) h = (h ^ b) * 1099511628211ull;
        h = (h ^ a.port) * 1099511628211ull;
        h = (h ^ a.family) * 1099511628211ull;
    };
    mix(key.ipv4);
    mix(key.ipv6);
    return h;
}

Controller& Controller::Instance() {
    static Controller controller(nullptr);
    return controller;
}

std::shared_ptr<TransferSettings> Controller::Settings() const {
    if (settings_ != nullptr) return settings_;
    NetCoreLink* link = Net::GetCoreLink();
    return link != nullptr ? link->GetRootSettings() : nullptr;
}

Controller::Controller(std::shared_ptr<TransferSettings> settings) : settings_(std::move(settings)) {
    servers_.max_load_factor(1.0f);
}

Controller::~Controller() { Clear(); }

std::shared_ptr<Server> Controller::GetOrCreateServer(const Endpoint& endpoint) {
    ServerKey key{SockAddr::MakeAny(false), SockAddr::MakeAny(true)};
    for (const SockAddr& address : endpoint.addresses) {
        if (address.IsIPv4())
            key.ipv4 = address;
        else
            key.ipv6 = address;
    }
    std::shared_ptr<Server> server;
    ServerEntry& entry = servers_[key];
    server = entry.weak.lock();
    if (!server) {
        server = std::make_shared<Server>(Settings(), key.ipv4, key.ipv6, this, kRequestPeriodSeconds);
        entry.server = server.get();
        entry.weak = server;
    }
    server->Start();
    return server;
}

void Controller::Register(const std::shared_ptr<FolderKey>& key, IMessageListener* listener,
                          std::vector<PeerID>&& allowedPeers) {
    if (host_ == nullptr || key == nullptr) return;
    const bool ha = client::IsHighAvailability();
    const std::vector<Endpoint> endpoints = host_->GetTrackerEndpoints(*key, !ha);
    if (endpoints.empty()) return;

    std::unordered_set<std::shared_ptr<Server>> servers;
    for (const Endpoint& endpoint : endpoints) servers.insert(GetOrCreateServer(endpoint));

    const int64_t now = client::SteadyNow();
    for (const std::unique_ptr<Request>& request : requests_) {
        if (request->listener != listener) continue;
        const int64_t age = now - request->lastRequestTime;
        if (request->servers == servers && age <= kRequestPeriodSeconds) {
            request->allowedPeers = std::move(allowedPeers);
            return;
        }
        request->servers = std::move(servers);
        request->allowedPeers = std::move(allowedPeers);
        // With several servers a recent request stays: each server is asked
        // as its connection comes up.
        if (ha && request->servers.size() != 1 && age <= kRequestPeriodSeconds) return;
        RequestPeers(*request);
        return;
    }

    auto request = std::make_unique<Request>();
    request->servers = std::move(servers);
    request->listener = listener;
    request->folderKey = key;
    request->lastRequestTime = now;
    request->allowedPeers = std::move(allowedPeers);
    request->ownPeerId = key->GetPeerID();
    if (key->secret != nullptr) request->shareId = key->secret->GetShareID();
    requests_.push_back(std::move(request));
    RequestPeers(*requests_.back());
}

void Controller::Unregister(IMessageListener* listener) {
    // Out of the list first: a server released here may not find it half gone.
    std::vector<std::unique_ptr<Request>> removed;
    for (auto it = requests_.begin(); it != requests_.end();) {
        if ((*it)->listener == listener) {
            removed.push_back(std::move(*it));
            it = requests_.erase(it);
        } else {
            ++it;
        }
    }
}

void Controller::Clear() {
    std::vector<std::unique_ptr<Request>> removed = std::move(requests_);
    requests_.clear();
    removed.clear();
    servers_.clear();
}

void Controller::SecondsTick() {
    const int64_t now = client::SteadyNow();
    for (const std::unique_ptr<Request>& request : requests_) {
        if (now - request->lastRequestTime > kRequestPeriodSeconds) RequestPeers(*request);
    }
}

void Controller::RequestPeers(Request& request) {
    BencodedDict message;
    BuildGetPeers(message, request);
    const ByteVector& share = request.shareId;
    const uint8_t* shareTail = share.size() >= 2 ? share.data() + share.size() - 2 : share.data();
    const uint8_t* peerTail = request.ownPeerId.bytes.data() + PeerID::kSize - 2;
    for (const std::shared_ptr<Server>& server : request.servers) {
        if (server->state() != Server::kConnected) continue;
        LogPrintMasked(client::kTrackerLog, "TRACKER[%A, %A] requesting peers for [%D:%D]", &server->ipv4(),
                       &server->ipv6(), shareTail, static_cast<int>(std::min<size_t>(share.size(), 2)), peerTail, 2);
        const int current = server->currentSlot();
        const int functional = server->functionalSlot();
        server->Send(current, message);
        if (functional != current && functional != Server::kNoSlot) server->Send(functional, message);
    }
    request.lastRequestTime = client::SteadyNow();
}

void Controller::BuildGetPeers(BencodedDict& message, const Request& request) const {
    message.InsertCString("m", "get_peers");
    message.InsertString("peer", reinterpret_cast<const char*>(request.ownPeerId.bytes.data()), PeerID::kSize);
    message.InsertInt("pv", client::kProtocolVersion);
    message.InsertByteVector("share", request.shareId);

    const Net::BindStateValues bindState = Net::GetBindState().Read();
    const SockAddr& bind = bindState.bindAddress;
    const uint16_t port = client::ActualBindPort();
    if (client::IsAnnounceable(client::WithPort(bind, port), bind)) {
        ByteVector compact;
        client::WithPort(bind, port).AppendCompact(compact, true);
        message.InsertByteVector("la", compact);
    }

    BencodedList list;
    const std::shared_ptr<TransferSettings> settings = Settings();
    const SockAddr wildcard = SockAddr::MakeAny(SockAddr::kIPv6Available);
    SockAddr stub = wildcard;
    if (settings != nullptr && settings->Get<bool>(tsid::mgmt_server_peer))
        stub = client::WithPort(SockAddr::Parse(settings->Get<std::string>(tsid::mgmt_server_peer_stub_addr)), port);
    for (const auto& [name, networkInterface] : bindState.interfaces) {
        for (const auto& [address, netmask] : networkInterface.addresses) {
            (void)name;
            (void)netmask;
            if (!client::IsAnnounceable(address, bind) || address == bind) continue;
            const SockAddr announced = client::WithPort(address, port);
            if (announced == stub) stub = wildcard;
            client::AppendCompact(list, announced);
        }
    }
    if (!(stub == wildcard)) client::AppendCompact(list, stub);

    const int32_t externalPort = g_coreSettings.external_port;
    // stand-in until the router port mapping exists: no mapped TCP or UDP port.
    constexpr int32_t kMappedTcpPort = 0;
    constexpr int32_t kMappedUdpPort = 0;
    const int32_t tcpPort = externalPort != 0 ? externalPort : kMappedTcpPort;
    const int32_t udpPort = externalPort != 0 ? externalPort : kMappedUdpPort;
    if (tcpPort != 0) message.InsertInt("lp", tcpPort);
    if (udpPort != 0) message.InsertInt("up", udpPort);

    const std::string external =
        settings != nullptr ? settings->Get<std::string>(tsid::external_addr) : std::string();
    if (!external.empty()) {
        bool ok = false;
        const SockAddr address = SockAddr::Parse(external, &ok);
        if (ok && address.port != 0)
            client::AppendCompact(list, address);
        else
            LogPrint(client::kTrackerLog, "SyncTracker: Invalid external_address: %s", external.c_str());
    }
    if (list.GetCount() != 0) message.Insert("la_list", list);

    if (!request.allowedPeers.empty()) {
        ByteVector peers;
        for (const PeerID& peer : request.allowedPeers) peers.Append(peer.bytes.data(), PeerID::kSize);
        message.InsertByteVector("pwl", peers);
    }
}

int Controller::FindServerFamily(const SockAddr& ipv4, const SockAddr& ipv6) const {
    const auto it = servers_.find(ServerKey{ipv4, ipv6});
    if (it == servers_.end()) return kServerNotFound;
    const std::shared_ptr<Server> server = it->second.weak.lock();
    return server ? server->GetActiveAddressFamily() : kServerGone;
}

bool Controller::IsAllDisconnected() const {
    for (const auto& [key, entry] : servers_) {
        std::shared_ptr<Server> server = entry.weak.lock();
        if (server && server->state() == Server::kConnected) return false;
    }
    return true;
}

void Controller::ReportConnectivity(BencodedDict& report) const {
    for (const auto& [key, entry] : servers_) {
        if (std::shared_ptr<Server> server = entry.weak.lock()) server->ReportStatus(report);
    }
}

void Controller::OnServerMessage(const std::shared_ptr<Server>& server, const BencodedDict& message) {
    const int64_t trackerTime = message.GetInt64("time", 0);
    if (trackerTime != 0) {
        LogPrintMasked(client::kTrackerLog, "Tracker [%A, %A] time is %t", &server->ipv4(), &server->ipv6(),
                       static_cast<uint64_t>(trackerTime));
        const int64_t off = trackerTime - client::WallNow();
        if (off > kTimeBoundSeconds || off < -kTimeBoundSeconds) {
            LogPrintMasked(client::kTrackerLog, "Tracker [%A, %A] time is more than a day from ours, not adopted",
                           &server->ipv4(), &server->ipv6());
        } else if (host_ != nullptr) {
            host_->SetTrackerTime(trackerTime);
        }
    }

    const BencEntity* share = message.Get("share");
    if (share == nullptr || share->GetType() != BENC_STRING) return;
    const std::string& shareId = share->GetString();
    // A folder may leave while it is told; the others still hear it.
    std::vector<IMessageListener*> listeners;
    for (const std::unique_ptr<Request>& request : requests_) {
        if (client::SameBytes(request->shareId, shareId)) listeners.push_back(request->listener);
    }
    for (IMessageListener* listener : listeners) {
        const bool stillThere = std::any_of(requests_.begin(), requests_.end(),
                                            [&](const std::unique_ptr<Request>& r) { return r->listener == listener; });
        if (stillThere) listener->OnPeersList(server->ipv4(), server->ipv6(), message);
    }
}

void Controller::OnServerStateChanged(const std::shared_ptr<Server>& server, Server::State state, int slot) {
    if (state == Server::kConnected) {
        for (const auto& [key, entry] : servers_) {
            std::shared_ptr<Server> live = entry.weak.lock();
            if (!live) continue;
            const int best = live->functionalSlot() != Server::kNoSlot ? live->functionalSlot() : live->currentSlot();
            preferredSlot_ = std::min(preferredSlot_, best);
        }
        for (const std::unique_ptr<Request>& request : requests_) {
            if (request->servers.count(server) == 0) continue;
            ByteVector identity(request->folderKey->idText);
            LogPrintMasked(client::kTrackerLog, "TRACKER[%A, %A] requesting peers for [%R]", &server->ipv4(),
                           &server->ipv6(), &identity);
            BencodedDict message;
            BuildGetPeers(message, *request);
            server->Send(slot, message);
        }
    } else if (state == Server::kFailed) {
        SlotErrors errors;
        for (int i = 0; i < Server::kSlotCount; ++i) {
            const Server::Slot& s = server->slot(i);
            if (s.error != 0) errors.emplace(i, ErrorInfo(s.error, s.errorText));
        }
        std::vector<IMessageListener*> listeners;
        for (const std::unique_ptr<Request>& request : requests_) {
            if (request->servers.count(server) != 0) listeners.push_back(request->listener);
        }
        for (IMessageListener* listener : listeners) {
            const bool stillThere =
                std::any_of(requests_.begin(), requests_.end(),
                            [&](const std::unique_ptr<Request>& r) { return r->listener == listener; });
            if (stillThere) listener->OnTrackerError(server->ipv4(), server->ipv6(), errors);
        }
    }
}

}  // namespace Tracker
