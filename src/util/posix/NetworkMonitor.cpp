#include "util/posix/NetworkMonitor.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "util/print/LogPrint.h"
#include "util/threads/PosixThread.h"
#include "util/threads/ThreadHelpers.h"

struct NetworkMonitor::Impl {
    PosixThread thread;
    std::atomic<uint64_t> reports{0};
};

NetworkMonitor::NetworkMonitor(OnChange onChange) : onChange_(std::move(onChange)), impl_(new Impl) {}

NetworkMonitor::~NetworkMonitor() {
    Stop();
    delete impl_;
}

uint64_t NetworkMonitor::ReportCount() const { return impl_->reports.load(std::memory_order_acquire); }

bool NetworkMonitor::Start() {
    if (running_) return true;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        LogPrint(LOG_ERROR, "NetworkMonitor: netlink socket failed: %d", errno);
        return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        LogPrint(LOG_ERROR, "NetworkMonitor: netlink bind failed: %d", errno);
        ::close(fd);
        return false;
    }
    return StartReader(fd);
}

bool NetworkMonitor::StartOnSocketForTesting(int fd) {
    if (running_) {
        ::close(fd);
        return false;
    }
    return StartReader(fd);
}

bool NetworkMonitor::StartReader(int fd) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return false;
    }
    netlinkFd_ = fd;
    wakeFd_ = wake;
    running_ = true;
    impl_->thread.Start(&NetworkMonitor::ThreadMain, this);
    return true;
}

void NetworkMonitor::Stop() {
    if (!running_) return;
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = ::write(wakeFd_, &one, sizeof(one));
    } while (written < 0 && errno == EINTR);
    impl_->thread.Join();
    ::close(netlinkFd_);
    ::close(wakeFd_);
    netlinkFd_ = -1;
    wakeFd_ = -1;
    running_ = false;
}

void* NetworkMonitor::ThreadMain(void* self) {
    SetCurrentThreadName("netmon");
    static_cast<NetworkMonitor*>(self)->Loop();
    return nullptr;
}

void NetworkMonitor::Loop() {
    alignas(nlmsghdr) char buffer[16384];
    bool watching = true;
    for (;;) {
        // A negative descriptor is skipped by poll: a dead socket is not polled again.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watching ? netlinkFd_ : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) {
            LogPrint(LOG_ERROR, "NetworkMonitor: poll failed: %d", errno);
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) return;
        if (ready <= 0 || fds[1].revents == 0) continue;
        bool changed = false;
        for (;;) {
            const ssize_t got = ::recv(netlinkFd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0) {
                changed = changed || HasChangeMessage(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (got < 0 && errno == ENOBUFS) {
                // The socket overflowed and lost events: one of them may have been a change.
                changed = true;
                continue;
            }
            LogPrint(LOG_ERROR, "NetworkMonitor: netlink read ended: %d", got < 0 ? errno : 0);
            watching = false;
            break;
        }
        if (changed) Report();
    }
}

void NetworkMonitor::Report() {
    impl_->reports.fetch_add(1, std::memory_order_acq_rel);
    if (onChange_) onChange_();
}

bool NetworkMonitor::HasChangeMessage(const void* buffer, size_t length) {
    const char* p = static_cast<const char*>(buffer);
    while (length >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, p, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length) return false;
        switch (header.nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR:
                return true;
            default:
                break;
        }
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= length) return false;
        p += step;
        length -= step;
    }
    return false;
}
