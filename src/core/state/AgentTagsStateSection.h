#pragma once
// The "tags" key of the core state file: the core's agent tags, restored at
// start-up (listeners are told) and written with every save.
//
// Threads: the state file calls it on the core thread or under the core lock.

#include "core/state/CoreStateFile.h"

class SyncManager;

class AgentTagsStateSection final : public CoreStateSection {
public:
    explicit AgentTagsStateSection(SyncManager& core) : core_(core) {}

    // A value that is not a valid tags list leaves the tags as they are.
    void Load(const BencEntity* value) override;
    bool Write(BencodeWriter& out, const char* key) override;

private:
    SyncManager& core_;
};
