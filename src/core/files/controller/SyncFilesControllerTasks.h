#pragma once
// The named scheduled tasks a files controller keeps its folder in shape
// with: periodic checks, tree walks that queue jobs, coroutine walks and the
// saving of entries and caches.
//
// Threads: created, replaced, run and destroyed on the core thread with the
// core lock held.

#include <memory>

#include "core/base/CoTask.h"
#include "core/files/jobs/FixFSErrorJob.h"
#include "core/files/scan/ForceFullIndexingJob.h"
#include "core/files/db/SaveFileJobs.h"
#include "core/base/ScheduledJob.h"
#include "core/files/scan/ScheduledTreeScanJob.h"
#include "core/files/scan/VerifyJobs.h"
#include "core/files/scan/ScanTreeForFSEventsJob.h"

// Until its row is committed, a crash leaves a downloaded or created file
// that the restarted folder takes for a new local version. Seconds on the
// task clock: 0 saves at once, or at the next second when a save ran in this
// one.
inline constexpr int kAppliedSaveInterval = 0;

// Local changes wait for the periodic save with their records kept; this
// many records waiting start the save sooner, so that a large scan keeps
// neither the record file nor its index in memory growing.
inline constexpr size_t kLocalRecordsBeforeSave = 4096;

struct FilesControllerTasks {
    std::unique_ptr<ScheduledJob> checkMutex;
    std::unique_ptr<ScheduledJob> fixFSErrors;
    // Applies again every entry whose disk operation is still pending.
    std::unique_ptr<ScheduledTreeScanJob<FixFSErrorJob>> fixFSErrorsScan;
    // Re-checks the entries whose live events the overflow rule dropped.
    std::unique_ptr<ScheduledTreeScanJob<ScanTreeForFSEventsJob>> manualFSEventsScan;
    std::unique_ptr<ScheduledTreeScanJob<ForceFullIndexingJob>> forceFullIndexing;
    std::unique_ptr<ScheduledTreeScanJob<SaveFileEntriesJob>> saveFileEntries;
    // Starts the entries save soon after remote versions were put on disk,
    // at most once a second: a burst shares one commit.
    std::unique_ptr<ScheduledJob> saveApplied;
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>> updateIgnoreList;
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>> updateStreamWhiteList;
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>> uncheckInvalidatedFiles;
    // Absent while merge_full_availability is on.
    std::unique_ptr<ScheduledBaseCoTask<CoTask::EagerTask>> calcTreeHash;
    std::unique_ptr<ScheduledJob> saveCache;
    std::unique_ptr<ScheduledJob> saveTrash;
    // Locked and unreadable files looked at again; installed by the strategy.
    std::unique_ptr<ScheduledTreeScanJob<RecheckLockedFilesJob>> recheckLockedFiles;
    // Download priorities back to none; made on first use.
    std::unique_ptr<ScheduledBaseCoTask<CoTask::LazyTask>> resetDownloadPriority;
};
