// HistoryReporter: the core notifications that become history events.
// Worker thread (the hub's delivery) unless said otherwise; nothing here
// takes a lock of its own, Report serialises the handlers.
#include <memory>
#include <string>
#include <utility>

#include "core/base/SyncMessageThread.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "errors/SyncErrors.h"
#include "events/SharedLockRecord.h"
#include "fs/SyncFileEntry.h"
#include "jqv/HistoryReporter.h"
#include "net/util/NetworkInterfaces.h"
#include "util/bencode/JsonSerializer.h"
#include "util/net/Transport.h"
#include "util/print/LogPrint.h"
#include "util/process/ProcessState.h"
#include "util/string/strfmt.h"
#include "util/time/Clocks.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kAgentSource = "App";
// The change values as OnTransferWarning and WantsTransferIssue compare them. Both methods must
// read them alike, or an issue the predicate lets through finds no branch that reports it.
constexpr int kChangeAdded = 0;
constexpr int kChangeRemoved = 1;
constexpr int kChangeUpdated = 2;
// Folder warnings the reporter follows.
constexpr int kTrackerWarningType = 8;
// Followed in the opposite sense to the other issues: its removal makes the event, not its
// appearance.
constexpr int kOverwriteWarningType = 9;
// An error whose text is meant for the history.
constexpr uint32_t kErrorHistoryFlag = 4;
// The job state a finished run reaches.
constexpr int kJobStateCompleted = 14;
// Pieces that failed verification after a download.
constexpr int kDownloadBadHash = 5;
// The value that is written as "UTP" in tracker events; the other expected value, 1, is written as
// "TCP".
constexpr int kTrackerTransportUtp = 2;


// For events whose text says it all. Their data has no bytes at all, not even an empty JSON
// object, so a handler must test for that before it parses.
ByteVector EmptyData() { return ByteVector(); }

// Turns JSON text that is already complete into event data. The length comes from size(), so the
// bytes hold no terminating zero.
ByteVector TextData(const std::string& json) {
    ByteVector data;
    data.Assign(json.data(), json.size());
    return data;
}

// Normally the message of the code with the details in brackets, as in "message (details)". With
// detailsAlone the details replace the message, but empty details still fall back to it, so the
// choice never drops the message for nothing.
std::string ErrorEventText(uint64_t code, const std::string& details, bool detailsAlone) {
    if (detailsAlone && !details.empty()) return details;
    std::string text = SyncErrorMessage(static_cast<SYNC_ERROR>(code));
    if (!details.empty()) text += StrFormat(" (%s)", details.c_str());
    return text;
}

// Picks the event kind for an agent-wide error. Codes without a kind of their own share 6; they
// can still be told apart because OnCoreError stores the code itself in the event as well.
uint32_t CoreErrorKind(uint64_t code) {
    switch (static_cast<SYNC_ERROR>(code)) {
        case SE_NO_NETWORK: return 56;
        case SE_NOT_ENOUGH_MEMORY: return 59;
        case SE_BIND_PORT_BUSY: return 11;
        case SE_NO_MANAGEMENT_SERVER_CONNECTION: return 57;
        case SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT: return 58;
        case SE_CONFIG_DECRYPT_FAILED: return 62;
        default: return 6;
    }
}

// A modem is neither wired nor wireless to the console.
const char* InterfaceTypeText(const NetworkInterface& nic) {
    if (nic.mobile) {
        ReportAssertFailure(QS_ASSERT_SOURCE("jqv/HistoryReporterEvents"), __LINE__, kAssertCode);
        return "";
    }
    return nic.wireless ? "wireless" : "wired";
}

// Used by ScriptData to leave the script text out of the events of such a folder.
bool IsScriptOnly(const AsyncCoreListeners::TransferInfo& transfer) { return transfer.jobType == 3; }

