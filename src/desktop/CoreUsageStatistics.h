#pragma once
// The agent's one usage statistics object and its link to the core: it owns
// "stat" of the state file, reads the core's folders and the local API's
// call counters for the common fields, and gives the feedback report its
// request parameters.
//
// Threads: AttachUsageStatistics and DetachUsageStatistics on the core
// thread or under the core lock, before the state file is read and after
// the core stopped; GetUsageStatistics from any thread (the object's own
// rules then hold).

class SyncManager;
class UsageStatistics;

UsageStatistics& GetUsageStatistics();
void AttachUsageStatistics(SyncManager& core);
void DetachUsageStatistics(SyncManager& core);
