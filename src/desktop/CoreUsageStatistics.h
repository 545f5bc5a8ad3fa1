#pragma once
// The agent's one usage statistics object and its link to the core: it owns
// "stat" of the state file, hears the core's per-second tick and shutdown
// announcement, reads the core's folders, cancelled downloads and the local
// API's call counters for the common fields, and gives the feedback report
// its request parameters.
//
// Threads: AttachUsageStatistics after the core object is made and before
// its Init reads the state file; DetachUsageStatistics after its Shutdown
// (the final save has written "stat") and before it is destroyed. Both take
// the core lock. GetUsageStatistics from any thread (the object's own rules
// then hold).

class SyncManager;
class UsageStatistics;

UsageStatistics& GetUsageStatistics();
void AttachUsageStatistics(SyncManager& core);
void DetachUsageStatistics(SyncManager& core);
// The desktop road's core start-up step (the UI's own step, then
// AttachUsageStatistics), installed before the core starts.
void InstallUsageStatisticsStartup();
// After the core object is gone (its state file with it): what
// DetachUsageStatistics undoes but the state file's section.
void ReleaseUsageStatistics();
