#include "logging/LogSettings.h"

#include <atomic>

namespace LogSettings {

namespace {

std::atomic<uint64_t> g_logSize{kDefaultLogSizeMB};
std::atomic<uint32_t> g_logTtl{kDefaultLogTtlDays};
std::atomic<uint32_t> g_maxCompressedLogs{kDefaultMaxCompressedLogs};

}  // namespace

uint64_t GetLogSize() { return g_logSize.load(std::memory_order_relaxed); }
void SetLogSize(uint64_t mebibytes) { g_logSize.store(mebibytes, std::memory_order_relaxed); }
uint32_t GetLogTtl() { return g_logTtl.load(std::memory_order_relaxed); }
void SetLogTtl(uint32_t days) { g_logTtl.store(days, std::memory_order_relaxed); }
uint32_t GetMaxCompressedLogs() { return g_maxCompressedLogs.load(std::memory_order_relaxed); }
void SetMaxCompressedLogs(uint32_t count) { g_maxCompressedLogs.store(count, std::memory_order_relaxed); }

}  // namespace LogSettings