// Writes its keys into an object the caller has opened and neither opens nor closes one itself.
// That lets PeerData use the keys alone while OnPeerError adds "error" behind them.
void WritePeerObject(JsonSerializer& writer, const SockAddr& endpoint, int transport, uint32_t version) {
    writer.WriteString("addr").WriteString(endpoint.ToTextWithPort());
    writer.WriteString("transport").WriteString(TransportName(static_cast<TRANSPORT>(transport)));
    // The major number is the top byte, the minor the next one and the last number the lowest
    // byte: 0x03010005 becomes "3.1.5". Bits 8 to 15 do not show in the text.
    writer.WriteString("v").WriteString(
        StrFormat("%d.%d.%d", int(version >> 24), int((version >> 16) & 0xFF), int(version & 0xFF)));
}

ByteVector PeerData(const SockAddr& endpoint, int transport, uint32_t version) {
    JsonSerializer writer;
    writer.BeginObject();
    WritePeerObject(writer, endpoint, transport, version);
    writer.EndObject();
    return writer.TakeOutput();
}

// The "total" object is optional because the start of an initial scan is reported without it. The
// scope closes that object at the end of the if block, before EndObject closes the outer one.
ByteVector ScanData(const TransferSize& sizes, bool initial, bool withTotal) {
    JsonSerializer writer;
    writer.BeginObject();
    writer.WriteString("initial").WriteBool(initial);
    if (withTotal) {
        const TransferSize::SizeAndFiles& total = sizes.GetTotalFolderSize();
        JsonSerializer::ObjectScope scope(writer, "total");
        writer.WriteString("files").WriteInt(total.files);
        writer.WriteString("size").WriteInt64(static_cast<int64_t>(total.size));
    }
    writer.EndObject();
    return writer.TakeOutput();
}

// A null exitCode means that the script has only started. The pointer is tested and not the
// number, so a script that ends with 0 still gets its "code" key. For a folder of job type 3 the
// start event therefore holds an object without keys.
ByteVector ScriptData(const AsyncCoreListeners::TransferInfo& transfer, const std::string& script,
                      const int* exitCode) {
    JsonSerializer writer;
    writer.BeginObject();
    if (!IsScriptOnly(transfer)) writer.WriteString("script").WriteString(script);
    if (exitCode) writer.WriteString("code").WriteSignedInt(*exitCode);
    writer.EndObject();
    return writer.TakeOutput();
}

// Shared by the pause and resume events, so that both say in the same way whether the change was
// global.
ByteVector GlobalData(bool global) {
    JsonSerializer writer;
    writer.BeginObject();
    writer.WriteString("global").WriteBool(global);
    writer.EndObject();
    return writer.TakeOutput();
}

// "by_peer" ahead of the file keys.
JsonSerializer ByPeerWriter(const PeerID& peer) {
    JsonSerializer writer;
    writer.BeginObject();
    writer.WriteString("by_peer").WriteString(peer.ToBase32());
    // Closed here although more keys follow: OpenEventObject finds output in the writer and
    // reopens the object. Left open, it would be reopened without having been ended.
    writer.EndObject();
    return writer;
}

}  // namespace

// ---- Agent-wide

void HistoryReporter::OnConfigLoaded() {
    JsonSerializer writer;
    writer.BeginObject();
    // This is the uptime in seconds when the configuration was loaded, not a time of day. The wall
    // clock time is in the event's own time, which Report sets.
    writer.WriteString("time").WriteInt64(GetUptimeSeconds());
    writer.EndObject();
    Report(MakeHistoryEvent(1, kHistoryInfo, kHistoryCategoryLife, "Startup", kAgentSource, writer.TakeOutput()), 0);
}

void HistoryReporter::OnShuttingDown() {
    JsonSerializer writer;
    writer.BeginObject();
    writer.WriteString("uptime").WriteInt64(GetUptimeSeconds());
    // Exit code and message are read from the process state at this moment, so they must be set
    // before the shutdown is notified. The code is written signed and keeps a negative value.
    writer.WriteString("status").WriteSignedInt(GetExitCode());
    writer.WriteString("reason").WriteString(GetExitMessage());
    writer.EndObject();
    Report(MakeHistoryEvent(2, kHistoryInfo, kHistoryCategoryLife, "Shutdown", kAgentSource, writer.TakeOutput()),
           0);
}

