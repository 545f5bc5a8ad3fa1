#include "net/SocketOptions.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "util/net/ConfigAddress.h"

int SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    flags = flags == -1 ? O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags);
}

bool SetReuseAddr(int fd, int* error, bool enable, PortSharing sharing) {
    const int value = enable ? 1 : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0) {
        if (error != nullptr) *error = errno;
        return false;
    }
    if (!enable || sharing == PortSharing::kExclusive) return true;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 && errno != ENOPROTOOPT) {
        if (error != nullptr) *error = errno;
        return false;
    }
    return true;
}

std::pair<std::string, uint16_t> SplitHostPort(const std::string& text) {
    ConfigAddress address(text);
    if (address.GetText().empty()) return {text, 0};
    return {address.GetHost(), address.GetPort()};
}
