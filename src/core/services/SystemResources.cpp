/*
 * Keeps the machine's load and the free space of its drives, and acts when room runs out.
 * SecondsTick queues measuring jobs in a pool of its own; disk results come back through callbacks
 * that first check whether the monitor still exists, and OnDiskStats then replaces the whole drive
 * list. Between measurements the listener slots charge downloads and removals against the stored
 * free space, so HasAvailableDiskSpace answers from an estimate, not from the disk. The drive list
 * must stay sorted by descending path, because lookups by path take the first match.
 */
#include "core/services/SystemResources.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "torrent/CoreTorrentRegistry.h"
#include "core/transfer/BaseTransfer.h"
#include "core/status/CoreState.h"
#include "core/base/CoreServices.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/SystemResourcesJobs.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTorrentCreator.h"
#include "logging/Log.h"
#include "util/path/PathVector.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

// Bytes in one step of the versioning limit (1 MiB) and of the minimum free space (1 GiB). They
// are 64 bits wide so that products with an int setting are not computed in 32 bits.
constexpr uint64_t kVersioningUnit = uint64_t{1} << 20;
constexpr uint64_t kMinFreeUnit = uint64_t{1} << 30;
// Defaults of the folder settings, for a core without a settings layer.
constexpr int32_t kDefaultUpdateInterval = 60;
constexpr int32_t kDefaultMaxVersionedFileMiB = 1000;
// While a folder waits for room the drives are measured at least this
// often: the measurement asked when the room ran out comes while it is still
// out, and only a measurement ends the wait.
constexpr int64_t kRoomWaitInterval = 2;

// A core without settings and an id without an effective value both give the fallback, so callers
// need no null test of their own.
template <class T>
T CoreSetting(CoreServices* core, uint64_t id, T fallback) {
    const TransferSettings* settings = core->GetCoreSettings();
    return settings != nullptr && settings->GetEffective(id) != nullptr ? settings->Get<T>(id) : fallback;
}

// The number a disk_min_free_space text starts with, in [0, 100]; a text
// without one counts as 0.
double ParsePercentage(const std::string& text) {
    // strtod stops at the first character that cannot belong to a number: "10%" gives 10, "abc"
    // gives 0, and "250" is cut to 100 below.
    const double value = std::strtod(text.c_str(), nullptr);
    // clamp would let a NaN through, because every ordered comparison with it is false.
    if (std::isnan(value)) return 0;
    return std::clamp(value, 0.0, 100.0);
}

// The drive path is the path itself or one of its parent folders.
bool IsDriveOfPath(const std::string& drive, const std::string& path) {
    // The compare also fails when the path is shorter than the drive, which keeps
    // path[drive.size()] in range. The last test wants a folder boundary: drive "/mnt/a" takes
    // "/mnt/a/x" but not "/mnt/ab", where index 6 holds 'b'. Drive "/" ends in the slash itself
    // and takes every absolute path.
    if (drive.empty() || path.compare(0, drive.size(), drive) != 0) return false;
    return path.size() == drive.size() || drive.back() == '/' || path[drive.size()] == '/';
}

}  // namespace

// token_ owns a small shared cell holding this pointer, not the monitor itself. Jobs carry a token
// made from it and lock that token on completion, so a successful lock does not prolong the
// monitor's life.
SystemResources::SystemResources(CoreServices* core)
    : core_(core), token_(std::make_shared<SystemResources* const>(this)) {
    CoreServices::AddListener(CoreListener{this, kListenerName});
}

SystemResources::~SystemResources() {
    // First: a job completing from now on finds no monitor.
    token_.reset();
    CoreServices::RemoveListener(this);
    // Jobs still waiting in the pool are deleted unrun.
    if (diskIo_ && statsPoolId_ != -1) diskIo_->DestroyPool(statsPoolId_);
}

// To be set before the first job: statsPoolId_ is an id within the DiskIO that created the pool,
// and the destructor destroys the pool through whichever DiskIO is held then.
void SystemResources::SetDiskIO(std::shared_ptr<DiskIO> diskIo) { diskIo_ = std::move(diskIo); }

