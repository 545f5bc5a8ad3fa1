#pragma once
// The completion interface of asynchronous handles. A request is named by a
// key unique among the requests in flight. BeginRequest runs on the thread
// that submits, just before the request is issued; EndRequest runs exactly
// once for every begun request, after its result is in the IOResult, on the
// I/O thread (or on the submitting thread when it could not be issued).
//
// Threads: the two operations may run at once on different threads; an
// implementation guards its own state.

#include <cstdint>

class AsyncIO {
public:
    virtual void BeginRequest(uint64_t key) = 0;
    virtual void EndRequest(uint64_t key) = 0;

protected:
    ~AsyncIO() = default;
};
