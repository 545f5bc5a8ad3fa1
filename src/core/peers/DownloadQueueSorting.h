#pragma once
// The order a folder's sync peers download in: by priorities that rules of
// regular expressions give the file paths, or by modification time. The
// folder's files controller builds one from its settings or a file policy
// and hands it to the peers, which sort their download queues with it.
//
// Threads: immutable once built and read on the core thread; the filename
// order stores each entry's priority in the entry, under the core lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class SyncFileEntry;
struct PeerEntryQueue;
struct PeerID;

class DownloadQueueSorting {
public:
    // True when a goes before b.
    using Comparator = std::function<bool(SyncFileEntry* a, SyncFileEntry* b)>;
    static constexpr int32_t kByTime = 0;
    static constexpr int32_t kByFilename = 1;

    virtual ~DownloadQueueSorting() = default;
    DownloadQueueSorting(const DownloadQueueSorting&) = delete;
    DownloadQueueSorting& operator=(const DownloadQueueSorting&) = delete;

    // Valid while this sorting lives.
    virtual Comparator GetQueueComparator() const = 0;
    int32_t GetType() const { return type_; }

protected:
    explicit DownloadQueueSorting(int32_t type) : type_(type) {}

private:
    int32_t type_;
};

// Higher priorities first. The rules text holds one rule a line: a decimal
// priority, spaces and an expression between slashes with an optional "i"
// for case-insensitive matching; blank lines and lines starting with '#' are
// comments. The first rule that matches anywhere in an entry's path gives its
// priority, 0 when none does.
class DownloadQueueSortingByFilename final : public DownloadQueueSorting {
public:
    // Throws std::runtime_error naming what is wrong with the rules.
    explicit DownloadQueueSortingByFilename(const std::string& rules);
    ~DownloadQueueSortingByFilename() override;

    Comparator GetQueueComparator() const override;
    int32_t GetFilePriority(SyncFileEntry* entry) const;
    // The priority kept in the entry, computed and kept on first use.
    int32_t GetCachedFilePriority(SyncFileEntry* entry) const;

private:
    struct Rule;
    std::vector<Rule> rules_;
    int32_t defaultPriority_ = 0;
};

class DownloadQueueSortingByTime final : public DownloadQueueSorting {
public:
    static constexpr int32_t kNewestFirst = 1;
    static constexpr int32_t kOldestFirst = 2;
    // kNewestFirst, or any other non-zero order for oldest first; 0 throws
    // std::runtime_error.
    explicit DownloadQueueSortingByTime(int32_t order);

    Comparator GetQueueComparator() const override { return comparator_; }

private:
    Comparator comparator_;
};

// Sorts the queue in place and drops an entry that follows itself; false,
// the queue untouched, when the sorting gives no comparator.
bool SortDownloadQueue(const DownloadQueueSorting& sorting, PeerEntryQueue& queue);

// The order of a queue under no sorting: shuffled by the seed, the same order
// for the same seed and entries, an entry queued twice kept once. Agents that
// fetch the same files from one source at once then take different files
// first and the rest from one another, instead of all asking the source for
// every file in the folder's order. Given the keys (AgentShareKey) of this
// agent and of the other agents that may fetch the files too, the files are
// shared out among them alike on every agent: this agent's share first, then
// the files it comes next for, and so on, a share of another agent from the
// end that agent comes to last.
void SpreadDownloadQueue(uint64_t seed, PeerEntryQueue& queue, uint64_t own = 0,
                         const std::vector<uint64_t>& others = {});
// An agent's key in the sharing out of files.
uint64_t AgentShareKey(const PeerID& id);
// How many of the others come before this agent for the entry: 0 for a file
// of this agent's share (highest random weight of the agent's key and the
// entry's name).
size_t ShareRank(const SyncFileEntry& entry, uint64_t own, const std::vector<uint64_t>& others);
