#include "core/state/AgentTagsStateSection.h"
#include "core/base/CoreLock.h"
#include "query/agent-tags/AgentTags.h"
#include "core/agent/FileSync.h"
#include "util/bencode/bencoding.h"

void AgentTagsStateSection::Load(const BencEntity* value) {
    if (!value || value->GetType() != BENC_LIST) return;
    // Parse logs a list it refuses.
    std::optional<AgentTags> tags = AgentTags::Parse(static_cast<const BencodedList&>(*value));
    if (tags) core_.SetAgentTags(*tags, true);
}

bool AgentTagsStateSection::Write(BencodeWriter& out, const char*) { return core_.GetAgentTags().WriteState(out); }

void SyncManager::SetAgentTags(const AgentTags& tags, bool notify) {
    CoreLockGuard lock;
    if (tags == *agentTags_) return;
    agentTags_->Replace(AgentTags(tags));
    if (notify) ForEachCoreListener([&](SyncCoreListener* listener) { listener->OnAgentTagsChanged(*agentTags_); });
    ReevaluateTagsConditions();
}

void SyncManager::SetAgentTags(AgentTags&& tags) {
    CoreLockGuard lock;
    if (tags == *agentTags_) return;
    agentTags_->Update(tags);
    ForEachCoreListener([&](SyncCoreListener* listener) { listener->OnAgentTagsChanged(*agentTags_); });
    ReevaluateTagsConditions();
}

void SyncManager::ReevaluateTagsConditions() {
    for (BaseTransfer* transfer : transfers_) transfer->ReevaluatePauseConditions(*agentTags_);
}
