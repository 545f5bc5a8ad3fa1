#pragma once
// Conditions on the agent's tags, written in a small language
// (SITE=berlin AND NOT ROLE=edge), compiled into query trees over AgentTags,
// and the keyed set of them that each transfer holds. Every entry's callback
// is told the condition's value when it is added, whenever the value changes
// and (with false) when it is removed.
//
// Threads: core thread or under the core lock; nothing here locks, and
// callbacks run synchronously inside the operation that calls them.

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "query/ComparatorResult.h"

class AgentTags;

namespace EntityQuery {
template <class E, class R>
class Operation;
}

using AgentTagsTree = EntityQuery::Operation<AgentTags, EntityQuery::ComparatorResult>;

// Condition texts longer than this, or with parentheses nested deeper than
// kMaxAgentTagsConditionDepth, are refused: they come from the console and
// are compiled on the core thread.
inline constexpr size_t kMaxAgentTagsConditionLength = 4096;
inline constexpr int kMaxAgentTagsConditionDepth = 32;

// One compiled condition.
struct AgentTagsCondition {
    AgentTagsCondition() = default;
    // A non-empty text is compiled at once.
    AgentTagsCondition(std::string ruleName, const std::string& text);

    bool IsCompiled() const;
    // False without a valid tree.
    bool Evaluate(const AgentTags& tags) const;

    // The text last compiled successfully.
    std::string text;
    std::shared_ptr<AgentTagsTree> tree;
    // How the error text names the condition.
    std::string ruleName;
    // The user-facing text of the last failed compilation.
    std::string error;
};

// Fills the record; true on success. On failure the tree is dropped, the
// error text set and the record's text kept.
bool CompileAgentTagsCondition(AgentTagsCondition& condition, const std::string& text);

struct AgentTagsConditionKeyLess {
    bool operator()(const std::string& a, const std::string& b) const { return std::strcmp(a.c_str(), b.c_str()) < 0; }
};

struct AgentTagsConditions {
    struct Entry {
        AgentTagsCondition condition;
        std::function<void(bool)> callback;
        bool lastResult = false;
    };
    std::map<std::string, Entry, AgentTagsConditionKeyLess> entries;
};

struct TagsConditionResult {
    std::string error;
    bool success = false;
};

// The condition is evaluated on `current`, the core's agent tags.
TagsConditionResult AddTagsCondition(AgentTagsConditions& conditions, const std::string& key, const std::string& text,
                                     std::function<void(bool)> callback, const AgentTags& current);
void RemoveTagsCondition(AgentTagsConditions& conditions, const std::string& key);
void ReevaluateTagsConditions(AgentTagsConditions& conditions, const AgentTags& tags);
