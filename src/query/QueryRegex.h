#pragma once
// The compiled pattern of a "LIKE" query node. Patterns come from queries
// that users and peers send, so neither compiling nor matching may fault:
// texts longer than kMaxPatternLength are refused, and every exception the
// engine raises while matching (too complex, out of stack) is caught and
// answers no match, logged once per pattern.
//
// Threads: immutable once compiled; any number of threads may match with one
// object, and copies share the compiled form.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace EntityQuery {

class QueryRegex {
public:
    static constexpr size_t kMaxPatternLength = 4096;

    // Perl syntax, the pattern used whole: no anchors added, no wildcards
    // translated. On failure the object is left as it was and `error` (when
    // given) says why.
    bool Compile(std::string_view pattern, bool caseInsensitive, std::string* error = nullptr);

    bool Empty() const { return !impl_; }
    // Whether the expression matches the whole text.
    bool Match(std::string_view text) const;
    // Whether it matches anywhere in the text; "^" and "$" hold only at the
    // text's ends, not at line breaks.
    bool Search(std::string_view text) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace EntityQuery
