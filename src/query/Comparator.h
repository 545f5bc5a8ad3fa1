#pragma once
// What a query tree knows of one kind of entity: its columns. Each kind
// (file entries, shared locks, agent tags) brings its own comparator; one
// comparator object is shared by every compare node of a tree. The nodes
// validate and prepare their values through it once, at construction, and
// ask it to evaluate a column of an entity at every execution, passing
// themselves so that it can map a three-way comparison to the node's
// operator with CompareOperation::CheckResult.
//
// Threads: the nodes call the const operations from whatever thread runs
// the tree, possibly several at once; a comparator with state guards it.

#include <string>

#include "query/QueryRegex.h"

class BencEntity;

namespace EntityQuery {

template <class E, class R>
class CompareOperation;

template <class E, class R>
class Comparator {
public:
    virtual ~Comparator() = default;

    // May rewrite the value in place for the column and operator; for "IN"
    // and "NOT IN" it is called once per list element.
    virtual void PrepareValue(const std::string& op, const std::string& column, BencEntity& value) const = 0;
    // Matched when node.CheckResult holds for the comparison of the entity's
    // column with the value (-1 the entity's is smaller, 0 equal, 1 greater).
    virtual R Compare(const E& entity, const std::string& column, const BencEntity& value,
                      const CompareOperation<E, R>& node) const = 0;
    virtual R RegexMatch(const E& entity, const std::string& column, const QueryRegex& regex,
                         const CompareOperation<E, R>& node) const = 0;
    virtual R SubstringMatch(const E& entity, const std::string& column, const BencEntity& value,
                             const CompareOperation<E, R>& node) const = 0;
    virtual bool IsValidValue(const std::string& column, const BencEntity& value) const = 0;
    // Whether "LIKE" patterns are compiled ignoring case.
    virtual bool IsCaseInsensitive() const = 0;
    virtual bool AcceptsEmptyPattern(const std::string& column) const = 0;
};

}  // namespace EntityQuery
