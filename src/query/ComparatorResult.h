#pragma once
// The answer of a query node for one entity when the entity kind collects no
// information (shared locks, agent tags): only whether it matched.
//
// Threads: a plain value; whoever holds it owns it.

namespace EntityQuery {

class ComparatorResult {
public:
    explicit ComparatorResult(bool matched = false) : matched_(matched) {}

    bool IsMatched() const { return matched_; }
    // The other is consumed, as the files result's merge moves what it holds.
    void Merge(ComparatorResult&& other) { matched_ = matched_ && other.matched_; }

protected:
    bool matched_;
};

}  // namespace EntityQuery
