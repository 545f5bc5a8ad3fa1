/*
 * Tracks failed logins per host in one small vector and works out how long each host must wait. An
 * address is reduced to its bare host before it is looked up, so reconnecting from another port
 * keeps the same record. A caller asks MayTry before checking a password, then reports the outcome
 * through Failed or Succeeded, with the times taken from Now. The table has no lock, while the
 * clock pointer is atomic.
 */
#include "net/http/LoginBackoff.h"

#include <algorithm>
#include <atomic>

#include "util/time/MonotonicClock.h"

namespace HttpServer {

namespace {

std::atomic<LoginBackoff::Clock> g_loginClock{nullptr};

// An IPv4-mapped IPv6 address becomes its IPv4 form, so one client has one record whichever socket
// family accepted it.
SockAddr LoginHostOf(const SockAddr& address) {
    SockAddr host = address.IsV4Mapped() ? address.ToIPv4() : address;
    host.port = 0;
    host.scope = 0;
    return host;
}

}  // namespace

// A stale entry is reported as absent but stays in the table, until Failed restarts or evicts it
// or Succeeded removes it.
const LoginBackoff::Entry* LoginBackoff::Find(const SockAddr& host, uint64_t nowMs) const {
    for (const Entry& entry : entries_)
        if (entry.address.IsSameHost(host)) return nowMs - entry.lastFailureMs >= kForgetAfterMs ? nullptr : &entry;
    return nullptr;
}

bool LoginBackoff::MayTry(const SockAddr& address, uint64_t nowMs, uint64_t* waitMs) const {
    const Entry* entry = Find(LoginHostOf(address), nowMs);
    if (!entry || nowMs >= entry->blockedUntilMs) return true;
    if (waitMs) *waitMs = entry->blockedUntilMs - nowMs;
    return false;
}

uint64_t LoginBackoff::Failed(const SockAddr& address, uint64_t nowMs) {
    const SockAddr host = LoginHostOf(address);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return entry.address.IsSameHost(host); });
    // After the quiet hour the count restarts in place, so this failure becomes the first one
    // again.
    if (it != entries_.end() && nowMs - it->lastFailureMs >= kForgetAfterMs) *it = Entry{host};
    if (it == entries_.end()) {
        // A full table drops the address that failed longest ago.
        if (entries_.size() >= kMaxAddresses) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.lastFailureMs < b.lastFailureMs;
            });
            entries_.erase(oldest);
        }
        entries_.push_back(Entry{host});
        it = entries_.end() - 1;
    }
    ++it->failures;
    it->lastFailureMs = nowMs;
    uint64_t delay = 0;
    if (it->failures > kFreeFailures) {
        // The sixth failure gives 0 doublings and waits 1000 ms, the seventh 2000 ms; the
        // fifteenth would give 512000 ms and is held to 300000. The limit of 20 keeps the shift
        // well within 64 bits however high the count goes.
        const uint32_t doublings = std::min<uint32_t>(it->failures - kFreeFailures - 1, 20);
        delay = std::min<uint64_t>(kFirstDelayMs << doublings, kMaxDelayMs);
    }
    it->blockedUntilMs = nowMs + delay;
    return delay;
}

void LoginBackoff::Succeeded(const SockAddr& address) {
    const SockAddr host = LoginHostOf(address);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.address.IsSameHost(host); }),
                   entries_.end());
}

LoginBackoff& LoginBackoff::ForNetworkThread() {
    // Never destroyed: the network thread may still run while statics go.
    static auto* backoff = new LoginBackoff;
    return *backoff;
}

void LoginBackoff::SetClock(Clock clock) { g_loginClock.store(clock, std::memory_order_release); }

uint64_t LoginBackoff::Now() {
    const Clock clock = g_loginClock.load(std::memory_order_acquire);
    return clock ? clock() : GetMonotonicMillis();
}

}  // namespace HttpServer
