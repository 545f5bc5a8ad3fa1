#pragma once
// The orders the console may list lock rows in: one stage per column, and a
// list of stages in priority order, each ascending or descending.
//
// Threads: the stage table is built on first use (a function-local static)
// and only read afterwards; the stages hold no state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared-locks/LockEntry.h"

namespace sorters {

// Three-way comparison of two rows on one column: negative when a sorts
// before b, 0 when equal, positive after.
class SorterStage {
public:
    virtual ~SorterStage() = default;
    virtual int32_t Compare(const LockEntry& a, const LockEntry& b) const = 0;
};

// The stage of a column name (case-sensitive); null for a name that is no
// sortable column.
std::shared_ptr<const SorterStage> FindSorter(const std::string& column);

}  // namespace sorters

struct SortStage {
    std::shared_ptr<const sorters::SorterStage> stage;
    bool descending = false;

    // The same stage object and direction.
    bool operator==(const SortStage&) const = default;
};

using SortList = std::vector<SortStage>;

// The "less" of a sort over the list: the first stage that tells the rows
// apart decides; rows no stage tells apart are equal (the sort using it is
// not stable).
bool LockListOrder(const SortList& list, const LockEntry& a, const LockEntry& b);
