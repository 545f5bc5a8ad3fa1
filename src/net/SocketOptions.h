#pragma once
// Socket options every socket of the agent gets the same way, and the split
// of a configured "host[:port]" text.
//
// Port sharing: on Linux SO_REUSEPORT lets any other process of the same
// user bind the same port and take part of its traffic. TCP sockets and the
// unicast datagram sockets therefore set SO_REUSEADDR only; SO_REUSEPORT is
// for the datagram sockets that must share a multicast port with other
// programs (LAN discovery, the SSDP listener).
//
// Threads: plain system calls on the caller's descriptor; any thread.

#include <cstdint>
#include <string>
#include <utility>

// Adds O_NONBLOCK to the descriptor's flags (O_NONBLOCK alone when they
// cannot be read); the result of the final fcntl, -1 on failure.
int SetNonBlocking(int fd);

enum class PortSharing { kExclusive, kShared };

// SO_REUSEADDR set to enable. With enable and kShared, SO_REUSEPORT is set
// too (a system without it, ENOPROTOOPT, still counts as success); with
// enable off, SO_REUSEPORT is left as it is. False on failure, with errno
// stored in *error when given.
bool SetReuseAddr(int fd, int* error, bool enable, PortSharing sharing = PortSharing::kExclusive);

// Host and port of a configured text ("name:443", "1.2.3.4", "[::1]:80");
// the port is 0 when none is given, and a text that is neither an address
// nor a host name is the host as a whole.
std::pair<std::string, uint16_t> SplitHostPort(const std::string& text);
