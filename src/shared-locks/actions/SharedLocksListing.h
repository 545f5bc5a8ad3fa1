#pragma once
// The console's lock listing: one process-wide snapshot of a folder's lock
// rows, gathered from its server and reused while young enough, sorted in
// place; a page generator (a coroutine) that yields one page per resumption
// and remembers where the next starts; and the ring of the five newest
// unfinished listings under their continuation tokens.
//
// Threads: generators run on the console-action workers, several at once.
// The snapshot mutex serialises every page of every listing (gather, sort,
// page, count); under it the server's lock is taken shared to gather, never
// the reverse. The token mutex guards the ring alone and is taken after the
// snapshot mutex when both are held. A generator is resumed by one job at a
// time: a job takes it out of the ring before it resumes it.

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared-locks/query/SharedLocksQueryComparator.h"
#include "shared-locks/LockEntry.h"
#include "shared-locks/LockEntrySort.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

class SharedLocksServer;

// Whose rows a snapshot holds: the folder and the server made for it, so
// two folders never see each other's rows, nor a replaced server its
// predecessor's.
struct LockSnapshotKey {
    ByteVector shareId;
    uint64_t instance = 0;
    bool operator==(const LockSnapshotKey&) const = default;
};

struct LockListingRequest {
    SortList sort;
    // Always set; optional only because a query has no empty form.
    std::optional<SharedLocksQuery> query;
    // Pinned for a gather only: a page never reaches a destroyed server.
    std::weak_ptr<SharedLocksServer> server;
    LockSnapshotKey key;
    int64_t maxCacheAge = 0;
    int64_t startFrom = 0;
    bool startFromGiven = false;
    uint64_t maxEntries = 0x7FFFFFFF;
};

struct LockPage {
    // "lockedFiles", "currentTime", "cacheAge", "numberOfLocks".
    BencodedDict page;
    bool more = false;
    std::string error;
};

// The rows of a server's tree, taken under its lock shared: one per handle
// of a real peer with some access, or one for the owner of a node with no
// handle at all. Stops early when cancel is set ("Canceled").
std::string CollectLockEntries(const SharedLocksServer& server, std::vector<LockEntry>& rows,
                               const std::atomic<bool>& cancel);

// Fills one page from rows[start...]: skips `skip` matching rows, then takes
// up to maxEntries; more when a further match exists. Returns the rows
// consumed.
size_t PresentLockPage(BencodedDict& page, const std::vector<LockEntry>& rows, size_t start, uint64_t skip,
                       uint64_t maxEntries, const SharedLocksQuery& query, int64_t tick, int64_t time, bool& more);

// The rows as CSV: a header of the first row's keys, a line per row; a field
// with a comma, a double quote, a CR or an LF is quoted. Empty for no rows.
std::string LockRowsToCsv(const BencEntity* lockedFiles);

class LockListingGenerator {
public:
    explicit LockListingGenerator(LockListingRequest request);
    ~LockListingGenerator();
    LockListingGenerator(const LockListingGenerator&) = delete;
    LockListingGenerator& operator=(const LockListingGenerator&) = delete;

    // After a page with an error nothing more comes.
    bool Done() const;
    // The next page.
    LockPage Next();
    void Cancel() { cancel_.store(true); }

    struct Pages;

private:
    // One page's steps; true when the listing ends after it.
    bool FillPage(LockPage& page);
    static Pages Generate(LockListingGenerator& self);

    LockListingRequest request_;
    std::atomic<bool> cancel_{false};
    bool started_ = false;
    // The page with an error was the last.
    bool ended_ = false;
    int64_t createdTick_ = 0;
    int64_t createdTime_ = 0;
    size_t position_ = 0;
    std::coroutine_handle<> handle_;
    std::optional<LockPage>* out_ = nullptr;
};

// The unfinished listings, newest last; five at most.
namespace LockListingTokens {
// Found without taking it out.
bool Contains(const std::string& token);
// Taken out: that token is spent.
std::shared_ptr<LockListingGenerator> Take(const std::string& token);
// Filed as the newest; the oldest of five is dropped.
void File(const std::string& token, std::shared_ptr<LockListingGenerator> generator);
void DiscardAll();
// 32 upper-case hex digits of 16 random bytes.
std::string NewToken();
}  // namespace LockListingTokens
