#pragma once
// The three global settings the log writer reads on every check, so a change
// applies at the next line or the next pass over the old files. The settings
// layer stores new values here when they change.

#include <cstdint>

namespace LogSettings {

constexpr uint64_t kDefaultLogSizeMB = 1000;
constexpr uint32_t kDefaultLogTtlDays = 90;
constexpr uint32_t kDefaultMaxCompressedLogs = 100;

// log_size: mebibytes past which sync.log is rotated; 0 never rotates.
uint64_t GetLogSize();
void SetLogSize(uint64_t mebibytes);
// log_ttl: days an old log file is kept; 0 selects every old file for deletion.
uint32_t GetLogTtl();
void SetLogTtl(uint32_t days);
// max_compressed_logs: old log files kept; 0 selects every old file for deletion.
uint32_t GetMaxCompressedLogs();
void SetMaxCompressedLogs(uint32_t count);

}  // namespace LogSettings
