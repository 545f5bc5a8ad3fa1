#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/net/TrafficCounter.h"
#include "fs/util/osfile/AsyncHandle.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Records the requests it is told about; lets tests wait for completions.
class Owner : public AsyncIO {
public:
    void BeginRequest(uint64_t r) override {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_TRUE(live_.insert(r).second);
        ++started_;
    }
    void EndRequest(uint64_t r) override {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(live_.erase(r), 1u) << "finished twice or never started";
        ++finished_;
        lastThread_ = std::this_thread::get_id();
        cv_.notify_all();
    }
    // Waits until n requests have finished in all.
    bool WaitFinished(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kDeadline, [&] { return finished_ >= n; });
    }
    size_t Started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    size_t Finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    std::thread::id LastThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastThread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<uint64_t> live_;
    size_t started_ = 0;
    size_t finished_ = 0;
    std::thread::id lastThread_;
};

class AsyncHandleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string P(const std::string& name) const { return dir_ / name; }

    testsupport::TempDir dir_{"async_handle_test."};
    Owner owner_;
};

TEST_F(AsyncHandleTest, WriteThenReadComplete) {
    AsyncFileHandle h(P("f"), &owner_);
    EXPECT_TRUE(h.IsAsync());
    ASSERT_TRUE(h.Open(OpenMode::ReadWrite));
    TrafficCounter counter;
    SetThreadDiskTraffic(&counter);

    const std::string text = "asynchronous bytes";
    IOResult w;
    EXPECT_EQ(h.WriteAt(text.data(), static_cast<uint32_t>(text.size()), 4, &w), 0u);  // the outcome comes later
    ASSERT_TRUE(owner_.WaitFinished(1));
    EXPECT_FALSE(w.HasError());
    EXPECT_EQ(w.count, text.size());
    EXPECT_NE(owner_.LastThread(), std::this_thread::get_id());

    char buf[64] = {};
    IOResult r;
    EXPECT_EQ(h.ReadAt(buf, sizeof buf, 4, &r), 0u);
    ASSERT_TRUE(owner_.WaitFinished(2));
    EXPECT_FALSE(r.HasError());
    EXPECT_EQ(r.count, text.size());
    EXPECT_EQ(std::string(buf, r.count), text);
    EXPECT_EQ(counter.total_bytes.load(), text.size());  // written
    EXPECT_EQ(counter.total_items.load(), text.size());  // read
    SetThreadDiskTraffic(nullptr);

    // Everything else is the plain file handle's.
    IOResult size;
    EXPECT_EQ(h.GetSize(&size), 4 + text.size());
    h.Close();
    EXPECT_EQ(ReadFile(P("f")).substr(4), text);
    EXPECT_EQ(owner_.Started(), 2u);
}

TEST_F(AsyncHandleTest, ReadPastTheEndCompletesEmptyAndClear) {
    ASSERT_TRUE(WriteFile(P("small"), "abc"));
    AsyncFileHandle h(P("small"), &owner_);
    ASSERT_TRUE(h.Open(OpenMode::Read));
    char buf[8];
    IOResult r;
    r.count = 99;
    h.ReadAt(buf, sizeof buf, 1000, &r);
    ASSERT_TRUE(owner_.WaitFinished(1));
    EXPECT_EQ(r.count, 0u);
    EXPECT_FALSE(r.HasError());
}

TEST_F(AsyncHandleTest, FailuresComeBackInTheResult) {
    // Not open: the request cannot be submitted and completes at once, here.
    AsyncFileHandle closed(P("f"), &owner_);
    IOResult r;
    char buf[4];
    closed.ReadAt(buf, sizeof buf, 0, &r);
    EXPECT_EQ(owner_.Finished(), 1u);
    EXPECT_EQ(owner_.LastThread(), std::this_thread::get_id());
    EXPECT_EQ(r.system_error, EBADF);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(closed.lastError.system_error, EBADF);

    // A write through a read-only descriptor fails on the I/O thread.
    ASSERT_TRUE(WriteFile(P("ro"), "data"));
    AsyncFileHandle ro(P("ro"), &owner_);
    ASSERT_TRUE(ro.Open(OpenMode::Read));
    IOResult w;
    ro.WriteAt("xx", 2, 0, &w);
    ASSERT_TRUE(owner_.WaitFinished(2));
    EXPECT_EQ(w.system_error, EBADF);
    EXPECT_EQ(w.count, 0u);

    // A result that already carries an error reports no bytes.
    IOResult flagged;
    flagged.http_status = 500;
    ro.ReadAt(buf, sizeof buf, 0, &flagged);
    ASSERT_TRUE(owner_.WaitFinished(3));
    EXPECT_EQ(flagged.count, 0u);
}

