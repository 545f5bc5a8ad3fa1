// What a folder's shared-locks server costs, each against a baseline taken in
// the same run:
// - "locks" messages on 1,000 paths (an open of each, then a close of each)
//   through OnPeerMessage, each decoded from its bytes and its reply encoded
//   as the connection does: p50 and p99 per message against decoding and
//   encoding the same messages bare (goal: ratio_p50 and ratio_p99 <= 5);
// - the root hash after one changed lock in a tree of 100,000 nodes (100
//   folders of 999 locked files) against rehashing the whole tree (goal:
//   ratio <= 1/50); the incremental hash must equal the full one;
// - the first 1,000-row page of a listing of 100,000 locks sorted on three
//   columns (processName, lockAquiryTime descending, fileName) through the
//   listing engine against std::sort of the same rows on the same columns
//   (goal: ratio <= 1.5). Each page alternates the directions, so every page
//   sorts; the snapshot's gather is timed apart (gather_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Hashes.h"
#include "shared-locks/LockEntrySort.h"
#include "shared-locks/SLTree.h"
#include "shared-locks/SharedLocksServer.h"
#include "shared-locks/SharedLocksTestHost.h"
#include "shared-locks/actions/SharedLocksListing.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/memory/ByteVector.h"

namespace bench_shared_locks {

using Clock = std::chrono::steady_clock;

// Seconds the test clock is set to. The listing bench counts up from it: 80000 to 80099 while its
// folders are filled, then 80100 for the reads.
constexpr int64_t kCoreSecond = 80000;

double MicrosSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's samples in order. The index is the fraction
// of the count rounded down: four values at 0.50 give index 2, the upper of the middle two. A
// fraction of 1 would index one past the end, hence the clamp to the last value. No samples give
// 0.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

// ---------------------------------------------------------------- messages

constexpr int kMessageFolders = 20;
// 20 folders of 50 files are the 1,000 paths. With an open and a close for each, one pass is 2,000
// messages.
constexpr int kMessageFilesPerFolder = 50;

// {"m": "sl", "c": "locks", "startup_token": 7, "n": {folder: {"n": {file: handle}}}}
ByteVector LocksMessageBytes(int folder, int file, bool open) {
    char folderName[32];
    char fileName[32];
    std::snprintf(folderName, sizeof folderName, "Projects %02d", folder);
    std::snprintf(fileName, sizeof fileName, "report-%04d.docx", file);
    BencodedDict message;
    message.InsertCString("m", "sl");
    message.InsertCString("c", "locks");
    message.InsertInt64("startup_token", 7);
    BencodedDict& d = message.InsertDict("n").InsertDict(folderName).InsertDict("n").InsertDict(fileName);
    // A close names the same file with an "a" of 0 and an "s" of 7, and leaves out timeSinceOpen.
    // The check after the timed loop relies on the server dropping the lock on such a record.
    d.InsertInt64("a", open ? 3 : 0);
    d.InsertInt64("s", open ? 1 : 7);
    d.InsertCString("pn", "WINWORD.EXE");
    d.InsertCString("un", "S-1-5-21-3623811015-3361044348-30300820-1013");
    d.InsertInt64("v", 1700000000 + file);
    d.InsertInt64("w", 0);
    d.InsertInt64("m", 0);
    if (open) d.InsertInt64("timeSinceOpen", 2);
    return message.SerializeToByteVector();
}

// Samples pile up over all iterations of one side. Once ok turns false it stays false, so a single
// failed message is enough to stop the benchmark.
struct MessageRun {
    std::vector<double> micros;
    bool ok = true;
};

void BM_SharedLocksMessages_AgainstBareBencode(benchmark::State& state) {
    sltest::ClockAt clock(kCoreSecond);
    std::vector<ByteVector> messages;
    // All 1,000 opens come before the first close, so the server holds up to 1,000 locks in
    // mid-pass and should hold none at the end. That lets each iteration replay the same bytes
    // against the same server from the same starting state.
    for (bool open : {true, false})
        for (int folder = 0; folder < kMessageFolders; ++folder)
            for (int file = 0; file < kMessageFilesPerFolder; ++file)
                messages.push_back(LocksMessageBytes(folder, file, open));
    auto host = std::make_shared<sltest::TestHost>();
    auto server = sltest::MakeServer(host);
    const SharedLocksServer::Sender sender{sltest::Peer(0x31), "10.0.0.31:3000", false};

    // As the connection does: decode, hand over, encode the reply.
    auto served = [&](MessageRun& run) {
        for (const ByteVector& bytes : messages) {
            const Clock::time_point start = Clock::now();
            BencEntity decoded;
            const bool parsed = Bencoding::Decode(bytes.data(), decoded, bytes.data() + bytes.size()) != nullptr &&
                                decoded.GetType() == BENC_DICT;
            const BencodedDict reply = server->OnPeerMessage(sender, static_cast<const BencodedDict&>(decoded));
            ByteVector out;
            Bencoding::Serialize(out, reply);
            // Keeps the compiler from dropping the encoding, whose result is otherwise unused.
            benchmark::DoNotOptimize(out.data());
            // The sample is taken before the reply is checked, so the checks below are not part of
            // the measured time.
            run.micros.push_back(MicrosSince(start));
            run.ok = run.ok && parsed && reply.GetStringView("c") == "locks" && reply.Get("rejected") == nullptr;
        }
        // Work the server posted runs here, after the pass and outside the samples. Clearing
        // lookedUp keeps the host's record from growing with each iteration.
        host->RunPosted();
        host->lookedUp.clear();
    };
    // The same bytes are decoded and the request itself is encoded again, since there is no server
    // to produce a reply.
    auto bare = [&](MessageRun& run) {
        for (const ByteVector& bytes : messages) {
            const Clock::time_point start = Clock::now();
            BencEntity decoded;
            const bool parsed = Bencoding::Decode(bytes.data(), decoded, bytes.data() + bytes.size()) != nullptr;
            ByteVector out;
            Bencoding::Serialize(out, decoded);
            benchmark::DoNotOptimize(out.data());
            run.micros.push_back(MicrosSince(start));
            run.ok = run.ok && parsed;
        }
    };

    MessageRun served_, bare_;
    // The side that goes first changes with each iteration, so neither one alone gains from caches
    // the other has just warmed.
    bool bareFirst = true;
    for (auto _ : state) {
        if (bareFirst) {
            bare(bare_);
            served(served_);
        } else {
            served(served_);
            bare(bare_);
        }
        bareFirst = !bareFirst;
        // The decode failure is reported in preference to the refusal: bytes that do not decode
        // also clear served_.ok, and would otherwise be blamed on the server.
        if (!served_.ok || !bare_.ok) {
            state.SkipWithError(!bare_.ok ? "a message did not decode" : "the server refused an open");
            return;
        }
    }
    // Each open was paired with a close, so the server must hold no locks now. Anything left would
    // mean the passes did not all start from an empty state.
    BencodedDict locks;
    server->GetLocks(locks);
    const BencEntity* held = locks.Get("locks");
    if (held == nullptr || !held->GetDictMap().empty()) {
        state.SkipWithError("the closes left locks behind");
        return;
    }
    // Percentiles run over the samples of all iterations together: 20 passes of 2,000 messages are
    // 40,000 per side. The ratios below divide one side's percentile by the other's; they are not
    // percentiles of per-message ratios.
    const double servedP50 = Percentile(served_.micros, 0.50), servedP99 = Percentile(served_.micros, 0.99);
    const double bareP50 = Percentile(bare_.micros, 0.50), bareP99 = Percentile(bare_.micros, 0.99);
    state.counters["messages"] = static_cast<double>(messages.size());
    state.counters["served_p50_us"] = servedP50;
    state.counters["served_p99_us"] = servedP99;
    state.counters["bare_p50_us"] = bareP50;
    state.counters["bare_p99_us"] = bareP99;
    state.counters["ratio_p50"] = bareP50 > 0 ? servedP50 / bareP50 : 0;
    state.counters["ratio_p99"] = bareP99 > 0 ? servedP99 / bareP99 : 0;
    state.counters["goal_ratio"] = 5;
}
BENCHMARK(BM_SharedLocksMessages_AgainstBareBencode)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- root hash

constexpr int kHashFolders = 100;
// 100 folders of 999 files are 99,900 file nodes, and the 100 folder nodes bring the tree to
// 100,000.
constexpr int kHashFilesPerFolder = 999;

// files holds plain pointers to nodes that belong to tree, so they are usable only as long as the
// tree keeps those nodes.
struct LockTree {
    SLTree tree{GetSha1Provider()};
    std::vector<SLNode*> files;

