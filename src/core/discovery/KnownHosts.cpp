/*
 * Keeps a list of host:port entries parsed from text, looks their names up and feeds the addresses
 * found into a SyncDiscovery as unknown peers. Text is cut by AddEntries, checked by AddEntry and
 * stored by AddHost, which tests the port again for direct callers. OfferHosts then runs
 * rate-limited lookups whose addresses the host remembers between calls, while ResolveAllAndAdd
 * starts lookups without a limit that store no addresses in the host. Completions hold the
 * discovery weakly, so a lookup that ends after it has gone adds no peers.
 */
#include "core/discovery/KnownHosts.h"

#include <algorithm>
#include <string>

#include "core/base/RunContext.h"
#include "core/discovery/SyncDiscovery.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kKnownHostsLogMask = 1;
constexpr int64_t kMaxPort = 65535;

bool IsEntrySeparator(char c) {
    return c == ',' || c == ';' || c == '/' || c == '|' || c == '!' || c == '%' || c == ' ' || c == '\t' ||
           c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The resolver does not read "[::1]": the address inside the brackets.
std::string LookupName(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

void LogRefusedEntry(std::string_view entry, const char* why) {
    // A string_view need not end in a zero byte, which %s relies on.
    const std::string text(entry);
    LogPrint(kKnownHostsLogMask, "Refused known host: %s (%s)", text.c_str(), why);
}

}  // namespace

// ---- Host

KnownHosts::Host::~Host() {
    // Walks queued_ rather than request, because a second lookup overwrites request while the
    // first may still be pending.
    for (const std::weak_ptr<DnsRequest>& queued : queued_)
        if (const std::shared_ptr<DnsRequest> live = queued.lock()) live->cancelled = true;
}

void KnownHosts::Host::Queue(const std::shared_ptr<RunContext>& context, std::shared_ptr<DnsRequest> next) {
    std::erase_if(queued_, [](const std::weak_ptr<DnsRequest>& queued) { return queued.expired(); });
    queued_.push_back(next);
    request = std::move(next);
    // Without a context or resolver no lookup starts, and resolved and addresses keep their
    // values.
    if (context && context->dnsResolver) context->dnsResolver->Resolve(request);
}

void KnownHosts::Host::Resolve(const std::shared_ptr<RunContext>& context, std::function<void()> resolvedNow) {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    // Equality still waits: after a lookup at second 100, a call at 160 returns and one at 161
    // starts the next.
    if (lastResolution && now - *lastResolution <= kResolveIntervalSeconds) return;
    // Set before the outcome is known, so a failed lookup is held back as long as a good one.
    lastResolution = now;
    // The host cancels the request before it goes: the completion never
    // finds a freed host.
    auto completion = [this, resolvedNow = std::move(resolvedNow)](DnsRequest* done) {
        if (done->error != 0) {
            // The old addresses stay in place, but OfferHosts skips them until a later lookup
            // succeeds.
            resolved = false;
            return;
        }
        resolved = true;
        addresses = done->addresses;
        if (resolvedNow) resolvedNow();
    };
    Queue(context, std::make_shared<DnsRequest>(LookupName(host), port, std::move(completion)));
}

void KnownHosts::Host::ResolveAndAdd(const std::shared_ptr<RunContext>& context, SyncDiscovery& discovery) {
    // lastResolution is left alone, so this lookup neither waits for the interval nor delays the
    // next periodic one.
    std::weak_ptr<SyncDiscovery> target = discovery.weak_from_this();
    Queue(context, std::make_shared<DnsRequest>(LookupName(host), port, [target](DnsRequest* done) {
              const std::shared_ptr<SyncDiscovery> live = target.lock();
              if (done->error != 0 || !live) return;
              for (const SockAddr& address : done->addresses) live->AddUnknownPeer(address);
          }));
}

// ---- KnownHosts

void KnownHosts::LoadState(const BencodedDict& state) { useKnownHosts_ = state.GetInt64("use_known_hosts", 0) != 0; }

void KnownHosts::SaveState(BencodeWriter& writer) const {
    writer.WriteCString("use_known_hosts");
    writer.WriteInt(useKnownHosts_ ? 1 : 0);
}

void KnownHosts::SetHosts(const std::string& text) {
    // Destroying the old hosts cancels their lookups. A host that is listed again starts without
    // addresses or lookup time, so the next offer looks it up afresh.
    Clear();
    AddEntries(text);
}

void KnownHosts::AddEntries(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        if (IsEntrySeparator(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !IsEntrySeparator(text[end])) ++end;
        AddEntry(text.substr(at, end - at));
        at = end;
    }
}

void KnownHosts::AddEntry(std::string_view entry) {
    // The last colon: an IPv6 address without brackets keeps its own.
    const size_t colon = entry.rfind(':');
    // Without a colon both views are empty and the entry is refused below. "[::1]:8080" gives the
    // digits "8080" and the host "[::1]".
    const std::string_view digits = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    const std::string_view host = entry.substr(0, colon == std::string_view::npos ? 0 : colon);
    // A host ending in ':' is an IPv6 address whose last group was taken for
    // the port ("fe80::1"); a lone bracket is half an IPv6 address.
    const bool bracketsPaired = host.starts_with('[') == host.ends_with(']');
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit) || host.empty() ||
        host.ends_with(':') || !bracketsPaired) {
        LogRefusedEntry(entry, "not host:port");
        return;
    }
    int64_t port = 0;
    // Held at 65536, so a long run of digits cannot overflow and still fails the range check:
    // "70000" goes 7, 70, 700, 7000, 65536.
    for (const char c : digits) port = std::min(port * 10 + (c - '0'), kMaxPort + 1);
    // Refused here, not by AddHost, to name the entry as written.
    if (port > kMaxPort) {
        LogRefusedEntry(entry, "port out of range");
        return;
    }
    // The parsed port is compared, so "nas:080" repeats "nas:80" and is dropped. Names are
    // compared byte for byte, so another letter case makes another entry.
    for (const std::unique_ptr<Host>& h : hosts_)
        if (h->host == host && h->port == port) return;
    AddHost(std::string(host), port);
}

