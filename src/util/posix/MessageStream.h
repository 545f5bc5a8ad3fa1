#pragma once
// Bencoded dictionaries over a stream socket, each framed by its length in
// four big-endian bytes: the line between two processes of the program (the
// agent and its window host). Both ends are blocking descriptors.
//
// Threads: Send and Receive keep no state; one thread at a time may send on
// a descriptor (callers hold a lock of their own) while another receives.

#include <cstdint>

class BencodedDict;

namespace MessageStream {

// A frame longer than this ends the stream: nothing either end sends comes
// near it (a page file of the UI is the largest).
constexpr uint32_t kMaxMessageBytes = uint32_t{64} << 20;

// The whole frame, or false (errno set) when the peer has gone or the write
// failed; never raises SIGPIPE.
bool Send(int fd, const BencodedDict& message);
// Waits for the next frame. False at the end of the stream, on a read error,
// and for a frame that is too long or holds no dictionary.
bool Receive(int fd, BencodedDict* message);

}  // namespace MessageStream