// Callers must have checked diskIo_. The pool is made with the first job, -1 meaning none yet, so
// a monitor that never measures creates none.
void SystemResources::QueueJob(std::unique_ptr<Worker::Job> job, int32_t completionQueue) {
    if (statsPoolId_ == -1) statsPoolId_ = diskIo_->CreateAnonymousPool(1, false);
    job->SetCompletionQueue(completionQueue);
    diskIo_->QueueJob(std::move(job), statsPoolId_, true);
}

void SystemResources::SecondsTick() {
    // Read ahead of the diskIo_ test, so the percentage HasAvailableDiskSpace uses stays current
    // even while no job can be queued.
    minFreePercentage_ = ParsePercentage(CoreSetting<std::string>(core_, tsid::disk_min_free_space, std::string()));
    if (!diskIo_) return;
    const int32_t queue = core_->GetDiskIoQueueId();
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    const int32_t interval = CoreSetting<int>(core_, tsid::agent_resources_update_interval, kDefaultUpdateInterval);

    const bool collectStats = g_coreSettings.collect_stats != 0;
    const int64_t sinceCpuJob = now - lastCpuJob_;
    // The comparisons are strict: with an interval of 60 and a job at 100, the next one goes out
    // at the first tick from 161 on, or from 102 on while statistics are collected.
    if (collectStats ? sinceCpuJob > 1 : sinceCpuJob > interval) {
        lastCpuJob_ = now;
        QueueJob(std::make_unique<CpuStatsJob>(token_, core_), queue);
    }

    const int64_t sinceDiskJob = now - lastDiskJob_;
    // A measurement still under way (a drive that hangs it) holds back the
    // next one a wait asks for: they would pile up in the pool.
    const bool roomWaits = sinceDiskJob > kRoomWaitInterval && !diskJobPending_ && FolderWaitsForRoom();
    // The regular interval disregards the pending flag; only the early measurement for a waiting
    // folder respects it. After a job at 100 that early one can go out from 103 on.
    if (sinceDiskJob > interval || roomWaits) {
        lastDiskJob_ = now;
        diskJobPending_ = true;
        SystemResourcesToken token = token_;
        // Captures the token rather than this, because the job can complete after the monitor is
        // gone; the lock then fails and the result is dropped.
        auto onStats = [token](std::vector<DiskInfo> drives, std::vector<LowSpacePair> lowSpace) {
            if (const std::shared_ptr<SystemResources* const> monitor = token.lock()) {
                (*monitor)->diskJobPending_ = false;
                (*monitor)->OnDiskStats(std::move(drives), std::move(lowSpace));
            }
        };
        QueueJob(std::make_unique<DiskStatsJob>(std::move(onStats), core_), queue);
    }
}

bool SystemResources::FolderWaitsForRoom() const {
    for (BaseTransfer* transfer : core_->GetTransfers())
        if (transfer->WaitsForRoom()) return true;
    return false;
}

// The counters are running totals, so a load is the share of growth between two samples: all from
// 1000 to 1200 and busy from 400 to 450 gives 50 of 200, or 25 percent. The new sample is stored
// even when the method returns early, and so becomes the base for the next one. The process load
// is capped at the machine's load.
void SystemResources::UpdateCpuLoad(uint64_t all, uint64_t busy, uint64_t process) {
    const CpuSample previous = std::exchange(previous_, CpuSample{all, busy, process});
    // A first sample, or one behind the last (a failed reading gives zeros):
    // no interval to measure, the loads stay.
    if (previous.all == 0 || all < previous.all) return;
    const auto percent = [&](uint64_t now, uint64_t before) -> uint32_t {
        if (all == previous.all || now <= before) return 0;
        // Consistent counters never pass 100; the bound keeps the cast defined.
        return static_cast<uint32_t>(
            std::min(100.0, 100.0 * static_cast<double>(now - before) / static_cast<double>(all - previous.all)));
    };
    const uint32_t machine = percent(busy, previous.busy);
    const uint32_t processLoad = std::min(percent(process, previous.process), machine);
    cpuLoad_.exchange(machine);
    processCpuLoad_.exchange(processLoad);
}

// ---- Drives

DiskInfoImplBase* SystemResources::FindDrive(uint64_t deviceId) const {
    // The pointer is borrowed from the list entry; do not keep it across a change of drives_.
    for (const DiskInfo& drive : drives_)
        if (drive->deviceId == deviceId) return drive.GetImpl();
    return nullptr;
}

