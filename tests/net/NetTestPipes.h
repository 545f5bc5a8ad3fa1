#pragma once
// Pipes for the pool and chain tests: a recording pipe for the middle or top
// of a chain and a terminal pipe that keeps what it is given.

#include <cstring>
#include <string>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"

// Lines "<name> state <n> code <c>" and "<name> deleted".
class NetTestPipe : public DataPipe {
public:
    NetTestPipe(ConnectionPool* pool, std::string name, std::vector<std::string>* log = nullptr)
        : DataPipe(pool), name_(std::move(name)), log_(log) {}
    NetTestPipe(ConnectionPool* pool, bool plain, std::string name, std::vector<std::string>* log = nullptr)
        : DataPipe(pool, plain), name_(std::move(name)), log_(log) {}
    ~NetTestPipe() override {
        if (log_ != nullptr) log_->push_back(name_ + " deleted");
    }
    State DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) override {
        if (log_ != nullptr && this->state() < state)
            log_->push_back(name_ + " state " + std::to_string(state) + " code " + std::to_string(error.code()));
        return DataPipe::DataPipeOnState(from, state, error);
    }
    void SetKnownTransport(TRANSPORT transport) { SetTransport(transport); }
    void SetMode(char mode) { SetEncryptionMode(mode); }

private:
    std::string name_;
    std::vector<std::string>* log_;
};

// A terminal pipe: keeps the first four bytes of every buffer as a number.
class NetTestSink : public NetTestPipe {
public:
    NetTestSink(ConnectionPool* pool, std::string name, std::vector<std::string>* log = nullptr)
        : NetTestPipe(pool, name, log) {
        SetKnownTransport(TCP);
        StartClock();
    }
    bool WriteBuffer(Memory::ArenaSpan&& buffer) override {
        uint32_t value = 0;
        if (buffer.length >= sizeof(value)) std::memcpy(&value, buffer.data, sizeof(value));
        received.push_back(value);
        bytes += buffer.length;
        buffer.Reset();
        return true;
    }
    bool CanWrite() override { return canWrite; }
    bool HasPendingWriteData() override { return pending; }

    std::vector<uint32_t> received;
    uint64_t bytes = 0;
    bool canWrite = true;
    bool pending = false;
};

// A buffer of size bytes from the pool's outgoing arenas, led by value.
inline Memory::ArenaSpan NetTestBuffer(ConnectionPool& pool, uint32_t value, uint64_t size = sizeof(uint32_t)) {
    Memory::ArenaSpan span = pool.AllocOutgoing(size);
    std::memcpy(span.data, &value, sizeof(value));
    return span;
}
