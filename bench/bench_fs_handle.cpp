// Sequential throughput through a file handle: a 64 MiB file in a temporary
// folder, written and read in 1 MiB blocks with positional calls, as the
// torrent storage moves data. Reads mostly come from the page cache; the
// figure measures the handle path, not the disk.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/util/osfile/PosixHandle.h"

namespace {

constexpr uint32_t kHandleBlock = 1 << 20;
constexpr uint64_t kHandleFileSize = 64ull << 20;

class ScratchFile {
public:
    ScratchFile() {
        char pattern[] = "/tmp/bench_fs_handle.XXXXXX";
        if (::mkdtemp(pattern)) dir_ = pattern;
        path_ = dir_ + "/data";
    }
    ~ScratchFile() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

std::vector<uint8_t> Pattern() {
    std::vector<uint8_t> b(kHandleBlock);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 17);
    return b;
}

// Writes the whole file once per iteration into a file opened once.
void BM_HandleSequentialWrite(benchmark::State& state) {
    ScratchFile file;
    const std::vector<uint8_t> block = Pattern();
    FileHandle h(file.path());
    if (!h.Open(OpenMode::ReadWrite)) {
        state.SkipWithError("cannot open the scratch file");
        return;
    }
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < kHandleFileSize; offset += kHandleBlock) {
            if (h.WriteAt(block.data(), kHandleBlock, offset) != kHandleBlock) {
                state.SkipWithError("short write");
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHandleFileSize));
}
BENCHMARK(BM_HandleSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the whole file once per iteration.
void BM_HandleSequentialRead(benchmark::State& state) {
    ScratchFile file;
    {
        const std::vector<uint8_t> block = Pattern();
        FileHandle w(file.path());
        if (!w.Open(OpenMode::Overwrite)) {
            state.SkipWithError("cannot create the scratch file");
            return;
        }
        for (uint64_t offset = 0; offset < kHandleFileSize; offset += kHandleBlock) w.WriteAt(block.data(), kHandleBlock, offset);
    }
    std::vector<uint8_t> buffer(kHandleBlock);
    FileHandle h(file.path());
    if (!h.Open(OpenMode::Read)) {
        state.SkipWithError("cannot open the scratch file");
        return;
    }
    for (auto _ : state) {
        for (uint64_t offset = 0; offset < kHandleFileSize; offset += kHandleBlock) {
            if (h.ReadAt(buffer.data(), kHandleBlock, offset) != kHandleBlock) {
                state.SkipWithError("short read");
                return;
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHandleFileSize));
}
BENCHMARK(BM_HandleSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
