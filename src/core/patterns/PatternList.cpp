/*
 * Turns pattern texts into matchers and tests folder-relative paths against them. A wildcard text
 * is split into '/' components that are compared one by one, while a regular expression is
 * searched in the whole path. A cheap quick test may let too much through but must not reject a
 * path the full test accepts; the first pattern whose full test passes decides, and a negated one
 * answers false. Order therefore carries meaning: SortPatterns sets it after a rebuild, and
 * AddPattern and AddRegexPattern pick a place themselves. Tests share mutex_, direct changes take
 * it exclusive, and new patterns are built before the lock is taken.
 */
#include "core/patterns/PatternList.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/patterns/PatternListFeeds.h"
#include "core/patterns/PatternListPatterns.h"
#include "util/string/CStrings.h"
#include "util/time/CoreClock.h"

namespace {

// Small patterns keep their component marks on the stack.
constexpr size_t kInlineMarks = 32;

// kMarkNone has to stay 0, because the inline mark array is zero-initialised and relies on that
// meaning "not yet accounted for".
enum PatternMark : uint8_t { kMarkNone = 0, kMarkMatched = 1, kMarkSpanned = 2 };

// Takes off one slash and no more: "/a" becomes "a", but "//a" becomes "/a", which still splits
// into a root component and "a".
std::string_view WithoutLeadingSlash(std::string_view text) {
    if (!text.empty() && text[0] == '/') text.remove_prefix(1);
    return text;
}

// Components of a text: a leading '/' gives the root component "/", empty
// runs are dropped. No other reading (cloud locations) applies to patterns.
void SplitPatternText(std::string_view text, PathVectorT<std::string>* out, bool rootComponent = true) {
    // The root is pushed as a component of its own, so "/a//b/" gives "/", "a", "b"; with
    // rootComponent false it gives "a", "b".
    if (rootComponent && !text.empty() && text[0] == '/') {
        out->push_back(text.substr(0, 1));
        text.remove_prefix(1);
    }
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find('/', i);
        if (end == std::string_view::npos) end = text.size();
        if (end > i) out->push_back(text.substr(i, end - i));
        i = end + 1;
    }
}

// The view path of a text the caller keeps alive, split as above.
PathVectorT<std::string_view> ViewOfText(std::string_view text) {
    // The components point into the text, so the result must not outlive it.
    PathVectorT<std::string_view> view('/');
    if (!text.empty() && text[0] == '/') {
        view.push_back(text.substr(0, 1));
        text.remove_prefix(1);
    }
    view.Split(text);
    return view;
}

bool IsSpan(std::string_view component) { return component == "**"; }

bool ComponentMatches(std::string_view pattern, std::string_view name) {
    return WildcardMatch(pattern.data(), pattern.size(), name.data(), name.size());
}

}  // namespace

// ---- WildcardPattern ----

PatternList::WildcardPattern::WildcardPattern(std::string_view text) : raw_(text) {
    // Leaving here keeps components_ empty, which MatchComponents answers with false; raw_ is
    // already set, so the text is still there for Equals.
    if (text.size() > Pcre2Regex::kMaxPatternLength) return;  // matches nothing
    std::string_view copy = text;
    while (!copy.empty() && (copy.front() == ' ' || copy.front() == '\t')) copy.remove_prefix(1);
    while (!copy.empty() && (copy.back() == ' ' || copy.back() == '\t')) copy.remove_suffix(1);
    // The '!' counts after the outer blanks are gone, but blanks behind it are kept: " !foo"
    // negates "foo", while "! foo" negates a name that begins with a space.
    if (!copy.empty() && copy.front() == '!') {
        negated_ = true;
        copy.remove_prefix(1);
    }
    while (!copy.empty() && copy.back() == '/') copy.remove_suffix(1);
    // The leading slash is dropped from the components but still read from copy below. "foo" and
    // "foo/" match a name at any depth; "/foo" has the same single component but is tied to the
    // top of the path.
    SplitPatternText(WithoutLeadingSlash(copy), &components_);
    nameOnly_ = !copy.empty() && copy.front() != '/' && components_.size() == 1;
    if (!nameOnly_) return;

    const std::string_view c = components_[0];
    const size_t n = c.size();
    const size_t stars = static_cast<size_t>(std::count(c.begin(), c.end(), '*'));
    const size_t marks = static_cast<size_t>(std::count(c.begin(), c.end(), '?'));
    // A name-only pattern with at most one wildcard at an end gets a key for the quick test. "foo"
    // is a literal, "foo*" a prefix with key "foo", "*.tmp" a suffix with key ".tmp". Others, such
    // as "a*b" or a lone "*", get no key, and their quick test always passes.
    if (stars == 0 && marks == 0) {
        literal_ = true;
        key_ = c;
    } else if (n >= 2 && stars + marks == 1 && (c.back() == '*' || c.back() == '?')) {
        prefix_ = true;
        key_ = c.substr(0, n - 1);
    } else if (n >= 2 && stars + marks == 1 && (c.front() == '*' || c.front() == '?')) {
        suffix_ = true;
        key_ = c.substr(1);
    }
}

