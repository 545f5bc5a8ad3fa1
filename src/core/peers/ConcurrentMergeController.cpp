/*
 * Admits tree merges for one folder against a limit, with a list of active requests, a first-in
 * first-out list of waiting ones, and a single exclusive place. RemoveRequest drives the flow: it
 * takes a finished connection out and, when CanStartMerge allows, hands one waiting message back
 * to that connection's callback. CheckExpiredRequests feeds closed and overdue connections into
 * the same path. Callbacks can re-enter this object, so entries leave the lists, or are copied
 * out, before any callback runs.
 */
#include "core/peers/ConcurrentMergeController.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/peers/PeerMessageConnection.h"
#include "core/peers/SyncFolderMergeController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

ConcurrentMergeController::ConcurrentMergeController(std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)) {}

ConcurrentMergeController::~ConcurrentMergeController() { Clear(); }

int ConcurrentMergeController::MaxConcurrent() const { return settings_->Get<int>(tsid::merge_max_concurrent); }

// An exclusive merge blocks new starts even when places are free. The clamp keeps a negative
// setting from turning into a huge size_t: -1 becomes 0 and nothing starts. With a setting of 2
// and two active merges, 2 < 2 is false.
bool ConcurrentMergeController::CanStartMerge() const {
    return !exclusiveConnection_ && active_.size() < size_t(std::max(MaxConcurrent(), 0));
}

// Does not test the limit, so CanStartMerge has to be asked beforehand. The time stored here
// counts only until the connection has a merge controller, which then judges the delay itself.
void ConcurrentMergeController::AddActiveRequest(std::shared_ptr<PeerMessageConnection> connection) {
    active_.push_back(Entry{std::move(connection), BencodedDict(), CoreNow.load(std::memory_order_relaxed)});
}

void ConcurrentMergeController::EnqueueRequest(const BencodedDict& message,
                                               std::shared_ptr<PeerMessageConnection> connection) {
    waiting_.push_back(Entry{std::move(connection), message});
}

// Compares addresses only and never dereferences the pointer. Returning right after the erase
// matters, because erasing from a deque invalidates the iterator.
void ConcurrentMergeController::EraseFirst(EntryList& list, const PeerMessageConnection* connection) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->connection.get() == connection) {
            list.erase(it);
            return;
        }
    }
}

void ConcurrentMergeController::RemoveRequest(const PeerMessageConnection* connection) {
    // A withheld reply belongs to the exclusive merge, so it goes too; otherwise the next holder
    // would send it to the wrong remote.
    if (exclusiveConnection_ && exclusiveConnection_.get() == connection) {
        exclusiveConnection_.reset();
        suspendedMessage_.reset();
    }
    EraseFirst(active_, connection);
    EraseFirst(waiting_, connection);
    // At most one request is replayed per removal, and none while another connection still holds
    // the exclusive place.
    if (CanStartMerge()) ProcessNextQueuedRequest();
}

void ConcurrentMergeController::ProcessNextQueuedRequest() {
    while (!waiting_.empty()) {
        // Off the list before the replay: the transfer re-enters and may
        // queue it again.
        Entry next = std::move(waiting_.front());
        waiting_.pop_front();
        // A closed connection has forgotten its callback: nobody is left to
        // answer, so the request goes and the next one gets the place.
        PeerMessageConnectionCallback* callback = next.connection ? next.connection->GetCallback() : nullptr;
        if (callback == nullptr) continue;
        // The replay does not make the request active; that takes a call to AddActiveRequest. The
        // local entry keeps the connection and message alive during the call.
        callback->OnPeerMessage(next.connection.get(), next.message);
        return;
    }
}

bool ConcurrentMergeController::TryStartExclusiveMerge(std::shared_ptr<PeerMessageConnection> connection) {
    if (exclusiveConnection_ && exclusiveConnection_ != connection) return false;
    exclusiveConnection_ = std::move(connection);
    return true;
}

void ConcurrentMergeController::SuspendExclusiveMessage(BencodedDict&& message) {
    if (!exclusiveConnection_ || suspendedMessage_)
        AssertFailed(QS_ASSERT_SOURCE("core/ConcurrentMergeController"), __LINE__, kAssertCode);
    suspendedMessage_ = std::move(message);
}

