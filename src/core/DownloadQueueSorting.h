#pragma once
// stand-in until the tree-merge messages' download queue exists: the
// download orders a folder can be given, as values.
//
// Threads: immutable once built; shared read-only by any thread.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

class SyncFileEntry;

class DownloadQueueSorting {
public:
    // True when a goes before b.
    using Comparator = std::function<bool(SyncFileEntry* a, SyncFileEntry* b)>;

    virtual ~DownloadQueueSorting() = default;
    // stand-in until the download-queue sortings exist: no order gives one.
    virtual Comparator GetQueueComparator() const { return {}; }
    // Entries keep a download priority of their own under this order.
    virtual bool KeepsPerFilePriority() const = 0;
};

// By modification time.
class DownloadQueueSortingByTime : public DownloadQueueSorting {
public:
    static constexpr int32_t kNewestFirst = 1;
    static constexpr int32_t kOldestFirst = 2;
    // Mode 0 is no order at all.
    explicit DownloadQueueSortingByTime(int32_t mode) : mode_(mode) {
        if (mode == 0) throw std::runtime_error("time priority is not set for sorting");
    }
    int32_t GetMode() const { return mode_; }
    bool KeepsPerFilePriority() const override { return false; }

private:
    int32_t mode_;
};

// By priority-and-pattern pairs in the text form of "file_download_priority".
class DownloadQueueSortingByFilename : public DownloadQueueSorting {
public:
    explicit DownloadQueueSortingByFilename(std::string text) : text_(std::move(text)) {}
    const std::string& GetText() const { return text_; }
    bool KeepsPerFilePriority() const override { return true; }

private:
    std::string text_;
};
