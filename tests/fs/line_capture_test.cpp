// A capture may go away while other threads log: they must never call into
// the freed capture, and lines go back to the sink before it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fs/LineCapture.h"

namespace line_capture_test {

TEST(LineCaptureTest, CapturesComeAndGoWhileAnotherThreadLogs) {
    LineCapture outer;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) LogPrintAlways("from the writer");
    });
    for (int i = 0; i < 2000; ++i) {
        LineCapture inner;
        if (i % 100 == 0) std::this_thread::yield();
    }
    stop = true;
    writer.join();
    // With the inner ones gone, the outer capture takes the lines again.
    outer.Clear();
    LogPrintAlways("after");
    EXPECT_TRUE(outer.Has("after"));
}

}  // namespace line_capture_test
