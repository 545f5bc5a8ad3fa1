#pragma once
// The columns a files query may name, read from a folder's entries. One
// comparator serves every compare node of one query tree; the nodes validate
// and prepare their values through it once and ask it to compare a column of
// an entry at each execution. Columns that need the folder (its controller,
// its transfer) answer not matched when the comparator has none.
//
// Threads: built and run on the core thread with the tree it reads; the
// comparator takes no lock. The column table is fixed after static
// initialisation and may be read from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "events/SyncCoreListener.h"
#include "query/Comparator.h"
#include "query/FilesQueryComparatorResult.h"

class BaseTransfer;
class BencEntity;
class SyncFileEntry;
class SyncFilesController;

namespace EntityQuery {
template <class E, class R>
class CompareOperation;
template <class E, class R>
class Operation;
}  // namespace EntityQuery

class FilesQueryComparator : public EntityQuery::Comparator<SyncFileEntry, FilesQueryComparatorResult>,
                             public SyncCoreListener {
public:
    using Node = EntityQuery::CompareOperation<SyncFileEntry, FilesQueryComparatorResult>;
    using Operation = EntityQuery::Operation<SyncFileEntry, FilesQueryComparatorResult>;

    // transfer may be null; the files controller is taken from it now.
    FilesQueryComparator(BaseTransfer* transfer, bool caseInsensitive);
    ~FilesQueryComparator() override;

    void PrepareValue(const std::string& op, const std::string& column, BencEntity& value) const override;
    FilesQueryComparatorResult Compare(const SyncFileEntry& entry, const std::string& column,
                                       const BencEntity& value, const Node& node) const override;
    FilesQueryComparatorResult RegexMatch(const SyncFileEntry& entry, const std::string& column,
                                          const EntityQuery::QueryRegex& regex, const Node& node) const override;
    // No files column matches substrings.
    FilesQueryComparatorResult SubstringMatch(const SyncFileEntry& entry, const std::string& column,
                                              const BencEntity& value, const Node& node) const override;
    // An absent value is valid for every name; otherwise the column decides.
    bool IsValidValue(const std::string& column, const BencEntity& value) const override;
    bool IsCaseInsensitive() const override { return caseInsensitive; }
    bool AcceptsEmptyPattern(const std::string& column) const override;

    void OnTransferAdded(BaseTransfer* transfer) override;
    // Clears the transfer whichever one is given.
    void OnTransferRemoved(BaseTransfer* transfer) override;

    const std::shared_ptr<SyncFilesController>& GetFilesController() const { return controller_; }
    BaseTransfer* GetTransfer() const { return transfer_; }

    // Whether the table has the column.
    static bool IsKnownColumn(std::string_view column);

private:
    std::shared_ptr<SyncFilesController> controller_;
    BaseTransfer* transfer_;

public:
    const bool caseInsensitive;
};

// A path the console sent, with the folder's separators: "/" becomes the
// backslash when the delimiter is one, else every backslash becomes "/".
std::string ConvertPathSeparators(std::string_view text, char delimiter);
// The same for a regular expression: "/" becomes an escaped backslash when
// the delimiter is a backslash, else every escaped backslash becomes "/".
std::string ConvertPatternPathSeparators(std::string_view text, char delimiter);
