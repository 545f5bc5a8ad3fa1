#pragma once
// A packet reader with one listener: the packets and state changes that the
// reader queues on the network thread reach the listener's OnData and
// OnStateChanged on the message thread, in arrival order. Closing the pipe
// on the message thread forgets the listener first, so nothing reaches it
// after its owner let the pipe go.
//
// Threads: the listener pointer is read and written on the message thread
// only; packets are cut on the pool's network thread by the derived reader.

#include "net/SocketPipeMsgThread.h"

template <class Pkt>
class PipeConnection : public DataPipePktReader<Pkt> {
public:
    class ConnectionListener {
    public:
        virtual void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError& error) = 0;
        virtual void OnData(DataPipe* pipe, Pkt&& packet) = 0;

    protected:
        ~ConnectionListener() = default;
    };

    // config: null for the core message thread.
    PipeConnection(ConnectionPool* owner, ConnectionListener* listener, bool plain,
                   DataPipeMessageThreadConfig* config = nullptr)
        : DataPipePktReader<Pkt>(owner, plain, config), listener_(listener) {}

    // Message thread.
    void SetListener(ConnectionListener* listener) { listener_ = listener; }
    ConnectionListener* GetListener() const { return listener_; }

    void CloseMT(DataPipe* from) override {
        listener_ = nullptr;
        DataPipePktReader<Pkt>::CloseMT(from);
    }

protected:
    bool OnPacketMT(Pkt&& packet) override {
        if (listener_ == nullptr) return false;
        listener_->OnData(this, std::move(packet));
        return true;
    }
    void OnStateMT(DataPipe::State state, const DataPipeError& error) override {
        if (listener_ != nullptr) listener_->OnStateChanged(this, state, error);
    }

private:
    ConnectionListener* listener_;
};
