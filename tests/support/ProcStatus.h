#pragma once
// Figures of a running process read from /proc/PID/status.

#include <sys/types.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "support/TestFiles.h"

namespace testsupport {

// The number after a line's name ("VmRSS:", "Threads:"), or -1 when the
// process or the line is not there. A plain read: a stream reading a
// process as it goes away throws.
inline int64_t ProcStatusFigure(pid_t pid, const std::string& name) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0) return std::stoll(line.substr(name.size()));
    return -1;
}

// The resident set in KiB ("VmRSS").
inline int64_t ProcessRssKiB(pid_t pid) { return ProcStatusFigure(pid, "VmRSS:"); }

// The process's threads, its main thread included.
inline int64_t ProcessThreads(pid_t pid) { return ProcStatusFigure(pid, "Threads:"); }

}  // namespace testsupport
