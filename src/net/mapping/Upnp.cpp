/*
 * Finds UPnP devices on the local network and drives the HTTP requests made to them.
 * UpdateInServiceThread counts pass_ down and starts passes; StartPass tries the cached host and
 * sends the search, OnSsdpDatagram takes the description URL from a reply, and AddHost queues its
 * fetch. OnFetchDone then hands the response to the host's pending action, which may send the next
 * request. outstanding_ counts the running fetches of all hosts together, so a sequence ends when
 * it falls to zero. The unlocked state belongs to the pool's network thread, where the public
 * calls queue their work.
 */
#include "net/mapping/Upnp.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "net/ConnectionPool.h"
#include "net/ServiceConnection.h"
#include "net/ServiceConnectionManager.h"
#include "net/SocketOptions.h"
#include "net/mapping/UdpSocketDataPipe.h"
#include "net/mapping/UpnpFetchSocketPipe.h"
#include "net/util/LocalAddresses.h"
#include "net/util/Url.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kUpnpLog = LOG_MAPPING;
constexpr uint32_t kUpnpErrorLog = LOG_ERROR | LOG_MAPPING;
// A pass takes four steps: the one that searches, then the counts 3, 2 and 1 while devices answer.
constexpr int kUpnpPassSteps = 3;
// Compared with > against a count starting at 0, so three passes log a retry before the fourth
// logs the failure.
constexpr int kUpnpRetriesLogged = 2;

bool UpnpSetIntOption(int fd, int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

// A dotted IPv4 address, and only that.
bool UpnpDottedHost(const std::string& host, uint32_t* address) {
    bool ok = false;
    *address = ParseIPv4(host.data(), host.size(), &ok);
    // The all-ones broadcast address parses but is refused, since it names no single device.
    return ok && *address != 0xFFFFFFFFu;
}

}  // namespace

// ---- Sockets

int UpnpNotifyListenerSocket::Bind(const SockAddr& address) {
    sockaddr_storage native{};
    const uint32_t length = address.ToNative(&native);
    // A zero length skips the bind, and errno is read only when bind itself failed.
    if (length == 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&native), length) != 0) {
        lastError_ = length == 0 ? EAFNOSUPPORT : errno;
        return -1;
    }
    return 0;
}

// Hears what devices announce to the multicast group unasked; answers to this module's own
// searches go to the broadcast sockets that sent them.
bool UpnpNotifyListenerSocket::Setup(Upnp* module, uint16_t port) {
    module_ = module;
    if (!Create(SockAddr::kFamilyIPv4, SOCK_DGRAM, 0)) {
        LogPrintMasked(kUpnpErrorLog, "UPnP: Unable to create socket: %d", lastError_);
        return false;
    }
    // Other programs listen for the announcements on the same port.
    if (!SetReuseAddr(fd_, &lastError_, true, PortSharing::kShared)) return false;
    if (Bind(SockAddr::FromIPv4(0, port)) != 0) {
        LogPrintMasked(kUpnpErrorLog, "UPnP: Unable to bind to UPnP port: %d", lastError_);
        return false;
    }
    // A failed join is only logged. The socket then misses the group's announcements, but the
    // search does not depend on it.
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(0xEFFFFFFA);
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0)
        LogPrintMasked(kUpnpErrorLog, "UPnP: Could not join multicast group: %d", errno);
    return true;
}