void HistoryReporter::OnDeviceNameChanged(const std::string& name) {
    JsonSerializer writer;
    writer.BeginObject();
    writer.WriteString("name").WriteString(name);
    writer.EndObject();
    Report(MakeHistoryEvent(5, kHistoryInfo, kHistoryCategoryLife, "Device name changed", kAgentSource,
                            writer.TakeOutput()),
           0);
}

void HistoryReporter::OnCoreError(uint64_t code, const std::string& details) {
    // For these two codes the details, when there are any, are the whole text. The other codes
    // show their message first and the details in brackets.
    const bool detailsAlone = static_cast<SYNC_ERROR>(code) == SE_BIND_PORT_BUSY ||
                              static_cast<SYNC_ERROR>(code) == SE_CONFIG_DECRYPT_FAILED;
    Report(MakeHistoryEvent(CoreErrorKind(code), kHistoryError, code, ErrorEventText(code, details, detailsAlone),
                            kAgentSource, EmptyData()),
           0);
}

void HistoryReporter::OnNetworkReloaded() {
    JsonSerializer writer;
    writer.BeginObject();
    {
        // The extra block ends this scope, and with it the array, before EndObject closes the
        // outer object.
        JsonSerializer::ArrayScope interfaces(writer, "interfaces");
        for (const auto& [name, nic] : ListNetworkInterfaces(0)) {
            // An element of an array has no key, hence the scope without one. The "addrs" scope
            // below is declared later and so is destroyed first, which closes the inner array
            // before this object.
            JsonSerializer::ObjectScope item(writer);
            writer.WriteString("name").WriteString(name);
            writer.WriteString("id").WriteInt(nic.index);
            writer.WriteString("mac").WriteString(nic.hardwareAddress);
            writer.WriteString("type").WriteString(InterfaceTypeText(nic));
            JsonSerializer::ArrayScope addrs(writer, "addrs");
            for (const auto& address : nic.addresses) writer.WriteString(address.first.ToText());
        }
    }
    writer.EndObject();
    Report(MakeHistoryEvent(4, kHistoryTrace, kHistoryCategoryNetwork, "Apply network settings", kAgentSource,
                            writer.TakeOutput()),
           0);
}

void HistoryReporter::OnSyncNetworkSocketBufferTooSmall(const std::string& bufferName, const std::string&) {
    // The text is built now because bufferName is only a reference and may be gone when the posted
    // task runs. The task owns its copy of the finished text.
    std::string text = StrFormat(
        "The Orvanti Agent requires the %s OS socket buffer to be increased for faster syncing", bufferName.c_str());
    // The event carries the time of the core thread's pass that reports it.
    SyncMessageThread::Get().PostTask([weak = weak_from_this(), text = std::move(text)]() mutable {
        // The task holds the reporter weakly, so a waiting task does not keep it alive. If the
        // reporter is gone by then the event is dropped; otherwise self keeps it alive until
        // Report returns. The lambda is mutable so that the text can be moved out.
        if (auto self = weak.lock()) self->Report(MakeHistoryEvent(61, kHistoryError, 0, std::move(text),
                                                                   kAgentSource, EmptyData()),
                                                  0);
    });
}

// ---- Folders

void HistoryReporter::OnTransferAdded(const TransferInfo& transfer) {
    // The data is the folder's own JSON description, the same form that OnTransferRemoved stores,
    // so the two events can be compared.
    ReportTransferEvent("Added", 12, kHistoryInfo, kHistoryCategoryLife, transfer, TextData(transfer.ToJson()));
}

void HistoryReporter::OnTransferRemoved(const TransferInfo& transfer) {
    ReportTransferEvent("Removed", 15, kHistoryInfo, kHistoryCategoryLife, transfer, TextData(transfer.ToJson()));
}

