#pragma once
// The bottoms of pipe chains. A terminal pipe has nothing below it; a socket
// pipe is a terminal pipe that owns a descriptor in its pool's poll loop; a
// virtual socket pipe is a stream carried inside another connection (a
// tunnel or a relay), whose next link points at the carrier.
//
// Threads: everything here runs on the network thread of the pipe's pool:
// poll events, ticks, StackInitialized, the state changes and the Closed
// task. No lock: the pool's thread is the only one that touches these pipes
// after construction (the owner reaches them through DataPipe's cross-thread
// operations). A carrier runs on the same network thread as its streams.

#include <poll.h>

#include <cstdint>
#include <span>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"

class TerminalDataPipe : public DataPipe {
public:
    // Mode 'c'; a new info without addresses.
    explicit TerminalDataPipe(ConnectionPool* owner);
    // Mode 'd' (plain) or 'e'; a new info without addresses.
    TerminalDataPipe(ConnectionPool* owner, bool plain);
    // The info of DataPipe's constructor, with the remote address.
    TerminalDataPipe(ConnectionPool* owner, const SockAddr& remote, TRANSPORT transport, bool plain);

    // Nothing lies below.
    void CloseMT(DataPipe* from) override;

private:
    void CompleteTerminal();
};

class SocketDataPipe : public TerminalDataPipe, public PolledPipe {
public:
    using TerminalDataPipe::TerminalDataPipe;

    // Joins the pool's socket pipes and poll loop; requires no next pipe and
    // a first call.
    void StackInitialized() override;
    // Closing at the bottom: the pipes above are told Closed and deleted
    // first, then the socket leaves the poll loop and is deleted.
    void SetState(DataPipe* from, State state, const DataPipeError& error) override;

    // The poll loop's calls (network thread).
    void OnPollEvents() override = 0;
    void SetPollEntry(pollfd* entry) override = 0;
    void ClearPollEntry() override = 0;
    void OnSecondTick(int64_t /*second*/) override {}

    // Stores the addresses in the chain's info, or makes an info of them.
    void SetAddresses(const SockAddr& local, const SockAddr& remote);

private:
    void FinishClosing();
};

class VirtualSocketDataPipe : public TerminalDataPipe {
public:
    using TerminalDataPipe::TerminalDataPipe;

    // The carrier feeds the stream; nothing registers.
    void StackInitialized() override {}
    // A close also goes to the carrier first, with this stream as the caller.
    void SetState(DataPipe* from, State state, const DataPipeError& error) override;
    // An error from the carrier closes the stream there and goes up as an error.
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override;
};
