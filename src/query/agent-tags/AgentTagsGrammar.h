#pragma once
// The parser of the tag-condition language. Alternatives are tried in a
// fixed order with backtracking; AND and OR share one precedence and group
// to the right, NOT takes the one term after it. Chains of keywords are
// read in loops and parentheses nest at most kMaxAgentTagsConditionDepth
// deep, so the work stays linear in the text and the stack shallow.
//
// Threads: one object per compilation, used by one thread and discarded.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "query/agent-tags/AgentTagsConditions.h"

class AgentTagsGrammar {
public:
    explicit AgentTagsGrammar(std::string_view text) : text_(text) {}

    struct Outcome {
        // Null when nothing parsed or the nesting limit was hit.
        std::shared_ptr<AgentTagsTree> tree;
        // Where parsing ended: after the trailing white space of what parsed,
        // the start when nothing did, the parenthesis past the limit.
        size_t stop = 0;
    };
    Outcome Parse();

private:
    using Node = std::shared_ptr<AgentTagsTree>;
    struct Parsed {
        Node node;
        size_t end = 0;
    };

    std::optional<Parsed> Expression(size_t pos, int depth);
    std::optional<Parsed> Term(size_t pos, int depth);
    std::optional<Parsed> Parenthesised(size_t pos, int depth);
    std::optional<Parsed> Comparison(size_t pos, int depth);
    // The end of one value part at pos, or none.
    std::optional<size_t> ValuePart(size_t pos, int depth);
    // The end of the keyword at pos (white space not skipped), or none.
    std::optional<size_t> Keyword(size_t pos, std::string_view word) const;
    size_t SkipSpace(size_t pos) const;
    bool TooDeep(size_t pos, int depth);

    std::string_view text_;
    bool tooDeep_ = false;
    size_t tooDeepAt_ = 0;
};
