#pragma once
// The folder's payload accounting, as torrents see it: the piece and file
// bytes they sent to and received from peers. A torrent reports once per
// piece or per file, never per packet.
//
// Threads: the core thread, as the torrents.

#include <cstdint>

class TrafficStatListener {
public:
    virtual void OnBytesSent(uint64_t count) = 0;
    virtual void OnBytesReceived(uint64_t count) = 0;

protected:
    ~TrafficStatListener() = default;
};
