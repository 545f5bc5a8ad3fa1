#pragma once
// The hosts a folder is told its peers may be at ("host:port" entries of the
// folder's known_hosts setting or of sync.conf, read by one parser: an entry
// that is not host and port is refused with a line naming it as written; a
// bracketed IPv6 address keeps its brackets in the list and is looked up
// without them). Each name is looked up on
// the resolver's worker at most once a minute, and every address found is
// handed to the folder's discovery as a peer known only by its address: at
// each offer, and at once when a lookup completes, so that the first dial
// does not wait for the next offer.
//
// Threads: core thread only. The lookups run on the resolver's "dns" worker
// and complete on the core thread; a host that goes away cancels its
// pending lookup so that no completion reaches it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/util/DnsResolver.h"

class BencodedDict;
class BencodeWriter;
class SyncDiscovery;
struct RunContext;

class KnownHosts {
public:
    class Host {
    public:
        // A lookup starts once this many seconds passed since the last one.
        static constexpr int64_t kResolveIntervalSeconds = 60;

        Host(std::string host, uint16_t port) : host(std::move(host)), port(port) {}
        ~Host();
        Host(const Host&) = delete;
        Host& operator=(const Host&) = delete;

        // The periodic lookup: its result becomes this host's addresses; on
        // success resolvedNow (may be empty) runs after.
        void Resolve(const std::shared_ptr<RunContext>& context, std::function<void()> resolvedNow);
        // A lookup now whose addresses go straight to the discovery.
        void ResolveAndAdd(const std::shared_ptr<RunContext>& context, SyncDiscovery& discovery);

        const std::string host;
        const uint16_t port;
        DnsAddressSet addresses;
        bool resolved = false;
        // Core seconds when the last periodic lookup started; none yet.
        std::optional<int64_t> lastResolution;
        std::shared_ptr<DnsRequest> request;

    private:
        void Queue(const std::shared_ptr<RunContext>& context, std::shared_ptr<DnsRequest> next);

        // Every lookup still under way, the latest included.
        std::vector<std::weak_ptr<DnsRequest>> queued_;
    };

    explicit KnownHosts(std::shared_ptr<RunContext> context) : context_(std::move(context)) {}
    // A lookup's completion finds the list where it was.
    KnownHosts(const KnownHosts&) = delete;
    KnownHosts& operator=(const KnownHosts&) = delete;

    // "use_known_hosts" of the folder's stored state.
    void LoadState(const BencodedDict& state);
    void SaveState(BencodeWriter& writer) const;
    void SetUseKnownHosts(bool on) { useKnownHosts_ = on; }
    bool GetUseKnownHosts() const { return useKnownHosts_; }

    // Replaces the list by the entries of the text; an entry listed twice
    // is kept once.
    void SetHosts(const std::string& text);
    // Adds the entries of the text, each "host:port" between separators
    // (, ; / | ! % and white space): the port is the digits after the last
    // colon. Any other entry is refused with a log line.
    void AddEntries(std::string_view text);
    // False, with a log line, for a port above 65535.
    bool AddHost(const std::string& host, int64_t port);
    void Clear();
    // "host:port" per host, in list order.
    std::vector<std::string> GetHostList() const;
    const std::vector<std::unique_ptr<Host>>& GetHosts() const { return hosts_; }

    // While switched on: each host's periodic lookup, then its addresses to
    // the discovery; a lookup that completes later hands its addresses over
    // then and dials the new peers at once.
    void OfferHosts(SyncDiscovery& discovery);
    // Every host looked up now, whatever the switch.
    void ResolveAllAndAdd(SyncDiscovery& discovery);

private:
    void AddEntry(std::string_view entry);

    std::shared_ptr<RunContext> context_;
    // Pointers: a pending lookup's completion finds its host where it was.
    std::vector<std::unique_ptr<Host>> hosts_;
    bool useKnownHosts_ = false;
};