// The result points into the vector, so it is invalid after the next AddDisk or OnDiskStats.
const DiskInfo* SystemResources::FindDriveForPath(const std::string& path) const {
    // Longer paths come first among drives sharing a prefix.
    for (const DiskInfo& drive : drives_)
        if (IsDriveOfPath(drive->GetPath(), path)) return &drive;
    return nullptr;
}

void SystemResources::LogMissingDrive(uint64_t deviceId) {
    LogPrintMasked(LOG_FILES, "SYS_RES: No drive with id %Lu found, will refresh drive stats", deviceId);
    RefreshDiskStats();
}

// Descending order puts "/mnt/a" before "/mnt" and "/mnt" before "/", so the first match is the
// deepest drive. Run it after anything that adds to or replaces the list.
void SystemResources::SortDrives() {
    std::sort(drives_.begin(), drives_.end(),
              [](const DiskInfo& a, const DiskInfo& b) { return a->GetPath() > b->GetPath(); });
}

// An unknown id gives kNoDevice and asks for fresh statistics, so test for that value before
// calculating with the result. The lookups by path answer 0 instead and start nothing.
uint64_t SystemResources::GetTotalSpace(uint64_t deviceId) {
    if (const DiskInfoImplBase* drive = FindDrive(deviceId)) return drive->capacity;
    LogMissingDrive(deviceId);
    return kNoDevice;
}

uint64_t SystemResources::GetFreeSpace(uint64_t deviceId) {
    if (const DiskInfoImplBase* drive = FindDrive(deviceId)) return drive->freeSpace;
    LogMissingDrive(deviceId);
    return kNoDevice;
}

// Here an unknown id gives a default-constructed DiskInfo and no refresh.
DiskInfo SystemResources::GetDiskInfo(uint64_t deviceId) const {
    for (const DiskInfo& drive : drives_)
        if (drive->deviceId == deviceId) return drive;
    return DiskInfo();
}

uint64_t SystemResources::GetTotalSpaceForPath(const std::string& path) const {
    const DiskInfo* drive = FindDriveForPath(path);
    return drive != nullptr ? (*drive)->capacity : 0;
}

uint64_t SystemResources::GetFreeSpaceForPath(const std::string& path) const {
    const DiskInfo* drive = FindDriveForPath(path);
    return drive != nullptr ? (*drive)->freeSpace : 0;
}

DiskInfo SystemResources::GetDiskInfoForPath(const std::string& path) const {
    const DiskInfo* drive = FindDriveForPath(path);
    return drive != nullptr ? *drive : DiskInfo();
}

// Doubt counts as room: no device id, a check switched off and a drive not in the list all answer
// true.
bool SystemResources::HasAvailableDiskSpace(uint64_t deviceId, uint64_t required) {
    if (deviceId == kNoDevice || !CoreSetting<bool>(core_, tsid::disk_check_free_space, true)) return true;
    const int32_t gb = CoreSetting<int>(core_, tsid::disk_min_free_space_gb, 0);
    const bool limited = gb != 0 || minFreePercentage_ > 0;
    const DiskInfoImplBase* drive = FindDrive(deviceId);
    if (drive == nullptr) {
        LogMissingDrive(deviceId);
        return true;
    }
    bool low = false;
    // Tested before the subtraction below, which is unsigned and would wrap to a huge remainder.
    if (drive->freeSpace < required) {
        LogPrintMasked(LOG_FILES, "SYS_RES: disk_free: %Lu is less then required %Lu", drive->freeSpace, required);
        low = true;
    } else if (!limited) {
        // With no minimum set it is enough that the data fits, even if nothing is left over.
        return true;
    } else {
        // Both minimums apply to what remains after the write, and missing either one is enough to
        // refuse. With 10 GiB free of 100 and 3 GiB required, 7 GiB remain: a minimum of 5 GB is
        // met, but one of 10 percent is not, as 10 > 7.
        const uint64_t left = drive->freeSpace - required;
        // A negative minimum sets no bound.
        low = (gb > 0 && left < static_cast<uint64_t>(gb) * kMinFreeUnit) ||
              minFreePercentage_ > static_cast<double>(left) * 100.0 / static_cast<double>(drive->capacity);
    }
    if (!low) return true;
    LogPrintMasked(LOG_FILES,
                   "SYS_RES: low disk space on device: disk_free: %Lu disk_total: %Lu min_free_space: %Lu GB / %.f%%",
                   drive->freeSpace, drive->capacity, static_cast<uint64_t>(static_cast<int64_t>(gb)),
                   minFreePercentage_);
    return false;
}

