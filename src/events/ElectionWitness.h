#pragma once
// An outside arbiter of a scale-out cluster's leader elections. The
// cluster's election asks it to approve a term and installs the callback
// that hears its answer: the approved term and the further peers whose
// approval the election also needs.
//
// Threads: the election and the witness run on the core thread.

#include <cstdint>
#include <functional>
#include <vector>

#include "events/PeerID.h"

namespace Scaleout {

// The term of an election.
struct FullRaftTerm {
    uint64_t clv = 0;
    uint32_t elv = 0;
    bool operator==(const FullRaftTerm&) const = default;
};

class ElectionWitness {
public:
    using Callback = std::function<void(FullRaftTerm term, std::vector<PeerID> peers)>;

    virtual ~ElectionWitness() = default;
    // Asks for the approval of the term; the answer, if any, comes later
    // through the callback.
    virtual void RequestElection(uint64_t clv, uint32_t elv, uint32_t lifetime) = 0;
    // Replaces the callback; an empty function removes it.
    virtual void SetCallback(Callback callback) = 0;
};

}  // namespace Scaleout
