/*
 * Both classes fill in the Pattern interface, so a list can hold and test them alike. The wildcard
 * kind keeps its raw text, its path components and flags beside each other, while the regex kind
 * leaves its text to the compiled expression and does its work in Match.
 */
#pragma once
// The two pattern kinds of a PatternList. A wildcard pattern ('*', '?', '**'
// spanning components, '!' negating, '/' anchoring) and a regular-expression
// pattern searched unanchored in the path text.
//
// Threads: immutable once built; any thread may test.

#include <memory>
#include <string>
#include <string_view>

#include "core/patterns/PatternList.h"
#include "core/patterns/Pcre2Regex.h"

class PatternList::WildcardPattern final : public PatternList::Pattern {
public:
    explicit WildcardPattern(std::string_view text);

    bool Equals(const Pattern& other) const override;
    bool QuickTest(std::string_view path) const override;
    bool QuickTest(const PathVectorT<std::string>& path) const override;
    bool QuickTest(const PathVectorT<std::string_view>& path) const override;
    bool Match(std::string_view path) const override;
    bool Match(const PathVectorT<std::string>& path) const override;
    bool Match(const PathVectorT<std::string_view>& path) const override;
    bool IsNameOnly() const override { return nameOnly_; }
    bool IsNegated() const override { return negated_; }
    const std::string& GetText() const override { return raw_; }
    const PathVectorT<std::string>& GetPathVector() const override { return components_; }

private:
    // One template serves both component forms, owned strings and views, so the two public
    // overloads need not convert one into the other.
    template <class Views>
    bool QuickTestComponents(const Views& path) const;
    bool MatchComponents(const std::string_view* s, size_t k) const;

    std::string raw_;
    std::string key_;
    PathVectorT<std::string> components_;
    bool nameOnly_ = false;
    bool literal_ = false;
    bool prefix_ = false;
    bool suffix_ = false;
    bool negated_ = false;
};

class PatternList::RegexPattern final : public PatternList::Pattern {
public:
    // `text` has had its backslash pairs replaced already.
    RegexPattern(const std::string& text, bool caseless);

    // Compiled, and the text has a component.
    bool IsUsable() const;

    bool Equals(const Pattern& other) const override;
    // No path is ruled out before the search: all three quick tests pass everything on, and Match
    // alone decides.
    bool QuickTest(std::string_view) const override { return true; }
    bool QuickTest(const PathVectorT<std::string>&) const override { return true; }
    bool QuickTest(const PathVectorT<std::string_view>&) const override { return true; }
    bool Match(std::string_view path) const override;
    bool Match(const PathVectorT<std::string>& path) const override;
    bool Match(const PathVectorT<std::string_view>& path) const override;
    bool IsNameOnly() const override { return false; }
    // A '!' at the start is ordinary expression text here and does not negate.
    bool IsNegated() const override { return false; }
    const std::string& GetText() const override { return regex_.GetSource(); }
    const PathVectorT<std::string>& GetPathVector() const override { return components_; }

private:
    // Not copyable, hence neither is this class. GetText returns a reference into it, valid only
    // as long as the pattern lives.
    Pcre2Regex::Pattern regex_;
    PathVectorT<std::string> components_;
};