void HistoryReporter::OnTransferStateChanged(const TransferInfo& transfer, int state, uint64_t code) {
    // Of the state changes only a completed run enters the history; the others end here without an
    // event.
    if (state != kJobStateCompleted) return;
    JsonSerializer writer;
    writer.BeginObject();
    // Elapsed seconds of the run: a start at 1000 and a clock of 1090 give 90.
    writer.WriteString("etime").WriteInt64(CoreWallNow.load(std::memory_order_relaxed) - transfer.startTime);
    // The outcome is kept only in this key. The event is of the info type and has the life
    // category as its code whether or not the run ended with an error.
    writer.WriteString("err").WriteInt64(static_cast<int64_t>(code));
    writer.EndObject();
    ReportTransferEvent("Completed", 16, kHistoryInfo, kHistoryCategoryLife, transfer, writer.TakeOutput());
}

void HistoryReporter::OnTransferGotPeersFromTracker(const TransferInfo& transfer, const SockAddr& tracker,
                                                    int transport, uint64_t peerCount) {
    // Another transport is reported as an assertion failure. Where execution goes on after that,
    // the event is still made and names the transport "TCP".
    if (transport != 1 && transport != kTrackerTransportUtp)
        ReportAssertFailure(QS_ASSERT_SOURCE("jqv/HistoryReporterEvents"), __LINE__, kAssertCode);
    JsonSerializer writer;
    writer.BeginObject();
    writer.WriteString("addr").WriteString(tracker.ToTextWithPort());
    writer.WriteString("transport").WriteString(transport == kTrackerTransportUtp ? "UTP" : "TCP");
    writer.EndObject();
    // The number of peers appears only in the text. An answer without peers has its own kind, 26,
    // so a handler can tell the two apart without reading the text; the data is the same for both.
    if (peerCount != 0)
        ReportTransferEvent(StrFormat("Got %d peers", static_cast<int32_t>(peerCount)), 25, kHistoryTrace,
                            kHistoryCategoryNetwork, transfer, writer.TakeOutput());
    else
        ReportTransferEvent("No peers found", 26, kHistoryTrace, kHistoryCategoryNetwork, transfer,
                            writer.TakeOutput());
}

void HistoryReporter::OnTransferWarning(const TransferInfo& transfer, int change, int warningType,
                                        const std::string& text, uint64_t errorCode) {
    // An added issue is reported with its own text and error code, and one without text gives no
    // event. Of the removals only that of the overwrite warning counts; updates are ignored.
    if (change == kChangeAdded && !text.empty())
        ReportTransferEvent(text, 17, kHistoryError, errorCode, transfer, EmptyData());
    else if (change == kChangeRemoved && warningType == kOverwriteWarningType)
        ReportTransferEvent("Changed files are overwritten.", 24, kHistoryTrace, kHistoryCategoryLife, transfer,
                            EmptyData());
}

void HistoryReporter::OnTrackerError(const TransferInfo& transfer, int,
                                     const std::vector<AsyncCoreListeners::TrackerErrorItem>& errors) {
    // An empty list would give an event that names no tracker.
    if (errors.empty()) return;
    JsonSerializer writer;
    writer.BeginObject();
    {
        // All failing trackers go into one event, one array element each. The block closes the
        // array before the outer object is ended.
        JsonSerializer::ArrayScope list(writer, "errors");
        for (const AsyncCoreListeners::TrackerErrorItem& item : errors) {
            JsonSerializer::ObjectScope object(writer);
            writer.WriteString("addr").WriteString(item.endpoint.ToTextWithPort());
            writer.WriteString("protocol").WriteString(item.transport);
            writer.WriteString("code").WriteString(SyncErrorName(item.error.code));
            writer.WriteString("str").WriteString(item.error.GetText());
        }
    }
    writer.EndObject();
    // The event has one general code for the whole list; the code of each tracker stands by name
    // in its array element.
    ReportTransferEvent("Failed to connect to tracker", 10, kHistoryError, static_cast<uint64_t>(SE_NO_TRACKER_CONNECTION),
                        transfer, writer.TakeOutput());
}

void HistoryReporter::OnTransferCommandStarted(const TransferInfo& transfer, const std::string& script) {
    // The null pointer keeps "code" out of the data, as there is no exit code yet.
    ReportTransferEvent("Start script", 18, kHistoryTrace, kHistoryCategoryJobs, transfer,
                        ScriptData(transfer, script, nullptr));
}