bool PatternList::WildcardPattern::Equals(const Pattern& other) const {
    const auto* o = dynamic_cast<const WildcardPattern*>(&other);
    return o && o->raw_ == raw_;
}

// False means that the pattern cannot match; true means that Match has to decide. Patterns without
// a key pass here.
bool PatternList::WildcardPattern::QuickTest(std::string_view path) const {
    if (!nameOnly_ || !(literal_ || prefix_ || suffix_)) return true;
    if (path.size() < key_.size()) return false;
    // For a prefix or suffix key it is enough that the key occurs somewhere: "foo*" passes
    // "a/xfoo" here and is then turned down by Match.
    if (!literal_) return path.find(key_) != std::string_view::npos;
    // Every occurrence counts, so this agrees with the component test:
    // 'foo' passes 'foo/xfoo' through its first occurrence.
    for (size_t at = path.find(key_); at != std::string_view::npos; at = path.find(key_, at + 1)) {
        // The occurrence must fill a component. In "xfoo/foo" the key "foo" is found at 1, behind
        // an 'x', and refused; the next one at 5 follows a '/' and ends at the path's size, 8, so
        // it passes.
        const size_t end = at + key_.size();
        if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/')) return true;
    }
    return false;
}

template <class Views>
bool PatternList::WildcardPattern::QuickTestComponents(const Views& path) const {
    if (!nameOnly_ || !(literal_ || prefix_ || suffix_)) return true;
    const std::string_view key(key_);
    // Any one component may pass the test, so the direction of the walk does not affect the
    // answer.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const std::string_view c = *it;
        if (literal_ ? c == key : prefix_ ? c.starts_with(key) : c.ends_with(key)) return true;
    }
    return false;
}

bool PatternList::WildcardPattern::QuickTest(const PathVectorT<std::string>& path) const {
    return QuickTestComponents(path);
}

bool PatternList::WildcardPattern::QuickTest(const PathVectorT<std::string_view>& path) const {
    return QuickTestComponents(path);
}

bool PatternList::WildcardPattern::Match(std::string_view path) const {
    // The view borrows from path and is used up within this call.
    const PathVectorT<std::string_view> view = ViewOfText(WithoutLeadingSlash(path));
    return MatchComponents(view.begin(), view.size());
}

bool PatternList::WildcardPattern::Match(const PathVectorT<std::string>& path) const {
    return MatchComponents(path.begin(), path.size());
}

bool PatternList::WildcardPattern::Match(const PathVectorT<std::string_view>& path) const {
    return MatchComponents(path.begin(), path.size());
}

// Compares the pattern's m components with the path's k, marking those that found a partner. A
// pattern may end before the path does, so "/foo" also matches "foo/bar", that is, everything
// below a matched folder.
bool PatternList::WildcardPattern::MatchComponents(const std::string_view* s, size_t k) const {
    const size_t m = components_.size();
    // Texts such as "", "!" or "/" have no component left, and without this check an empty set of
    // marks would count as a match.
    if (m == 0) return false;
    const std::string_view* p = components_.begin();
    if (nameOnly_) {
        // One matching component is enough, so "foo" matches "a/foo/b" through its middle
        // component.
        for (size_t j = 0; j < k; ++j)
            if (ComponentMatches(p[0], s[j])) return true;
        return false;
    }

    // Marks live on the stack up to 32 components; longer patterns use the vector, which must stay
    // alive as long as mark points into it.
    uint8_t inlineMarks[kInlineMarks] = {};
    std::vector<uint8_t> heapMarks;
    uint8_t* mark = inlineMarks;
    if (m > kInlineMarks) {
        heapMarks.assign(m, kMarkNone);
        mark = heapMarks.data();
    }
    auto markSpansFrom = [&](size_t from) {
        for (size_t t = from; t < m; ++t)
            if (IsSpan(p[t])) mark[t] = kMarkSpanned;
    };
    // An empty path has no s[0] to read. Just patterns made wholly of spans can match it.
    if (k == 0) {
        markSpansFrom(0);
    } else {
        // Greedy and without backtracking: after a span, the first path
        // component that matches the next pattern component is taken.
        size_t i = 0;
        size_t j = 0;
        // Here j < k holds at the top of each round, since the loop breaks as soon as j reaches k;
        // that keeps s[j] in range.
        while (i < m) {
            if (IsSpan(p[i])) {
                mark[i] = kMarkSpanned;
                // A closing span takes the rest of the path, and there is no p[i + 1] to compare.
                if (i + 1 == m) break;
                ++i;
            }
            if (ComponentMatches(p[i], s[j])) {
                mark[i] = kMarkMatched;
                ++i;
            } else if (!(i > 0 && mark[i - 1] == kMarkSpanned)) {
                ++i;
            }
            ++j;
            if (j == k) {
                markSpansFrom(i);
                break;
            }
        }
    }
    for (size_t t = 0; t < m; ++t)
        if (mark[t] == kMarkNone) return false;
    return true;
}

