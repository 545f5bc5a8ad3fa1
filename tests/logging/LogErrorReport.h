#pragma once
// A file error the log writer reported through its error callback.

#include <string>

struct LogErrorReport {
    int code;
    std::string text;
};
