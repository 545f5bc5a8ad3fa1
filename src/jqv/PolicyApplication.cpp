#include "jqv/PolicyApplication.h"

#include <algorithm>
#include <utility>

#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

namespace PolicyApplication {

std::vector<const BencodedDict*> OrderJobs(const BencodedList& items, PolicyJobIds& ids) {
    std::vector<std::pair<int64_t, const BencodedDict*>> byJid;
    byJid.reserve(items.GetCount());
    ids.reserve(ids.size() + items.GetCount());
    for (size_t i = 0; i < items.GetCount(); ++i) {
        const BencodedDict* job = items.GetDict(i);
        if (job == nullptr) continue;
        ids.insert(job->GetString("id"));
        byJid.emplace_back(job->GetInt64("jid", 0), job);
    }
    std::stable_sort(byJid.begin(), byJid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const BencodedDict*> ordered;
    ordered.reserve(byJid.size());
    for (const auto& [jid, job] : byJid) ordered.push_back(job);
    return ordered;
}

ByteVector AppliedEventData(int64_t policyId, PolicyStatus status) {
    JsonSerializer json;
    {
        JsonSerializer::ObjectScope object(json);
        json.WriteString("policy_id").WriteInt64(policyId);
        json.WriteString("success").WriteBool((status & kPolicyFailed) == 0);
        json.WriteString("status").WriteInt64(status);
    }
    return json.TakeOutput();
}

bool ReapplyDue(int64_t now, int64_t receivedTime, int64_t storedId, int64_t appliedId) {
    return now - receivedTime > kReapplySeconds && storedId > appliedId;
}

std::optional<PolicyStatus> DeferredReport::StepsDone(PolicyStatus status) {
    if (steps_) return std::nullopt;
    steps_ = status & ~kPolicyReportedLater;
    return Joined();
}

std::optional<PolicyStatus> DeferredReport::DeferredDone(PolicyStatus status) {
    if (deferred_) return std::nullopt;
    deferred_ = status & ~kPolicyReportedLater;
    return Joined();
}

std::optional<PolicyStatus> DeferredReport::Joined() const {
    if (!steps_ || !deferred_) return std::nullopt;
    return *steps_ | *deferred_;
}

}  // namespace PolicyApplication
