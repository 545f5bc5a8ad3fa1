// The transfer's record in the core's state file, its statistics and its
// traffic totals and rates.
//
// The record's keys are written in a fixed order (not sorted); readers look
// them up by name.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base/CoTask.h"
#include "core/base/CoreServices.h"
#include "core/status/FolderState.h"
#include "core/discovery/KnownHosts.h"
#include "core/discovery/NetworkState.h"
#include "core/status/PeersPolicyErrorsHandler.h"
#include "core/base/RunContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/db/FolderDatabase.h"
#include "core/state/CoreStateFile.h"
#include "core/peers/SyncPeer.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "core/state/Upgrade.h"
#include "events/SyncCoreListener.h"
#include "errors/SyncErrors.h"
#include "settings/GlobalSettingsValues.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ShareContext.h"
#include "net/NetGlobals.h"
#include "torrent/TorrentController.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferLog.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/codec/TextCodecs.h"
#include "util/net/TrafficCounter.h"
#include "util/time/CoreClock.h"

// payloadTraffic counts received bytes as its first total and sent bytes as
// its second; networkTraffic the same, set from the quota pools.

namespace {

// Scales the peer_expiration_days setting to the unit of the wall-clock times it is compared with
// in Load.
constexpr int64_t kRecordSecondsPerDay = 86400;
// A core stopped by this source alone still runs the folders that ignore the
// global pause.
constexpr SuspendState::Source kRecordStopSparingHidden = 2;

// Writes only the first half of a pair. The caller must write exactly one value right after it, or
// the next key would be read as this key's value.
void RecordKey(BencodeWriter& w, const char* key) { w.WriteCString(key); }

void RecordInt(BencodeWriter& w, const char* key, int64_t value) {
    w.WriteCString(key);
    w.WriteInt64(value);
}

// The length is passed on its own, so text holding zero bytes is written whole.
void RecordText(BencodeWriter& w, const char* key, const std::string& text) {
    w.WriteCString(key);
    w.WriteString(text.data(), static_cast<uint32_t>(text.size()));
}

// A missing key and a value of another type both give null, so Load treats a malformed section
// like an absent one. The result points into the record and must not outlive it.
const BencodedDict* RecordDict(const BencodedDict& record, const char* key) {
    const BencEntity* value = record.Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

const BencodedList* RecordList(const BencodedDict& record, const char* key) {
    const BencEntity* value = record.Get(key);
    return value != nullptr && value->GetType() == BENC_LIST ? static_cast<const BencodedList*>(value) : nullptr;
}

// The placeholder secret's bytes: the job_id text read as hex pairs; none
// when it is not hex.
ByteVector RecordPlaceholderBytes(const std::string& jobId) {
    // Two digits make one byte, so "0aff" gives two bytes, while "abc" is turned down before the
    // buffer is sized.
    if (jobId.empty() || jobId.size() % 2 != 0) return ByteVector();
    ByteVector bytes(jobId.size() / 2);
    // A failed decode may have filled part of the buffer, so an empty vector is returned instead
    // of it.
    if (!HexDecode(bytes.data(), jobId.c_str(), jobId.size(), true)) return ByteVector();
    return bytes;
}

}  // namespace

// ---- Writing

void BaseTransfer::Serialize(BencodeWriter& writer) {
    // While a stored record is held it wins over the fields in memory. It is a whole dictionary
    // with its own "d" and "e", so none are added around it.
    if (storedRecord) {
        writer.WriteRawBytes(storedRecord->data(), storedRecord->size());
        return;
    }
    writer.WriteRaw("d");
    SerializeFields(writer);
    writer.WriteRaw("e");
}

// Writes pairs only; the caller supplies the enclosing dictionary. Load and LoadStatistics look
// these names up, so a key renamed here must be renamed there too.
void BaseTransfer::SerializeFields(BencodeWriter& w) {
    RecordInt(w, "folder_id", folderId);
    RecordText(w, "job_id", GetKeyIdText());
    RecordInt(w, "jid", mcInfo.jid);
    RecordInt(w, "jrid", mcInfo.jrid);
    RecordInt(w, "start_id", mcInfo.startId);
    RecordText(w, "status_str", statusStr);
    RecordText(w, "ui_name", uiName);
    RecordInt(w, "local_sync", localSync ? 1 : 0);
    RecordInt(w, "bytes_written", bytesWritten);
    RecordKey(w, "path_patterns");
    w.WriteRaw("l");
    for (const auto& [name, path] : pathPatterns) {
        w.WriteRaw("d");
        RecordText(w, "key", name);
        RecordText(w, "path", path);
        w.WriteRaw("e");
    }
    w.WriteRaw("e");
    // A record written without this section cannot be loaded again: Load gives up when it ends
    // without a key.
    if (key != nullptr) {
        BencodedDict stored;
        key->WriteProtectedDict(stored, false);
        RecordKey(w, "key");
        w.WriteEntity(stored);
    }
    // These two write their pairs straight into the open dictionary, and Load hands them the whole
    // record in turn. They must therefore be called between complete pairs, never after a lone
    // key.
    folderState->Save(w);
    knownHosts->SaveState(w);
    RecordKey(w, "min_allowed_interface");
    w.WriteInt(minAllowedInterface);
    RecordKey(w, "allowed_ssids");
    w.WriteRaw("l");
    for (const std::string& ssid : allowedSsids) w.WriteString(ssid.data(), static_cast<uint32_t>(ssid.size()));
    w.WriteRaw("e");
    RecordInt(w, "date_added", dateAdded);
    // A folder that was loaded without a controller carries its "fc" section along from Load.
    // Without the second branch the next save would drop that section.
    if (filesController != nullptr) {
        filesController->SaveConfig(w);
    } else if (storedFilesControllerRecord != nullptr) {
        RecordKey(w, "fc");
        w.WriteEntity(*storedFilesControllerRecord);
    }
    if (transferSize != nullptr) {
        RecordKey(w, "size");
        w.WriteRaw("d");
        transferSize->Save(w);
        w.WriteRaw("e");
    }
    SaveStatistics(w);
    BencodedDict settings;
    runContext->settings->Serialize(settings);
    RecordKey(w, "sett");
    w.WriteEntity(settings);
    RecordText(w, "metadata", metadata);
    RecordInt(w, "is_disconnectable", isDisconnectable ? 1 : 0);
    // Written only when set; Load reads a missing key as false.
    if (userDefinedPath) RecordInt(w, "user_defined_path", 1);
    RecordInt(w, "initial_syncing_state", initialSyncingState);
    if (clusterInfo != nullptr) {
        RecordKey(w, "cluster_info");
        w.WriteEntity(*clusterInfo);
    }
    // The peers go with the record, so that they survive a restart.
    RecordKey(w, "peers");
    w.WriteRaw("l");
    for (const std::shared_ptr<SyncPeer>& peer : peers) peer->SaveState(w);
    w.WriteRaw("e");
}

// ---- Statistics

void BaseTransfer::SaveStatistics(BencodeWriter& w) const {
    // The totals as the counters have them now, not as of the last tick.
    TransferStats totals = stats;
    // Fills a copy, so stats keeps the totals of the last tick and UpdateSpeeds can still see what
    // changed since then.
    GetTrafficTotals(totals);
    RecordInt(w, "down_transferred", totals.downTransferred);
    RecordInt(w, "up_transferred", totals.upTransferred);
    RecordInt(w, "net_down_transferred", totals.netDownTransferred);
    RecordInt(w, "net_up_transferred", totals.netUpTransferred);
    RecordInt(w, "files_downloaded", stats.filesDownloaded);
    RecordInt(w, "disconnects", stats.disconnects);
    RecordInt(w, "progress_down", stats.progressDown);
    RecordKey(w, "last_sync_completed");
    w.WriteUInt(static_cast<uint32_t>(stats.lastSyncCompleted));
    RecordInt(w, "ever_connected", stats.everConnected ? 1 : 0);
    RecordInt(w, "all_owned_files_have_remote_copy", stats.allOwnedFilesHaveRemoteCopy ? 1 : 0);
    RecordInt(w, "bytes_deduplicated", stats.bytesDeduplicated);
    RecordInt(w, "files_scanned", stats.filesScanned);
    // The indexed figures live in two parts, a base in stats and an atomic addition. Their sum is
    // saved and becomes the new base on load: 100 plus 5 is written as 105 and read back as 105
    // plus 0.
    RecordInt(w, "files_indexed", stats.filesIndexed + indexedFilesAdded.load(std::memory_order_relaxed));
    RecordInt(w, "bytes_indexed", stats.bytesIndexed + indexedBytesAdded.load(std::memory_order_relaxed));
    RecordInt(w, "oldest_alive_cleanup_candidate_atime", stats.oldestAliveCleanupCandidateAtime);
    RecordInt(w, "last_disk_filled_up", stats.lastDiskFilledUp);
}

// The four traffic figures go to storedTraffic rather than to stats, because they are the base on
// which this run's counters are added.
void BaseTransfer::LoadStatistics(const BencodedDict& dict) {
    storedTraffic.down = dict.GetInt64("down_transferred");
    storedTraffic.up = dict.GetInt64("up_transferred");
    storedTraffic.netDown = dict.GetInt64("net_down_transferred");
    storedTraffic.netUp = dict.GetInt64("net_up_transferred");
    // Needs the four bases above. It also gives UpdateSpeeds a starting point, so the first tick
    // does not take the whole stored total for new traffic.
    GetTrafficTotals(stats);
    stats.filesDownloaded = dict.GetInt64("files_downloaded");
    stats.disconnects = dict.GetInt64("disconnects");
    stats.progressDown = dict.GetInt64("progress_down");
    stats.lastSyncCompleted = dict.GetInt64("last_sync_completed");
    stats.everConnected = dict.GetBoolFromInt("ever_connected", false);
    // The one flag here that defaults to true: a record without the key claims no own file that
    // still waits for a remote copy.
    stats.allOwnedFilesHaveRemoteCopy = dict.GetBoolFromInt("all_owned_files_have_remote_copy", true);
    stats.bytesDeduplicated = dict.GetInt64("bytes_deduplicated");
    stats.filesScanned = dict.GetInt64("files_scanned");
    stats.filesIndexed = dict.GetInt64("files_indexed");
    stats.bytesIndexed = dict.GetInt64("bytes_indexed");
    // The loaded base already includes these additions, so leaving them in place would count them
    // twice.
    indexedFilesAdded.store(0, std::memory_order_relaxed);
    indexedBytesAdded.store(0, std::memory_order_relaxed);
    stats.oldestAliveCleanupCandidateAtime = dict.GetInt64("oldest_alive_cleanup_candidate_atime");
    stats.lastDiskFilledUp = dict.GetInt64("last_disk_filled_up");
}

// Each total is the stored base plus what this run's counters hold: a base of 1000 and a counter
// at 250 give 1250. The base is not changed, so repeated calls do not add up.
void BaseTransfer::GetTrafficTotals(TransferStats& record) const {
    // The pools know the transfer by its address only.
    const auto [netDown, netUp] = Net::GetTransferLinks().GetOwnerBytes(const_cast<BaseTransfer*>(this));
    record.netDownTransferred = storedTraffic.netDown + static_cast<int64_t>(netDown);
    record.netUpTransferred = storedTraffic.netUp + static_cast<int64_t>(netUp);
    // total_bytes holds the received side and total_items the sent side, as OnBytesReceived and
    // OnBytesSent fill them. A change of sides has to be made in all these places together.
    record.downTransferred =
        storedTraffic.down + static_cast<int64_t>(payloadTraffic->total_bytes.load(std::memory_order_relaxed));
    record.upTransferred =
        storedTraffic.up + static_cast<int64_t>(payloadTraffic->total_items.load(std::memory_order_relaxed));
}

// Turns the movement between two samples into rates per second. The previous time is read before
// Sample replaces it; an unchanged time shows that no new sample was taken.
void BaseTransfer::SampleRates(TrafficCounter& counter, int64_t& receivedRate, int64_t& sentRate) {
    const int64_t previous = counter.last_sample_time;
    const TrafficCounter::Pair moved = counter.Sample();
    // Too soon after the last sample: its figures stand.
    if (counter.last_sample_time == previous) return;
    // The first sample has no earlier time to measure from, and dividing by the time since zero
    // would give a meaningless speed, so the counter's own rate is used.
    if (previous == 0) {
        receivedRate = static_cast<int64_t>(counter.rate.first);
        sentRate = static_cast<int64_t>(counter.rate.second);
        return;
    }
    // A folder's speed is what moved since the last sample, about a second:
    // the counter's window average would still show a finished transfer
    // seconds later, and spread a short burst over the whole window.
    const double seconds = static_cast<double>(counter.last_sample_time - previous) / 1e9;
    // The times are in nanoseconds, so 3,000,000 bytes over 1.5 seconds give 2,000,000 per second.
    // The divisor is not zero, since equal times have returned above.
    receivedRate = static_cast<int64_t>(static_cast<double>(moved.first) / seconds);
    sentRate = static_cast<int64_t>(static_cast<double>(moved.second) / seconds);
}

// The old totals are set aside before GetTrafficTotals overwrites them; the changed flags further
// down compare against these copies.
void BaseTransfer::UpdateSpeeds() {
    const int64_t netDown = stats.netDownTransferred;
    const int64_t netUp = stats.netUpTransferred;
    const int64_t down = stats.downTransferred;
    const int64_t up = stats.upTransferred;
    GetTrafficTotals(stats);
    // Taking the stored base off again leaves only what the pools counted in this run, so traffic
    // of earlier runs does not enter the counter.
    networkTraffic->SetTotals(static_cast<uint64_t>(stats.netDownTransferred - storedTraffic.netDown),
                              static_cast<uint64_t>(stats.netUpTransferred - storedTraffic.netUp));
    // The network counter can be sampled only after SetTotals has brought it up to date. The
    // payload counter needs no such step, as the OnBytes methods add to it directly.
    SampleRates(*networkTraffic, stats.netDownRate, stats.netUpRate);
    SampleRates(*payloadTraffic, stats.downRate, stats.upRate);
    stats.netDownChanged = stats.netDownTransferred != netDown;
    stats.netUpChanged = stats.netUpTransferred != netUp;
    stats.downChanged = stats.downTransferred != down;
    stats.upChanged = stats.upTransferred != up;

    // Whole seconds, rounded down: 1000 bytes pending at 300 per second give 3. Without a payload
    // rate the network rate stands in, and with neither the result is 0, which therefore also
    // means unknown.
    const auto eta = [](int64_t pending, int64_t rate, int64_t fallbackRate) -> int64_t {
        const int64_t divisor = rate != 0 ? rate : fallbackRate;
        return divisor != 0 ? pending / divisor : 0;
    };
    // The pending figures come from UpdatePeersStat, which does no counting until the controller
    // is ready, so no estimate is made before that.
    if (filesController != nullptr && filesController->IsReady()) {
        stats.downloadEta = eta(stats.pendingDownloadBytes, stats.downRate, stats.netDownRate);
        stats.uploadEta = eta(stats.pendingUploadBytes, stats.upRate, stats.netUpRate);
    } else {
        stats.downloadEta = 0;
        stats.uploadEta = 0;
    }

    // Only movement of the network totals leads to a call; a change in the rates alone does not.
    if (!stats.netDownChanged && !stats.netUpChanged) return;
    // Local copies give every listener of this round the same figures, even if one of them causes
    // stats to change.
    const int64_t upRate = stats.upRate;
    const int64_t downRate = stats.downRate;
    ForEachListener([&](SyncCoreListener& listener) { listener.OnTransferSpeedChanged(this, upRate, downRate); });
}

// AddPayloadTraffic takes sent bytes first and received bytes second. Relaxed order is enough, as
// the counter is a plain sum that publishes no other data.
void BaseTransfer::OnBytesSent(uint64_t count) {
    TorrentController::AddPayloadTraffic(count, 0);
    payloadTraffic->total_items.fetch_add(count, std::memory_order_relaxed);
}

void BaseTransfer::OnBytesReceived(uint64_t count) {
    TorrentController::AddPayloadTraffic(0, count);
    payloadTraffic->total_bytes.fetch_add(count, std::memory_order_relaxed);
}

// ---- Reading

void BaseTransfer::LoadKnownHosts(const BencodedDict& record) { knownHosts->LoadState(record); }

// A state read from an older copy of its file can hold the record a folder
// had before its database existed. Started as new, the folder would take
// every file on disk for a new version of its own and bring back the files
// deleted since; its database, still in storage, is taken instead.
void BaseTransfer::TakeOwnDatabaseAfterACopy(BencodedDict& record) {
    if (syncManager == nullptr || !syncManager->GetStateFile().LoadedFromCopy()) return;
    // A record that already names a database is left as it is.
    if (SyncFilesController::HasStoredDatabase(record)) return;
    const BencEntity* stored = record.Get("fc");
    // Only a missing section or a dictionary is amended; a value of another type is left alone.
    if (stored != nullptr && stored->GetType() != BENC_DICT) return;
    // The lookup goes by the key, so Load must have set it before calling this.
    const std::string name = FolderDatabase::FindStoredName(key);
    if (name.empty()) return;
    TransferLog::Folder(*this, TransferLog::kFolderMask, "state read from a copy names no database, taking \"%s\"",
                        name.c_str());
    // This changes the caller's upgraded copy, which Load passes to LoadFilesController next.
    record.InsertDict("fc").InsertStringChecked("db_name", name);
}

// Returns false only when no key could be loaded. By then the settings and the mcInfo fields are
// already filled in, but the periodic tasks and the steps after them have not run.
bool BaseTransfer::Load(const BencodedDict& record, bool allowPlaceholderKey, std::shared_ptr<void> context) {
    TransferSettings& layer = *runContext->settings;
    const BencodedDict* settings = RecordDict(record, "sett");
    if (settings != nullptr) layer.Deserialize(*settings);
    OnInit();

    mcInfo.jobId = record.GetStringCopy("job_id");
    mcInfo.jid = record.GetInt64("jid");
    mcInfo.jrid = record.GetInt64("jrid");
    mcInfo.startId = record.GetInt64("start_id");

    const BencodedDict* keyDict = RecordDict(record, "key");
    if (keyDict != nullptr) {
        // Uses the job_id read just above. An empty vector means there is no placeholder, either
        // because the caller does not allow one or because the text is not hex.
        ByteVector placeholder = allowPlaceholderKey ? RecordPlaceholderBytes(mcInfo.jobId) : ByteVector();
        if (std::shared_ptr<FolderKey> loaded = FolderKey::Load(*keyDict, std::move(placeholder), true))
            SetKey(std::move(loaded));
    }
    if (key == nullptr) {
        ReportError(kErrorScopeFirst, SE_SM_INVALID_SECRET, false, {});
        const std::string text = keyDict != nullptr ? BencToJson(*keyDict) : std::string("nullptr");
        TransferLog::FolderPlain(*this, TransferLog::kFolderMask, "failed to load key from config, dict = %S",
                                 text.c_str());
        return false;
    }

    // Applied a second time after SetKey, so the stored values replace whatever the steps in
    // between changed in the layer.
    if (settings != nullptr) layer.Deserialize(*settings);
    OnInit();
    CreatePeriodicTasks();

    // The old per-folder keys become settings of the layer; the rest reads
    // the upgraded copy.
    BencodedDict upgraded = record;
    // Comes after the last Deserialize, which could otherwise overwrite the settings it moves into
    // the layer. It works on a copy because the untouched record may have to be kept further down.
    Upgrade::UpgradeFolderDict(upgraded, layer);
    creationContext = std::move(context);

    // A record without sizes gets an empty object, so transferSize is set from here on.
    if (const BencodedDict* size = RecordDict(upgraded, "size")) transferSize = TransferSize::Create(*size);
    else transferSize = std::make_unique<TransferSize>();

    shareContext = std::make_shared<ShareContext>();
    shareContext->SetKeyAndSettings(key, runContext->settings);
    LoadKnownHosts(upgraded);

    folderId = upgraded.GetInt64("folder_id");
    statusStr = upgraded.GetStringCopy("status_str");
    uiName = upgraded.GetStringCopy("ui_name");
    displayName = uiName;
    bytesWritten = upgraded.GetInt64("bytes_written");
    // An id of 0 counts as not stored and is computed instead.
    if (folderId == 0) ComputeFolderId();

    localSync = upgraded.GetBoolFromInt("local_sync", false);
    if (localSync) EnableLocalSyncMode();

    metadata = upgraded.GetStringCopy("metadata");
    isDisconnectable = upgraded.GetBoolFromInt("is_disconnectable", false);
    userDefinedPath = upgraded.GetBoolFromInt("user_defined_path", false);
    dateAdded = upgraded.GetInt64("date_added");

    // The stored state has to be in place first, because the pause and stop sources below are laid
    // over it.
    folderState->Load(upgraded);
    peersPolicyErrorsHandler->SetFolderState(folderState);

    // The core's own pause and stop hold the transfer too.
    const bool corePaused = syncManager != nullptr && syncManager->GetPauseState().Has(SuspendState::kAnySource);
    bool coreStopped = false;
    bool coreStoppedByTwoOnly = false;
    if (syncManager != nullptr) {
        const SuspendState& stop = syncManager->GetStopState();
        coreStopped = stop.Has(SuspendState::kAnySource);
        coreStoppedByTwoOnly = stop.Size() == 1 && stop.Has(kRecordStopSparingHidden);
    }
    if (!IgnoresGlobalPause() && corePaused) folderState->AddPauseSources(FolderState::kPauseGlobal);
    // With the core stopped by source 2 alone, a folder that ignores the global pause can still
    // run; if a second source is present as well, it cannot. Either way the network must be
    // connected and the transfer active.
    const bool running = (!coreStopped || (coreStoppedByTwoOnly && IgnoresGlobalPause())) &&
                         NetworkState::Instance()->IsConnected() && IsActive();
    // The source is set or cleared in both cases, so a value left in the loaded state does not
    // decide.
    if (running) folderState->RemoveStopSources(FolderState::kStopGlobal);
    else folderState->AddStopSources(FolderState::kStopGlobal);

    if (const BencodedDict* cluster = RecordDict(upgraded, "cluster_info")) CreateCluster(*cluster);
    else CreateCluster(BencodedDict());

    // Without a secret no files controller is loaded here, and Serialize writes the kept record
    // back instead of the fields.
    if (key->secret != nullptr && key->secret->HasSecret()) {
        TakeOwnDatabaseAfterACopy(upgraded);
        LoadFilesController(upgraded);
    } else {
        // Kept whole: written back as read, and a usable key can finish the
        // load later.
        const ByteVector bytes = record.SerializeToByteVector();
        // Built from the original record, not the upgraded copy. The explicit length matters
        // because bencoded data can contain zero bytes.
        storedRecord = std::make_shared<std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    const BencodedDict* fc = RecordDict(upgraded, "fc");
    // Keeps the section for SerializeFields when no controller exists. It comes from the upgraded
    // copy, so a database name added above is included.
    if (filesController == nullptr && fc != nullptr) storedFilesControllerRecord = std::make_shared<BencodedDict>(*fc);

    if (const BencodedList* patterns = RecordList(upgraded, "path_patterns")) {
        for (size_t i = 0; i < patterns->GetCount(); ++i) {
            const BencodedDict* pattern = patterns->GetDict(i);
            if (pattern == nullptr) continue;
            std::string name = pattern->GetStringCopy("key");
            // Patterns without a name are dropped, and for a repeated name the last path wins.
            if (!name.empty()) pathPatterns[std::move(name)] = pattern->GetStringCopy("path");
        }
    }

    bool peersRestored = false;
    int64_t lastPeerSync = 0;
    if (const BencodedList* stored = RecordList(upgraded, "peers")) {
        const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
        const int64_t expiry = int64_t(g_coreSettings.peer_expiration_days) * kRecordSecondsPerDay;
        for (size_t i = 0; i < stored->GetCount(); ++i) {
            const BencodedDict* entry = stored->GetDict(i);
            if (entry == nullptr) continue;
            std::shared_ptr<SyncPeer> peer = SyncPeer::LoadState(runContext->settings, *entry, this);
            // With 30 days the limit is 2,592,000 seconds, and a peer last seen exactly that long
            // ago is already dropped. This runs before the duplicate test, so an expired entry
            // does not displace a later, fresher one with the same id.
            if (peer == nullptr || now - peer->GetLastSeen() >= expiry) continue;
            // A record naming a peer twice keeps the first.
            if (FindPeer(peer->GetPeerID()) != nullptr) continue;
            peersRestored = true;
            lastPeerSync = std::max(lastPeerSync, peer->GetLastSyncCompleted());
            AddKnownPeer(peer->GetPeerID());
            // The move comes last, since the lines above still read the peer through this pointer.
            peers.push_back(std::move(peer));
        }
    }

    minAllowedInterface = upgraded.GetInt("min_allowed_interface");
    // Emptied first, so the list holds only the names from this record.
    allowedSsids.clear();
    if (const BencodedList* ssids = RecordList(upgraded, "allowed_ssids")) {
        for (size_t i = 0; i < ssids->GetCount(); ++i) {
            const BencEntity* ssid = ssids->At(i);
            // A default view has null data, which marks a missing element. Testing the pointer
            // rather than the length keeps that apart from a name that is merely empty.
            const std::string_view text = ssid != nullptr ? ssid->GetStringView() : std::string_view();
            if (text.data() != nullptr) allowedSsids.emplace(text);
        }
    }
    // Overwrites everConnected and lastSyncCompleted, so the corrections drawn from the restored
    // peers have to follow it.
    LoadStatistics(upgraded);

    // A restored peer is taken as proof of an earlier connection. The newest peer sync time only
    // fills a gap; a time stored for the folder itself stands.
    if (peersRestored) {
        stats.everConnected = true;
        if (stats.lastSyncCompleted == 0) stats.lastSyncCompleted = lastPeerSync;
    }
    // Asked for once the peers and statistics are in place, as the pass counts per peer and
    // updates the same figures. Without a controller it would return at once.
    if (filesController != nullptr) SchedulePeersStat("Folder initialized");

    initialSyncingState = upgraded.GetInt("initial_syncing_state");
    PinReadOnlySettings();
    // Registered after the load has made its own changes to the layer, so those do not call back
    // into a transfer that is still being filled.
    layer.AddListener(this);
    TellEventsLogIdentity();
    return true;
}