TEST_F(AsyncHandleTest, ManyRequestsInFlight) {
    constexpr uint32_t kBlocks = 64;
    constexpr uint32_t kBlock = 4096;
    std::string content;
    for (uint32_t i = 0; i < kBlocks; ++i) content.append(kBlock, static_cast<char>('A' + i % 26));
    ASSERT_TRUE(WriteFile(P("blocks"), content));

    AsyncFileHandle h(P("blocks"), &owner_);
    ASSERT_TRUE(h.Open(OpenMode::Read));
    std::vector<std::string> buffers(kBlocks, std::string(kBlock, '\0'));
    std::vector<IOResult> results(kBlocks);
    for (uint32_t i = kBlocks; i-- > 0;) h.ReadAt(buffers[i].data(), kBlock, uint64_t{i} * kBlock, &results[i]);
    ASSERT_TRUE(owner_.WaitFinished(kBlocks));
    for (uint32_t i = 0; i < kBlocks; ++i) {
        EXPECT_FALSE(results[i].HasError());
        EXPECT_EQ(results[i].count, kBlock);
        EXPECT_EQ(buffers[i], content.substr(size_t{i} * kBlock, kBlock));
    }
}

TEST_F(AsyncHandleTest, CancelAndCloseFinishEveryRequestOnce) {
    constexpr uint32_t kRequests = 200;
    constexpr uint32_t kBlock = 16384;
    ASSERT_TRUE(WriteFile(P("data"), std::string(kBlock * 8, 'd')));
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "cancel");
        const size_t before = owner_.Finished();
        auto h = std::make_unique<AsyncFileHandle>(P("data"), &owner_);
        ASSERT_TRUE(h->Open(OpenMode::Read));
        std::vector<std::string> buffers(kRequests, std::string(kBlock, '\0'));
        std::vector<IOResult> results(kRequests);
        for (uint32_t i = 0; i < kRequests; ++i)
            h->ReadAt(buffers[i].data(), kBlock, uint64_t{i % 8} * kBlock, &results[i]);
        if (close) h->Close();  // waits for the I/O in flight, cancels the rest
        else h->CancelAsync();
        ASSERT_TRUE(owner_.WaitFinished(before + kRequests));
        for (const IOResult& r : results) {
            // Either done in full or cancelled before it touched the descriptor.
            if (r.system_error == 0) {
                EXPECT_EQ(r.count, kBlock);
            } else {
                EXPECT_EQ(r.system_error, ECANCELED);
                EXPECT_EQ(r.count, 0u);
            }
        }
        if (!close) {
            // A cancel covers only what was submitted before it.
            IOResult after;
            h->ReadAt(buffers[0].data(), kBlock, 0, &after);
            ASSERT_TRUE(owner_.WaitFinished(before + kRequests + 1));
            EXPECT_FALSE(after.HasError());
            EXPECT_EQ(after.count, kBlock);
        }
        h.reset();
    }
    EXPECT_EQ(owner_.Started(), owner_.Finished());
}

TEST_F(AsyncHandleTest, OwnerMayCloseTheHandleFromACompletion) {
    ASSERT_TRUE(WriteFile(P("c"), std::string(65536, 'c')));
    struct ClosingOwner : Owner {
        AsyncFileHandle* handle = nullptr;
        void EndRequest(uint64_t r) override {
            handle->Close();  // must not wait for itself
            Owner::EndRequest(r);
        }
    } owner;
    AsyncFileHandle h(P("c"), &owner);
    owner.handle = &h;
    ASSERT_TRUE(h.Open(OpenMode::Read));
    std::vector<std::string> buffers(16, std::string(4096, '\0'));
    std::vector<IOResult> results(16);
    for (size_t i = 0; i < buffers.size(); ++i) h.ReadAt(buffers[i].data(), 4096, i * 4096, &results[i]);
    ASSERT_TRUE(owner.WaitFinished(buffers.size()));
    EXPECT_FALSE(h.IsOpen());
}

// Requests keep coming while a completion closes the handle, and the closing
// thread opens another file at once, which takes the freed descriptor
// number. No request may run on that number: each one writes the handle's
// file or is cancelled or refused, and the other file stays empty.
TEST_F(AsyncHandleTest, RequestsRacingACloseNeverReachAReusedDescriptor) {
    constexpr int kRounds = 1000;
    constexpr size_t kMaxRequests = 100000;
    struct ReopeningOwner : Owner {
        AsyncFileHandle* handle = nullptr;
        std::string victimPath;
        std::atomic<int> victim{-1};
        void EndRequest(uint64_t r) override {
            if (victim.load() == -1) {
                handle->Close();
                victim = ::open(victimPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            }
            Owner::EndRequest(r);
        }
    };
    const std::string block(512, 'w');
    for (int round = 0; round < kRounds; ++round) {
        ReopeningOwner owner;
        owner.victimPath = P("victim");
        AsyncFileHandle h(P("target"), &owner);
        owner.handle = &h;
        ASSERT_TRUE(h.Open(OpenMode::Overwrite));
        // Submitting goes on until the other file is open.
        std::deque<IOResult> results;
        while (owner.victim.load() == -1 && results.size() < kMaxRequests) {
            results.emplace_back();
            h.WriteAt(block.data(), static_cast<uint32_t>(block.size()), 0, &results.back());
        }
        ASSERT_TRUE(owner.WaitFinished(results.size()));
        ASSERT_NE(owner.victim.load(), -1);
        ::close(owner.victim.load());
        for (const IOResult& r : results) {
            if (r.system_error == 0) EXPECT_EQ(r.count, block.size());
            else EXPECT_TRUE(r.system_error == ECANCELED || r.system_error == EBADF) << r.system_error;
        }
        ASSERT_EQ(ReadFile(P("victim")), "") << "round " << round;
    }
}

}  // namespace