bool UpnpBroadcastSocket::Setup(Upnp* module, const SockAddr& interfaceAddress) {
    module_ = module;
    if (!Create(SockAddr::kFamilyIPv4, SOCK_DGRAM, 0)) return false;
    SockAddr bind = interfaceAddress;
    // Port 0 lets the system pick a free port, so this socket does not compete for the SSDP port;
    // devices reply to the port the search came from.
    bind.port = 0;
    if (Bind(bind) != 0) {
        LogPrintMasked(kUpnpErrorLog, "UPnP: Unable to bind to UPnP port: %d", lastError_);
        return false;
    }
    // From here on a failure is logged and the socket kept, since a search can still go out with
    // the system's default options.
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof(any)) != 0)
        LogPrintMasked(kUpnpErrorLog, "UPnP: Could not setup socket to send multicast packets: %d", errno);
    if (!UpnpSetIntOption(fd_, IPPROTO_IP, IP_TTL, Upnp::kUnicastTtl))
        LogPrintMasked(kUpnpErrorLog, "UPnP: Could not set unicast TTL: %d", errno);
    // The search stays near: a gateway is at most a hop or two away.
    if (!UpnpSetIntOption(fd_, IPPROTO_IP, IP_MULTICAST_TTL, Upnp::kMulticastTtl))
        LogPrintMasked(kUpnpErrorLog, "UPnP: Could not set multicast TTL: %d", errno);
    return true;
}

void UpnpNotifyListenerSocket::ReadDatagrams() {
    char buffer[Upnp::kMaxDatagram + 1];
    // The loop ends on an error other than the two skipped below, so the socket must not block
    // when it is empty.
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t got =
            ::recvfrom(fd_, buffer, Upnp::kMaxDatagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EMSGSIZE || errno == ECONNRESET) continue;
            return;
        }
        buffer[got] = 0;
        // The view points into buffer, which the next datagram overwrites, so the receiver has to
        // copy what it keeps.
        module_->OnSsdpDatagram(SockAddr::FromNative(reinterpret_cast<const sockaddr*>(&from)),
                                std::string_view(buffer, static_cast<size_t>(got)));
    }
}

// ---- Upnp

Upnp::Upnp(UpnpEnvironment environment) : env_(std::move(environment)) {
    if (!env_.pool) env_.pool = []() -> ConnectionPool* { return Net::FindServicePool(); };
    if (!env_.localIPv4) env_.localIPv4 = [] { return GetLocalIPv4(); };
    if (!env_.netmaskOf) env_.netmaskOf = [](uint32_t ip) { return GetNetmaskOfIPv4(ip); };
    if (!env_.interfaceAddresses)
        env_.interfaceAddresses = [](std::vector<SockAddr>* out) {
            return GetInterfaceAddresses(SockAddr::kFamilyIPv4, out);
        };
    // Built after the defaults are filled in, so it is given a pool callback that can be called.
    http_ = std::make_unique<ServiceThreadConfig>(env_.pool);
}

Upnp::~Upnp() = default;

ConnectionPool* Upnp::Pool() const { return env_.pool(); }

uint32_t Upnp::OwnAddress() const { return configured_ != 0 ? configured_ : env_.localIPv4(); }

uint32_t Upnp::Netmask() const { return env_.netmaskOf(env_.localIPv4()); }

// The one test of "local" for SSDP senders, the cached host and requested devices. It pairs the
// configured address, if set, with the netmask of the machine's own address.
bool Upnp::OnSubnet(uint32_t address) const { return SameIPv4Network(address, OwnAddress(), Netmask()); }

uint16_t Upnp::ListenerPort() const { return listener_ ? listener_->socket().GetLocalAddress().port : 0; }

std::string Upnp::GetCachedHost() const {
    // Getter and setter each fall back to cachedHost_ separately, so an environment has to supply
    // both or neither for a stored URL to be read back.
    return env_.settings.getCachedHost ? env_.settings.getCachedHost() : cachedHost_;
}

void Upnp::SetCachedHost(const std::string& url) {
    if (env_.settings.setCachedHost) {
        env_.settings.setCachedHost(url);
    } else {
        cachedHost_ = url;
    }
}

void Upnp::SetExternalIpSetting(const std::string& text) {
    if (env_.settings.setExternalIp) env_.settings.setExternalIp(text);
}

