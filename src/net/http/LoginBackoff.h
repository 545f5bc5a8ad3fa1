#pragma once
// Failed web UI logins per client address. The first few failures in a row
// cost nothing; after that the address must wait before its next attempt is
// even checked, twice as long after each further failure, up to a limit. A
// success, or a quiet hour, forgets the address. Addresses are compared
// without their port; an IPv4-mapped address counts as its IPv4 form.
//
// Threads: one instance per thread that uses it; the server's lives on the
// service pool's network thread (no lock). Times are monotonic milliseconds
// handed in by the caller, so the rule can be driven by any clock.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/net/SockAddr.h"

namespace HttpServer {

class LoginBackoff {
public:
    static constexpr uint32_t kFreeFailures = 5;
    static constexpr uint64_t kFirstDelayMs = 1000;
    static constexpr uint64_t kMaxDelayMs = 5 * 60 * 1000;
    static constexpr uint64_t kForgetAfterMs = 60 * 60 * 1000;
    static constexpr size_t kMaxAddresses = 256;

    // Whether an attempt from the address may be checked now. When it may
    // not, *waitMs (if given) gets the time left.
    bool MayTry(const SockAddr& address, uint64_t nowMs, uint64_t* waitMs = nullptr) const;
    // Counts a failed attempt; returns the wait it imposes (0 while free).
    uint64_t Failed(const SockAddr& address, uint64_t nowMs);
    void Succeeded(const SockAddr& address);

    // The network thread's instance and the clock its callers read
    // (monotonic milliseconds unless a test set another; null restores it).
    static LoginBackoff& ForNetworkThread();
    using Clock = uint64_t (*)();
    static void SetClock(Clock clock);
    static uint64_t Now();

private:
    struct Entry {
        SockAddr address;
        uint32_t failures = 0;
        uint64_t lastFailureMs = 0;
        uint64_t blockedUntilMs = 0;
    };

    const Entry* Find(const SockAddr& host, uint64_t nowMs) const;

    std::vector<Entry> entries_;
};

}  // namespace HttpServer
