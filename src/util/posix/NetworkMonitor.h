#pragma once
// Address and link changes of the machine, from a netlink route socket. A
// reader thread reports each batch of change messages at once; deciding
// what a change means, and debouncing bursts, is left to the owner.
//
// Threads: Start and Stop belong to the owner. The change callback runs on
// the reader thread and must not block for long. The reader thread and the
// socket are created in the network namespace of the thread calling Start.

#include <cstddef>
#include <cstdint>
#include <functional>

class NetworkMonitor {
public:
    // Links or IPv4/IPv6 addresses changed (or the socket lost events).
    using OnChange = std::function<void()>;

    explicit NetworkMonitor(OnChange onChange);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Opens the netlink socket and starts the reader. False when the socket
    // cannot be opened or bound.
    bool Start();
    // Ends and joins the reader.
    void Stop();
    bool IsRunning() const { return running_; }
    // Batches reported so far.
    uint64_t ReportCount() const;

    // Tests: a datagram socket to read netlink messages from instead of the kernel's.
    bool StartOnSocketForTesting(int fd);

    // Whether a netlink buffer carries a link or address message (new or
    // deleted); malformed and truncated headers end the walk.
    static bool HasChangeMessage(const void* buffer, size_t length);

private:
    static void* ThreadMain(void* self);
    void Loop();
    void Report();
    bool StartReader(int fd);

    OnChange onChange_;
    int netlinkFd_ = -1;
    int wakeFd_ = -1;
    bool running_ = false;
    struct Impl;
    Impl* impl_;
};