void Upnp::MapPort(uint32_t configuredIPv4, uint16_t port, bool tcpOnly) {
    ConnectionPool* pool = Pool();
    if (pool == nullptr) return;
    pool->QueueNT([this, configuredIPv4, port, tcpOnly] {
        configured_ = configuredIPv4;
        port_ = port;
        tcpOnly_ = tcpOnly;
        // Port 0 goes straight to the removal step and then idles; any other port starts with a
        // search at the next step.
        pass_ = port == 0 ? -1 : 0;
        retries_ = 0;
        active_ = true;
        LogPrintMasked(kUpnpLog, "UPnP: Initialized on IP:[%I] LOCALIP:[%I] PORT:[%d]", unsigned(configuredIPv4),
                       unsigned(env_.localIPv4()), int(port));
    });
}

// Stops the sockets and running requests but keeps hosts_ and their mappings. As broadcast_ is
// then empty, a later pass opens new sockets and searches again.
void Upnp::CloseSockets() {
    ConnectionPool* pool = Pool();
    if (pool == nullptr) return;
    pool->QueueNT([this] {
        CloseSocketsNT();
        for (const std::shared_ptr<UpnpHosts>& host : hosts_)
            if (host->request) StopRequest(*host, "Stop");
    });
}

// done runs at once on the calling thread when there is no pool. Otherwise it runs on the network
// thread, either directly from RemoveMappings or after the last fetch ends.
void Upnp::CloseAndRemoveMappings(std::function<void()> done) {
    ConnectionPool* pool = Pool();
    if (pool == nullptr) {
        if (done) done();
        return;
    }
    pool->QueueNT([this, done = std::move(done)] {
        // Set before the removals start, so that step 1 no longer schedules a retry.
        closing_ = true;
        mappedTcp_.store(0, std::memory_order_release);
        mappedUdp_.store(0, std::memory_order_release);
        SetExternalIpSetting(std::string());
        CloseSocketsNT();
        RemoveMappings(done);
    });
}

void Upnp::CloseSocketsNT() {
    listener_.reset();
    broadcast_.clear();
}

// Needs a running request. It gives back the count SendRequest took but runs neither pending nor
// completion, so a caller that waits for the end has to test IsBusy itself, as RemoveMappings
// does.
void Upnp::StopRequest(UpnpHosts& host, const char* where) {
    host.request->ForceClose();
    outstanding_.fetch_sub(1, std::memory_order_acq_rel);
    LogPrint(kUpnpLog, "+++ url=%S self=%p req=%p ref-1 %S", host.descriptionUrl.c_str(), &host, host.request.get(),
             where);
    // Released last, because the log line above still prints the pointer.
    host.request.reset();
}

void Upnp::UpdateInServiceThread() {
    // While fetches run, pass_ stands still, so a slow device does not use up the steps of its
    // pass.
    if (IsBusy() || !active_) return;
    const int c = pass_;
    // Removal gets a step of its own: the deletions it sends make the module busy, and the search
    // waits until they are done.
    if (c == -1) {
        pass_ = 0;
        RemoveMappings(nullptr);
        mappedTcp_.store(0, std::memory_order_release);
        mappedUdp_.store(0, std::memory_order_release);
        SetExternalIpSetting(std::string());
        return;
    }
    if (port_ == 0) return;
    pass_ = c - 1;
    if (c <= 0) {
        pass_ = kUpnpPassSteps;
        StartPass();
    } else if (c == 1 && !closing_) {
        // OnFetchDone clears active_ when the last fetch ends, so reaching 1 means no sequence ran
        // to its end. retries_ values 0, 1 and 2 log a retry and go through removal; at 3 the
        // failure is logged and pass_ stays 0, so passes go on without the removal step.
        if (retries_++ > kUpnpRetriesLogged) {
            LogPrintMasked(kUpnpErrorLog, "UPnP: Unable to map port %I:%d with UPnP.", unsigned(OwnAddress()),
                           int(port_));
            return;
        }
        LogPrintMasked(kUpnpErrorLog, "UPnP: Could not map UPnP Port on this pass, retrying.");
        pass_ = -1;
    }
}

