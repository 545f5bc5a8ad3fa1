#pragma once
// Test only: plays a file of "sl" messages to the folder's shared-locks
// server peer, so that tests with agents as processes can act as the lock
// clients that Linux does not have. Off unless "sl_script" in the JSON form
// of debug.txt names a file; the transfer makes one when it does.
//
// The file holds one item a line: a JSON object, sent as one "sl" message
// (a "locks" message without "startup_token" gets this run's token), or
// "wait N", which holds the next lines back N seconds. Blank lines are
// skipped. Every line sent and every reply is logged ("SL script: ...").
//
// Threads: the transfer makes, ticks and drops it on the core thread; its
// connection calls it on the same thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/peers/PeerMessageConnectionCallback.h"

class BaseTransfer;
class PeerMessageConnection;

class SharedLocksScript final : public PeerMessageConnectionCallback {
public:
    // Null when the file cannot be read.
    static std::unique_ptr<SharedLocksScript> Load(BaseTransfer& transfer, const std::string& path);
    ~SharedLocksScript();
    SharedLocksScript(const SharedLocksScript&) = delete;
    SharedLocksScript& operator=(const SharedLocksScript&) = delete;

    // Once a second: connects to the server peer once it is online, then
    // sends what the waits let through.
    void OnSecondsTick();

    bool OnPeerMessage(PeerMessageConnection* connection, const BencodedDict& message) override;
    void OnPeerConnected(PeerMessageConnection* connection) override;

private:
    SharedLocksScript(BaseTransfer& transfer, std::vector<std::string> lines);
    void Connect();
    void SendDue();
    void Log(const std::string& text) const;

    BaseTransfer& transfer_;
    const std::vector<std::string> lines_;
    size_t next_ = 0;
    // Core seconds before which nothing more is sent.
    int64_t resumeAt_ = 0;
    // This run's token: a restarted agent sends another.
    const uint32_t startupToken_;
    std::shared_ptr<PeerMessageConnection> connection_;
};
