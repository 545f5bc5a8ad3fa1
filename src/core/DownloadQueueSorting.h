#pragma once
// stand-in until the tree-merge messages' download queue exists: the
// download orders a folder can be given, as values.
//
// Threads: immutable once built; shared read-only by any thread.

#include <cstdint>
#include <string>

class DownloadQueueSorting {
public:
    virtual ~DownloadQueueSorting() = default;
};

// By modification time.
class DownloadQueueSortingByTime : public DownloadQueueSorting {
public:
    static constexpr int32_t kNewestFirst = 1;
    static constexpr int32_t kOldestFirst = 2;
    explicit DownloadQueueSortingByTime(int32_t mode) : mode_(mode) {}
    int32_t GetMode() const { return mode_; }

private:
    int32_t mode_;
};

// By priority-and-pattern pairs in the text form of "file_download_priority".
class DownloadQueueSortingByFilename : public DownloadQueueSorting {
public:
    explicit DownloadQueueSortingByFilename(std::string text) : text_(std::move(text)) {}
    const std::string& GetText() const { return text_; }

private:
    std::string text_;
};