void HistoryReporter::OnTransferCommandFinished(const TransferInfo& transfer, const std::string& script,
                                                int exitCode) {
    // ScriptData reads the exit code through the pointer during this call and does not keep it, so
    // the address of the parameter is enough.
    ReportTransferEvent("Finish script", 19, kHistoryTrace, kHistoryCategoryJobs, transfer,
                        ScriptData(transfer, script, &exitCode));
}

void HistoryReporter::OnTransferPaused(const TransferInfo& transfer, bool global) {
    ReportTransferEvent("Paused", 13, kHistoryInfo, kHistoryCategoryLife, transfer, GlobalData(global));
}

void HistoryReporter::OnTransferResumed(const TransferInfo& transfer, bool global) {
    ReportTransferEvent("Resumed", 14, kHistoryInfo, kHistoryCategoryLife, transfer, GlobalData(global));
}

void HistoryReporter::OnTransferScanStarted(const TransferInfo& transfer, const TransferSize& sizes, bool initial) {
    // Only a repeated scan starts with a "total"; for the initial one the data holds just
    // "initial". The finish event has the total in both cases.
    ReportTransferEvent("Start indexing", 20, kHistoryTrace, kHistoryCategoryJobs, transfer,
                        ScanData(sizes, initial, !initial));
}

void HistoryReporter::OnTransferScanFinished(const TransferInfo& transfer, const TransferSize& sizes, bool initial) {
    ReportTransferEvent("Finish indexing", 21, kHistoryTrace, kHistoryCategoryJobs, transfer,
                        ScanData(sizes, initial, true));
}

void HistoryReporter::OnTransferSyncStarted(const TransferInfo& transfer, const TransferSize& sizes) {
    ReportDataTransferEvent(transfer, sizes, "Start data transfer", 22);
}

void HistoryReporter::OnTransferSyncFinished(const TransferInfo& transfer, const TransferSize& sizes) {
    // Uses the same builder as the start, with the sizes as they are now. A "queue" can thus
    // appear here too, when the local file count still differs from the selected one.
    ReportDataTransferEvent(transfer, sizes, "Finish data transfer", 23);
}

void HistoryReporter::OnTransferFailover(const TransferInfo& transfer) {
    ReportTransferEvent("High Availability group failover", 87, kHistoryInfo, kHistoryCategoryLife, transfer,
                        EmptyData());
}

void HistoryReporter::OnPeerFound(const TransferInfo& transfer, const AsyncCoreListeners::PeerInfo& peer,
                                  const SockAddr& endpoint, int transport) {
    // The text names the peer by peer.address, while the data holds the endpoint with its port and
    // the transport. OnPeerLost builds the same pair, so a connection and its end can be matched.
    ReportTransferEvent(StrFormat("Connected to peer %s", peer.address.c_str()), 27, kHistoryTrace,
                        kHistoryCategoryNetwork, transfer, PeerData(endpoint, transport, peer.version));
}

void HistoryReporter::OnPeerLost(const TransferInfo& transfer, const AsyncCoreListeners::PeerInfo& peer,
                                 const SockAddr& endpoint, int transport) {
    ReportTransferEvent(StrFormat("Disconnected from peer %s", peer.address.c_str()), 28, kHistoryTrace,
                        kHistoryCategoryNetwork, transfer, PeerData(endpoint, transport, peer.version));
}

