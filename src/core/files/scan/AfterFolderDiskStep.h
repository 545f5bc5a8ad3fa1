#pragma once
// A job dropped as outdated under a folder that stayed (a peer's version of
// the folder applied first) goes on where the folder now is: what only that
// job would take in (a scan's items moved in with the folder, a user's new
// file in it) would otherwise wait for the next full scan.
// The peer's step on disk may still be pending, the folder not on disk until
// it ends; that step's job holds the tree's spelling of the path, which a job
// under another spelling on disk does not wait for. A job on the folder's
// entry waits behind it instead: the entry changes as the step puts the
// folder on disk, and the dropped job's work goes on then. A folder that
// went gets nothing. One whose step failed is marked: once the step no
// longer waits and the folder is on disk, it is scanned (the retry of
// failed steps makes the folder alone, and the items would wait for the
// next full scan).
//
// Threads: core thread, core lock held; the callback too.

#include <functional>
#include <string>

#include "core/files/folder/FCJobTypes.h"
#include "util/path/PathVector.h"

class SyncFileEntry;
class SyncFilesController;

// Gets the folder as it is once it is on disk, re-found by its tree path.
using FolderOnDisk = std::function<void(SyncFilesController& fc, SyncFileEntry& folder)>;

// True: the folder (in the tree, created with its ancestors) is on disk now,
// and the caller goes on at once; onDisk is kept for the wait only. what
// names the dropped job in the log ("scan job"), jobName the waiting job.
bool IsOnDiskOrAfterItsStep(SyncFilesController& fc, SyncFileEntry* folder, FCPriority priority, const char* what,
                            const char* jobName, FolderOnDisk onDisk);

// A job of the folder has ended: every folder marked for a dropped job whose
// step no longer waits is scanned once it is on disk, and loses its mark
// once it went. Whatever ended the step (its retry, a peer's next version,
// the user's change to the folder, its removal, an insertion the strategy
// left off disk), one of the folder's jobs was at work there.
void ScanFoldersOwedAfterStep(SyncFilesController& fc);