bool KnownHosts::AddHost(const std::string& host, int64_t port) {
    // Cut to 16 bits it would name another port.
    if (port < 0 || port > kMaxPort) {
        const std::string text = std::to_string(port);
        LogPrint(kKnownHostsLogMask, "Refused known host: %s:%s (port out of range)", host.c_str(), text.c_str());
        return false;
    }
    hosts_.push_back(std::make_unique<Host>(host, uint16_t(port)));
    LogPrint(kKnownHostsLogMask, "Added known host: %s:%d", host.c_str(), int(port));
    return true;
}

void KnownHosts::Clear() { hosts_.clear(); }

std::vector<std::string> KnownHosts::GetHostList() const {
    std::vector<std::string> list;
    list.reserve(hosts_.size());
    for (const std::unique_ptr<Host>& h : hosts_) list.push_back(h->host + ":" + std::to_string(h->port));
    return list;
}

void KnownHosts::OfferHosts(SyncDiscovery& discovery) {
    if (!useKnownHosts_) return;
    const std::weak_ptr<SyncDiscovery> target = discovery.weak_from_this();
    for (const std::unique_ptr<Host>& h : hosts_) {
        // The host cancels its lookup when it goes, and goes before the list.
        Host* const host = h.get();
        h->Resolve(context_, [this, host, target] {
            const std::shared_ptr<SyncDiscovery> live = target.lock();
            // The switch may have been turned off while the lookup ran, so it is read again.
            if (!live || !useKnownHosts_) return;
            // The peer's tick would dial up to a second later.
            for (const SockAddr& address : host->addresses)
                if (const DiscoveryPeerRef peer = live->AddUnknownPeer(address)) peer->RetryChecks();
        });
        // Between lookups the last good addresses are offered again at each call.
        if (!h->resolved) continue;
        for (const SockAddr& address : h->addresses) discovery.AddUnknownPeer(address);
    }
}

void KnownHosts::ResolveAllAndAdd(SyncDiscovery& discovery) {
    for (const std::unique_ptr<Host>& h : hosts_) h->ResolveAndAdd(context_, discovery);
}
