#pragma once
// The uTP3 worker-thread record and its template over the five kinds.
//
// Threads: the context's owner thread constructs, starts, stops, joins and
// destroys a thread record; the record's loop runs on the thread that the
// event handler's StartThread made. Wake and RequestStop may be called from
// any thread (atomic flags, one pipe write). The socket-list reader is
// released by whichever of the exiting loop and the destructor comes first,
// under the record's mutex. A record is never moved (the context holds it by
// unique_ptr), so a running loop's `this` stays valid.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "net/utp3/SharedSocketList.h"
#include "net/utp3/threads/Utp3SendThreadSignal.h"
#include "net/utp3/threads/Utp3WakePipe.h"

namespace Utp3 {

class ICtxEventHandler;

// Microseconds of the steady clock; the context's reads the handler's Now.
using TimeSource = std::function<int64_t()>;

class ThreadBase {
public:
    // Registers a reader on `list` when given (socket-read threads pass null).
    // `channel`, when given, is a wake-up channel that others hold before the
    // thread exists (the dispatch and acknowledgement threads'); it must
    // outlive the record.
    ThreadBase(SharedSocketList* list, TimeSource now, ICtxEventHandler* handler, WakePipe* channel = nullptr);
    virtual ~ThreadBase();
    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;

    // Owner thread: starts the loop through the handler's StartThread.
    void Start();
    // Owner thread: joins through the handler's JoinThread (the owner wakes
    // the thread first) and forgets the handle. Nothing when not running.
    void Join();
    // Any thread.
    void Wake() { channel_->Wake(); }
    void RequestStop()
    {
        stop_.store(true, std::memory_order_release);
        Wake();
    }

    bool started() const { return started_; }
    bool running() const { return handle_ != nullptr; }
    bool stopping() const { return stop_.load(std::memory_order_acquire); }
    WakePipe& channel() { return *channel_; }
    void* handle() const { return handle_; }
    int64_t Now() const { return now_(); }
    ICtxEventHandler* handler() const { return handler_; }
    SharedSocketList* list() const { return list_; }
    // The loop's copy of the socket list (null for socket-read threads).
    SharedSocketList::User* reader() const { return reader_; }

    // Waits on the wake-up channel until the deadline (or a wake-up), but
    // never returns earlier than 1 ms after `now`; a wake-up in that first
    // millisecond is consumed and shortens nothing.
    void WaitUntil(int64_t deadline, bool hasDeadline, int64_t now);

protected:
    virtual void Run() = 0;

private:
    void ReleaseReader();

    SharedSocketList* list_;
    SharedSocketList::User* reader_ = nullptr;
    TimeSource now_;
    ICtxEventHandler* handler_;
    void* handle_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex readerMutex_;
    bool started_ = false;
    WakePipe ownChannel_;
    WakePipe* channel_;
};

// A worker thread of kind K: K::Run(ThreadBase&) is its loop.
template <class K>
class Thread final : public ThreadBase {
public:
    template <class... A>
    Thread(SharedSocketList* list, TimeSource now, ICtxEventHandler* handler, WakePipe* channel, A&&... args)
        : ThreadBase(list, std::move(now), handler, channel), kind(std::forward<A>(args)...)
    {
    }
    // A running loop must have left before its kind's fields go.
    ~Thread() override = default;

    K kind;

private:
    void Run() override { kind.Run(*this); }
};

}  // namespace Utp3
