/*
 * Orders lock rows by comparing them one column at a time. A table built once maps each column
 * name to a shared stage, and every stage pairs a small key function with either a byte or a
 * number comparison. A caller collects stages from FindSorter into a SortList, and LockListOrder
 * asks them in turn until one tells the rows apart. Because the table hands out the same object
 * for the same name, comparing two SortStage values by pointer is enough to see that they name one
 * column.
 */
#include "shared-locks/LockEntrySort.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

// Byte order without locale: "B" before "a", a prefix before the longer text.
int32_t CompareBytes(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    // An empty view may hold a null pointer, which memcmp must not be given even for a length of
    // zero.
    if (common != 0) {
        const int diff = std::memcmp(a.data(), b.data(), common);
        if (diff != 0) return diff < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

template <class T>
int32_t CompareNumbers(T a, T b) {
    // Compared rather than subtracted: 1 - 2 would wrap for unsigned access bits, and a difference
    // of 64-bit ticks may not fit the int32_t result.
    return a < b ? -1 : (a > b ? 1 : 0);
}

template <class Key>
class TextStage final : public sorters::SorterStage {
public:
    explicit TextStage(Key key) : key_(key) {}
    // A key that returns a string by value yields a temporary, which lives until the end of this
    // full expression and so outlasts the views CompareBytes takes.
    int32_t Compare(const LockEntry& a, const LockEntry& b) const override { return CompareBytes(key_(a), key_(b)); }

private:
    Key key_;
};

template <class Key, bool kLargerFirst>
class NumberStage final : public sorters::SorterStage {
public:
    explicit NumberStage(Key key) : key_(key) {}
    int32_t Compare(const LockEntry& a, const LockEntry& b) const override {
        // Swapping the operands reverses the order: for ticks 100 and 200 the larger-first stage
        // compares 200 with 100 and returns 1, so the row with 200 comes first.
        return kLargerFirst ? CompareNumbers(key_(b), key_(a)) : CompareNumbers(key_(a), key_(b));
    }

private:
    Key key_;
};

template <class Key>
std::shared_ptr<const sorters::SorterStage> Text(Key key) {
    return std::make_shared<TextStage<Key>>(key);
}

template <bool kLargerFirst = false, class Key>
std::shared_ptr<const sorters::SorterStage> Number(Key key) {
    return std::make_shared<NumberStage<Key, kLargerFirst>>(key);
}

using SorterTable = std::unordered_map<std::string, std::shared_ptr<const sorters::SorterStage>>;

SorterTable MakeSorterTable() {
    SorterTable table;
    table.emplace("path", Text([](const LockEntry& e) -> const std::string& { return e.GetPath(); }));
    table.emplace("fileName", Text([](const LockEntry& e) -> const std::string& { return e.GetFileName(); }));
    // Returned by value because GetUserName builds its text on each call; a reference would
    // dangle.
    table.emplace("userName", Text([](const LockEntry& e) { return e.GetUserName(); }));
    // The acquiry tick: older first for "lockAquiryTime", newer (held for a
    // shorter time) first for "duration".
    table.emplace("lockAquiryTime", Number([](const LockEntry& e) { return e.GetLock().lastSeen; }));
    table.emplace("duration", Number<true>([](const LockEntry& e) { return e.GetLock().lastSeen; }));
    table.emplace("access", Number([](const LockEntry& e) { return e.GetAccess(); }));
    table.emplace("shareAccess", Number([](const LockEntry& e) { return e.GetShareAccess(); }));
    table.emplace("exclusiveOwner", Text([](const LockEntry& e) { return e.GetExclusiveOwner(); }));
    table.emplace("exclusiveOwnerName",
                  Text([](const LockEntry& e) -> const std::string& { return e.GetExclusiveOwnerName(); }));
    table.emplace("processName", Text([](const LockEntry& e) -> const std::string& { return e.GetProcessName(); }));
    table.emplace("lockOwner", Text([](const LockEntry& e) { return e.GetLockOwner(); }));
    table.emplace("lockOwnerName",
                  Text([](const LockEntry& e) -> const std::string& { return e.GetLockOwnerName(); }));
    return table;
}

}  // namespace

std::shared_ptr<const sorters::SorterStage> sorters::FindSorter(const std::string& column) {
    static const SorterTable table = MakeSorterTable();
    const auto found = table.find(column);
    return found != table.end() ? found->second : nullptr;
}

bool LockListOrder(const SortList& list, const LockEntry& a, const LockEntry& b) {
    for (const SortStage& stage : list) {
        const int32_t result = stage.stage->Compare(a, b);
        // Descending flips the test, not the equal case: a 0 has already passed on to the next
        // stage.
        if (result != 0) return stage.descending ? result > 0 : result < 0;
    }
    // Equal rows and an empty list both give false, as the strict ordering of a sort requires.
    return false;
}