void HistoryReporter::OnPeerError(const TransferInfo& transfer, const AsyncCoreListeners::PeerInfo& peer,
                                  const SockAddr& endpoint, int transport, uint64_t errorCode,
                                  const std::string& message, bool timeDifference) {
    const auto code = static_cast<SYNC_ERROR>(errorCode);
    // No error, and a hash that changed during a merge, are not worth an event.
    if (code == 0 || code == SE_MC_HASH_CHANGED_DURING_MERGE) return;
    // With the core-wide time error present, one more event for each peer would only repeat it.
    // Without that error the difference concerns this peer and is reported below as kind 30.
    if (code == SE_MC_EXCESSIVE_TIME_DIFF && timeDifference) return;
    const char* display = peer.address.c_str();
    uint32_t kind = 29;
    std::string text;
    if (code == SE_MC_EXCESSIVE_TIME_DIFF) {
        kind = 30;
        text = StrFormat("Time difference exceeded. Cannot sync with %s.", display);
    } else if (!message.empty()) {
        // The message becomes the first sentence: "Access denied" for peer host-a gives "Access
        // denied. Cannot sync with host-a."
        text = StrFormat("%s. Cannot sync with %s.", message.c_str(), display);
    } else {
        // Last resort without a message: the number is put in the text so that the error can still
        // be identified.
        text = StrFormat("Error while syncing with peer %s (code:%Ld)", display, static_cast<int64_t>(code));
    }
    JsonSerializer writer;
    writer.BeginObject();
    WritePeerObject(writer, endpoint, transport, peer.version);
    // The name of the error goes into the data, its number into the event's code.
    writer.WriteString("error").WriteString(SyncErrorName(code));
    writer.EndObject();
    ReportTransferEvent(text, kind, kHistoryError, errorCode, transfer, writer.TakeOutput());
}

// ---- Files

void HistoryReporter::OnRemoteFileAdded(const TransferInfo& transfer, const PeerID& peer, const SyncFileEntry& entry) {
    // The writer arrives with "by_peer" already in it, and ReportFileEvent adds the file keys
    // behind. That key and kind 33 instead of 32 set this event apart from a local addition, as
    // the text is the same.
    JsonSerializer writer = ByPeerWriter(peer);
    ReportFileEvent({}, "Added", 33, kHistoryFile, kHistoryCategoryLife, entry, transfer, writer);
}

void HistoryReporter::OnRemoteFileRemoved(const TransferInfo& transfer, const PeerID& peer,
                                          const SyncFileEntry& entry) {
    JsonSerializer writer = ByPeerWriter(peer);
    ReportFileEvent({}, "Deleted", 35, kHistoryFile, kHistoryCategoryLife, entry, transfer, writer);
}

void HistoryReporter::OnLocalFileAdded(const TransferInfo& transfer, const SyncFileEntry& entry) {
    JsonSerializer writer;
    // The writer is still unused, so ReportFileEvent opens the object itself. The state word
    // serves twice, as the "state" key and as the start of the standard text.
    ReportFileEvent({}, "Added", 32, kHistoryFile, kHistoryCategoryLife, entry, transfer, writer);
}

void HistoryReporter::OnLocalFileRemoved(const TransferInfo& transfer, const SyncFileEntry& entry) {
    JsonSerializer writer;
    ReportFileEvent({}, "Deleted", 34, kHistoryFile, kHistoryCategoryLife, entry, transfer, writer);
}

void HistoryReporter::OnLocalFileChanged(const TransferInfo& transfer, const SyncFileEntry& entry) {
    JsonSerializer writer;
    ReportFileEvent({}, "Updated", 36, kHistoryFile, kHistoryCategoryLife, entry, transfer, writer);
}

void HistoryReporter::OnLocalFileDeleted(const TransferInfo& transfer, const SyncFileEntry& entry) {
    JsonSerializer writer;
    // A message of its own replaces the standard text, so the state given here shows only in the
    // data. The event is a trace event and not a file event like the synced deletion of kind 34.
    ReportFileEvent(StrFormat("Deleted file %s. Deletion won't be synced to other Agents",
                              entry.GetRelativeDiskPath().c_str()),
                    "Non-synced deleted", 63, kHistoryTrace, kHistoryCategoryLife, entry, transfer, writer);
}

void HistoryReporter::OnLocalFileRenamed(const TransferInfo& transfer, const SyncFileEntry& oldEntry,
                                         const SyncFileEntry& newEntry) {
    JsonSerializer writer;
    writer.BeginObject();
    writer.WriteString("from_path").WriteString(oldEntry.GetPath());
    // The old path must be written and the object closed before ReportFileEvent reopens it. The
    // keys added there, "path" and "name" among them, describe the new entry, so both ends of the
    // rename are in the data.
    writer.EndObject();
    ReportFileEvent(StrFormat("Renamed file \"%s\" to \"%s\"", oldEntry.GetNameString().c_str(),
                              newEntry.GetNameString().c_str()),
                    "Renamed", 37, kHistoryFile, kHistoryCategoryLife, newEntry, transfer, writer);
}

