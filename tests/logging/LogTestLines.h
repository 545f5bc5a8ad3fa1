#pragma once
// Reading back what the global log received, for the logging tests.

#include <string>
#include <vector>

#include "logging/Log.h"
#include "logging/LogClass.h"

// Texts of the lines not handed out before, without their time stamps.
inline std::vector<std::string> TakeNewLogTexts() {
    std::vector<std::string> lines;
    ReadNewLogLines(
        [](void* ctx, const char* line) {
            if (line != nullptr) static_cast<std::vector<std::string>*>(ctx)->push_back(line);
        },
        &lines);
    for (std::string& line : lines) line.erase(0, line.size() < kLogStampSize ? line.size() : kLogStampSize);
    return lines;
}

// Whether any of lines starts with prefix.
inline bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}
