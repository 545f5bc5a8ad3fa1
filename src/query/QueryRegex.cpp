#include "query/QueryRegex.h"

#include <atomic>
#include <boost/regex.hpp>
#include <cstddef>
#include <exception>
#include <iterator>

#include "util/print/LogPrint.h"

namespace {

// The engine bounds the steps of one match by an estimate that grows with
// the square of the pattern's length times the text's, so a hostile pattern
// may run for seconds before it gives up. Over iterators that are not random
// access it uses the fixed bound BOOST_REGEX_MAX_STATE_COUNT instead, which
// this file's build sets (src/core/entity-query/CMakeLists.txt); the type is
// local to this file, so no other matcher is built with that bound.
class StepBoundedIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    StepBoundedIterator() = default;
    explicit StepBoundedIterator(const char* at) : at_(at) {}

    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    StepBoundedIterator& operator++() {
        ++at_;
        return *this;
    }
    StepBoundedIterator operator++(int) { return StepBoundedIterator(at_++); }
    StepBoundedIterator& operator--() {
        --at_;
        return *this;
    }
    StepBoundedIterator operator--(int) { return StepBoundedIterator(at_--); }
    bool operator==(const StepBoundedIterator& other) const { return at_ == other.at_; }
    bool operator!=(const StepBoundedIterator& other) const { return at_ != other.at_; }

private:
    const char* at_ = nullptr;
};

StepBoundedIterator Begin(std::string_view text) { return StepBoundedIterator(text.data()); }
StepBoundedIterator End(std::string_view text) { return StepBoundedIterator(text.data() + text.size()); }

}  // namespace

namespace EntityQuery {

struct QueryRegex::Impl {
    boost::regex expression;
    std::string pattern;
    // A pattern that keeps hitting the engine's limits would flood the log.
    mutable std::atomic<bool> limitLogged{false};

    void LogFailure(const char* what, const char* error) const {
        if (limitLogged.exchange(true, std::memory_order_relaxed)) return;
        LogPrintAlways("%s error = %s (pattern \"%.200s\")", what, error, pattern.c_str());
    }
};

bool QueryRegex::Compile(std::string_view pattern, bool caseInsensitive, std::string* error) {
    if (pattern.size() > kMaxPatternLength) {
        if (error) *error = "pattern too long";
        return false;
    }
    auto impl = std::make_shared<Impl>();
    try {
        const boost::regex::flag_type flags =
            caseInsensitive ? boost::regex::perl | boost::regex::icase : boost::regex::perl;
        impl->expression.assign(pattern.data(), pattern.data() + pattern.size(), flags);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    } catch (...) {
        if (error) *error = "unknown error";
        return false;
    }
    impl->pattern.assign(pattern);
    impl_ = std::move(impl);
    return true;
}

bool QueryRegex::Match(std::string_view text) const {
    if (!impl_) return false;
    try {
        return boost::regex_match(Begin(text), End(text), impl_->expression);
    } catch (const std::exception& e) {
        impl_->LogFailure("tregex_match", e.what());
    } catch (...) {
        impl_->LogFailure("tregex_match", "unknown error");
    }
    return false;
}

bool QueryRegex::Search(std::string_view text) const {
    if (!impl_) return false;
    try {
        return boost::regex_search(Begin(text), End(text), impl_->expression, boost::match_single_line);
    } catch (const std::exception& e) {
        impl_->LogFailure("tregex_search", e.what());
    } catch (...) {
        impl_->LogFailure("tregex_search", "unknown error");
    }
    return false;
}

}  // namespace EntityQuery
