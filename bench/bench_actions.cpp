// The console's disk listing, page by page, on one folder of 200,000 empty
// files with pages of 1,000 names: the first page, the last (200th) page of
// a listing that has produced the 199 before it, and the whole listing,
// beside a bare readdir walk of the same folder as the baseline. A later
// page goes on from the open folder, so page 200 costs about what page 1
// does, and the whole listing stays near the bare walk.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "BenchScratch.h"
#include "jqv/actions/ListingTask.h"

namespace {

constexpr int kListingEntries = 200000;
constexpr uint64_t kListingPage = 1000;
constexpr int kListingPages = kListingEntries / static_cast<int>(kListingPage);

class ListingBenchFolder {
public:
    ListingBenchFolder() : scratch_("bench-actions-listing") {
        if (scratch_.Path().empty()) return;
        char name[64];
        for (int i = 0; i < kListingEntries; ++i) {
            std::snprintf(name, sizeof name, "/entry-%06d", i);
            const int fd = ::open((scratch_.Path() + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) return;
            ::close(fd);
        }
        ok_ = true;
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return scratch_.Path(); }

private:
    benchsupport::ScratchFolder scratch_;
    bool ok_ = false;
};

const ListingBenchFolder& ListingFolder() {
    static ListingBenchFolder folder;
    return folder;
}

// Names on the page, 0 when it failed.
size_t PageNames(const std::optional<ListingPage>& page) {
    if (!page || !page->error.empty()) return 0;
    const BencEntity* list = page->page.Get("files");
    return list != nullptr ? static_cast<const BencodedList*>(list)->GetCount() : 0;
}

void BM_ActionsReaddirBaseline(benchmark::State& state) {
    const ListingBenchFolder& folder = ListingFolder();
    if (!folder.ok()) {
        state.SkipWithError("could not create the files");
        return;
    }
    int64_t entries = 0;
    for (auto _ : state) {
        DIR* dir = ::opendir(folder.path().c_str());
        size_t bytes = 0;
        int files = 0;
        while (const struct dirent* entry = ::readdir(dir)) {
            bytes += std::char_traits<char>::length(entry->d_name);
            files += entry->d_type == DT_REG;
        }
        ::closedir(dir);
        benchmark::DoNotOptimize(bytes);
        entries += files;
    }
    state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ActionsReaddirBaseline)->Unit(benchmark::kMillisecond);

void BM_ActionsListingWhole(benchmark::State& state) {
    const ListingBenchFolder& folder = ListingFolder();
    if (!folder.ok()) {
        state.SkipWithError("could not create the files");
        return;
    }
    int64_t entries = 0;
    for (auto _ : state) {
        DiskListingStart start = StartDiskListing(folder.path(), true, kListingPage, false);
        size_t names = 0;
        while (std::optional<ListingPage> page = start.task->NextPage()) {
            names += PageNames(page);
            if (!page->hasMore) break;
        }
        if (names != static_cast<size_t>(kListingEntries)) {
            state.SkipWithError("the listing missed entries");
            return;
        }
        entries += static_cast<int64_t>(names);
    }
    state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ActionsListingWhole)->Unit(benchmark::kMillisecond);

// arg 0: page 1 of a new listing (its start included); arg 1: page 200 of a
// listing that has produced the pages before it.
void BM_ActionsListingPage(benchmark::State& state) {
    const ListingBenchFolder& folder = ListingFolder();
    if (!folder.ok()) {
        state.SkipWithError("could not create the files");
        return;
    }
    const bool last = state.range(0) != 0;
    for (auto _ : state) {
        state.PauseTiming();
        DiskListingStart start;
        if (last) {
            start = StartDiskListing(folder.path(), true, kListingPage, false);
            for (int i = 1; i < kListingPages; ++i) benchmark::DoNotOptimize(start.task->NextPage());
        }
        state.ResumeTiming();
        if (!last) start = StartDiskListing(folder.path(), true, kListingPage, false);
        const std::optional<ListingPage> page = start.task->NextPage();
        if (PageNames(page) != kListingPage) {
            state.SkipWithError("a short page");
            return;
        }
        state.PauseTiming();
        start.task.reset();
        state.ResumeTiming();
    }
}
// Page 200 needs the 199 before it, untimed: a fixed count keeps the run short.
BENCHMARK(BM_ActionsListingPage)->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMicrosecond);

}  // namespace
