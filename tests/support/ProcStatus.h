#pragma once
// Figures of a running process read from /proc/PID/status.

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

// The resident set in KiB ("VmRSS"), or -1 when the process or the line is
// not there.
inline int64_t ProcessRssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

}  // namespace testsupport
