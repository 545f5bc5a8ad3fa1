#pragma once
// The column record of the files query comparator and what its files share:
// the comparator's table holds one record per column name, and the
// file-state columns (FilesQueryStateColumns.cpp) add theirs to it.
//
// Threads: the records are fixed after static initialisation; the functions
// run on the thread of the query they serve.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/services/FilesQueryComparator.h"

namespace filesquery {

struct Column {
    using CompareFn = FilesQueryComparatorResult (*)(const Column&, const FilesQueryComparator&, const SyncFileEntry&,
                                                     const BencEntity&, const FilesQueryComparator::Node&);
    using MatchFn = FilesQueryComparatorResult (*)(const FilesQueryComparator&, const SyncFileEntry&,
                                                   const EntityQuery::QueryRegex&);
    using PrepareFn = void (*)(const FilesQueryComparator&, const std::string&, BencEntity&);

    bool (*isValidValue)(const BencEntity&) = nullptr;
    CompareFn compare = nullptr;
    MatchFn matchRegex = nullptr;
    PrepareFn prepareValue = nullptr;
    // The entry's value of a number, count or flag column.
    int64_t (*read)(const SyncFileEntry&) = nullptr;
};

// The file-state columns, handed to add one by one.
void AddStateColumns(const std::function<void(std::string_view, const Column&)>& add);

// A boolean as itself, an integer as whether it is not 0, anything else false.
int64_t QueryFlag(const BencEntity& value);
bool IsFlagKindValue(const BencEntity& value);
bool IsCountKindValue(const BencEntity& value);
// The path below the folder root joined by delimiter, into out.
void AppendEntryPath(const SyncFileEntry& entry, char delimiter, std::string& out);
size_t ColumnCount();

}  // namespace filesquery
