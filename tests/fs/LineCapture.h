#pragma once
// Keeps every log line of the mask (all by default) with an output, so
// assertion reports are written too, while it is installed.

#include <cstdarg>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

class LineCapture : public LogLineSink {
public:
    explicit LineCapture(uint32_t mask = 0xFFFFFFFFu) : mask_(mask), previous_(SetLogLineSink(this)) {}
    // Puts back the sink it replaced (the process log of other tests).
    ~LineCapture() { SetLogLineSink(previous_); }
    // One installed for the life of the process, for tests that capture
    // from their first line to their last.
    static LineCapture& ForProcess(uint32_t mask) {
        static LineCapture* capture = new LineCapture(mask);
        return *capture;
    }
    std::optional<uint32_t> LogMask() const override { return mask_; }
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
    // The lines so far, kept.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    void Clear() { Take(); }
    // The lines so far that start with the prefix.
    std::vector<std::string> Matching(const std::string& prefix) {
        std::vector<std::string> found;
        for (std::string& line : Lines())
            if (line.rfind(prefix, 0) == 0) found.push_back(std::move(line));
        return found;
    }
    // Whether one of the lines so far is exactly this one.
    bool Has(const std::string& text) {
        for (const std::string& line : Lines())
            if (line == text) return true;
        return false;
    }
    // Whether a line since the last Take contains the text.
    bool Saw(const std::string& text) {
        for (const std::string& line : Take())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    const uint32_t mask_;
    LogLineSink* const previous_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};
