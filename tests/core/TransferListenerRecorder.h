#pragma once
// What a transfer's listeners heard, for the folder state tests: 'a' added,
// 'u' updated, 'r' removed, 'p' peers from a tracker (id: the peer count).
//
// Threads: the test's own; the folder state tells listeners on it.

#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "events/SyncCoreListener.h"
#include "core/status/TransferError.h"

namespace testsupport {

struct Heard {
    char what;
    uint64_t id;

    bool operator==(const Heard& o) const { return what == o.what && id == o.id; }
};

inline std::ostream& operator<<(std::ostream& out, const Heard& h) { return out << h.what << ":" << h.id; }

class TransferListenerRecorder final : public SyncCoreListener {
public:
    void OnTransferErrorAdded(BaseTransfer*, const std::shared_ptr<BaseTransferError>& e) override {
        heard.push_back({'a', e->id});
    }
    void OnTransferErrorUpdated(BaseTransfer*, const std::shared_ptr<BaseTransferError>& e) override {
        heard.push_back({'u', e->id});
    }
    void OnTransferErrorRemoved(BaseTransfer*, const std::shared_ptr<BaseTransferError>& e) override {
        heard.push_back({'r', e->id});
    }
    void OnTransferGotPeersFromTracker(BaseTransfer*, const SockAddr&, const SockAddr&, int peers) override {
        heard.push_back({'p', static_cast<uint64_t>(peers)});
    }

    std::vector<Heard> Take() { return std::exchange(heard, {}); }

    std::vector<Heard> heard;
};

}  // namespace testsupport
