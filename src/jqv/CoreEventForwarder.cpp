#include "jqv/CoreEventForwarder.h"

#include <utility>

#include "core/base/CoreServices.h"
#include "core/services/TransferEventsArchive.h"
#include "query/agent-tags/AgentTags.h"
#include "jqv/ManagementClient.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kForwarderLog = 0x10200000;

}  // namespace

CoreEventForwarder::CoreEventForwarder(ManagedClient& client, std::shared_ptr<TransferEventsArchiveController> archive,
                                       Marks marks)
    : client_(client), archive_(std::move(archive)), marks_(std::move(marks)) {}

CoreEventForwarder::~CoreEventForwarder() { Detach(); }

bool CoreEventForwarder::Attach() {
    if (attached_ || CoreServices::Get() == nullptr) return false;
    attached_ = CoreServices::AddListener(CoreListener{this, "Managed Client core events"});
    return attached_;
}

void CoreEventForwarder::Detach() {
    if (!attached_) return;
    CoreServices::RemoveListener(this);
    attached_ = false;
}

void CoreEventForwarder::Mark(BaseTransfer* transfer, Filter filter) {
    if (transfer == nullptr || !marks_.markShare) return;
    if (filter == Filter::kReported) {
        // Shares the status reports leave out.
        if (client_.GetState() == ManagedClient::NOT_CONFIGURED) return;
        if (transfer->IsPendingDeletion()) return;
        if (transfer->GetJobState() == BaseTransfer::kJobStateExpired) return;
    }
    marks_.markShare(transfer->GetKeyIdText());
}

// ---- agent-wide

// A pause or resume of the whole core changes every share: one full report
// rather than a mark per share.
void CoreEventForwarder::OnSyncPaused() {
    if (marks_.requestFullStatus) marks_.requestFullStatus();
}

void CoreEventForwarder::OnSyncResumed() {
    if (marks_.requestFullStatus) marks_.requestFullStatus();
}

// The hello carries the device name.
void CoreEventForwarder::OnDeviceNameChanged(const std::string& /*previousName*/, const std::string& /*newName*/) {
    const ManagedClient::State state = client_.GetState();
    if (state == ManagedClient::CONNECTING || state == ManagedClient::CONNECTED ||
        state == ManagedClient::PENDING_APPROVAL)
        client_.SendHello();
}

void CoreEventForwarder::OnAgentTagsChanged(const AgentTags& tags) {
    BencodedDict message;
    message.InsertStringChecked("m", "tags");
    message.Insert("tags", tags.ToBencodedList());
    client_.SendMessage(std::move(message), false);
}

// ---- transfers

void CoreEventForwarder::OnTransferStateChanged(BaseTransfer* transfer) { Mark(transfer, Filter::kAll); }

// The job list must not keep a transfer the core lets go, under whichever
// job id it was bound.
void CoreEventForwarder::OnTransferRemoved(BaseTransfer* transfer) { client_.GetJobs().ForgetTransfer(transfer); }

void CoreEventForwarder::OnTransferError(BaseTransfer* transfer, const ErrorInfo& /*error*/) {
    Mark(transfer, Filter::kReported);
}

void CoreEventForwarder::OnTransferErrorAdded(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>&) {
    Mark(transfer, Filter::kReported);
}

void CoreEventForwarder::OnTransferErrorUpdated(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>&) {
    Mark(transfer, Filter::kReported);
}

void CoreEventForwarder::OnTransferErrorRemoved(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>&) {
    Mark(transfer, Filter::kReported);
}

// Rates and peer counts are reported for every share, expired jobs too:
// they fall to zero once.
void CoreEventForwarder::OnTransferSpeedChanged(BaseTransfer* transfer, int64_t /*upRate*/, int64_t /*downRate*/) {
    Mark(transfer, Filter::kAll);
}

void CoreEventForwarder::OnTransferStatsUpdated(BaseTransfer* transfer, uint64_t /*up*/, uint64_t /*down*/) {
    Mark(transfer, Filter::kAll);
}

void CoreEventForwarder::OnTransferStatusChanged(BaseTransfer* transfer) { Mark(transfer, Filter::kReported); }

void CoreEventForwarder::OnTransferTreeHashChanged(BaseTransfer* transfer) { Mark(transfer, Filter::kReported); }

void CoreEventForwarder::OnTransferSizeChanged(BaseTransfer* transfer) { Mark(transfer, Filter::kReported); }

void CoreEventForwarder::OnTransferIndexingChanged(BaseTransfer* transfer) { Mark(transfer, Filter::kReported); }

void CoreEventForwarder::OnTransferPaused(BaseTransfer* transfer, bool /*global*/) {
    Mark(transfer, Filter::kReported);
}

void CoreEventForwarder::OnTransferResumed(BaseTransfer* transfer, bool /*global*/) {
    Mark(transfer, Filter::kReported);
}

void CoreEventForwarder::OnTransferEventLogArchived(const std::string& shareId, const std::string& archivePath) {
    LogPrintMasked(kForwarderLog, "JQV[%s][%Ld]: Archived transfer %S events log to %s",
                   ManagedClient::GetStateName(client_.GetState()),
                   static_cast<long long>(client_.GetContext().policyId), shareId.c_str(), archivePath.c_str());
    if (archive_) archive_->AddArchive(shareId, archivePath);
}

// ---- files

void CoreEventForwarder::OnFileDownloadingComplete(SyncFileEntry* /*entry*/, BaseTransfer* transfer,
                                                   bool /*success*/) {
    Mark(transfer, Filter::kReported);
}

void CoreEventForwarder::OnRemoteFileAdded(SyncFileEntry* /*entry*/, BaseTransfer* transfer, const PeerID& /*peer*/) {
    Mark(transfer, Filter::kReported);
}

void CoreEventForwarder::OnLocalFileAdded(SyncFileEntry* /*entry*/, BaseTransfer* transfer) {
    Mark(transfer, Filter::kReported);
}

void CoreEventForwarder::OnFileError(BaseTransfer* transfer, SyncFileEntry* /*entry*/, const FileEntryError&) {
    Mark(transfer, Filter::kReported);
}

void CoreEventForwarder::OnFileErrorFixed(BaseTransfer* transfer, SyncFileEntry* /*entry*/, const FileEntryError&) {
    Mark(transfer, Filter::kReported);
}
