#pragma once
// Pieces of a policy's application that need no client: the order in which
// the folders step takes the jobs, the status of the schedule step, the data
// of the "Apply policy" history event, and the rule that says when the
// stored policy is applied again.
//
// Threads: pure functions; the client calls them on the core thread.

#include <cstdint>
#include <string>
#include <vector>

#include "jqv/PolicyJobs.h"

class BencodedDict;
class BencodedList;
class ByteVector;

namespace PolicyApplication {

// Seconds after a policy's arrival before a policy that did not succeed is
// applied again.
inline constexpr int64_t kReapplySeconds = 30;

// The job dictionaries of "items" in ascending "jid" order, equal "jid" in
// list order; every job's "id" goes into ids. Elements that are not
// dictionaries are left out. The ids refer to the items.
std::vector<const BencodedDict*> OrderJobs(const BencodedList& items, PolicyJobIds& ids);

// The schedule step's status for a non-empty rule list: 2 when at least one
// hour of the week gets a limit pair other than (-1, -1), else 1. A rule
// with "start" not below "end" or outside the week counts for nothing.
// Stand-in until the bandwidth scheduler exists: the limits are judged here
// and not yet applied to the rates.
PolicyStatus ScheduleStatus(const BencodedList& rules);

// {"policy_id":id,"success":bool,"status":status}, compact.
ByteVector AppliedEventData(int64_t policyId, PolicyStatus status);

// The tick's rule: the stored policy goes again when more than
// kReapplySeconds passed since a policy arrived and its id is above the one
// applied.
bool ReapplyDue(int64_t now, int64_t receivedTime, int64_t storedId, int64_t appliedId);

}  // namespace PolicyApplication