// Corrects the stored free space until the next measurement overwrites it. Positive bytes use room
// up and stop at 0: 100 free less 150 leaves 0. Negative bytes give room back: -30 turns 100 into
// 130. A folder without a controller or a listed drive is not charged.
void SystemResources::ChargeSpace(BaseTransfer* transfer, int64_t bytes) {
    const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
    if (!controller) return;
    DiskInfoImplBase* drive = FindDrive(static_cast<uint64_t>(controller->GetDriveId()));
    // Values from kUnknownFreeSpace upward are left alone, since a charge could turn such a value
    // into one that looks measured.
    if (drive == nullptr || drive->freeSpace >= kUnknownFreeSpace) return;
    if (bytes >= 0) {
        const uint64_t charge = static_cast<uint64_t>(bytes);
        drive->freeSpace = drive->freeSpace > charge ? drive->freeSpace - charge : 0;
    } else {
        // Below 2^63 plus at most 2^63: no wrap.
        drive->freeSpace += uint64_t{0} - static_cast<uint64_t>(bytes);
    }
    // The credits are estimates, so they must not raise the free space above the size of the
    // drive.
    drive->freeSpace = std::min(drive->freeSpace, drive->capacity);
}

void SystemResources::AddDisk(DiskInfo info) {
    // Two folders added shortly after each other can both queue a job for the same drive. The
    // first result stays, together with the charges already made to it.
    if (FindDrive(info->deviceId) != nullptr) return;
    drives_.push_back(std::move(info));
    SortDrives();
}

void SystemResources::OnDiskStats(std::vector<DiskInfo> drives, std::vector<LowSpacePair> lowSpace) {
    // Replaced before anything else, so that whoever asks this monitor for space during the steps
    // below gets the new figures. Charges made since the last measurement end here.
    drives_ = std::move(drives);
    SortDrives();

    const std::vector<BaseTransfer*> transfers = core_->GetTransfers();
    std::set<const TorrentFolder*> withoutRoom;
    for (BaseTransfer* transfer : transfers) {
        const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
        // Folders without a controller or not yet ready are passed over, so they are neither
        // reported nor have their torrents unloaded.
        if (!controller || !controller->IsReady() || controller->HasAvailableDiskSpace(0)) continue;
        withoutRoom.insert(controller.get());
        transfer->ReportLowDiskSpace();
    }

    // The set holds plain addresses that are compared and never followed, so it need not keep the
    // controllers alive.
    if (CoreTorrentRegistry* torrents = CoreTorrentRegistry::Core(); torrents != nullptr && !withoutRoom.empty()) {
        for (Torrent* torrent : torrents->GetLoadedTorrents()) {
            // Torrents in the seed state stay loaded even when their folder has no room.
            if (torrent->GetState() == Torrent::kSeedState || withoutRoom.count(torrent->GetFilesController()) == 0)
                continue;
            LogPrintMasked(LOG_FILES, "SYS_RES: Force unloading torrent %s, no available disk space",
                           torrent->GetName().c_str());
            torrent->Remove("disk space");
        }
    }

    // An empty list clears a warning set by an earlier measurement; otherwise the first pair alone
    // decides the scope and the text.
    if (lowSpace.empty()) {
        core_->GetCoreState().SetFreeSpaceScope(CoreErrorFreeSpace::kNoScope, std::string());
    } else {
        const auto& [drive, scope] = lowSpace.front();
        const std::string message =
            drive->partitionName.empty()
                ? std::string("Disk with Agent's storage is almost full. Agent may fail to save its database files")
                : StrFormat("Disk with Agent's storage is almost full %s, total size %LZ, available space %LZ. Agent "
                            "may fail to save its database files",
                            drive->partitionName.c_str(), drive->capacity, drive->freeSpace);
        core_->GetCoreState().SetFreeSpaceScope(scope, message);
    }

    // Runs for every transfer, including those with room, because a folder's wait can only end
    // after a measurement.
    for (BaseTransfer* transfer : transfers) transfer->CheckDiskSpace();
}

