#include "query/agent-tags/AgentTagsGrammar.h"

#include <utility>
#include <vector>

#include "query/agent-tags/AgentTagComparator.h"
#include "query/EntityQueryOperations.h"
#include "util/bencode/bencoding.h"

namespace {

using TagsUnary = EntityQuery::UnaryOperation<AgentTags, EntityQuery::ComparatorResult>;
using TagsMultinary = EntityQuery::MultinaryOperation<AgentTags, EntityQuery::ComparatorResult>;

// The C locale's white-space class.
bool IsConditionSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsNameChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_'; }

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

}  // namespace

AgentTagsGrammar::Outcome AgentTagsGrammar::Parse() {
    Outcome outcome;
    std::optional<Parsed> parsed = Expression(0, 0);
    if (tooDeep_) {
        outcome.stop = tooDeepAt_;
        return outcome;
    }
    if (!parsed) return outcome;
    outcome.tree = std::move(parsed->node);
    outcome.stop = SkipSpace(parsed->end);
    return outcome;
}

// expression: term, then as long as an and/or keyword and a further term
// follow. A keyword without a term after it is left unread.
std::optional<AgentTagsGrammar::Parsed> AgentTagsGrammar::Expression(size_t pos, int depth) {
    std::optional<Parsed> first = Term(pos, depth);
    if (!first) return std::nullopt;
    std::vector<Node> terms{std::move(first->node)};
    std::vector<const char*> ops;
    size_t end = first->end;
    for (;;) {
        const size_t at = SkipSpace(end);
        const char* op = TagsMultinary::AND;
        std::optional<size_t> afterKeyword = Keyword(at, "AND");
        if (!afterKeyword) {
            op = TagsMultinary::OR;
            afterKeyword = Keyword(at, "OR");
        }
        if (!afterKeyword) break;
        std::optional<Parsed> next = Term(*afterKeyword, depth);
        if (!next) break;
        terms.push_back(std::move(next->node));
        ops.push_back(op);
        end = next->end;
    }
    Node node = std::move(terms.back());
    for (size_t i = ops.size(); i-- > 0;)
        node = std::make_shared<TagsMultinary>(ops[i], std::move(terms[i]), std::move(node), BencodedDict());
    return Parsed{std::move(node), end};
}

// term: parenthesised, else comparison, else negation. A chain of NOTs is
// read in a loop: NOT then parenthesised, or NOT, spaces or tabs, and a term.
std::optional<AgentTagsGrammar::Parsed> AgentTagsGrammar::Term(size_t pos, int depth) {
    size_t negations = 0;
    std::optional<Parsed> inner;
    // The parenthesis a NOT was just refused with: read again after the
    // spaces it fails the same way, and reading it twice at each NOT of a
    // nested chain doubled the work with every level.
    size_t refusedOpen = std::string_view::npos;
    for (;;) {
        if (tooDeep_) return std::nullopt;
        if (SkipSpace(pos) != refusedOpen && (inner = Parenthesised(pos, depth))) break;
        if (tooDeep_) return std::nullopt;
        if ((inner = Comparison(pos, depth))) break;
        std::optional<size_t> afterNot = Keyword(SkipSpace(pos), "NOT");
        if (!afterNot) return std::nullopt;
        if ((inner = Parenthesised(*afterNot, depth))) {
            ++negations;
            break;
        }
        if (tooDeep_) return std::nullopt;
        refusedOpen = SkipSpace(*afterNot);
        size_t next = *afterNot;
        while (next < text_.size() && (text_[next] == ' ' || text_[next] == '\t')) ++next;
        if (next == *afterNot) return std::nullopt;
        ++negations;
        pos = next;
    }
    Node node = std::move(inner->node);
    for (size_t i = 0; i < negations; ++i) node = std::make_shared<TagsUnary>(TagsUnary::NOT, std::move(node), BencodedDict());
    return Parsed{std::move(node), inner->end};
}

std::optional<AgentTagsGrammar::Parsed> AgentTagsGrammar::Parenthesised(size_t pos, int depth) {
    const size_t open = SkipSpace(pos);
    if (open >= text_.size() || text_[open] != '(') return std::nullopt;
    if (TooDeep(open, depth + 1)) return std::nullopt;
    std::optional<Parsed> inner = Expression(open + 1, depth + 1);
    if (!inner) return std::nullopt;
    const size_t close = SkipSpace(inner->end);
    if (close >= text_.size() || text_[close] != ')') return std::nullopt;
    return Parsed{std::move(inner->node), close + 1};
}

// comparison (no white space inside): name, "=", value.
std::optional<AgentTagsGrammar::Parsed> AgentTagsGrammar::Comparison(size_t pos, int depth) {
    const size_t nameStart = SkipSpace(pos);
    size_t at = nameStart;
    while (at < text_.size() && IsNameChar(text_[at])) ++at;
    if (at == nameStart || at >= text_.size() || text_[at] != '=') return std::nullopt;
    const size_t valueStart = at + 1;
    size_t end = valueStart;
    while (std::optional<size_t> next = ValuePart(end, depth)) end = *next;
    if (tooDeep_) return std::nullopt;
    Node node = std::make_shared<AgentTagValueOperation>(std::string(text_.substr(nameStart, at - nameStart)),
                                                         std::string(text_.substr(valueStart, end - valueStart)));
    return Parsed{std::move(node), end};
}

// value part: a backslash and any character; or "(", value parts, ")"; or
// any character but a parenthesis, a backslash or white space.
std::optional<size_t> AgentTagsGrammar::ValuePart(size_t pos, int depth) {
    if (pos >= text_.size() || tooDeep_) return std::nullopt;
    const char c = text_[pos];
    if (c == '\\') return pos + 1 < text_.size() ? std::optional<size_t>(pos + 2) : std::nullopt;
    if (c == ')' || IsConditionSpace(c)) return std::nullopt;
    if (c != '(') return pos + 1;
    if (TooDeep(pos, depth + 1)) return std::nullopt;
    size_t end = pos + 1;
    while (std::optional<size_t> next = ValuePart(end, depth + 1)) end = *next;
    if (tooDeep_ || end >= text_.size() || text_[end] != ')') return std::nullopt;
    return end + 1;
}

std::optional<size_t> AgentTagsGrammar::Keyword(size_t pos, std::string_view word) const {
    if (text_.size() - pos < word.size()) return std::nullopt;
    for (size_t i = 0; i < word.size(); ++i)
        if (UpperAscii(text_[pos + i]) != word[i]) return std::nullopt;
    return pos + word.size();
}

size_t AgentTagsGrammar::SkipSpace(size_t pos) const {
    while (pos < text_.size() && IsConditionSpace(text_[pos])) ++pos;
    return pos;
}

bool AgentTagsGrammar::TooDeep(size_t pos, int depth) {
    if (depth <= kMaxAgentTagsConditionDepth) return false;
    if (!tooDeep_) {
        tooDeep_ = true;
        tooDeepAt_ = pos;
    }
    return true;
}
