#pragma once
// The outcome of an update check: whether a newer version is offered, its
// number and its download address, read by "checknewversion". Nothing in
// this program starts a check, so the holder keeps its first state (no check
// made, nothing offered) for the life of the process.
//
// Threads: any; the state is guarded by the holder's own mutex.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/bencode/bencoding.h"

class HttpClientConnection;

class AutoUpdater {
public:
    enum State : uint8_t { kNoCheck = 0, kChecking = 1, kChecked = 2, kCheckFailed = 3 };

    static AutoUpdater& GetInstance();

    // The offered version; 0 without an offer.
    int32_t GetVersion() const;
    // The offer's address; without an offer the update server's base address
    // (the debug options' override when set) followed by "/cfu.php".
    std::string GetUrl() const;
    // After the core's message loop stopped: closes a running check's
    // connection at once.
    void CancelRequest();

private:
    AutoUpdater() = default;
    bool HasOffer() const;

    mutable std::mutex mutex_;
    uint8_t state_ = kNoCheck;
    bool noUpdate_ = true;
    // The last offer: "u.ver" (version number) and "u.url".
    BencodedDict update_;
    std::shared_ptr<HttpClientConnection> request_;
};
