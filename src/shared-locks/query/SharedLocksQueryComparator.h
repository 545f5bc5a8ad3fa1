#pragma once
// The columns of a shared lock that the console's "where" clauses filter
// on, and the query that pairs them with a tree. The comparator owns the
// vocabulary: which names are columns, which values each takes, how each is
// read from a LockEntry and compared. Patterns of "LIKE" arrive compiled by
// the tree through the bounded QueryRegex, so a hostile pattern answers no
// match within its limit and logs once per query.
//
// Threads: a query and its comparator are built, re-timed (SetNow) and run
// by the one console action that made them, on the core thread; nothing here
// is locked. The static column table is filled during static initialisation
// and only read afterwards.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "events/SyncCoreListener.h"
#include "query/Comparator.h"
#include "query/ComparatorResult.h"

class BaseTransfer;
class BencEntity;
class BencodedDict;
class LockEntry;
class SharedLocksQueryComparator;
class SyncFilesController;

namespace EntityQuery {
template <class E, class R>
class Operation;
}  // namespace EntityQuery

// What one column does; text columns alone have matchRegex and substring.
struct SharedLocksQueryColumn {
    using Result = EntityQuery::ComparatorResult;
    using Node = EntityQuery::CompareOperation<LockEntry, Result>;

    std::function<bool(const BencEntity& value)> isValidValue;
    std::function<Result(const SharedLocksQueryComparator&, const LockEntry&, const BencEntity& value, const Node&)>
        compare;
    std::function<Result(const SharedLocksQueryComparator&, const LockEntry&, const EntityQuery::QueryRegex&)>
        matchRegex;
    std::function<Result(const SharedLocksQueryComparator&, const LockEntry&, const BencEntity& value)> substring;
    std::function<void(BencEntity& value)> prepareValue;
};

class SharedLocksQueryComparator final
    : public EntityQuery::Comparator<LockEntry, EntityQuery::ComparatorResult>,
      public SyncCoreListener {
public:
    using Result = EntityQuery::ComparatorResult;
    using Node = EntityQuery::CompareOperation<LockEntry, Result>;
    using ColumnTable = std::unordered_map<std::string, SharedLocksQueryColumn>;

    // `now` is the CoreNow second "duration" measures to; the transfer may be null.
    SharedLocksQueryComparator(BaseTransfer* transfer, bool caseInsensitive, int64_t now);
    ~SharedLocksQueryComparator() override;
    // The instance columns point at this object's `now`.
    SharedLocksQueryComparator(const SharedLocksQueryComparator&) = delete;
    SharedLocksQueryComparator& operator=(const SharedLocksQueryComparator&) = delete;

    void PrepareValue(const std::string& op, const std::string& column, BencEntity& value) const override;
    // A name that is no column never matches.
    Result Compare(const LockEntry& lock, const std::string& column, const BencEntity& value,
                   const Node& node) const override;
    // Searches the column's text anywhere; false on number columns.
    Result RegexMatch(const LockEntry& lock, const std::string& column, const EntityQuery::QueryRegex& regex,
                      const Node& node) const override;
    Result SubstringMatch(const LockEntry& lock, const std::string& column, const BencEntity& value,
                          const Node& node) const override;
    // A value with no type is valid for any name; otherwise the column decides.
    bool IsValidValue(const std::string& column, const BencEntity& value) const override;
    bool IsCaseInsensitive() const override { return caseInsensitive_ != 0; }
    bool AcceptsEmptyPattern(const std::string&) const override { return true; }

    void OnTransferAdded(BaseTransfer* transfer) override;
    void OnTransferRemoved(BaseTransfer* transfer) override;

    int64_t GetNow() const { return now_; }
    void SetNow(int64_t now) { now_ = now; }

private:
    // The static table first, then this comparator's own; null when neither has it.
    const SharedLocksQueryColumn* FindColumn(const std::string& column) const;

    std::shared_ptr<SyncFilesController> filesController_;
    BaseTransfer* transfer_;
    int32_t caseInsensitive_;
    int64_t now_;
    ColumnTable columns_;
};

// A "where" clause over shared locks, ready to run on lock after lock.
class SharedLocksQuery {
public:
    using Tree = EntityQuery::Operation<LockEntry, EntityQuery::ComparatorResult>;

    // Without a "where" dictionary, or with an empty one, the tree matches
    // every lock. Otherwise it is read from the dictionary and may be null
    // or not valid: callers check IsValid before they run it.
    static SharedLocksQuery Create(BaseTransfer* transfer, const BencodedDict* where, int64_t now,
                                   bool caseInsensitive);
    // Nothing when no filter was asked for (no dictionary, or an empty one).
    static std::optional<SharedLocksQuery> CreateIfFiltered(BaseTransfer* transfer, const BencodedDict* where,
                                                            int64_t now, bool caseInsensitive);
    // Every lock, case-insensitive, timed at the core's current second.
    static SharedLocksQuery CreateMatchAll(BaseTransfer* transfer);

    // The CoreNow second of the lock snapshot about to be evaluated.
    void SetNow(int64_t now) { comparator_->SetNow(now); }
    // A tree that could not be read matches nothing.
    EntityQuery::ComparatorResult Execute(const LockEntry& lock) const;
    bool IsValid() const;

    const std::shared_ptr<SharedLocksQueryComparator>& GetComparator() const { return comparator_; }
    const std::shared_ptr<Tree>& GetTree() const { return tree_; }

private:
    SharedLocksQuery(std::shared_ptr<SharedLocksQueryComparator> comparator, std::shared_ptr<Tree> tree)
        : comparator_(std::move(comparator)), tree_(std::move(tree)) {}

    std::shared_ptr<SharedLocksQueryComparator> comparator_;
    std::shared_ptr<Tree> tree_;
};
