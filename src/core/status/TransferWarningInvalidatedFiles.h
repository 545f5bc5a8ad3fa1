#pragma once
// Files changed locally on a read-only agent are marked invalidated and not
// synchronised; files only this agent has are listed with them. A folder reports them with at most two of these warnings:
// the shown one collects newly invalidated files, the ignored one those the
// user chose to ignore; a file the ignored one holds never returns to the
// shown one. InvalidatedFilesUpdate keeps both in line with one entry.
//
// Threads: changed and read on the core thread only, without a lock. The
// clocks are the core's cached ones.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/status/FilesTree.h"
#include "core/status/TransferError.h"
#include "errors/ErrorInfo.h"
#include "util/path/PathVector.h"

class SyncFileEntry;

class TransferWarningInvalidatedFiles : public TransferWarning {
public:
    static constexpr int32_t kWarningType = 9;
    static constexpr MessagePair kTexts = {
        "File '%w' was changed on Read-Only agent, it won't be synced",
        "File '%w' and %z more were changed on Read-Only agent, they won't be synced"};

    // Takes the tree and gives it the warning's limit.
    explicit TransferWarningInvalidatedFiles(std::shared_ptr<FilesTree> files);
    // The warning's keys, then "tree".
    explicit TransferWarningInvalidatedFiles(const BencodedDict& stored);

    bool IsValid() const override;
    // A full recheck drops the files the folder no longer holds as files.
    int Recheck(BaseTransfer& transfer, bool full) override;
    uint64_t GetSize() const override { return tree->GetTotalFiles(); }
    // Adds "tree": the whole tree in its dictionary form.
    void Save(BencodeWriter& out) const override;
    // "path" and "files" (path texts); nothing without a files controller.
    void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const override;
    // Merges the tree of another invalidated-files warning.
    int Update(const std::shared_ptr<BaseTransferError>& other) override;
    std::string GetDescription() const override;
    // The description and what undoes the changes: the one line the log,
    // the folder's status and the page give.
    std::string GetStatusText() const;
    SYNC_ERROR GetErrorCode() const override { return SE_FS_INVALIDATED_FILE; }

    // Both move last_updated only when the number of files changed.
    void MergeTree(const std::shared_ptr<FilesTree>& files);
    std::shared_ptr<FilesTree> ExtractPath(const PathVectorT<std::string>& path);
    // Inserts "tree" with one page of the folder at path ('/'-separated,
    // empty: the root); a missing folder inserts "error" and answers false.
    bool GetTree(BencodedDict& result, bool recursive, const std::string& path, uint64_t first,
                 uint64_t count) const;

    static std::string FormatInvalidatedFilesMessage(std::string_view name, const ErrorInfo& error, uint64_t count) {
        return FormatCountMessage(name, error, count, kTexts);
    }

    // Never null.
    std::shared_ptr<FilesTree> tree;
};

// One entry's change applied to the folder's two invalidated-files
// warnings; Finish brings their trees up to date.
class InvalidatedFilesUpdate {
public:
    // Either may be null; without a shown warning the files go to a new tree.
    InvalidatedFilesUpdate(std::shared_ptr<TransferWarningInvalidatedFiles> ignored,
                           std::shared_ptr<TransferWarningInvalidatedFiles> shown);

    // The folder's entries limit, for both trees.
    void SetLimit(uint64_t limit);
    // Adds an invalidated entry to the shown tree (unless ignored); removes a
    // valid one from both.
    void Update(const SyncFileEntry* entry);
    // A new shown warning when there was none and a file was added; else null.
    std::shared_ptr<TransferWarningInvalidatedFiles> Finish();

private:
    std::shared_ptr<TransferWarningInvalidatedFiles> ignored_;
    std::shared_ptr<TransferWarningInvalidatedFiles> shown_;
    std::shared_ptr<FilesTree> ignoredTree_;
    std::shared_ptr<FilesTree> shownTree_;
};
