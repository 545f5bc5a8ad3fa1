#include "jqv/PolicyApplication.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

namespace {

constexpr int32_t kDaysInWeek = 7;
constexpr int32_t kHoursInDay = 24;
constexpr int32_t kNoLimit = -1;

}  // namespace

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

PolicyStatus ScheduleStatus(const BencodedList& rules) {
    for (size_t i = 0; i < rules.GetCount(); ++i) {
        const BencodedDict* rule = rules.GetDict(i);
        if (rule == nullptr) continue;
        const int64_t day = rule->GetInt64("day", 0);
        const int64_t start = std::max<int64_t>(rule->GetInt64("start", 0), 0);
        const int64_t end = std::min<int64_t>(rule->GetInt64("end", 0), kHoursInDay);
        if (day < 0 || day >= kDaysInWeek || start >= end) continue;
        if (rule->GetInt("down_limit", 0) != kNoLimit || rule->GetInt("up_limit", 0) != kNoLimit) return kPolicyApplied;
    }
    return kPolicyFailed;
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

}  // namespace PolicyApplication
