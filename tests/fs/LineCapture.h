#pragma once
// Keeps every log line of the mask (all by default) with an output, so
// assertion reports are written too, while it is installed.

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

class LineCapture : public LogLineSink {
public:
    // Installed once every member is built: other threads may log at once.
    explicit LineCapture(uint32_t mask = 0xFFFFFFFFu) : mask_(mask) { previous_ = SetLogLineSink(this); }
    // Puts back the sink it replaced (the process log of other tests).
    ~LineCapture() { SetLogLineSink(previous_); }
    // One installed from its first use in a test until that test ends, so
    // later tests of the binary get the process log back.
    static LineCapture& ForTest(uint32_t mask) {
        static std::unique_ptr<LineCapture> current;
        struct Remover : ::testing::EmptyTestEventListener {
            void OnTestEnd(const ::testing::TestInfo&) override { current.reset(); }
        };
        [[maybe_unused]] static const bool registered = [] {
            ::testing::UnitTest::GetInstance()->listeners().Append(new Remover);
            return true;
        }();
        if (current == nullptr || current->mask_ != mask) {
            current.reset();
            current = std::make_unique<LineCapture>(mask);
        }
        return *current;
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
    LogLineSink* previous_ = nullptr;
    std::mutex lock_;
    std::vector<std::string> lines_;
};
