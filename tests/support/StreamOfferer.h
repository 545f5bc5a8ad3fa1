#pragma once
// A thread that hands one incoming tunnelled stream, of a kind no transfer
// takes, to a listener over and over, as a network thread hands a cluster
// the streams its members open: from construction (once the first offer is
// made) until Stop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "net/ConnectionPool.h"
#include "net/TunnelledSocket.h"
#include "support/ParsedAddress.h"
#include "util/memory/ByteVector.h"
#include "util/time/MonotonicClock.h"

namespace testsupport {

class StreamOfferer {
public:
    static constexpr uint32_t kPeerVersion = 0x04000000;
    using Offer = std::function<void(TunnelledSocket* stream)>;

    StreamOfferer(const PeerID& peer, const ByteVector& shareId, Offer offer)
        : stream_(new TunnelledSocketV2(&pool_, kPeerVersion, peer, 5, true, shareId, kTunnelSocketNoTimeout,
                                        ParsedAddress("127.0.0.9:5000"), TCP)),
          held_(DataPipe::MakeShared(stream_)) {
        thread_ = std::thread([this, offer = std::move(offer)] {
            while (!done_.load()) {
                offer(stream_);
                offered_.fetch_add(1);
            }
        });
        while (offered_.load() == 0) std::this_thread::yield();
    }
    StreamOfferer(const StreamOfferer&) = delete;
    StreamOfferer& operator=(const StreamOfferer&) = delete;
    // The stream goes with what the pool still runs of it.
    ~StreamOfferer() {
        Stop();
        held_.reset();
        for (int i = 0; i < 20 && pool_.pipeCount() != 0; ++i) pool_.RunOnce();
    }

    void Stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    TunnelledSocket* Stream() const { return stream_; }

private:
    ConnectionPool pool_{"streams", 1, false, static_cast<int64_t>(GetMonotonicMicros() / 1000000)};
    TunnelledSocket* stream_;
    std::shared_ptr<DataPipe> held_;
    std::atomic<bool> done_{false};
    std::atomic<int> offered_{0};
    std::thread thread_;
};

}  // namespace testsupport
