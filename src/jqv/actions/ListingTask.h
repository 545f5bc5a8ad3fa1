#pragma once
// The resumable listings behind "get_folders_list" and "get_fs_entries_list":
// each NextPage produces one page of at most pageSize names and keeps its
// place, so that the next page goes on from there. A disk listing keeps its
// folder open between pages: a later page never walks the folder again from
// its start. Parked listings wait in a continuation cache of five under
// their token, oldest pushed out first, each for at most ten minutes.
//
// Threads: a task is resumed by one action-pool thread at a time; its cancel
// flag is set from "mt". The cache is shared by every listing job and
// guarded by its own mutex.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/bencode/bencoding.h"

struct ListingPage {
    BencodedDict page;
    bool hasMore = false;
    bool isEmpty = true;
    std::string error;
};

class ListingTask {
public:
    // A disk batch holds at most this many names.
    static constexpr size_t kBatchNames = 4096;

    ListingTask(uint64_t pageSize, const char* listKey) : pageSize_(pageSize), listKey_(listKey) {}
    virtual ~ListingTask() = default;
    ListingTask(const ListingTask&) = delete;
    ListingTask& operator=(const ListingTask&) = delete;

    // One page: names of the current batch first, further batches fetched
    // while the quota lasts. None once the previous page was the last.
    std::optional<ListingPage> NextPage();

    void Cancel() { cancelled_.store(true, std::memory_order_release); }
    bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

protected:
    struct Batch {
        std::vector<std::string> names;
        bool more = false;
        std::string error;  // not empty: the listing fails
    };
    virtual Batch FetchBatch() = 0;

private:
    const uint64_t pageSize_;
    const char* const listKey_;
    std::vector<std::string> batch_;
    size_t next_ = 0;
    bool moreBatches_ = true;
    uint64_t namesFetched_ = 0;
    bool started_ = false;
    bool lastHadMore_ = true;
    std::atomic<bool> cancelled_{false};
};

// The mounted volumes ("drives"), the agent's own on-demand volumes left out.
std::unique_ptr<ListingTask> MakeVolumeListing(uint64_t pageSize);

// Result of opening a folder for a listing.
struct DiskListingStart {
    std::unique_ptr<ListingTask> task;
    // The normalised path the pages report.
    std::string path;
    std::string error;
};

// The sub-folders ("folders") or the other entries ("files") of a local
// folder. A link is classified by its target. restricted: the opened
// folder's canonical path must lie inside the folders storage, and links
// whose target lies outside it are passed over, never followed.
DiskListingStart StartDiskListing(const std::string& path, bool files, uint64_t pageSize, bool restricted);

// Whether the path lies on one of the agent's own on-demand volumes.
bool IsOnFuseVolume(const std::string& path);

// Parked listings by continuation token: first in, first out, capacity
// five, ten minutes each. now: steady seconds.
class ContinuationCache {
public:
    static constexpr size_t kCapacity = 5;
    static constexpr int64_t kMaxAgeSeconds = 600;

    // The listing parked under the token, taken out; none for an empty,
    // unknown, pushed-out or expired token.
    std::unique_ptr<ListingTask> Take(const std::string& token, int64_t now);
    // Parks the listing as the newest; a full cache drops its oldest.
    void Park(const std::string& token, std::unique_ptr<ListingTask> task, int64_t now);
    size_t Size();
    // The tokens oldest first.
    std::vector<std::string> Tokens();

    // The process-wide cache.
    static ContinuationCache& Get();

private:
    struct Entry {
        std::string token;
        std::unique_ptr<ListingTask> task;
        int64_t parkedAt = 0;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;
};
