#include "util/posix/NetworkMonitor.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "util/print/LogPrint.h"
#include "util/threads/PosixThread.h"
#include "util/threads/ThreadHelpers.h"
#include "util/string/strfmt.h"

namespace {

bool PathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

struct DeviceKind {
    bool wireless = false;
    bool mobile = false;
};

DeviceKind ReadDeviceKind(const std::string& name) {
    DeviceKind kind;
    const std::string base = "/sys/class/net/" + name;
    kind.wireless = PathExists(base + "/wireless") || PathExists(base + "/phy80211");
    if (FILE* f = ::fopen((base + "/uevent").c_str(), "re")) {
        char line[256];
        while (::fgets(line, sizeof(line), f) != nullptr) {
            if (std::strncmp(line, "DEVTYPE=wwan", 12) == 0) kind.mobile = true;
        }
        ::fclose(f);
    }
    return kind;
}

bool IsLinkLocal(const SockAddr& a) {
    if (a.IsIPv4()) return (a.GetIPv4() >> 16) == 0xA9FE;  // 169.254/16
    return a.addr[0] == 0xFE && (a.addr[1] & 0xC0) == 0x80;  // fe80::/10
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

namespace NetworkInterfaces {

std::vector<NetworkInterfaceAddress> Snapshot() {
    std::vector<NetworkInterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    std::map<std::string, DeviceKind> kinds;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
        NetworkInterfaceAddress entry;
        if (it->ifa_addr->sa_family != AF_INET && it->ifa_addr->sa_family != AF_INET6) continue;
        entry.address = SockAddr::FromNative(it->ifa_addr);
        entry.name = it->ifa_name;
        entry.flags = it->ifa_flags;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        entry.up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
        if (!entry.loopback) {
            auto found = kinds.find(entry.name);
            if (found == kinds.end()) found = kinds.emplace(entry.name, ReadDeviceKind(entry.name)).first;
            entry.wireless = found->second.wireless;
            entry.mobile = found->second.mobile;
        }
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

bool IsUsable(const NetworkInterfaceAddress& entry) {
    return entry.up && !entry.loopback && !IsLinkLocal(entry.address);
}

bool HasNetwork(const std::vector<NetworkInterfaceAddress>& snapshot) {
    return std::any_of(snapshot.begin(), snapshot.end(), IsUsable);
}

bool HasNetwork() { return HasNetwork(Snapshot()); }

NetworkConnectionKind ConnectionKind(const std::vector<NetworkInterfaceAddress>& snapshot) {
    NetworkConnectionKind best = kNetNone;
    for (const NetworkInterfaceAddress& entry : snapshot) {
        if (!IsUsable(entry)) continue;
        const NetworkConnectionKind kind = entry.mobile ? kNetMobile : entry.wireless ? kNetWifi : kNetWired;
        best = std::max(best, kind);
    }
    return best;
}

std::string Signature(const std::vector<NetworkInterfaceAddress>& snapshot) {
    std::vector<std::string> parts;
    for (const NetworkInterfaceAddress& entry : snapshot) {
        if (IsUsable(entry)) parts.push_back(entry.name + " " + StrFormat("%a", &entry.address));
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const std::string& part : parts) {
        out += part;
        out += ';';
    }
    return out;
}

}  // namespace NetworkInterfaces

struct NetworkMonitor::Impl {
    PosixThread thread;
    std::atomic<uint64_t> reports{0};
    std::string signature;
};

NetworkMonitor::NetworkMonitor(OnChange onChange, int debounceMs)
    : onChange_(std::move(onChange)), debounceMs_(std::max(debounceMs, 0)), impl_(new Impl) {}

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

std::vector<NetworkInterfaceAddress> NetworkMonitor::TakeSnapshot() const {
    return snapshotSource_ ? snapshotSource_() : NetworkInterfaces::Snapshot();
}

bool NetworkMonitor::StartReader(int fd) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return false;
    }
    netlinkFd_ = fd;
    wakeFd_ = wake;
    // Changes are measured against the state at start, not reported for it.
    impl_->signature = NetworkInterfaces::Signature(TakeSnapshot());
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
    bool pending = false;
    bool watching = true;
    int64_t due = 0;
    for (;;) {
        int timeout = -1;
        if (pending) timeout = static_cast<int>(std::max<int64_t>(due - NowMs(), 0));
        // A negative descriptor is skipped by poll: a dead socket is not polled again.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watching ? netlinkFd_ : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            LogPrint(LOG_ERROR, "NetworkMonitor: poll failed: %d", errno);
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) return;
        if (ready > 0 && fds[1].revents != 0) {
            for (;;) {
                const ssize_t got = ::recv(netlinkFd_, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (got > 0) {
                    if (HasChangeMessage(buffer, static_cast<size_t>(got))) {
                        // Every new event pushes the report back: a burst reports once.
                        pending = true;
                        due = NowMs() + debounceMs_;
                    }
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (got < 0 && errno == ENOBUFS) {
                    // The socket overflowed and lost events: treat it as a change.
                    pending = true;
                    due = NowMs() + debounceMs_;
                    continue;
                }
                LogPrint(LOG_ERROR, "NetworkMonitor: netlink read ended: %d", got < 0 ? errno : 0);
                watching = false;
                break;
            }
        }
        if (pending && NowMs() >= due) {
            pending = false;
            CheckAndReport();
        }
    }
}

void NetworkMonitor::CheckAndReport() {
    const std::vector<NetworkInterfaceAddress> snapshot = TakeSnapshot();
    std::string signature = NetworkInterfaces::Signature(snapshot);
    if (signature == impl_->signature) return;
    impl_->signature = std::move(signature);
    const NetworkConnectionKind kind = NetworkInterfaces::ConnectionKind(snapshot);
    LogPrint(LOG_GENERAL, "NetworkMonitor: interfaces changed, connection type %d", static_cast<int>(kind));
    impl_->reports.fetch_add(1, std::memory_order_acq_rel);
    if (onChange_) onChange_(kind);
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