bool ConcurrentMergeController::SendSuspendedMessage() {
    if (!exclusiveConnection_ || !suspendedMessage_) return false;
    BencodedDict message = std::move(*suspendedMessage_);
    // Moving from an optional leaves it engaged, so it is reset explicitly, and before sending, so
    // that the reply cannot go out twice.
    suspendedMessage_.reset();
    exclusiveConnection_->SendMessage(message);
    // The time the reply was held back here must not count against the remote, so its wait begins
    // again now.
    if (SyncFolderMergeController* merge = exclusiveConnection_->GetMerge())
        merge->RestartReplyWait(CoreNow.load(std::memory_order_relaxed));
    return true;
}

bool ConcurrentMergeController::IsIdle() const { return !exclusiveConnection_ && active_.empty() && waiting_.empty(); }

bool ConcurrentMergeController::IsOverdue(const Entry& entry, int64_t now) const {
    if (entry.connection == exclusiveConnection_ && suspendedMessage_) return false;
    // Once a merge controller exists, it alone decides, and the entry's own start time is ignored.
    if (const SyncFolderMergeController* merge = entry.connection->GetMerge()) return merge->IsRemoteOverdue(now);
    // Not connected yet: the opening request has not even gone out.
    return now - entry.since > SyncFolderMergeController::kReplyTimeoutSeconds;
}

void ConcurrentMergeController::CheckExpiredRequests() {
    const int64_t now = CoreNow.load(std::memory_order_relaxed);
    // Removing may replay a waiting request, and ending one re-enters the
    // transfer: both change the lists.
    std::vector<std::shared_ptr<PeerMessageConnection>> closed;
    // Both vectors own their connections, so the raw pointers used below stay valid after the
    // lists drop theirs.
    std::vector<std::shared_ptr<PeerMessageConnection>> overdue;
    closed.reserve(active_.size() + waiting_.size() + 1);
    const auto open = [](const std::shared_ptr<PeerMessageConnection>& c) {
        return c && c->GetCallback() != nullptr;
    };
    for (const Entry& entry : active_) {
        if (!open(entry.connection)) closed.push_back(entry.connection);
        else if (IsOverdue(entry, now)) overdue.push_back(entry.connection);
    }
    // Waiting entries are tested only for closure. Their start time is still 0, so an age test
    // would make them overdue at once.
    for (const Entry& entry : waiting_)
        if (!open(entry.connection)) closed.push_back(entry.connection);
    if (exclusiveConnection_ && !open(exclusiveConnection_)) closed.push_back(exclusiveConnection_);
    for (const std::shared_ptr<PeerMessageConnection>& connection : closed) {
        LogPrintMasked(LOG_MERGE, "%S - request[%p] is closed", "CheckExpiredRequests", connection.get());
        RemoveRequest(connection.get());
    }
    for (const std::shared_ptr<PeerMessageConnection>& connection : overdue) {
        PeerMessageConnectionCallback* callback = connection->GetCallback();
        // Handling an earlier connection may have closed this one since it was collected.
        if (callback == nullptr) continue;
        LogPrintAlways("%S - request[%p] (%s) got no answer in %d seconds, ending it", "CheckExpiredRequests",
                       connection.get(), connection->GetName().c_str(),
                       int(SyncFolderMergeController::kReplyTimeoutSeconds));
        // The callback is told before Close, since a closed connection no longer has one.
        callback->OnPeerMessage(connection.get(), BencodedDict());
        connection->Close();
        RemoveRequest(connection.get());
    }
}

void ConcurrentMergeController::Clear() {
    // Closing reports to the peer records, never back here; the lists are
    // taken first all the same.
    EntryList active = std::move(active_);
    EntryList waiting = std::move(waiting_);
    // A moved-from deque has unspecified contents, so both are emptied explicitly.
    active_.clear();
    waiting_.clear();
    for (EntryList* list : {&active, &waiting})
        for (const Entry& entry : *list)
            if (entry.connection) entry.connection->Close();
    exclusiveConnection_.reset();
    suspendedMessage_.reset();
}

void ConcurrentMergeController::WriteStatistics(BencodedDict& out) const {
    out.InsertInt64("active_size", int64_t(active_.size()));
    out.InsertInt64("queue_size", int64_t(waiting_.size()));
    const std::string exclusive = StrFormat("%p", static_cast<const void*>(exclusiveConnection_.get()));
    out.InsertString("exclusive_merge_connection", exclusive.c_str(), int64_t(exclusive.size()));
}
