#include "net/SocketPipe.h"

#include <cstring>
#include <memory>

#include "net/DataPipeInfo.h"
#include "util/print/LogPrint.h"

namespace {

[[noreturn]] void SocketPipeAssert(int line) {
    AssertFailed(QS_ASSERT_SOURCE("net/SocketPipe"), line, kAssertCode);
}

}  // namespace

// ---- terminal pipes

TerminalDataPipe::TerminalDataPipe(ConnectionPool* owner) : DataPipe(owner) {
    CompleteTerminal();
}

TerminalDataPipe::TerminalDataPipe(ConnectionPool* owner, bool plain) : DataPipe(owner, plain) {
    CompleteTerminal();
}

TerminalDataPipe::TerminalDataPipe(ConnectionPool* owner, const SockAddr& remote, TRANSPORT transport, bool plain)
    : DataPipe(owner, remote, transport, plain) {
    StartClock();
}

void TerminalDataPipe::CompleteTerminal() {
    if (!info()) {
        const SockAddr any = SockAddr::MakeAny(SockAddr::kIPv6Available);
        SetInfo(std::make_shared<DataPipeInfo>(any, any));
    }
    StartClock();
}

void TerminalDataPipe::CloseMT(DataPipe*) {}

void TerminalDataPipe::DeliverUp(std::span<uint8_t> bytes) {
    SocketPipe::WriteContinue& request = continuation();
    bool enter = !bytes.empty();
    while (enter && state() <= kEstablished) {
        if (request._nextWrite != 0) {
            const uint64_t n = request._nextWrite < bytes.size() ? request._nextWrite : bytes.size();
            std::memcpy(request.destination, bytes.data(), n);
            request.destination += n;
            request._nextWrite -= n;
            bytes = bytes.subspan(n);
            if (request._nextWrite != 0) return;
            if (request.callback != nullptr) {
                // The callback may ask for more by filling the request again.
                request.callback(request.object, &request);
                enter = !bytes.empty() || request._nextWrite != 0;
                continue;
            }
            request = SocketPipe::WriteContinue();
        }
        DataPipe* up = upper();
        if (up == nullptr) return;
        const size_t offered = bytes.size();
        SocketPipe::WriteContinue next;
        up->DataPipeOnDataStart(this, &bytes, &next);
        if (next._nextWrite != 0) {
            request = next;
        } else if (bytes.size() == offered) {
            return;
        }
        enter = !bytes.empty() || request._nextWrite != 0;
    }
}

// ---- socket pipes

void SocketDataPipe::StackInitialized() {
    if (next() != nullptr || stackInitialized()) SocketPipeAssert(310);
    DataPipe::StackInitialized();
    owner()->RegisterPolledPipe(this);
}

void SocketDataPipe::SetState(DataPipe* from, State state, const DataPipeError& error) {
    if (next() != nullptr || state != kClosing) {
        DataPipe::SetState(from, state, error);
        return;
    }
    if (this->state() >= kClosing) SocketPipeAssert(330);
    StoreState(kClosing, error);
    RemovePendingWork();
    RunOnNetworkThread([this, alive = LifeToken()] {
        if (!alive.expired()) FinishClosing();
    });
}

void SocketDataPipe::FinishClosing() {
    // The cut link keeps the socket's own Closed from running up again.
    if (DataPipe* up = upper(); up != nullptr) {
        CutUpper();
        up->DataPipeOnState(nullptr, kClosed, DataPipeError());
    }
    owner()->UnregisterPolledPipe(this);
    DataPipeOnState(nullptr, kClosed, DataPipeError());
}

void SocketDataPipe::SetAddresses(const SockAddr& local, const SockAddr& remote) {
    if (info()) {
        info()->SetAddresses(local, remote);
    } else {
        SetInfo(std::make_shared<DataPipeInfo>(local, remote));
    }
}

// ---- virtual socket pipes

void VirtualSocketDataPipe::SetState(DataPipe* from, State state, const DataPipeError& error) {
    if (state == kClosing && next() != nullptr) next()->SetState(this, kClosing, error);
    DataPipe::SetState(from, state, error);
}

DataPipe::State VirtualSocketDataPipe::DataPipeOnState(DataPipe* from, State state, const DataPipeError& error) {
    if (state != kError) return DataPipe::DataPipeOnState(from, state, error);
    const State before = this->state();
    if (next() != nullptr) next()->SetState(this, kClosing, error);
    if (before > kEstablished) return before;
    StoreState(kError, error);
    if (DataPipe* up = upper(); up != nullptr) return up->DataPipeOnState(this, kError, this->error());
    return before;
}