// ---- RegexPattern ----

PatternList::RegexPattern::RegexPattern(const std::string& text, bool caseless) : regex_(text.c_str(), caseless) {
    // Only the list order reads these: a plain split, no root component.
    if (text.size() <= Pcre2Regex::kMaxPatternLength) SplitPatternText(text, &components_, false);
}

// An empty text, one of slashes alone and one above the length cap all leave no components, so
// they are refused along with expressions that fail to compile.
bool PatternList::RegexPattern::IsUsable() const { return !regex_.GetError().HasError() && !components_.empty(); }

bool PatternList::RegexPattern::Equals(const Pattern& other) const {
    const auto* o = dynamic_cast<const RegexPattern*>(&other);
    return o && o->GetText() == GetText();
}

bool PatternList::RegexPattern::Match(std::string_view path) const { return regex_.Search(path.data(), path.size()); }

bool PatternList::RegexPattern::Match(const PathVectorT<std::string>& path) const {
    const std::string_view text = path.GetPathView();
    return regex_.Search(text.data(), text.size());
}

// Searches the original text when the views still lie in it one after another, which saves
// building a string; otherwise searches a joined copy.
bool PatternList::RegexPattern::Match(const PathVectorT<std::string_view>& path) const {
    const size_t n = path.size();
    if (n == 0) return regex_.Search("", 0);
    const std::string_view first = path[0];
    const std::string_view last = path[n - 1];
    // A view parsed from one text spans it; components gathered from
    // elsewhere are joined instead of reading the memory between them.
    bool contiguous = true;
    for (size_t i = 1; i < n && contiguous; ++i) {
        const std::string_view prev = path[i - 1];
        const char* after = prev.data() + prev.size();
        // The root component is itself the slash, so the next name starts right behind it; other
        // neighbours are one separator byte apart. In "/a/b" the offsets are 0 and then 1. A
        // doubled slash makes a wider gap and leads to the join.
        const bool afterRoot = i == 1 && prev == "/";
        contiguous = path[i].data() == after + (afterRoot ? 0 : 1);
    }
    if (contiguous && last.data() >= first.data())
        return regex_.Search(first.data(), static_cast<size_t>(last.data() + last.size() - first.data()));
    const std::string joined = path.GetPath();
    return regex_.Search(joined.data(), joined.size());
}

// ---- PatternList ----

PatternList::PatternList() : clock_([] { return CoreNow.load(std::memory_order_relaxed); }) {}

// Defined here because the header merely declares Pattern and Feed, and destroying the unique_ptr
// members needs their full types.
PatternList::~PatternList() = default;

std::unique_ptr<PatternList::Pattern> PatternList::CreateWildcardPattern(std::string_view text) {
    return std::make_unique<WildcardPattern>(text);
}

std::unique_ptr<PatternList::Pattern> PatternList::CreateRegexPattern(std::string_view text, bool caseless) {
    // Two backslashes in a row stand for one '/', taken left to right.
    std::string expression;
    expression.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Runs before compiling, so the expression and its component count both see the '/'. A
        // single backslash, as in "\.", is copied and stays a regex escape; of three in a row, the
        // first two become '/' and the third is copied.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            expression.push_back('/');
            ++i;
        } else {
            expression.push_back(text[i]);
        }
    }
    auto pattern = std::make_unique<RegexPattern>(expression, caseless);
    if (!pattern->IsUsable()) return nullptr;
    return pattern;
}

std::unique_ptr<PatternList::Pattern> PatternList::CreatePattern(std::string_view text, bool regex) {
    return regex ? CreateRegexPattern(text, false) : CreateWildcardPattern(text);
}

// Quick tests run on the raw text first, so a path that no pattern could match is answered without
// being split.
bool PatternList::Match(std::string_view path, size_t* index) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    size_t unused = 0;
    size_t& at = index ? *index : unused;
    at = 0;
    const size_t count = patterns_.size();
    size_t first = 0;
    while (first < count && !patterns_[first]->QuickTest(path)) ++first;
    if (first == count) return false;
    const PathVectorT<std::string_view> view = ViewOfText(WithoutLeadingSlash(path));
    // Patterns before first failed their quick test and cannot match. With "!keep.tmp" ahead of
    // "*.tmp", "a/keep.tmp" stops at index 0 and gives false, while "a/x.tmp" gives true with
    // index 1.
    for (size_t i = first; i < count; ++i) {
        if (patterns_[i]->Match(view)) {
            at = i;
            return !patterns_[i]->IsNegated();
        }
    }
    at = count;
    return false;
}