// ---- Listener slots

void SystemResources::OnTransferAdded(BaseTransfer* transfer) {
    // Makes the folder's drive known without waiting for the next full measurement. Cloud storage
    // is left out.
    const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
    if (!controller || !diskIo_) return;
    const std::shared_ptr<FSBridgeImplBase> bridge = controller->GetFSBridge();
    if (bridge && bridge->IsCloud()) return;
    const std::string root = controller->GetRootPath();
    std::string name = PathVectorT<std::string>(root, controller->GetDelimiter()).GetLongDriveName();
    // The root itself stands in when no drive name can be taken from it. The loop below then skips
    // the job if a drive with exactly this path is listed.
    if (name.empty()) name = root;
    for (const DiskInfo& drive : drives_)
        if (drive->GetPath() == name) return;
    SystemResourcesToken token = token_;
    auto onDisk = [token](DiskInfo info) {
        if (const std::shared_ptr<SystemResources* const> monitor = token.lock()) (*monitor)->AddDisk(std::move(info));
    };
    const int32_t type = static_cast<int32_t>(bridge ? bridge->GetType() : StorageType::Posix);
    QueueJob(std::make_unique<AddDiskStatJob>(std::move(onDisk), type, std::move(name), core_),
             core_->GetDiskIoQueueId());
}

void SystemResources::OnFilePiecesUpdated(SyncFileEntry* entry, BaseTransfer* transfer, uint32_t previousHeld) {
    if (!entry->IsFileWithContent()) return;
    // Charges only when exactly one piece was gained: 4 to 5 counts, while 4 to 4 or 4 to 9 does
    // not. The sum is made in 64 bits so that the largest previousHeld does not wrap to 0.
    if (static_cast<uint64_t>(entry->GetHavePieces()) != uint64_t{previousHeld} + 1) return;
    ChargeSpace(transfer, static_cast<int64_t>(CalcPieceSize(entry->GetSize(), entry->GetTotalPieces())));
}

void SystemResources::OnFileDownloadingComplete(SyncFileEntry* entry, BaseTransfer* transfer, bool success) {
    if (!success) return;
    // The charge is the new size, less the replaced version if that one is not kept. For 50 MiB
    // over 30 MiB it is 50 when the old version is archived and 20 when it is not; 10 MiB over 30
    // MiB without an archive gives -20, which returns room.
    int64_t charge = static_cast<int64_t>(entry->GetSize());
    if (entry->HasDiskSize()) {
        const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
        const std::shared_ptr<TransferSettings> settings = transfer->GetSettings();
        const int64_t maxVersioned =
            settings ? settings->Get<int>(tsid::max_file_size_for_versioning)
                     : CoreSetting<int>(core_, tsid::max_file_size_for_versioning, kDefaultMaxVersionedFileMiB);
        // A version above the limit counts as not kept even where archiving is on. The limit is in
        // MiB and is multiplied in 64 bits: 1000 becomes 1048576000 bytes.
        const int64_t previous = static_cast<int64_t>(entry->GetDiskSize());
        // The replaced version is deleted rather than archived.
        const bool archived = !controller || controller->UsesSyncTrash();
        if (previous > maxVersioned * static_cast<int64_t>(kVersioningUnit) || !archived) charge -= previous;
    }
    ChargeSpace(transfer, charge);
}

void SystemResources::OnRemoteFileRemoved(SyncFileEntry* entry, BaseTransfer* transfer, const PeerID& /*peer*/) {
    // An entry outside the tree serves only for its path; the sizes must come from the entry the
    // controller has there. Without one, nothing is credited.
    if (!entry->IsInTree()) {
        const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
        entry = controller ? controller->FindEntry(entry->GetPathVector()) : nullptr;
        if (entry == nullptr) return;
    }
    if (!entry->IsFileWithContent()) return;
    if (entry->ExistsOnDisk(false)) {
        ChargeSpace(transfer, -static_cast<int64_t>(entry->GetSize()));
        return;
    }
    // When the entry's own file is not on disk, the size recorded in its PVInfo is credited
    // instead, and type 0 means there is nothing to credit.
    const PVInfo onDisk = entry->GetPVInfo();
    if (onDisk.type != 0) ChargeSpace(transfer, -static_cast<int64_t>(onDisk.size));
}