void HistoryReporter::OnLocalFileArchived(const TransferInfo& transfer, const SyncFileEntry& entry) {
    JsonSerializer writer;
    ReportFileEvent({}, "Archived", 92, kHistoryFile, kHistoryCategoryLife, entry, transfer, writer);
}

void HistoryReporter::OnFileDownloadingComplete(const TransferInfo& transfer, const SyncFileEntry& entry, bool) {
    JsonSerializer writer;
    ReportFileEvent({}, "Downloaded", 38, kHistoryFile, kHistoryCategoryLife, entry, transfer, writer);
}

void HistoryReporter::OnFileNameChanged(const TransferInfo& transfer, const SyncFileEntry& entry) {
    JsonSerializer writer;
    // The text shows the bare name and the path on disk. The code is 0, as for the other file
    // problems without an error number; the error type alone marks the event as a problem.
    ReportFileEvent(StrFormat("Conflict file created for \"%s\" (\"%s\")", entry.GetNameString().c_str(),
                              entry.GetRelativeDiskPath().c_str()),
                    "Conflict", 39, kHistoryError, 0, entry, transfer, writer);
}

void HistoryReporter::OnFileModified(const TransferInfo& transfer, const SyncFileEntry& entry) {
    JsonSerializer writer;
    ReportFileEvent(StrFormat("File \"%s\" is modified", entry.GetRelativeDiskPath().c_str()), "Modified", 40,
                    kHistoryError, 0, entry, transfer, writer);
}

void HistoryReporter::OnFileError(const TransferInfo& transfer, const SyncFileEntry& entry, int fixed,
                                  int fileError) {
    // Only the value 1 means that the issue is resolved. Any other value counts as a raised issue,
    // so an update is reported as an error again.
    if (fixed == 1)
        ReportFileErrorFixed(transfer, entry, static_cast<uint32_t>(fileError));
    else
        ReportFileError(transfer, entry, static_cast<uint32_t>(fileError));
}

void HistoryReporter::OnFileDownloadFailed(const TransferInfo& transfer, const SyncFileEntry& entry, int errorCode,
                                           const std::string&, bool) {
    // The same test as in WantsFileDownloadFailure; change the two together, or failures are
    // either let through for nothing or never arrive here.
    if (errorCode != kDownloadBadHash) return;
    const uint64_t total = entry.GetTotalPieces();
    // An entry of size 0 counts as having no verified piece, and its piece count is not asked for.
    // With 10 pieces of which 7 are verified the text says 3 of 10.
    const uint64_t verified = entry.GetSize() != 0 ? entry.GetHavePieces() : 0;
    JsonSerializer writer;
    ReportFileEvent(StrFormat("Failed to verify %z of %z file \"%s\" pieces after downloading", total - verified,
                              total, entry.GetRelativeDiskPath().c_str()),
                    "Bad hash", 43, kHistoryError, 0, entry, transfer, writer);
}

void HistoryReporter::OnFileSizeLimitExceeded(const TransferInfo& transfer, const SyncFileEntry& entry) {
    JsonSerializer writer;
    // Unlike its neighbours this event carries a real error code, so a handler can recognise the
    // cause without the kind or the text.
    ReportFileEvent(StrFormat("Cannot download \"%s\": it exceeds size limitations of filesystem",
                              entry.GetRelativeDiskPath().c_str()),
                    "Too big", 41, kHistoryError, static_cast<uint64_t>(SE_FS_TOO_BIG_FILE), entry, transfer, writer);
}

void HistoryReporter::OnFileChangedOnReadOnly(const TransferInfo& transfer, const SyncFileEntry& entry) {
    JsonSerializer writer;
    ReportFileEvent(StrFormat("File \"%s\" was changed on Read-Only agent, it won't be synced",
                              entry.GetRelativeDiskPath().c_str()),
                    "Invalidated", 42, kHistoryError, 0, entry, transfer, writer);
}

