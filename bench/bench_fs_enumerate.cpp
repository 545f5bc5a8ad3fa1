// Folder listing throughput: one folder of 100,000 empty files, made once and
// listed through the local listing (names and types), and through the
// listing with a lookup of every entry as the folder scanner does.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fs/util/FileInfo.h"

namespace {

// Times two ways of walking the same flat folder and reports entries per second for each. Both
// benchmarks take the folder from Folder() before their timed loop starts, so building it is not
// measured, and later calls get the same folder back. A pass must count exactly kFiles entries of
// the expected type, or the benchmark ends with an error instead of a rate.
constexpr int kFiles = 100000;

class ListingFolder {
public:
    ListingFolder() {
        char pattern[] = "/tmp/bench-enum-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        // Set before the first file is made, so the destructor also clears a folder whose filling
        // stopped halfway. It stays empty when mkdtemp fails, and then nothing is removed.
        path_ = pattern;
        char name[64];
        for (int i = 0; i < kFiles; ++i) {
            // The name brings its own slash: i = 42 gives path_ + "/file-000042.dat".
            std::snprintf(name, sizeof name, "/file-%06d.dat", i);
            const int fd = ::open((path_ + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) {
                ok_ = false;
                return;
            }
            ::close(fd);
        }
        ok_ = true;
    }
    ~ListingFolder() {
        if (path_.empty()) return;
        // FTW_DEPTH visits the files before their folder, since remove() fails on a folder that
        // still has entries. FTW_PHYS keeps the walk from following symbolic links.
        nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool ok_ = false;
};

// Made on first use, removed at exit.
const ListingFolder& Folder() {
    static ListingFolder folder;
    return folder;
}

void BM_EnumerateFolder(benchmark::State& state) {
    const ListingFolder& folder = Folder();
    if (!folder.ok()) {
        state.SkipWithError("could not create the files");
        return;
    }
    int64_t entries = 0;
    for (auto _ : state) {
        size_t nameBytes = 0;
        int files = 0;
        for (SyncDirectoryEnum e = SyncDirectoryEnum::Create(folder.path(), 0); e; e.Next()) {
            nameBytes += e.GetName().size();
            files += e.GetEntryType() == FT_FILE;
        }
        // Keeps the summed name lengths in use, so the compiler cannot drop the sum as dead code.
        benchmark::DoNotOptimize(nameBytes);
        if (files != kFiles) {
            state.SkipWithError("listing missed entries");
            return;
        }
        entries += files;
    }
    state.SetItemsProcessed(entries);
    state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnumerateFolder)->Unit(benchmark::kMillisecond);

void BM_EnumerateFolderWithLookups(benchmark::State& state) {
    const ListingFolder& folder = Folder();
    if (!folder.ok()) {
        state.SkipWithError("could not create the files");
        return;
    }
    int64_t entries = 0;
    for (auto _ : state) {
        uint64_t sizes = 0;
        int files = 0;
        for (SyncDirectoryEnum e = SyncDirectoryEnum::Create(folder.path(), 0); e; e.Next()) {
            SyncFileInfo info(folder.path(), e.GetEntry());
            sizes += info.GetSize();
            // Nothing is ever written to the files, so the lookup must report FT_EMPTY_FILE, where
            // the plain listing above expects FT_FILE for the same entries.
            files += info.GetFileType() == FT_EMPTY_FILE;
        }
        benchmark::DoNotOptimize(sizes);
        if (files != kFiles) {
            state.SkipWithError("lookups missed entries");
            return;
        }
        entries += files;
    }
    state.SetItemsProcessed(entries);
    state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnumerateFolderWithLookups)->Unit(benchmark::kMillisecond);

}  // namespace
