// Bencoded dictionaries over a socket pair, framed by their length: what
// arrives whole, what ends the stream (the peer going, a frame too long to
// be one of ours, a frame that holds no dictionary) and that a frame split
// into single bytes still arrives.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "util/bencode/bencoding.h"
#include "util/codec/ByteOrder.h"
#include "util/posix/MessageStream.h"

namespace message_stream_test {

// Owns both ends of a connected pair, so what is written to a() can be read from b().
class SocketPair {
public:
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    ~SocketPair() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    int a() const { return fds_[0]; }
    int b() const { return fds_[1]; }
    void CloseA() {
        close(fds_[0]);
        // Marks the end as closed so that the destructor does not close the number again, when it
        // might already belong to another descriptor.
        fds_[0] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// Puts a four-byte big-endian length before the body. The length is passed separately so that a
// test can announce more bytes than it sends.
std::string Frame(uint32_t length, const std::string& body) {
    uint8_t head[4];
    ByteOrder::StoreBE32(head, length);
    return std::string(reinterpret_cast<const char*>(head), 4) + body;
}

TEST(MessageStreamTest, DictionariesArriveWholeInOrder) {
    SocketPair pair;
    BencodedDict first;
    first.InsertCString("op", "scheme");
    first.InsertInt64("n", 1234567890123);
    // A page file is bytes, NULs included, and may be large.
    const std::string data(3 << 20, '\0');
    // The size is given explicitly because the data consists of NULs.
    first.InsertString("data", data.data(), static_cast<int64_t>(data.size()));
    BencodedDict second;
    second.InsertCString("op", "closing");
    // 3 << 20 is 3145728 bytes, more than a socket normally buffers, so sending on the reading
    // thread would block with nobody to drain it.
    std::thread writer([&] {
        EXPECT_TRUE(MessageStream::Send(pair.a(), first));
        EXPECT_TRUE(MessageStream::Send(pair.a(), second));
    });
    BencodedDict got;
    ASSERT_TRUE(MessageStream::Receive(pair.b(), &got));
    EXPECT_EQ(got.GetStringCopy("op"), "scheme");
    EXPECT_EQ(got.GetInt64("n", 0), 1234567890123);
    EXPECT_EQ(got.GetStringCopy("data"), data);
    // Reuses the dictionary, so values from the first message must give way to the second.
    ASSERT_TRUE(MessageStream::Receive(pair.b(), &got));
    EXPECT_EQ(got.GetStringCopy("op"), "closing");
    writer.join();
}

TEST(MessageStreamTest, WhatIsNoFrameOfOursEndsTheStream) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"longer than any message", Frame(MessageStream::kMaxMessageBytes + 1, "d1:ai1ee")},
        {"a list, not a dictionary", Frame(6, "li1ee")},
        {"bytes after the dictionary", Frame(9, "d1:ai1eex")},
        {"not bencoding", Frame(4, "abcd")},
        {"cut short by the peer", Frame(100, "d1:a")},
        {"a head cut short", std::string("\0\0", 2)},
        {"nothing at all", std::string()},
    };
    for (const auto& c : cases) {
        SocketPair pair;
        ASSERT_EQ(write(pair.a(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size())) << c.what;
        // Bytes already written can still be read after the close, followed by end of file.
        // Without it, Receive would wait for the rest of a frame cut short.
        pair.CloseA();
        BencodedDict got;
        EXPECT_FALSE(MessageStream::Receive(pair.b(), &got)) << c.what;
    }
}

TEST(MessageStreamTest, AFrameInSingleBytesArrives) {
    SocketPair pair;
    // The body is 13 bytes long, matching its announced length, so 17 bytes travel including the
    // head.
    const std::string bytes = Frame(13, "d2:op5:helloe");
    std::thread writer([&] {
        for (char c : bytes) {
            // Single writes mean a read may return less than was asked for, in the head as well as
            // in the body, so Receive has to go on collecting.
            ASSERT_EQ(write(pair.a(), &c, 1), 1);
            std::this_thread::yield();
        }
    });
    BencodedDict got;
    ASSERT_TRUE(MessageStream::Receive(pair.b(), &got));
    EXPECT_EQ(got.GetStringCopy("op"), "hello");
    writer.join();
}

TEST(MessageStreamTest, ASendToAPeerThatWentFailsWithoutASignal) {
    SocketPair pair;
    // Shuts the connection down in both directions but keeps the descriptor open, so the pair's
    // destructor still closes it once.
    shutdown(pair.b(), SHUT_RDWR);
    BencodedDict message;
    message.InsertCString("op", "show");
    // SIGPIPE would end the test binary here.
    EXPECT_FALSE(MessageStream::Send(pair.a(), message));
}

}  // namespace message_stream_test