void Upnp::CheckCachedUpnpHost() {
    const std::string cached = GetCachedHost();
    if (cached.empty()) {
        LogPrint(kUpnpLog, "UPnP: No cached host.  Returning false from CheckCachedUpnpHost()");
        return;
    }
    LogPrint(kUpnpLog, "UPnP: Checking cached host %S", cached.c_str());
    const Url url(cached);
    uint32_t host = 0;
    // The cached URL may come from another network or be unreadable. It is then passed over but
    // not erased, so it can serve again when the machine returns to that network.
    if (!url.IsValid() || !UpnpDottedHost(url.GetHost(), &host)) return;
    if (OnSubnet(host)) {
        LogPrint(kUpnpLog, "UPnP: Queueing cached host %S", cached.c_str());
        AddHost(cached);
    } else {
        LogPrint(kUpnpLog, "UPnP: Cached host %S (%I) is not part of our subnet %I/%I.  Ignoring.", cached.c_str(),
                 unsigned(host), unsigned(env_.localIPv4()), unsigned(Netmask()));
    }
}

// The cached host is tried before the search, so a known device need not answer it first. Open
// search sockets mean the discovery period is still running, and then no second search is sent.
void Upnp::StartPass() {
    CheckCachedUpnpHost();
    ConnectionPool* pool = Pool();
    if (pool == nullptr) return;
    std::vector<std::shared_ptr<UpnpBroadcastPipe>> opened;
    if (broadcast_.empty()) {
        std::vector<SockAddr> addresses;
        // Without a list of interfaces, one socket on the any-address leaves the choice to the
        // system.
        if (!env_.interfaceAddresses(&addresses) || addresses.empty()) addresses.assign(1, SockAddr::FromIPv4(0, 0));
        for (const SockAddr& address : addresses) {
            if (pool->paused()) break;
            auto* pipe = new UpnpBroadcastPipe(pool, this, address);
            const std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(pipe);
            // The typed pointer shares the owner's count; pipes not moved to broadcast_ below are
            // released when this function returns.
            opened.emplace_back(owner, pipe);
        }
    } else {
        // The devices known in this discovery period run their sequence
        // again: it finds the mappings in place and keeps them.
        for (const std::shared_ptr<UpnpHosts>& host : hosts_)
            if (!host->controlUrl.empty() && !host->request) host->OnDiscoverUrl(host->controlUrl);
    }
    if (!listener_ && !pool->paused()) {
        auto* pipe = new UpnpNotifyListenerPipe(pool, this, env_.listenPort);
        const std::shared_ptr<DataPipe> owner = DataPipe::MakeShared(pipe);
        listener_ = std::shared_ptr<UpnpNotifyListenerPipe>(owner, pipe);
        // A listener whose setup failed is kept but not started, so later passes do not bind again
        // until CloseSocketsNT resets it.
        if (pipe->state() <= DataPipe::kEstablished) pipe->StackInitialized();
    }
    if (opened.empty()) return;
    // A new search lets the known devices have their descriptions fetched once more when they
    // answer.
    for (const std::shared_ptr<UpnpHosts>& host : hosts_) host->fetchStarted = false;
    sockaddr_storage group{};
    const uint32_t groupLength = env_.ssdpGroup.ToNative(&group);
    for (std::shared_ptr<UpnpBroadcastPipe>& pipe : opened) {
        if (pipe->state() > DataPipe::kEstablished) continue;
        const ssize_t sent = ::sendto(pipe->socket().fd(), kMSearch.data(), kMSearch.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&group), groupLength);
        // Only sockets that sent the search are kept to receive replies. If none did, broadcast_
        // stays empty and the next pass tries again.
        if (sent <= 0) continue;
        pipe->StackInitialized();
        broadcast_.push_back(std::move(pipe));
    }
}

