/*
 * Carries wake-ups over a pipe whose read end a thread polls; the pipe is emptied first and the
 * flag cleared after it.
 */
#include "net/utp3/threads/Utp3WakePipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Utp3 {

WakePipe::WakePipe()
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        readFd_ = fds[0];
        writeFd_ = fds[1];
    }
}

WakePipe::~WakePipe()
{
    if (readFd_ >= 0) close(readFd_);
    if (writeFd_ >= 0) close(writeFd_);
}

void WakePipe::Drain()
{
    char buf[16];
    while (read(readFd_, buf, sizeof buf) > 0) {
    }
    flag_.store(0, std::memory_order_release);
}

bool WakePipe::Wait(int timeoutMs)
{
    pollfd p{readFd_, POLLIN, 0};
    const int n = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    const bool readable = n > 0 && (p.revents & POLLIN) != 0;
    if (readable) {
        char buf[16];
        while (read(readFd_, buf, sizeof buf) > 0) {
        }
    }
    // In the other order, a wake in between would have its byte swallowed and leave the flag set
    // over an empty pipe, so later wakes would write nothing.
    flag_.store(0, std::memory_order_release);
    return readable;
}

int WakePipe::BytesPending() const
{
    int n = 0;
    if (ioctl(readFd_, FIONREAD, &n) != 0) return -1;
    return n;
}

}  // namespace Utp3
