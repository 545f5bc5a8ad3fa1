/*
 * Compiles a query pattern into a Boost regular expression and tests texts against it. Compile has
 * to succeed once before Match or Search can return true. Both report an exception from the engine
 * as no match and log it once per compiled pattern.
 */
#include "core/entity-query/QueryRegex.h"

#include <atomic>
#include <boost/regex.hpp>
#include <exception>

#include "util/print/LogPrint.h"

namespace EntityQuery {

struct QueryRegex::Impl {
    boost::regex expression;
    std::string pattern;
    // A pattern that keeps hitting the engine's limits would flood the log.
    mutable std::atomic<bool> limitLogged{false};

    void LogFailure(const char* what, const char* error) const {
        // exchange returns the previous value, so only the first failing caller logs, even with
        // several threads. Relaxed order is enough because the flag guards no other data.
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
        // Passed as a range, since a string_view need not end in a zero byte.
        impl->expression.assign(pattern.data(), pattern.data() + pattern.size(), flags);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    } catch (...) {
        if (error) *error = "unknown error";
        return false;
    }
    impl->pattern.assign(pattern);
    // Replaced only after a successful compile, so a rejected pattern leaves the previous
    // expression in use.
    impl_ = std::move(impl);
    return true;
}

bool QueryRegex::Match(std::string_view text) const {
    if (!impl_) return false;
    try {
        // The whole text has to match: the pattern "b" fails on "abc" here, while Search finds it.
        return boost::regex_match(text.begin(), text.end(), impl_->expression);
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
        // With match_single_line "^" and "$" do not match at line breaks inside the text, so "^b"
        // is not found in "a\nb".
        return boost::regex_search(text.begin(), text.end(), impl_->expression, boost::match_single_line);
    } catch (const std::exception& e) {
        impl_->LogFailure("tregex_search", e.what());
    } catch (...) {
        impl_->LogFailure("tregex_search", "unknown error");
    }
    return false;
}

}  // namespace EntityQuery