void Upnp::OnSsdpDatagram(const SockAddr& source, std::string_view datagram) {
    // Anyone on the internet could otherwise point the agent at any URL.
    if (!source.IsIPv4() || !OnSubnet(source.GetIPv4())) {
        LogPrint(kUpnpLog, "DEBUG: UPnP: Ignoring SSDP datagram from %a: not on the local network", &source);
        return;
    }
    // Searches from other programs reach the group too and name no device; replies and
    // announcements start with other letters.
    if (datagram.size() >= 2 && (datagram[0] == 'M' || datagram[0] == 'm') && datagram[1] == '-') {
        LogPrint(kUpnpLog, "DEBUG: UPnP: Got an m-search event");
        return;
    }
    LogPrint(kUpnpLog, "DEBUG: UPnP: Got a reply/notify event");
    size_t at = 0;
    while (at < datagram.size()) {
        // Without a further newline the line runs to the end of the datagram, and at then lies
        // past the end, which stops the loop.
        const size_t end = std::min(datagram.find('\n', at), datagram.size());
        std::string_view line = datagram.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Header names match in any case, so "LOCATION:" and "Location:" both pass. The first
        // match is used and the rest of the datagram ignored.
        if (line.size() < 9 || ::strncasecmp(line.data(), "location:", 9) != 0) continue;
        line.remove_prefix(9);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        const std::string url(line);
        LogPrint(kUpnpLog, "UPnP: Found location from upnp notify: %S\n", url.c_str());
        AddHost(url);
        return;
    }
}

// Looks for the same URL first, then for an entry without a URL to reuse, and creates a new one
// only after both fail, so a device that announces itself repeatedly keeps one entry.
void Upnp::AddHost(const std::string& descriptionUrl) {
    std::shared_ptr<UpnpHosts> host;
    for (const std::shared_ptr<UpnpHosts>& known : hosts_)
        if (known->descriptionUrl == descriptionUrl) host = known;
    if (!host) {
        for (const std::shared_ptr<UpnpHosts>& known : hosts_)
            if (!host && known->descriptionUrl.empty()) host = known;
        if (!host) {
            host = std::make_shared<UpnpHosts>(*this, descriptionUrl);
            hosts_.push_front(host);
        }
        host->descriptionUrl = descriptionUrl;
        host->fetchStarted = false;
    }
    // Devices often send several replies to one search. The flag stays set even when SendRequest
    // refuses the URL, so repeats cost nothing until StartPass clears it.
    if (host->fetchStarted) return;
    // A callback left from an earlier removal must not run at the end of this new sequence.
    host->completion = nullptr;
    host->fetchStarted = true;
    UpnpRequest request;
    request.url = descriptionUrl;
    request.headers.emplace_back("Connection", "close");
    // The action is stored in the host itself, so a shared pointer here would keep the host alive
    // forever; the fetch callback holds the owning pointer instead.
    UpnpHosts* raw = host.get();
    host->pending = [raw](UpnpResponse&& response) { raw->OnDescription(std::move(response)); };
    SendRequest(*host, std::move(request));
    LogPrint(kUpnpLog, "UPnP: Discovered host: %S", descriptionUrl.c_str());
}

