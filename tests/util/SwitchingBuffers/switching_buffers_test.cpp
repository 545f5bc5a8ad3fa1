#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/SwitchingBuffers/SwitchingBuffers.h"

namespace {

std::atomic<uint64_t> gSwitchReleased{0};
struct CountSwitchRelease {
    void operator()(uint32_t&) const noexcept { gSwitchReleased.fetch_add(1, std::memory_order_relaxed); }
};
using Buffers = SwitchingBuffers<uint32_t, CountSwitchRelease>;

// A real non-blocking wake pipe, as the consumer threads have.
class SwitchWakePipe {
public:
    SwitchWakePipe() { EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
    ~SwitchWakePipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    WakeChannel channel() { return WakeChannel{fds_[1], &flag_}; }
    // Drains the pipe as the consumer does: the bytes read, flag cleared.
    int Drain() {
        char bytes[16];
        int total = 0;
        for (ssize_t n; (n = read(fds_[0], bytes, sizeof bytes)) > 0;) total += int(n);
        flag_.store(0);
        return total;
    }

private:
    int fds_[2] = {-1, -1};
    std::atomic<uint8_t> flag_{0};
};

Buffers::Buffer* Filled(Buffers& buffers, uint32_t first, uint32_t count) {
    Buffers::Buffer* buffer = buffers.AcquireFree();
    for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(buffer->Push(first + i));
    return buffer;
}

TEST(SwitchingBuffersTest, NewerPublishReplacesTheReadyBufferAndTwoWakesWriteOneByte) {
    SwitchWakePipe pipe;
    gSwitchReleased = 0;
    Buffers buffers(pipe.channel());
    Buffers::Buffer* older = Filled(buffers, 1, 3);
    buffers.Publish(older);
    Buffers::Buffer* newer = Filled(buffers, 10, 2);
    buffers.Publish(newer);
    EXPECT_EQ(pipe.Drain(), 1);

    Buffers::Buffer* taken = buffers.TakeReady();
    ASSERT_EQ(taken, newer);
    EXPECT_EQ(taken->count, 2);
    EXPECT_EQ(taken->entries[0], 10u);
    EXPECT_EQ(buffers.TakeReady(), nullptr);
    // The older buffer went back unread; its entries go when it is acquired.
    EXPECT_EQ(gSwitchReleased.load(), 0u);
    Buffers::Buffer* again = buffers.AcquireFree();
    Buffers::Buffer* third = buffers.AcquireFree();
    EXPECT_EQ(gSwitchReleased.load(), 3u);
    EXPECT_TRUE(again == older || third == older);
    buffers.GiveBack(taken, 2);
    EXPECT_EQ(gSwitchReleased.load(), 5u);
    buffers.GiveBack(again, 0);
    buffers.GiveBack(third, 0);
    // After a drain, the next publish writes a byte again.
    buffers.Publish(buffers.AcquireFree());
    EXPECT_EQ(pipe.Drain(), 1);
}

TEST(SwitchingBuffersTest, PartialGiveBackOffersTheRestAgain) {
    gSwitchReleased = 0;
    Buffers buffers;
    buffers.Publish(Filled(buffers, 0, 7));
    Buffers::Buffer* taken = buffers.TakeReady();
    ASSERT_NE(taken, nullptr);
    buffers.GiveBack(taken, 3);
    EXPECT_EQ(gSwitchReleased.load(), 3u);
    Buffers::Buffer* offered = buffers.TakeReady();
    ASSERT_EQ(offered, taken);
    ASSERT_EQ(offered->count, 4);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(offered->entries[i], 3 + i);

    // A newer buffer ready by then wins: the rest is dropped.
    buffers.Publish(Filled(buffers, 100, 1));
    buffers.GiveBack(offered, 1);
    Buffers::Buffer* ready = buffers.TakeReady();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->entries[0], 100u);
    buffers.GiveBack(ready, 1);
    // All three buffers are free again.
    Buffers::Buffer* a = buffers.AcquireFree();
    Buffers::Buffer* b = buffers.AcquireFree();
    Buffers::Buffer* c = buffers.AcquireFree();
    EXPECT_TRUE(a && b && c && a != b && b != c && a != c);
}

TEST(SwitchingBuffersTest, AProducerHoldingAllThreeBuffersStopsAtTheFourth) {
    // Only a producer that broke the hand-off can get here; it must not get
    // a buffer that another side still holds.
    EXPECT_DEATH(
        {
            Buffers buffers;
            buffers.AcquireFree();
            buffers.AcquireFree();
            buffers.AcquireFree();
            buffers.AcquireFree();
        },
        "");
}

TEST(SwitchingBuffersTest, ProducerAndConsumerThreadsHandOverInOrder) {
    SwitchWakePipe pipe;
    Buffers buffers(pipe.channel());
    const uint32_t total = 100000;
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<uint32_t> seen{0};
    std::thread consumer([&] {
        uint32_t last = 0;
        bool any = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            Buffers::Buffer* buffer = buffers.TakeReady();
            if (buffer == nullptr) {
                if (done.load()) break;
                std::this_thread::yield();
                continue;
            }
            // Consume part of the buffer now and then, to have the rest offered again.
            const size_t consumed = buffer->count > 1 && buffer->entries[0] % 3 == 0 ? 1 : buffer->count;
            for (size_t i = 0; i < consumed; ++i) {
                const uint32_t value = buffer->entries[i];
                if (any && value <= last) failed = true;
                last = value;
                any = true;
                seen.fetch_add(1);
            }
            buffers.GiveBack(buffer, consumed);
        }
    });
    uint32_t next = 1;
    while (next <= total) {
        Buffers::Buffer* buffer = buffers.AcquireFree();
        for (int i = 0; i < 10 && next <= total; ++i) buffer->Push(next++);
        buffers.Publish(buffer);
        pipe.Drain();
    }
    done = true;
    consumer.join();
    EXPECT_FALSE(failed.load());
    EXPECT_GT(seen.load(), 0u);
    EXPECT_LE(seen.load(), total);
}

}  // namespace
