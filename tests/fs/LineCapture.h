#pragma once
// Keeps every log line, all masks on and with an output (so assertion
// reports are written too), while it is installed.

#include <cstdarg>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

class LineCapture : public LogLineSink {
public:
    LineCapture() { SetLogLineSink(this); }
    ~LineCapture() { SetLogLineSink(nullptr); }
    std::optional<uint32_t> LogMask() const override { return 0xFFFFFFFFu; }
    std::optional<uint32_t> FeaturesMask() const override { return 0u; }
    void WriteFormatted(const char* fmt, va_list ap) override {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(StrFormatV(fmt, ap));
    }
    bool HasOutput() const override { return true; }
    void Flush() override {}
    // The lines written since the last call.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> lines;
        lines.swap(lines_);
        return lines;
    }
    // Whether a line since the last Take contains the text.
    bool Saw(const std::string& text) {
        for (const std::string& line : Take())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};