// A host has one request at a time, so a running one is stopped first. Each refusal below leaves
// fetch null: nothing is sent or counted, and pending is not called.
void Upnp::SendRequest(UpnpHosts& host, UpnpRequest request) {
    if (host.request) StopRequest(host, "SendRequest");
    const Url url(request.url);
    std::shared_ptr<HttpClientConnection> fetch;
    uint32_t device = 0;
    if (!url.IsValid() || url.IsSecure()) {
        // Nothing is asked of a device over TLS or at an unreadable URL.
    } else if (!UpnpDottedHost(url.GetHost(), &device)) {
        // A name could resolve anywhere: devices are asked at their address.
        LogPrint(kUpnpLog, "DEBUG: UPnP: Refusing host %S, which is not a dotted address", url.GetHost().c_str());
    } else if (!OnSubnet(device)) {
        LogPrint(kUpnpLog, "DEBUG: UPnP: Found host at %I, but that is not on the local network (%I:%I)",
                 unsigned(device), unsigned(OwnAddress()), unsigned(Netmask()));
    } else if (ConnectionPool* pool = Pool(); pool != nullptr && !pool->paused()) {
        // The callback needs a shared pointer to keep the host alive until the response. The host
        // must therefore already be in hosts_, or OnFetchDone would get null.
        std::shared_ptr<UpnpHosts> owner;
        for (const std::shared_ptr<UpnpHosts>& known : hosts_)
            if (known.get() == &host) owner = known;
        const std::string requestUrl = request.url;
        fetch = UpnpFetchSocketPipe::Send(pool, http_.get(), request,
                                          [this, owner, requestUrl](UpnpResponse&& response) {
                                              OnFetchDone(owner, requestUrl, std::move(response));
                                          });
    }
    host.request = fetch;
    if (fetch) {
        // Counted after Send has returned, so this relies on the response arriving later and not
        // from inside Send.
        outstanding_.fetch_add(1, std::memory_order_acq_rel);
        LogPrint(kUpnpLog, "+++ url=%S self=%p ref+1 SendRequest", host.descriptionUrl.c_str(), &host);
    }
}

void Upnp::OnFetchDone(const std::shared_ptr<UpnpHosts>& host, const std::string& requestUrl,
                       UpnpResponse&& response) {
    LogPrint(kUpnpLog, "UPnP: Got Reply: %S", response.body.c_str());
    LogPrint(kUpnpLog, "+++ url=%S self=%p req=%p ref-1 OnResponse", host->descriptionUrl.c_str(), host.get(),
             host->request.get());
    // Cleared before the action runs; otherwise a follow-up SendRequest would take the finished
    // request for a running one, stop it and count it down twice.
    host->request.reset();
    // An error status is only logged here; the action still runs and has to check the response
    // itself.
    if (response.transportError || response.status < 200 || response.status > 299)
        LogPrintMasked(kUpnpErrorLog, "UPnP: Device error (possibly ignored) \"%S\": %S => (%d) %s",
                       host->descriptionUrl.c_str(), requestUrl.c_str(), response.status, response.statusText.c_str());
    // The action may set the host's next one while it runs.
    UpnpHosts::ResponseAction action = std::move(host->pending);
    // A moved-from std::function has no specified content, so it is emptied before the action may
    // set a new one.
    host->pending = nullptr;
    if (action) action(std::move(response));
    // Counted down only now: the core thread never sees a sequence that is
    // still going as idle.
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Reached when no fetch of any host is left. If the action sent another request, the count
    // went from 1 to 2 and back to 1, and the function has already returned above.
    if (host->completion) {
        // Runs from a copy, because the callback may start work that resets host->completion.
        const std::function<void()> completion = host->completion;
        completion();
    }
    // Steps now do nothing until MapPort sets the flag again.
    active_ = false;
}

// Starts a deletion on each host with a TCP mapping and stops the requests of the others. done is
// stored with every deleting host, because any of them may be the last to finish.
void Upnp::RemoveMappings(std::function<void()> done) {
    for (const std::shared_ptr<UpnpHosts>& host : hosts_) {
        if (host->mappedTcp != 0) {
            host->completion = done;
            host->deletionTcp = true;
            // The port moves to deletionPort before mappedTcp is cleared, so a second call does
            // not start the same deletion again.
            host->deletionPort = host->mappedTcp;
            host->mappedTcp = 0;
            host->RemoveDefaultPortMapping(false);
        } else if (host->request) {
            StopRequest(*host, "Stop");
        }
    }
    // With no deletion under way OnFetchDone will not come, so done runs here. The retry step
    // passes null and needs no notice.
    if (!IsBusy() && done) done();
}
