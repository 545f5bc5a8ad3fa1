#pragma once
// The order a folder downloads its missing files in: installed from the
// folder settings download_priority and file_download_priority, or forced
// by a file policy, and held by the folder's share context for the sync
// peers. It owns no state of its own: the order lives in the share context
// and the walk that resets every entry's cached priority is one of the
// controller's scheduled tasks; a bad rule is reported through the
// controller's error source.
//
// Threads: the core thread with the core lock held.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/threads/CoTask.h"

class DownloadQueueSorting;
class SyncFilesController;

class FolderDownloadOrder {
public:
    using Factory = std::function<std::shared_ptr<const DownloadQueueSorting>()>;

    explicit FolderDownloadOrder(SyncFilesController& fc) : fc_(fc) {}
    FolderDownloadOrder(const FolderDownloadOrder&) = delete;
    FolderDownloadOrder& operator=(const FolderDownloadOrder&) = delete;

    // download_priority: 0 (or none) switches sorting off, any other value
    // sorts by time in that order.
    void OnSortByTime(std::optional<int> newValue, std::optional<int> oldValue);
    // file_download_priority: empty (or none) switches sorting off, else the
    // rule text sorts by file name.
    void OnSortByFilename(const std::optional<std::string>& newValue, const std::optional<std::string>& oldValue);
    // Installs what create makes (null: no sorting); a creator that throws
    // keeps the installed sorting and raises the folder's rule error.
    void Apply(const Factory& create, const char* label);
    // Pins the download-order settings read-only and applies the order;
    // null restores the default order.
    void Force(std::shared_ptr<const DownloadQueueSorting> sorting, const char* label);
    // Every entry's download priority back to none, walked by a task; not
    // before the database was read.
    void ResetPriorities(const char* reason);

private:
    CoTask::LazyTask ResetPrioritiesWalk(CoUtil::Scheduler& scheduler);

    SyncFilesController& fc_;
};
