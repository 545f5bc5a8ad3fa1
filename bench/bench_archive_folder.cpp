// What removing a folder of 20,000 files costs when its files go to the
// archive: FolderRemovals::ArchiveFolderNow (descriptor walk, one
// archive move a file, the folder removed last) against a bare loop that
// renames the same files into one folder and removes the emptied folder
// (the baseline). The files are made again, untimed, before every run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "BenchScratch.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/CoreLock.h"
#include "core/files/folder/FolderCluster.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "support/TestFolderKey.h"

namespace bench_archive_folder {

constexpr int kFiles = 20000;

int Remove(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

const std::string& Folder() {
    static const benchsupport::ScratchFolder scratch("bench_archive_folder");
    return scratch.Path();
}

// The folder "gone" of kFiles small files, and an empty archive.
void MakeFiles() {
    const std::string gone = Folder() + "/gone";
    ::nftw(gone.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    const std::string archive = Folder() + "/.sync/Archive";
    ::nftw(archive.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    const std::string flat = Folder() + "/flat";
    ::nftw(flat.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    ::mkdir((Folder() + "/.sync").c_str(), 0755);
    ::mkdir(archive.c_str(), 0755);
    ::mkdir(gone.c_str(), 0755);
    char name[32];
    for (int i = 0; i < kFiles; ++i) {
        std::snprintf(name, sizeof name, "/f%05d.dat", i);
        const int fd = ::open((gone + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            (void)::write(fd, name, 8);
            ::close(fd);
        }
    }
}

class Controller final : public SyncFilesController {
public:
    using SyncFilesController::SetUp;
    using SyncFilesController::SetUpStrategy;
    using SyncFilesController::SyncFilesController;
};

void BM_ArchiveFolderNow(benchmark::State& state) {
    auto root = std::make_shared<TransferSettings>(nullptr);
    RegisterTransferSettings(*root);
    MakeFiles();
    std::shared_ptr<Controller> fc;
    {
        CoreLockGuard lock;
        fc = std::make_shared<Controller>(TransferSettings::CreateChild(*root), std::make_shared<ShareContext>());
        AddTransferParams params;
        params.path = Folder();
        params.folderKey = testsupport::TestFolderKey(1, testsupport::CountingPeer(1));
        params.cluster = std::make_shared<FolderCluster>();
        fc->SetUp(params, nullptr, nullptr, {});
        if (!fc->SetUpStrategy(params, nullptr) || fc->GetTrashFolder() == nullptr) {
            state.SkipWithError("no archive");
            return;
        }
        fc->GetTrashFolder()->SetEnabled(true);
    }
    for (auto _ : state) {
        state.PauseTiming();
        MakeFiles();
        state.ResumeTiming();
        if (!fc->Removals().ArchiveFolderNow("gone")) {
            state.SkipWithError("walk failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
    CoreLockGuard lock;
    fc.reset();
}
BENCHMARK(BM_ArchiveFolderNow)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ArchiveFolderBaselineRenameLoop(benchmark::State& state) {
    const std::string gone = Folder() + "/gone";
    const std::string flat = Folder() + "/flat";
    char name[32];
    for (auto _ : state) {
        state.PauseTiming();
        MakeFiles();
        ::mkdir(flat.c_str(), 0755);
        state.ResumeTiming();
        for (int i = 0; i < kFiles; ++i) {
            std::snprintf(name, sizeof name, "/f%05d.dat", i);
            ::rename((gone + name).c_str(), (flat + name).c_str());
        }
        ::rmdir(gone.c_str());
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ArchiveFolderBaselineRenameLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace bench_archive_folder
