/*
 * Scans the core's folders for processes that wait for files and turns them into the popover's
 * values, and carries that work between two threads. PerformInMessageThread posts a job to the
 * core thread; its Perform calls GetPopoverData, which gathers raw waits and has Group condense
 * them under the core lock, then traces the processes after releasing it. The result stays in the
 * job until Complete, back on the shell's loop, hands it to the controller if that still exists.
 */
#include "desktop/PopoverDataProvider.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/base/SyncMessageThread.h"
#include "settings/GlobalSettingsValues.h"
#include "core/files/strategy/FuseSelectiveROStrategy.h"
#include "core/files/strategy/FuseSelectiveRWStrategy.h"
#include "desktop/PopoverController.h"
#include "fs/SyncFileEntry.h"
#include "core/transfer/BaseTransfer.h"

namespace {

// The volume's open requests; none for a folder that is not on demand.
std::vector<FuseVolume::PendingRequest> PendingOf(const FilesControllerStrategy& strategy) {
    if (const auto* ro = dynamic_cast<const FuseSelectiveROStrategy*>(&strategy)) return ro->GetPendingRequests();
    if (const auto* rw = dynamic_cast<const FuseSelectiveRWStrategy*>(&strategy)) return rw->GetPendingRequests();
    return {};
}

}  // namespace

// ---------------------------------------------------------------- core thread, core lock held

std::vector<PopoverBlockingDownloadItem> PopoverDataProvider::Group(const std::vector<Wait>& waits) {
    // The map's key order yields the ascending process ids. It holds pointers into waits, which
    // therefore must not change until the values are copied out below.
    std::map<int32_t, std::vector<const Wait*>> byProcess;
    for (const Wait& wait : waits)
        if (wait.entry != nullptr) byProcess[wait.pid].push_back(&wait);
    std::vector<PopoverBlockingDownloadItem> result;
    result.reserve(byProcess.size());
    for (auto& [pid, files] : byProcess) {
        std::stable_sort(files.begin(), files.end(),
                         [](const Wait* a, const Wait* b) { return a->entry->GetSize() > b->entry->GetSize(); });
        PopoverBlockingDownloadItem item;
        item.app = PopoverBlockingDownloadAppItem(pid);
        // Counted before the cut to kMaxItems: a process waiting for 5 files gets itemsCount 5 but
        // 3 items, and the view derives its "more files" line from the difference.
        item.itemsCount = static_cast<int64_t>(files.size());
        const size_t kept = std::min(files.size(), PopoverBlockingDownloadItem::kMaxItems);
        for (size_t i = 0; i < kept; ++i)
            item.items.push_back(PopoverBlockingDownloadDataItem::FromEntry(files[i]->transferId, *files[i]->entry));
        result.push_back(std::move(item));
    }
    return result;
}

// ---------------------------------------------------------------- core thread

PopoverData PopoverDataProvider::GetPopoverData(const PopoverProcessSource& processes) {
    PopoverData data;
    {
        CoreLockGuard lock;
        const SyncManager* core = SyncManager::syncManager;
        // Without a core the defaults stand: no waiting processes, rates of 0 and useBits false.
        if (core != nullptr) {
            // The shared references keep controller and strategy for the scan.
            std::vector<Wait> waits;
            for (BaseTransfer* transfer : core->GetTransfers()) {
                const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
                if (!fc || !fc->IsInitialized()) continue;
                const std::shared_ptr<FilesControllerStrategy> strategy = fc->GetStrategy();
                if (!strategy) continue;
                // One request may wait for several files, and each live one becomes its own Wait.
                // Entries that are gone are skipped. The raw pointers stored here hold only under
                // the core lock, so Group must run before this block ends.
                for (const FuseVolume::PendingRequest& request : PendingOf(*strategy))
                    for (const FileEntryWeakPtr& waited : request.waitsFor)
                        if (const SyncFileEntry* entry = waited.Get())
                            waits.push_back(Wait{request.pid, transfer->GetKey(), entry});
            }
            data.appBlockingDownloads = Group(waits);
            const SyncManager::Totals totals = core->GetTotals();
            data.statusData.upSpeed = totals.transfers.netUpRate;
            data.statusData.downSpeed = totals.transfers.netDownRate;
            data.useBits = g_coreSettings.gui_use_bits != 0;
        }
    }
    // /proc may be slow; the core lock is not needed for it.
    for (PopoverBlockingDownloadItem& item : data.appBlockingDownloads) item.app.PrepareData(processes);
    return data;
}

void PopoverJob::PerformInMessageThread(std::shared_ptr<PopoverJob> job, LoopPost toLoop) {
    SyncMessageThread::Get().PostTask([job = std::move(job), toLoop = std::move(toLoop)]() mutable {
        // A false Perform or an empty toLoop ends the job here without Complete. Otherwise the
        // inner lambda's own reference keeps the job, and the data in it, until the completion has
        // run.
        if (!job->Perform() || !toLoop) return;
        toLoop([job] { job->Complete(); });
    });
}

bool UpdatePopoverDataJob::Perform() {
    data_ = PopoverDataProvider::GetPopoverData();
    return true;
}

void UpdatePopoverDataJob::Complete() {
    if (const std::shared_ptr<PopoverController> controller = controller_.lock())
        controller->UpdatePopoverData(std::move(data_));
}
