// The lookup of another Unicode spelling of a new file's name, as a peer's
// new file asks it before it is placed, in a folder of 10,000 accented names,
// for a name that is nowhere in any spelling. A name of two accents or more
// lists the folder (a mix of both forms is found only so; a peer's items
// list folders of at most FSBridgeImplBase::kRespelledListingMost); one of a
// single accent looks up its two forms only. Beside them, the baseline: the
// one lookup of the name itself that every placement makes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "BenchScratch.h"
#include "fs/FSBridge.h"
#include "fs/posix/FSBridgeImpl.h"

namespace {

constexpr int kRespelledNames = 10000;

class AccentedFolder : public benchsupport::ScratchFolder {
public:
    AccentedFolder() : ScratchFolder("bench-respelled") {
        if (Path().empty()) return;
        char name[64];
        for (int i = 0; i < kRespelledNames; ++i) {
            // "résumé-NNNNN.txt", composed.
            std::snprintf(name, sizeof name, "/r\xC3\xA9sum\xC3\xA9-%05d.txt", i);
            const int fd = ::open((Path() + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) return;
            ::close(fd);
        }
        ok_ = true;
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return Path(); }

private:
    bool ok_ = false;
};

const AccentedFolder& Accented() {
    static AccentedFolder folder;
    return folder;
}

// range(0): 0 the name's own lookup, 1 another spelling of a one-accent
// name, 2 of a two-accent name.
void BM_RespelledLookupOfANewName(benchmark::State& state) {
    const AccentedFolder& folder = Accented();
    if (!folder.ok()) {
        state.SkipWithError("could not create the files");
        return;
    }
    const FSBridge bridge = CreateFSBridge(StorageType::Posix, folder.path(), FSBridgeParams());
    const std::string asked =
        folder.path() + (state.range(0) == 1 ? "/caf\xC3\xA9-new.txt" : "/r\xC3\xA9sum\xC3\xA9-new.txt");
    for (auto _ : state) {
        const SyncFileInfo info =
            state.range(0) == 0 ? bridge->GetFileInfo(asked, 0) : bridge->FindRespelled(asked, 0);
        if (state.range(0) != 0 && !info.IsNull()) {
            state.SkipWithError("found a spelling that is not there");
            return;
        }
        benchmark::DoNotOptimize(info);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RespelledLookupOfANewName)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
