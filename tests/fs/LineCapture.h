#pragma once
// Keeps every log line of the mask (all by default) with an output, so
// assertion reports are written too, while it is installed.
//
// The process's sink while captures exist is one forwarder that is never
// freed: a thread that read the sink just before a capture went away calls
// into live memory, and a capture's destructor waits for the calls inside
// it to return.

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

class LineCapture;

namespace line_capture_detail {

class Forwarder : public LogLineSink {
public:
    static Forwarder& Get() {
        static Forwarder* const forwarder = new Forwarder;
        return *forwarder;
    }
    // The newest capture takes the lines; the sink that was there before
    // the first capture (the process log) takes them when none is left.
    void Push(LineCapture* capture);
    void Remove(LineCapture* capture);

    bool LogMask(uint32_t* mask) const override;
    bool FeaturesMask(uint32_t* mask) const override;
    void WriteFormatted(const char* fmt, va_list ap) override;
    bool HasOutput() const override;
    void Flush() override;

private:
    // Held for reading while a call is inside; a line formatted inside a
    // call may log or ask the masks again on the same thread.
    class Reading {
    public:
        explicit Reading(std::shared_mutex& lock) : lock_(Depth()++ == 0 ? &lock : nullptr) {
            if (lock_ != nullptr) lock_->lock_shared();
        }
        ~Reading() {
            --Depth();
            if (lock_ != nullptr) lock_->unlock_shared();
        }

    private:
        static int& Depth() {
            thread_local int depth = 0;
            return depth;
        }
        std::shared_mutex* lock_;
    };

    Forwarder() = default;
    LogLineSink* Current() const;

    mutable std::shared_mutex lock_;
    std::vector<LineCapture*> captures_;
    LogLineSink* process_ = nullptr;
    bool installed_ = false;
};

}  // namespace line_capture_detail

class LineCapture : public LogLineSink {
public:
    // Installed once every member is built: other threads may log at once.
    explicit LineCapture(uint32_t mask = 0xFFFFFFFFu) : mask_(mask) { line_capture_detail::Forwarder::Get().Push(this); }
    // Gives the lines back to the capture or sink before it.
    ~LineCapture() { line_capture_detail::Forwarder::Get().Remove(this); }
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
    bool LogMask(uint32_t* mask) const override {
        *mask = mask_;
        return true;
    }
    bool FeaturesMask(uint32_t* mask) const override {
        *mask = 0;
        return true;
    }
    void WriteFormatted(const char* fmt, va_list ap) override {
        // Formatted before the lock: formatting may ask the log's masks.
        std::string line = StrFormatV(fmt, ap);
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(std::move(line));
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
    // Whether one of the lines so far contains the text.
    bool Contains(const std::string& text) {
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos) return true;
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
    std::mutex lock_;
    std::vector<std::string> lines_;
};

namespace line_capture_detail {

inline void Forwarder::Push(LineCapture* capture) {
    std::unique_lock<std::shared_mutex> hold(lock_);
    captures_.push_back(capture);
    if (!installed_) {
        installed_ = true;
        process_ = SetLogLineSink(this);
    }
}

inline void Forwarder::Remove(LineCapture* capture) {
    // Waits for every call that is inside a capture.
    std::unique_lock<std::shared_mutex> hold(lock_);
    std::erase(captures_, capture);
}

inline LogLineSink* Forwarder::Current() const {
    return captures_.empty() ? process_ : static_cast<LogLineSink*>(captures_.back());
}

inline bool Forwarder::LogMask(uint32_t* mask) const {
    Reading hold(lock_);
    LogLineSink* sink = Current();
    return sink != nullptr && sink->LogMask(mask);
}

inline bool Forwarder::FeaturesMask(uint32_t* mask) const {
    Reading hold(lock_);
    LogLineSink* sink = Current();
    return sink != nullptr && sink->FeaturesMask(mask);
}

inline void Forwarder::WriteFormatted(const char* fmt, va_list ap) {
    Reading hold(lock_);
    if (LogLineSink* sink = Current()) sink->WriteFormatted(fmt, ap);
}

inline bool Forwarder::HasOutput() const {
    Reading hold(lock_);
    LogLineSink* sink = Current();
    return sink != nullptr && sink->HasOutput();
}

inline void Forwarder::Flush() {
    Reading hold(lock_);
    if (LogLineSink* sink = Current()) sink->Flush();
}

}  // namespace line_capture_detail