void HistoryReporter::OnFileSkipped(const TransferInfo& transfer, const std::string& path,
                                    const std::string& reason) {
    JsonSerializer writer;
    writer.BeginObject();
    // There is only a path text here and no file entry, so the event goes straight to
    // ReportTransferEvent and has no "name", "size", "state" or "hash".
    writer.WriteString("path").WriteString(path);
    writer.EndObject();
    std::string text = "Path skipped";
    // With the reason "too long" the text reads "Path skipped: too long"; without one it ends
    // after the first two words.
    if (!reason.empty()) text.append(": ").append(reason);
    ReportTransferEvent(text, 60, kHistoryError, 0, transfer, writer.TakeOutput());
}

// ---- Shared locks

void HistoryReporter::OnSharedLockRevoked(const TransferInfo& transfer, const AsyncCoreListeners::Path& path, int,
                                          int, bool byTimeout) {
    JsonSerializer writer;
    // byTimeout decides the text, the state and the kind together: 93 for a timeout, 94 for an
    // admin. The three must stay in step, as handlers may go by any of them.
    ReportLockEvent(StrFormat("File \"%s\" was unlocked by %s", path.GetPath().c_str(), byTimeout ? "timeout" : "admin"),
                    byTimeout ? "Unlocked by timeout" : "Unlocked by admin", byTimeout ? 93 : 94, kHistoryInfo, 0,
                    path, transfer, writer);
}

void HistoryReporter::OnSharedLockOpen(const TransferInfo& transfer, const AsyncCoreListeners::Path& path,
                                       const SharedLockRecord& lock, const std::shared_ptr<SharedLockOwner>&) {
    // The owner's user record holds no more than the record's owner text here.
    JsonSerializer writer;
    // The owner is quoted as the record has it, and the two masks become one bracketed text:
    // access 3 with share 0 reads "(RW:0)". The masks are not in the data, only in this text.
    ReportLockEvent(StrFormat("File \"%s\" was locked by \"%s\" with access %s", path.GetPath().c_str(),
                              lock.owner.c_str(), FormatLockAccess(lock.accessMask, lock.shareMask).c_str()),
                    "Locked", 95, kHistoryInfo, 0, path, transfer, writer);
}

void HistoryReporter::OnSharedLockClose(const TransferInfo& transfer, const AsyncCoreListeners::Path& path) {
    JsonSerializer writer;
    // An ordinary release: it has its own kind, 96, and names neither an owner nor a cause.
    ReportLockEvent(StrFormat("File \"%s\" was unlocked", path.GetPath().c_str()), "Unlocked", 96, kHistoryInfo, 0,
                    path, transfer, writer);
}

// ---- Predicates (core thread, inside the notification)

bool HistoryReporter::WantsTransferIssue(BaseTransfer*, const std::shared_ptr<BaseTransferError>& notice,
                                         int change) {
    if (!notice) return false;
    // An error is decided here in full and never reaches the warning tests. All three conditions
    // must hold: flags of 6 contain the history bit 4 and pass, flags of 3 do not. The text is
    // tested because OnTransferWarning would drop an added issue without one.
    if (const auto* error = dynamic_cast<const TransferError*>(notice.get()))
        return change == kChangeAdded && (error->flags & kErrorHistoryFlag) != 0 && !error->GetText().empty();
    if (const auto* warning = dynamic_cast<const TransferWarning*>(notice.get())) {
        // Tracker warnings also pass when updated, since their list of errors may have changed;
        // OnTrackerError reports whatever list it is given.
        if (warning->warning_type == kTrackerWarningType) return change == kChangeAdded || change == kChangeUpdated;
        // Agrees with OnTransferWarning, which makes an event of this warning only when it is
        // removed.
        if (warning->warning_type == kOverwriteWarningType) return change == kChangeRemoved;
    }
    // Warnings of other types and notices of other classes give no event.
    return false;
}

bool HistoryReporter::WantsFileDownloadFailure(BaseTransfer*, const SyncFileEntry&, int errorCode, bool) {
    // The flag and the entry play no part; the error code alone decides.
    return errorCode == kDownloadBadHash;
}
