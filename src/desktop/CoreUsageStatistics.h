#pragma once
// The agent's one usage statistics object and its link to the core: it owns
// "stat" of the state file, notes when the core begins and ends reading it
// (and a state written by another version), hears the core's per-second
// tick, its shutdown announcement and finished downloads, reads the core's
// own counts (discovery answers, failed additions, read-only selections,
// cancelled downloads), the folders' payload and the sockets' network bytes,
// the core's folders and the local API's call counters for the common
// fields, holds the torrent session's shutdown until its last request has
// left, gives the feedback report its request parameters and records the
// desktop page's "sendstat" events.
//
// Threads: AttachUsageStatistics after the core object is made and before
// its Init reads the state file; DetachUsageStatistics after its Shutdown (the final save has written
// "stat") and before it is destroyed. Both take the core lock.
// GetUsageStatistics from any thread (the object's own rules then hold).

class SyncManager;
class UsageStatistics;

UsageStatistics& GetUsageStatistics();
// install: the core's first start in its storage folder.
void AttachUsageStatistics(SyncManager& core, bool install);
void DetachUsageStatistics(SyncManager& core);
// The core start-up step of every road (the UI's own step, then
// AttachUsageStatistics), installed before the core starts.
void InstallUsageStatisticsStartup();
// After the core object is gone (its state file with it): what
// DetachUsageStatistics undoes but the state file's section.
void ReleaseUsageStatistics();
