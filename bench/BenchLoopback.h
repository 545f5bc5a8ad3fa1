#pragma once
// A connected TCP pair on 127.0.0.1 for the baselines that measure bare
// sockets; the listener is closed once the pair stands.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace benchsupport {

struct LoopbackTcpPair {
    int sender = -1;
    int receiver = -1;
};

inline LoopbackTcpPair MakeLoopbackTcpPair() {
    LoopbackTcpPair pair;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    pair.sender = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(pair.sender, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    pair.receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return pair;
}

}  // namespace benchsupport
