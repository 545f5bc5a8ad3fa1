/*
 * Keeps a set of listeners matched by position to a list of addresses. Update sizes the slots and
 * calls Start on them, which keeps, makes or replaces a pipe; whichever way a slot loses its pipe,
 * Release first posts the restart.
 */
#include "net/TcpListenConnections.h"

#include <algorithm>
#include <utility>

#include "net/TcpSocketPipe.h"

// ---- one listener

TcpListenConnections::Pipe::~Pipe() { Release(); }

// The source is left without a pipe, so its destructor posts no restart.
TcpListenConnections::Pipe::Pipe(Pipe&& other) noexcept
    : pipe_(std::move(other.pipe_)), address_(other.address_) {}

TcpListenConnections::Pipe& TcpListenConnections::Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        Release();
        pipe_ = std::move(other.pipe_);
        address_ = other.address_;
    }
    return *this;
}

void TcpListenConnections::Pipe::Release() {
    if (!pipe_) return;
    // Runs before the release's own deletion task, which is queued after it.
    pipe_->PostRestart();
    pipe_.reset();
}

bool TcpListenConnections::Pipe::Start(const Factory& factory, const SockAddr& address) {
    if (pipe_ && address_ == address && pipe_->state() <= DataPipe::kEstablished) return true;
    // The new pipe is made before the old one is released: a null or failed one leaves the slot as
    // it was.
    std::shared_ptr<TcpListenSocketPipe> made = factory(address);
    if (!made) return true;
    if (made->state() > DataPipe::kEstablished) return made->error().code() == SE_NET_PROTOCOL_DISABLED;
    Release();
    made->PostStackInitialized();
    pipe_ = std::move(made);
    address_ = address;
    return true;
}

// ---- the set

bool TcpListenConnections::Update(const Factory& factory, std::vector<SockAddr> addresses) {
    // Going from three addresses to two destroys the third slot here, which restarts its pipe.
    pipes_.resize(addresses.size());
    size_t next = 0;
    if (lastFailed_) {
        // With addresses A, B and B's family failed last time, B takes slot 0 and A slot 1. A
        // match means the list is not empty, so slot 0 exists.
        const auto again = std::find_if(addresses.begin(), addresses.end(),
                                        [this](const SockAddr& a) { return a.family == failedFamily_; });
        if (again != addresses.end()) {
            if (!pipes_[0].Start(factory, *again)) return false;
            lastFailed_ = false;
            addresses.erase(again);
            next = 1;
        }
    }
    for (const SockAddr& address : addresses) {
        if (!pipes_[next++].Start(factory, address)) {
            failedFamily_ = address.family;
            lastFailed_ = true;
            return false;
        }
    }
    // Start also succeeds without a pipe, so empty slots are dropped here.
    std::vector<Pipe> kept;
    for (Pipe& pipe : pipes_) {
        if (pipe.pipe()) kept.push_back(std::move(pipe));
    }
    pipes_ = std::move(kept);
    return true;
}

void TcpListenConnections::Stop() {
    for (Pipe& pipe : pipes_) pipe.Release();
    pipes_.clear();
}
