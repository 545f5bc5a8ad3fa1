#pragma once
// A files query of the management console over one folder: the parsed query
// with its paging state, and the walk that collects the matching entries
// and hands them, or an error text, to the console's callback once.
//
// Threads: everything runs on the core thread (construction, the walk's
// slices, the callback); no lock. The matches hold weak pointers, so the
// receiver notices entries that changed or went away after the walk.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/folder/TreeScanTask.h"
#include "query/FilesQueryComparatorResult.h"
#include "fs/SyncFileEntry.h"

class BaseTransfer;
class BencodedDict;
namespace EntityQuery {
template <class E, class R>
class Operation;
}  // namespace EntityQuery

class FilesQuery {
public:
    using Operation = EntityQuery::Operation<SyncFileEntry, FilesQueryComparatorResult>;
    // Matches one query may return.
    static constexpr uint64_t kMaxLimit = 10000;

    // transfer may be null. A query that does not parse leaves the root null.
    FilesQuery(const BencodedDict& query, BaseTransfer* transfer, uint64_t limit, uint64_t offset,
               bool caseInsensitive);
    ~FilesQuery();
    FilesQuery(FilesQuery&&) noexcept;
    FilesQuery& operator=(FilesQuery&&) noexcept;

    // A root that exists and is valid.
    bool IsValid() const;
    // Matched only for the entries to return: skips `offset` matches first
    // and counts `limit` down.
    FilesQueryComparatorResult Evaluate(const SyncFileEntry& entry);

    const std::shared_ptr<Operation>& GetRoot() const { return root_; }
    uint64_t GetOffset() const { return offset_; }
    uint64_t GetLimit() const { return limit_; }

private:
    std::shared_ptr<Operation> root_;
    uint64_t offset_;
    uint64_t limit_;
};

using FilesQueryMatch = std::pair<FileEntryWeakPtr, FilesQueryComparatorResult>;

class FilesQueryTask : public TreeScanTask {
public:
    using ResultCallback = std::function<void(std::vector<FilesQueryMatch>&&, std::string_view error)>;

    FilesQueryTask(FilesQuery query, BaseTransfer* transfer, ResultCallback callback);
    ~FilesQueryTask() override;

    // Discards what was collected.
    void Cancel() override;
    // Calls the callback.
    void OnFinished() override;
    // Skips the folder's service entries directly under the root.
    bool ShouldVisit(SyncFileEntry* entry) override;
    void Visit(SyncFileEntry* entry) override;

private:
    std::vector<FilesQueryMatch> matches_;
    FilesQuery query_;
    ResultCallback callback_;
    bool filesLoaded_;
};
