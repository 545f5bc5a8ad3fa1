#include "util/memory/HeapTrimmer.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

bool HeapTrimPolicy::Due(int64_t now, uint64_t rss) const {
    if (rss == 0) return false;
    if (rss >= base_ + kGrowthStep) return now - last_ >= kMinGapSeconds;
    return now - last_ >= kQuietSeconds && rss > base_ + kQuietSlack;
}

void HeapTrimPolicy::Trimmed(int64_t now, uint64_t rssAfter) {
    last_ = now;
    base_ = rssAfter;
}

HeapTrimmer::~HeapTrimmer() {
    if (helper_.joinable()) helper_.join();
}

void HeapTrimmer::Tick(int64_t now) {
    if (helper_.joinable()) {
        if (!done_.load(std::memory_order_acquire)) return;
        helper_.join();
        policy_.Trimmed(startedAt_, rssAfter_.load(std::memory_order_relaxed));
    }
    if (!policy_.Due(now, ResidentBytes())) return;
    startedAt_ = now;
    done_.store(false, std::memory_order_relaxed);
    try {
        helper_ = std::thread([this] {
            malloc_trim(0);
            rssAfter_.store(ResidentBytes(), std::memory_order_relaxed);
            done_.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // No thread now: the next step of growth tries again.
        policy_.Trimmed(now, ResidentBytes());
    }
}

uint64_t HeapTrimmer::ResidentBytes() {
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    // "size resident shared ...", in pages.
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    const unsigned long long pages = std::strtoull(end, nullptr, 10);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}
