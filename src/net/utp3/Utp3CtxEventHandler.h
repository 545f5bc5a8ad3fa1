#pragma once
// What the uTP3 engine needs from its owner (the UDP socket manager): sending
// and receiving datagrams, the clock, random numbers, threads and logging.
// The engine never reaches the operating system but through this interface.
//
// Threads: SendBatch runs on the send threads, RecvBatch and WaitReadable on
// the socket-read threads, OnForeignDatagram(sEnd) on the receive-messages
// thread, Now on every thread; the others on the context's owner thread
// (StartThread, JoinThread, SendTo, Random, Log before the workers start; Log
// and WakeReaders may also come from any thread).

#include <cstdint>
#include <functional>
#include <string>

struct mmsghdr;

namespace Utp3 {

struct SockAddr;
struct PacketView;

class ICtxEventHandler {
public:
    virtual ~ICtxEventHandler() = default;

    // Sends a run of prepared headers of send thread k to dest; answers how
    // many datagrams went out.
    virtual uint32_t SendBatch(uint64_t k, const SockAddr& dest, struct mmsghdr* headers, uint32_t n) = 0;
    // Sends one datagram at once; true when it was sent.
    virtual bool SendTo(const SockAddr& dest, const uint8_t* data, uint64_t length) = 0;
    // Steady clock, microseconds.
    virtual int64_t Now() = 0;
    virtual void Log(std::string text) = 0;
    virtual uint32_t Random() = 0;
    // Runs fn on a new thread; the handle is given back to JoinThread.
    virtual void* StartThread(std::function<void()> fn) = 0;
    virtual void JoinThread(void* handle) = 0;
    // Receives into the headers of socket-read thread k; answers how many
    // datagrams arrived. Each msg_name area holds a SockAddr on return.
    virtual uint32_t RecvBatch(uint64_t k, struct mmsghdr* headers, uint32_t n) = 0;
    // Waits (bounded, or until WakeReaders) for socket k to be readable.
    virtual bool WaitReadable(uint64_t k) = 0;
    // A datagram that is not uTP3, for the owner's other transports.
    virtual void OnForeignDatagram(const PacketView& packet) = 0;
    virtual void OnForeignDatagramsEnd() = 0;
    // Wakes every thread waiting in WaitReadable.
    virtual void WakeReaders() = 0;
};

}  // namespace Utp3
