#pragma once
// A read-only folder that downloads only selected entries (selective sync
// and virtual controllers), selecting like its read-write twin.
//
// Threads: core thread with the core lock held, like every strategy. No
// state of its own.

#include "core/files/strategy/ReadOnlyStrategy.h"
#include "core/files/strategy/ReadWriteStrategy.h"

class WebSelectiveROStrategy : public WebSelectiveStrategy<ReadOnlyStrategy> {
public:
    using WebSelectiveStrategy::WebSelectiveStrategy;

    bool OnAtomicEntry(SyncFileEntry* entry, const PeerID* peer) override;
};
