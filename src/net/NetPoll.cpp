#include "net/NetPoll.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "util/print/LogPrint.h"

namespace {

// Pause before polling again when the kernel had no memory for the table.
constexpr int kPollNoMemoryPauseMs = 10;
// Bytes read from a wake-up channel per drain: the loop needs one, and at most
// one is written per wait.
constexpr size_t kPollWakeDrainBytes = 15;

// A local stream pair rather than a pipe: sending on it with MSG_NOSIGNAL
// cannot raise SIGPIPE when the other end is gone.
bool MakePollWakeChannel(int& readEnd, int& writeEnd) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

void SendPollWakeByte(int fd) {
    // A full channel already makes the wait return; a failed send changes nothing.
    const ssize_t sent = ::send(fd, "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
}

void ClosePollChannelEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

NetPoll::NetPoll(bool external, PollFunction pollFunction)
    : external_(external), poll_(pollFunction != nullptr ? pollFunction : &::poll) {
    if (MakePollWakeChannel(externalRead_, externalWrite_)) {
        externalEntry_.fd = externalRead_;
    } else if (external_) {
        LogPrint(LOG_NET, "POLL: wake-up channel failed with err=%d", errno);
        AssertFailed(QS_ASSERT_SOURCE("net/NetPoll"), 26, kAssertCode);
    }
    if (external_) return;
    AddEntry();
    targets_.push_back(nullptr);
    if (!MakePollWakeChannel(wakeRead_, wakeWrite_)) {
        LogPrint(LOG_NET, "POLL: wake-up channel failed with err=%d", errno);
        AssertFailed(QS_ASSERT_SOURCE("net/NetPoll"), 26, kAssertCode);
    }
    table_[0].fd = wakeRead_;
    table_[0].events = POLLIN;
}

NetPoll::~NetPoll() {
    Compact();
    if (!external_ && table_.size() > 1) AssertFailed(QS_ASSERT_SOURCE("net/NetPoll"), 59, kAssertCode);
    ClosePollChannelEnd(wakeRead_);
    ClosePollChannelEnd(wakeWrite_);
    ClosePollChannelEnd(externalRead_);
    ClosePollChannelEnd(externalWrite_);
}

void NetPoll::AddEntry() {
    const pollfd* before = table_.data();
    // Never descriptor 0: that is standard input until the target fills it in.
    table_.push_back(pollfd{-1, 0, 0});
    if (table_.data() == before) return;
    for (const auto& [target, at] : index_) target->SetPollEntry(&table_[at]);
}

void NetPoll::Register(NetPollTarget* target) {
    if (index_.count(target) != 0) AssertFailed(QS_ASSERT_SOURCE("net/NetPoll"), 118, kAssertCode);
    AddEntry();
    const size_t at = table_.size() - 1;
    index_.emplace(target, at);
    targets_.push_back(target);
    target->SetPollEntry(&table_[at]);
}

void NetPoll::Unregister(NetPollTarget* target) {
    const auto found = index_.find(target);
    if (found == index_.end()) return;
    const size_t at = found->second;
    target->ClearPollEntry();
    index_.erase(found);
    // A target removed while the loop dispatches must not be called again.
    table_[at].fd = -1;
    table_[at].revents = 0;
    targets_[at] = nullptr;
    dirty_ = true;
}

void NetPoll::Compact() {
    size_t at = 0;
    while (at < table_.size()) {
        // Registered targets keep their entries even before they have a descriptor.
        if (table_[at].fd != -1 || targets_[at] != nullptr) {
            ++at;
            continue;
        }
        const size_t last = table_.size() - 1;
        if (at != last) {
            table_[at] = table_[last];
            targets_[at] = targets_[last];
            if (NetPollTarget* moved = targets_[at]) {
                index_[moved] = at;
                moved->SetPollEntry(&table_[at]);
            }
        }
        table_.pop_back();
        targets_.pop_back();
    }
    dirty_ = false;
}

int NetPoll::PollOnce(pollfd* entries, nfds_t count, int timeoutMs) {
    int waitedMs = 0;
    for (;;) {
        const int remaining = timeoutMs < 0 ? timeoutMs : timeoutMs - waitedMs;
        const int result = poll_(entries, count, remaining);
        if (result >= 0) return result;
        const int error = errno;
        if (error == EINTR) return 0;
        LogPrint(LOG_NET, "POLL: poll failed with err=%d", error);
        // A bad table is a programming error; anything else passes.
        if (error == EFAULT || error == EINVAL) AssertFailed(QS_ASSERT_SOURCE("net/NetPoll"), 202, kAssertCode);
        if (error != ENOMEM || (timeoutMs >= 0 && waitedMs >= timeoutMs)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollNoMemoryPauseMs));
        waitedMs += kPollNoMemoryPauseMs;
    }
}

void NetPoll::Wait(int timeoutMs) { PollOnce(table_.data(), table_.size(), timeoutMs); }

void NetPoll::Wake() {
    if (external_) {
        bool expected = false;
        if (externalWoken_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            SendPollWakeByte(externalWrite_);
        }
        return;
    }
    if (wakeups_.fetch_add(1, std::memory_order_acq_rel) == 0) SendPollWakeByte(wakeWrite_);
}

bool NetPoll::WaitExternal(int timeoutMs) {
    if (!external_) {
        Wait(timeoutMs);
        if (dirty_) Compact();
        TakeWakeups();
        return true;
    }
    pollfd entry = externalEntry_;
    entry.revents = 0;
    const bool woken = PollOnce(&entry, 1, timeoutMs) > 0 && entry.revents != 0;
    if (woken) {
        char buffer[16];
        while (::recv(externalRead_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    externalWoken_.store(false, std::memory_order_release);
    return woken;
}

void NetPoll::Dispatch() {
    // Entries added by a target during the walk are served next round.
    const size_t count = table_.size();
    for (size_t at = 0; at < count && at < table_.size(); ++at) {
        if (table_[at].revents == 0) continue;
        table_[at].revents = 0;
        if (NetPollTarget* target = targets_[at]) {
            target->OnPollEvents();
        } else if (at == 0 && !external_) {
            DrainWakeups();
        }
    }
}

void NetPoll::TakeWakeups() {
    if (!external_ && table_[0].revents != 0) {
        table_[0].revents = 0;
        DrainWakeups();
    }
    ResetWakeups();
}

void NetPoll::DrainWakeups() {
    if (wakeRead_ < 0) return;
    char buffer[kPollWakeDrainBytes];
    const ssize_t got = ::recv(wakeRead_, buffer, sizeof buffer, MSG_DONTWAIT);
    (void)got;
}
