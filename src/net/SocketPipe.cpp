#include "net/SocketPipe.h"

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
