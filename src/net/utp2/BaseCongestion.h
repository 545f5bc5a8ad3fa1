#pragma once
// The pacing controller of one uTP2 socket: the socket asks it how far apart
// to send packets and how many may be in flight, and feeds it acknowledgement
// samples, time-outs and receiver overflow. Rates inside are packets per
// second; the byte-rate setters divide by the packet size current when they
// are called (1500 until SetPacketSize).
//
// Threads: owned by its socket, used on the owner's UDP event-loop thread only.

#include <cstddef>
#include <cstdint>

class BaseCongestion {
public:
    virtual ~BaseCongestion() = default;

    // sent, delivered and lost count packets since the sampled packet was
    // first sent; rttUs is its round trip; inFlight the packets in flight then.
    virtual void Update(uint32_t sent, uint32_t delivered, uint32_t lost, uint64_t rttUs, uint32_t inFlight) = 0;
    // The receiver's last loss report was truncated.
    virtual void SetOverflow(bool overflow) = 0;
    // true after a retransmission time-out, false once a loss report arrives.
    virtual void SetTimedOut(bool timedOut) = 0;
    virtual float GetPacketInterval() = 0;  // microseconds between packets
    virtual uint32_t GetWindow() = 0;       // packets allowed in flight
    virtual uint64_t GetRate() = 0;
    virtual void SetPacketSize(uint32_t payloadBytes) = 0;
    virtual void SetMaxRate(uint64_t bytesPerSecond) = 0;
    virtual void SetInitialRate(uint64_t bytesPerSecond) = 0;
    virtual void SetRttCorrection(uint32_t us) = 0;
    virtual void SetMinRate(uint64_t bytesPerSecond) = 0;
    virtual void SetMaxLoss(uint64_t perMille) = 0;
    // Formatted into a buffer the controller owns; valid until the next call.
    virtual const char* GetStatus() = 0;

protected:
    static constexpr uint32_t kDefaultPacketSize = 1500;
    static constexpr uint32_t kMinWindow = 10;
    static constexpr uint32_t kMaxWindow = 100000;
    static constexpr size_t kStatusSize = 1024;

    static uint32_t ClampWindow(double packets) {
        if (packets > kMaxWindow) packets = kMaxWindow;
        uint32_t window = static_cast<uint32_t>(packets);
        return window < kMinWindow ? kMinWindow : window;
    }
};