bool PatternList::IsMatched(std::string_view path) const { return Match(path, nullptr); }

bool PatternList::MatchPath(const PathVectorT<std::string>& path) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const auto& pattern : patterns_)
        if (pattern->QuickTest(path) && pattern->Match(path)) return !pattern->IsNegated();
    return false;
}

bool PatternList::MatchView(const char* text, size_t length) const {
    // A null text is read as the empty path, whatever length says.
    const PathVectorT<std::string_view> view =
        ViewOfText(WithoutLeadingSlash(std::string_view(text ? text : "", text ? length : 0)));
    return MatchPathView(view);
}

bool PatternList::MatchView(const char* text) const { return MatchView(text, text ? std::strlen(text) : 0); }

bool PatternList::MatchPathView(const PathVectorT<std::string_view>& path) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return MatchViewLocked(path);
}

// Takes no lock, because the calling thread already has it: locking a std::shared_mutex again on
// the same thread is undefined behaviour.
bool PatternList::MatchPathViewUnlocked(const PathVectorT<std::string_view>& path) const {
    return MatchViewLocked(path);
}

bool PatternList::MatchViewLocked(const PathVectorT<std::string_view>& path) const {
    for (const auto& pattern : patterns_)
        if (pattern->QuickTest(path) && pattern->Match(path)) return !pattern->IsNegated();
    return false;
}

bool PatternList::AnyQuickTest(std::string_view path) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const auto& pattern : patterns_)
        if (pattern->QuickTest(path)) return true;
    return false;
}

// The lock moves to the caller and keeps changes to the list waiting until it is released or
// destroyed.
std::shared_lock<std::shared_mutex> PatternList::GetSharedLock() const {
    return std::shared_lock<std::shared_mutex>(mutex_);
}

std::vector<std::string> PatternList::GetPatternTexts() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::vector<std::string> texts;
    texts.reserve(patterns_.size());
    for (const auto& pattern : patterns_) texts.push_back(pattern->GetText());
    return texts;
}

void PatternList::AddPattern(std::string_view text) {
    auto pattern = CreateWildcardPattern(text);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // The first match decides, so an exception has to stand before the patterns it makes
    // exceptions to. Several negated patterns end up in reverse order of adding.
    if (pattern->IsNegated()) patterns_.push_front(std::move(pattern));
    else patterns_.push_back(std::move(pattern));
}

void PatternList::AddRegexPattern(std::string_view text) {
    auto pattern = CreateRegexPattern(text, false);
    if (!pattern) {
        ReportAssertFailure(QS_ASSERT_SOURCE("core/SyncIgnoreList"), 638, kAssertCode);
        return;
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    patterns_.push_back(std::move(pattern));
}

bool PatternList::RemovePattern(std::string_view text) {
    PathVectorT<std::string> target('/');
    SplitPatternText(WithoutLeadingSlash(text), &target);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const size_t before = patterns_.size();
    // Compares components alone, which hold neither '!' nor the leading slash: removing "foo"
    // takes out "foo", "/foo" and "!foo" together.
    std::erase_if(patterns_, [&](const std::unique_ptr<Pattern>& p) { return p->GetPathVector() == target; });
    return patterns_.size() != before;
}

void PatternList::SortPatterns() {
    // std::unique compares neighbours, and this runs before the sort: "a", "a", "b" becomes "a",
    // "b", while "a", "b", "a" keeps all three.
    auto last = std::unique(patterns_.begin(), patterns_.end(),
                            [](const std::unique_ptr<Pattern>& a, const std::unique_ptr<Pattern>& b) {
                                return b->Equals(*a);
                            });
    patterns_.erase(last, patterns_.end());
    std::stable_sort(patterns_.begin(), patterns_.end(),
                     [](const std::unique_ptr<Pattern>& a, const std::unique_ptr<Pattern>& b) {
                         // At equal priority "a/b/c" comes before "!x", and "!x" before "x", so
                         // the more specific pattern or the exception decides. The sort is stable,
                         // so ties keep the order of the feeds and of the texts within them.
                         if (a->priority != b->priority) return a->priority > b->priority;
                         const size_t ca = a->GetPathVector().size();
                         const size_t cb = b->GetPathVector().size();
                         if (ca != cb) return ca > cb;
                         return a->IsNegated() && !b->IsNegated();
                     });
}

// The clock must be callable, as RebuildLocked calls it even when forced.
void PatternList::SetClock(Clock clock) { clock_ = std::move(clock); }
