#pragma once
// The uTP3 engine's two configuration records: SocketConfig, passed by value
// to every socket, and ContextConfig, the part of the context's configuration
// that sizes its worker threads. Both are plain values, copied freely; the UDP
// socket manager fills them from the settings on its network thread.

#include <cstdint>

namespace Utp3 {

struct SocketConfig {
    // Packet size (header included) before the settings are applied.
    static constexpr uint16_t kDefaultPacketSize = 1472;

    uint32_t initialRecvBufPkts = 100;
    uint32_t maxRecvBufPkts = 200000;
    uint32_t initialSendBufPkts = 100;
    uint32_t maxSendBufPkts = 200000;
    uint16_t packetSize = kDefaultPacketSize;
    uint16_t dispatchRun = 100;
    uint32_t maxRecvBytes = 1048576;
    uint32_t initialSequence = 0;
    int64_t nagleDelayUs = 3000;
    int64_t rttSamplePeriodUs = 500;
    int64_t rttTrackPeriodUs = 5000;
    uint8_t ackRepeatTimes = 1;
    double sendBufOverCwndFactor = 3.0;
    double maxLossRate = 0.05;
    double maxSpeedDiff = 0.1;
    // Thousands of packets per second carried in the SYN-ACK; 0 for none.
    uint32_t rateLimit = 0;
    int32_t initialRate = 60;
    uint64_t memoryLimit = ~uint64_t(0);
};

struct ContextConfig {
    uint8_t maxSendThreads = 2;
    uint8_t maxRecvThreads = 1;
    uint16_t speedPerWorker = 200;
    uint16_t maxRecvmmsgPktsPerCall = 100;
    uint16_t maxPacketSize = 1500;
    uint8_t mmsgBufferFactor = 3;
    int64_t expectedSendDurationUs = 1000;
    bool multiport = false;
    int64_t maxExpectedRttUs = 4000000;
};

}  // namespace Utp3