    LockTree() {
        char path[64];
        for (int folder = 0; folder < kHashFolders; ++folder) {
            for (int file = 0; file < kHashFilesPerFolder; ++file) {
                std::snprintf(path, sizeof path, "folder-%03d/file-%04d.dat", folder, file);
                SLNode& node = tree.AddNode(path, std::make_unique<SLEntry>());
                SLClientLock lock;
                // Peer keys run from 5 to 11 and repeat within a folder: files 0 and 7 both get 5.
                lock.peerKey = 5 + static_cast<uint64_t>(file % 7);
                lock.access = 1;
                lock.share = 7;
                node.AddOrUpdateLock(lock);
                files.push_back(&node);
            }
        }
    }
    // Leaves the next RootHash no unchanged node whose hash it could reuse.
    void MarkAll() {
        tree.ForEachNode([](SLNode& node) { node.MarkChanged(); });
    }
    // Flips the access of the node's one record between read and read-write.
    static void Change(SLNode& node) {
        // Edits a copy and hands it back through AddOrUpdateLock, with the peer key unchanged so
        // that it replaces the record. The node must already hold a lock, as front() needs one. A
        // second call restores the first access value.
        SLClientLock lock = node.Locks().front();
        lock.access ^= kSLWrite;
        node.AddOrUpdateLock(lock);
    }
};

void BM_SharedLocksRootHash_OneChangeAgainstFullRehash(benchmark::State& state) {
    LockTree locks;
    if (locks.files.size() + kHashFolders != 100000) {
        state.SkipWithError("the tree is not 100,000 nodes");
        return;
    }
    // Hashes the whole tree once before timing. Without this the first timed update would have to
    // hash all the nodes, not just what one change touches.
    locks.tree.RootHash();
    double updateMicros = 0, fullMicros = 0;
    size_t next = 0;
    for (auto _ : state) {
        SLNode& node = *locks.files[next];
        // 7919 shares no factor with 99,900, so the walk reaches all files before it repeats one,
        // and it jumps between folders: index 0 is folder 0, file 0; index 7919 is folder 7, file
        // 926; index 15838 is folder 15, file 853.
        next = (next + 7919) % locks.files.size();
        Clock::time_point start = Clock::now();
        LockTree::Change(node);
        // Held as a separate value, because the next RootHash must be compared with it. The
        // update's time includes the lock change itself.
        const ByteVector updated = locks.tree.RootHash();
        updateMicros += MicrosSince(start);

        // Marking comes before the clock is restarted, so the full side is charged for hashing
        // alone.
        locks.MarkAll();
        start = Clock::now();
        const ByteVector full = locks.tree.RootHash();
        fullMicros += MicrosSince(start);
        // The empty check matters because two empty hashes would compare equal and pass.
        if (updated != full || full.empty()) {
            state.SkipWithError("the updated root hash differs from the full one");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["update_us"] = updateMicros / n;
    state.counters["full_us"] = fullMicros / n;
    state.counters["ratio"] = fullMicros > 0 ? updateMicros / fullMicros : 0;
    state.counters["goal_ratio"] = 1.0 / 50;
}
BENCHMARK(BM_SharedLocksRootHash_OneChangeAgainstFullRehash)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- listing page

constexpr int kListingFolders = 100;
constexpr int kListingFilesPerFolder = 1000;
constexpr uint64_t kListingPage = 1000;
// The fill below picks a name by (file + folder) % 8, so the count must stay at eight. Each name
// lands on 12,500 of the 100,000 rows, so the first column ties often and the later columns have
// to decide.
const char* const kProcesses[] = {"WINWORD.EXE", "EXCEL.EXE", "acad.exe", "Photoshop.exe",
                                  "notepad.exe", "POWERPNT.EXE", "explorer.exe", "code.exe"};

// The three columns, compared directly, in the order the listing is asked for.
bool DirectOrder(const LockEntry& a, const LockEntry& b, bool descending) {
    auto less = [](const LockEntry& x, const LockEntry& y) {
        if (x.GetProcessName() != y.GetProcessName()) return x.GetProcessName() < y.GetProcessName();
        // The time runs against the other two columns, hence the reversed comparison.
        if (x.GetLock().lastSeen != y.GetLock().lastSeen) return x.GetLock().lastSeen > y.GetLock().lastSeen;
        return x.GetFileName() < y.GetFileName();
    };
    // Swapping the arguments reverses all three columns. Negating the result instead would make
    // equal rows compare as less than each other, which breaks the strict ordering std::sort
    // requires.
    return descending ? less(b, a) : less(a, b);
}

// Must describe the same order as DirectOrder, or the first-row check in the loop fails. With
// descending true, process and file names run down and the time runs up.
SortList ListingSort(bool descending) {
    return {{sorters::FindSorter("processName"), descending},
            {sorters::FindSorter("lockAquiryTime"), !descending},
            {sorters::FindSorter("fileName"), descending}};
}

void BM_SharedLocksListingPage_AgainstStdSort(benchmark::State& state) {
    sltest::ClockAt clock(kCoreSecond);
    auto host = std::make_shared<sltest::TestHost>();
    SharedLocksServer::Options options;
    options.logId = "bench";
    options.hashes = &GetSha1Provider();
    options.selfId = sltest::Peer(0xAA);
    options.shareId = ByteVector(std::string(20, '\x42'));
    const std::shared_ptr<SharedLocksServer> server = SharedLocksServer::Create(host, options);
    // One message per folder from one of four peers, a second apart: the
    // acquiry times differ between folders.
    char name[32];
    for (int folder = 0; folder < kListingFolders; ++folder) {
        // Gives each folder its own second: folder 0 is at 80000 and folder 99 at 80099.
        clock.Set(kCoreSecond + folder);
        BencodedDict message;
        message.InsertCString("c", "locks");
        message.InsertInt64("startup_token", 7);
        std::snprintf(name, sizeof name, "dept-%03d", folder);
        BencodedDict& files = message.InsertDict("n").InsertDict(name).InsertDict("n");
        for (int file = 0; file < kListingFilesPerFolder; ++file) {
            // 7919 shares no factor with 100,000, so the 1,000 names within a folder are distinct
            // but arrive out of order: in folder 0, file 1 is 07919 and file 13 is 02947. Names
            // may recur in other folders, where the time differs.
            std::snprintf(name, sizeof name, "drawing-%05d.dwg", (file * 7919 + folder) % 100000);
            BencodedDict& d = files.InsertDict(name);
            d.InsertInt64("a", 1);
            d.InsertInt64("s", 7);
            d.InsertCString("pn", kProcesses[(file + folder) % 8]);
        }
        const SharedLocksServer::Sender sender{sltest::Peer(static_cast<uint8_t>(0x10 + folder % 4)), "peer", false};
        server->OnPeerMessage(sender, message);
        host->RunPosted();
    }
    clock.Set(kCoreSecond + kListingFolders);

    std::vector<LockEntry> rows;
    const std::atomic<bool> cancel{false};
    Clock::time_point start = Clock::now();
    CollectLockEntries(*server, rows, cancel);
    const double gatherMs = MicrosSince(start) / 1000;
    // With fewer rows both sides would have less to sort and the goal would mean something else.
    if (rows.size() != static_cast<size_t>(kListingFolders * kListingFilesPerFolder)) {
        state.SkipWithError("the server does not hold 100,000 locks");
        return;
    }
    // Requests share one key and a very large maxCacheAge, so pages after the first can work from
    // the snapshot it filled.
    auto request = [&](bool descending) {
        LockListingRequest r;
        r.sort = ListingSort(descending);
        r.query = SharedLocksQuery::Create(nullptr, nullptr, CoreNow.load(), true);
        r.server = server;
        r.key = {options.shareId, 1};
        r.maxCacheAge = 1 << 30;
        r.maxEntries = kListingPage;
        return r;
    };
    // The first page fills the snapshot.
    {
        LockListingGenerator first(request(true));
        if (!first.Next().error.empty()) {
            state.SkipWithError("the first listing failed");
            return;
        }
    }
    // The baseline's rows in the snapshot's order: sorted the same way.
    std::sort(rows.begin(), rows.end(), [](const LockEntry& a, const LockEntry& b) { return DirectOrder(a, b, true); });

    double pageMs = 0, sortMs = 0;
    std::vector<double> ratios;
    // Both the snapshot and rows were just left in descending order, so starting with ascending
    // makes even the first timed page and sort reorder their rows.
    bool descending = false;
    for (auto _ : state) {
        // The request and generator are built before the clock starts; the sample covers Next
        // alone.
        LockListingGenerator listing(request(descending));
        start = Clock::now();
        const LockPage page = listing.Next();
        const double listed = MicrosSince(start) / 1000;

        start = Clock::now();
        std::sort(rows.begin(), rows.end(),
                  [descending](const LockEntry& a, const LockEntry& b) { return DirectOrder(a, b, descending); });
        const double sorted = MicrosSince(start) / 1000;

        const BencEntity* list = page.page.Get("lockedFiles");
        // 1,000 rows out of 100,000 must leave more to come, so a page that claims to be the last
        // is a failure too.
        if (!page.error.empty() || !page.more || list == nullptr ||
            static_cast<const BencodedList*>(list)->GetCount() != kListingPage) {
            state.SkipWithError("the page is not 1,000 rows of more");
            return;
        }
        const BencodedDict* firstRow = static_cast<const BencodedList*>(list)->GetDict(0);
        // At this point rows is sorted in the page's direction, so its front must be the page's
        // first row. The path is compared as well because a file name need not be unique across
        // folders.
        if (firstRow == nullptr || firstRow->GetStringCopy("fileName") != rows.front().GetFileName() ||
            firstRow->GetStringCopy("path") != rows.front().GetPath()) {
            state.SkipWithError("the page does not start where std::sort does");
            return;
        }
        pageMs += listed;
        sortMs += sorted;
        ratios.push_back(sorted > 0 ? listed / sorted : 0);
        descending = !descending;
    }
    std::sort(ratios.begin(), ratios.end());
    const double n = static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["gather_ms"] = gatherMs;
    state.counters["page_ms"] = pageMs / n;
    state.counters["std_sort_ms"] = sortMs / n;
    // With ten iterations this is index 5, the upper of the middle two. A single slow page or sort
    // shifts the median less than it shifts the means above.
    state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["goal_ratio"] = 1.5;
}
// Ten iterations give five pages in each direction.
BENCHMARK(BM_SharedLocksListingPage_AgainstStdSort)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace bench_shared_locks
