#pragma once
// The leaves of tag conditions: a "LIKE" comparison of one tag's value (the
// column is the tag's name) with a pattern matched over the whole value,
// ignoring case. A missing tag never matches.
//
// Threads: the comparator is stateless; nodes are built and run on the core
// thread or under the core lock.

#include <string>

#include "query/ComparatorResult.h"
#include "query/EntityQueryOperations.h"

class AgentTags;

class AgentTagComparator final : public EntityQuery::Comparator<AgentTags, EntityQuery::ComparatorResult> {
public:
    using Result = EntityQuery::ComparatorResult;
    using Node = EntityQuery::CompareOperation<AgentTags, Result>;

    void PrepareValue(const std::string& op, const std::string& column, BencEntity& value) const override;
    // No condition builds an operator that compares; a call is a programming error.
    Result Compare(const AgentTags& tags, const std::string& column, const BencEntity& value,
                   const Node& node) const override;
    Result RegexMatch(const AgentTags& tags, const std::string& column, const EntityQuery::QueryRegex& regex,
                      const Node& node) const override;
    // Byte-for-byte containment; an empty needle matches any present tag.
    Result SubstringMatch(const AgentTags& tags, const std::string& column, const BencEntity& value,
                          const Node& node) const override;
    bool IsValidValue(const std::string& column, const BencEntity& value) const override;
    bool IsCaseInsensitive() const override { return true; }
    bool AcceptsEmptyPattern(const std::string&) const override { return true; }
};

class AgentTagValueOperation final : public EntityQuery::CompareOperation<AgentTags, EntityQuery::ComparatorResult> {
public:
    AgentTagValueOperation(const std::string& name, const std::string& pattern);
};
