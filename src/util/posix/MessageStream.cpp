#include "util/posix/MessageStream.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr size_t kFrameHeadBytes = 4;

bool ReadExactly(int fd, uint8_t* out, size_t count) {
    while (count > 0) {
        const ssize_t n = ::read(fd, out, count);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

namespace MessageStream {

bool Send(int fd, const BencodedDict& message) {
    ByteVector frame;
    frame.resize(kFrameHeadBytes);
    if (!Bencoding::Serialize(frame, message) || frame.size() - kFrameHeadBytes > kMaxMessageBytes) {
        errno = EMSGSIZE;
        return false;
    }
    ByteOrder::StoreBE32(frame.data(), static_cast<uint32_t>(frame.size() - kFrameHeadBytes));
    const uint8_t* at = frame.data();
    size_t left = frame.size();
    while (left > 0) {
        const ssize_t n = ::send(fd, at, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool Receive(int fd, BencodedDict* message) {
    uint8_t head[kFrameHeadBytes];
    if (!ReadExactly(fd, head, sizeof head)) return false;
    const uint32_t length = ByteOrder::LoadBE32(head);
    if (length > kMaxMessageBytes) return false;
    ByteVector body;
    body.resize(length);
    if (!ReadExactly(fd, body.data(), length)) return false;
    // Copied out of the frame's buffer, which goes with this call.
    BencEntity value;
    if (!Bencoding::DecodeAll(body.data(), body.size(), value) || value.GetType() != BENC_DICT) return false;
    static_cast<BencEntity&>(*message) = std::move(value);
    return true;
}

}  // namespace MessageStream
