/*
 * Holds the election helpers that do not depend on the cluster template argument: term text and
 * timers.
 */
#include "core/scale/Raft.h"

#include "core/base/SyncMessageThread.h"
#include "util/bencode/bencserial.h"

namespace Scaleout {

// Version 7 with counter 256 gives "7:256".
std::string TermText(const FullRaftTerm& term) { return std::to_string(term.clv) + ":" + std::to_string(term.elv); }

std::shared_ptr<CoarseThreadTimer> AddElectionTimer(int64_t delaySeconds, int64_t periodSeconds,
                                                    std::function<void()> fire) {
    return SyncMessageThread::Get().GetTimers().Add(
        std::make_shared<CoarseThreadTimer>(std::move(fire), delaySeconds, periodSeconds));
}

}  // namespace Scaleout
