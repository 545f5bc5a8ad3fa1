#pragma once
// A datagram socket of the port-mapping clients in its pool's poll loop. The
// pipe sets the socket up when it is made (a failure leaves it in its error
// state with the system error number, never started), reads it whenever the
// poll loop finds it readable, and closes it with the pipe.
//
// Threads: made on any thread, used only on its pool's network thread
// (SocketDataPipe's rules).

#include <poll.h>

#include <utility>

#include "errors/SyncErrors.h"
#include "net/DataPipeError.h"
#include "net/SocketPipe.h"

// SocketT: a Socket with bool Setup(Args...) and void ReadDatagrams().
template <class SocketT>
class UdpSocketDataPipe : public SocketDataPipe {
public:
    template <class... Args>
    explicit UdpSocketDataPipe(ConnectionPool* owner, Args&&... args) : SocketDataPipe(owner, true) {
        if (socket_.Setup(std::forward<Args>(args)...)) {
            reading_ = true;
        } else {
            StoreState(kError, DataPipeError(SE_NET_STREAM_ERROR, socket_.lastError()));
        }
    }
    ~UdpSocketDataPipe() override { socket_.Close(); }

    void OnPollEvents() override {
        if (!unregistered_ && reading_) socket_.ReadDatagrams();
    }
    void SetPollEntry(pollfd* entry) override {
        if (unregistered_) return;
        entry_ = entry;
        entry->fd = socket_.fd();
        entry->events = reading_ ? POLLIN : 0;
    }
    void ClearPollEntry() override {
        if (entry_ != nullptr) {
            entry_->fd = -1;
            entry_->events = 0;
        }
        entry_ = nullptr;
        unregistered_ = true;
    }

    SocketT& socket() { return socket_; }

private:
    SocketT socket_;
    pollfd* entry_ = nullptr;
    bool reading_ = false;
    bool unregistered_ = false;
};
