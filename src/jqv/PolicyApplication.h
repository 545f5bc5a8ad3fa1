#pragma once
// Pieces of a policy's application that need no client: the order in which
// the folders step takes the jobs, the data of the "Apply policy" history
// event, and the rule that says when the stored policy is applied again.
//
// Threads: pure functions; the client calls them on the core thread.

#include <cstdint>
#include <optional>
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

// {"policy_id":id,"success":bool,"status":status}, compact.
ByteVector AppliedEventData(int64_t policyId, PolicyStatus status);

// The tick's rule: the stored policy goes again when more than
// kReapplySeconds passed since a policy arrived and its id is above the one
// applied.
bool ReapplyDue(int64_t now, int64_t receivedTime, int64_t storedId, int64_t appliedId);

// A policy with a step that finishes later is reported once: when both the
// application's other steps and the late step are done, with both statuses
// joined. Each call returns the status to report when it completes the
// pair, else none.
// Threads: core thread (the late step completes there, under the core lock).
class DeferredReport {
public:
    explicit DeferredReport(int64_t policyId) : policyId_(policyId) {}
    int64_t PolicyId() const { return policyId_; }
    // The other steps' status; the late bit is not part of it.
    std::optional<PolicyStatus> StepsDone(PolicyStatus status);
    std::optional<PolicyStatus> DeferredDone(PolicyStatus status);

private:
    std::optional<PolicyStatus> Joined() const;

    int64_t policyId_;
    std::optional<PolicyStatus> steps_;
    std::optional<PolicyStatus> deferred_;
};

}  // namespace PolicyApplication
