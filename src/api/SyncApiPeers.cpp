// APIv1 peer methods and the download-priority recording.

#include "api/SyncApiPeers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "api/TransferSelector.h"
#include "core/base/CoreLock.h"
#include "core/base/CoreServices.h"
#include "core/peers/PeerMessageConnection.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "torrent/BaseTorrent.h"
#include "torrent/TorrentController.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/StringHelpers.h"

namespace SyncApi {

namespace {

// Lists and steers the peers of a folder or job, and records how files are found on priority
// peers. While recording is on, PeersListener goes over the peers of each transfer on its tick and
// puts a DownloadPriorityEventsLogger in front of the listener of each newly seen peer's finder.
// The logger passes calls on and adds events to a dictionary that GetDownloadPriorityEvents
// renders. Loggers hold references into that dictionary, so they must be destroyed before it is.
// The other handlers act at once on the transfer, and several report failures as a number inside a
// kOk reply.
constexpr const char* kPeersSource = QS_ASSERT_SOURCE("api/desktop/SyncApi");
constexpr int kLineFinderWithoutListener = 442;

// The entries of a parameter given once (a text) or more often (a list).
std::vector<std::string> ParamTexts(const BencEntity& value) {
    std::vector<std::string> texts;
    // A single text always gives one element, even an empty one, so the caller gets to refuse it
    // instead of seeing no entries at all.
    if (value.GetType() == BENC_LIST) {
        const BencodedList& list = static_cast<const BencodedList&>(value);
        for (size_t i = 0; i < list.GetCount(); ++i) texts.push_back(list.GetStringCopy(i));
    } else {
        texts.push_back(value.GetString());
    }
    return texts;
}

// A dictionary under key, made anew when absent or of another type.
BencodedDict& DictAt(BencodedDict& parent, const char* key) {
    BencEntity* found = parent.Get(key);
    if (found == nullptr || found->GetType() != BENC_DICT) {
        parent.Set(key, BencodedDict());
        // Looked up again after Set, because the reference returned has to be to the entry inside
        // parent and not to the temporary passed in. A value of another type is lost here.
        found = parent.Get(key);
    }
    return static_cast<BencodedDict&>(*found);
}

// The same as DictAt for lists, but loggers keep the returned reference for their whole life. The
// list must therefore not be replaced while its logger exists; Watch keeps to this by calling here
// only for an id without a logger.
BencodedList& ListAt(BencodedDict& parent, const std::string& key) {
    BencEntity* found = parent.Get(key);
    if (found == nullptr || found->GetType() != BENC_LIST) {
        parent.Set(key.c_str(), BencodedList());
        found = parent.Get(key);
    }
    return static_cast<BencodedList&>(*found);
}

// A decimal priority with nothing after it, within the policy's range.
bool ParsePriority(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow through errno and never clears it, so an old error would make a
    // good number fail.
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    // "12x" fails because end stops at the x, and "abc" because end never moves. "3000000000" is
    // read in full but exceeds INT32_MAX, 2147483647. value is written even when the result is
    // false, so it may be used only after true.
    return errno == 0 && end != nullptr && *end == '\0' && value >= INT32_MIN && value <= INT32_MAX;
}

}  // namespace

// ---- Logger

DownloadPriorityEventsLogger::DownloadPriorityEventsLogger(std::weak_ptr<SyncPeer> peer,
                                                           PriorityFilesFinderListener* wrapped,
                                                           BencodedDict& connections, const PeerID& peerId,
                                                           BencodedList& events)
    : peer_(std::move(peer)), wrapped_(wrapped), connections_(connections), peerId_(peerId), events_(events) {}

DownloadPriorityEventsLogger::~DownloadPriorityEventsLogger() {
    // A finder left holding this logger would call freed memory on its next
    // run; a peer that is gone took its finder with it.
    if (const std::shared_ptr<SyncPeer> peer = peer_.lock()) {
        PriorityFilesFinder& finder = peer->GetPriorityFilesFinder();
        // The old listener is put back only if this logger is still the one installed; a listener
        // set later by someone else stays in place.
        if (finder.GetListener() == this) finder.SetListener(wrapped_);
    }
    // This destroys the list events_ refers to, so it has to be the last step, and connections_
    // must still be alive here.
    connections_.Erase(peerId_.ToBase32().c_str());
}

// Starts an event with the fields common to all kinds and returns it, still inside the list, for
// the caller to add its own. A null entry gives an event without "file".
BencodedDict& DownloadPriorityEventsLogger::AppendEvent(const char* name, SyncFileEntry* entry) {
    BencodedDict& event = events_.AppendDict();
    event.InsertCString("event", name);
    if (entry != nullptr) {
        const std::string_view file = entry->GetName();
        event.InsertString("file", file.data(), static_cast<int64_t>(file.size()));
    }
    return event;
}

void DownloadPriorityEventsLogger::OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) {
    // The wrapped listener is served first, so recording adds to the finder's normal work and does
    // not replace it. It may be null, hence the test in each of these methods.
    if (wrapped_ != nullptr) wrapped_->OnFileFoundOnPriorityPeer(entry, priorityPeer);
    AppendEvent("file_found", entry).InsertStringChecked("priority_peer_that_has_file", priorityPeer.ToBase32());
}

void DownloadPriorityEventsLogger::OnFileMissingOnPriorityPeers(
    SyncFileEntry* entry, const std::vector<std::shared_ptr<SyncPeer>>& priorityPeers) {
    if (wrapped_ != nullptr) wrapped_->OnFileMissingOnPriorityPeers(entry, priorityPeers);
    BencodedList& where = AppendEvent("file_missing", entry).InsertList("priority_peers_where_file_missing");
    for (const std::shared_ptr<SyncPeer>& peer : priorityPeers) {
        // A null peer is recorded as an empty text, which keeps the list as long as the one the
        // finder passed.
        const std::string id = peer ? peer->GetPeerID().ToBase32() : std::string();
        where.AppendString(id.data(), id.size());
    }
}

void DownloadPriorityEventsLogger::OnFileDownloadingOnPriorityPeer(SyncFileEntry* entry,
                                                                   const PeerID& priorityPeer) {
    if (wrapped_ != nullptr) wrapped_->OnFileDownloadingOnPriorityPeer(entry, priorityPeer);
    AppendEvent("file_downloading", entry).InsertStringChecked("priority_peer_that_has_file", priorityPeer.ToBase32());
}

// Passed on only: the end of a queue run leaves no event in the records.
void DownloadPriorityEventsLogger::OnFilesQueueProcessed() {
    if (wrapped_ != nullptr) wrapped_->OnFilesQueueProcessed();
}

// ---- Listener

PeersListener::PeersListener() : records_(std::make_shared<BencodedDict>()) {}

// Cleared by hand, because each logger's destructor erases its entry from the records. This way
// the order does not depend on how the members are declared.
PeersListener::~PeersListener() { loggers_.clear(); }

const DownloadPriorityEventsLogger* PeersListener::FindLogger(const PeerID& id) const {
    const auto found = loggers_.find(id);
    return found == loggers_.end() ? nullptr : found->second.get();
}

// New peers are found by polling: one that appears between two ticks is picked up at the next, and
// what its finder did before that is not recorded. The core lock is held for the whole walk over
// transfers and peers.
void PeersListener::OnSecondsTick(int64_t) {
    CoreServices* core = CoreServices::Get();
    if (core == nullptr) return;
    CoreLockGuard lock;
    for (BaseTransfer* transfer : core->GetTransfers()) {
        if (transfer == nullptr) continue;
        for (const std::shared_ptr<SyncPeer>& peer : transfer->GetPeers())
            if (peer) Watch(peer);
    }
}

void PeersListener::Watch(const std::shared_ptr<SyncPeer>& peer) {
    const PeerID id = peer->GetPeerID();
    // One logger per peer id. This makes the repeated calls from the tick harmless: without it,
    // each tick would wrap the previous logger in another one.
    if (loggers_.count(id) != 0) return;
    BencodedDict& connections = DictAt(*records_, "peer_connections");
    PriorityFilesFinder& finder = peer->GetPriorityFilesFinder();
    // Read before SetListener below; taken afterwards it would be the logger itself, and each
    // forwarded call would recurse without end.
    PriorityFilesFinderListener* wrapped = finder.GetListener();
    if (wrapped == nullptr) ReportAssertFailure(kPeersSource, kLineFinderWithoutListener, kAssertCode);
    BencodedList& events = ListAt(connections, id.ToBase32());
    auto logger = std::make_unique<DownloadPriorityEventsLogger>(peer, wrapped, connections, id, events);
    // The finder gets a raw pointer while loggers_ owns the object. Moving the unique_ptr into the
    // map does not move the logger, so the pointer stays good until the entry is erased.
    finder.SetListener(logger.get());
    loggers_.emplace(id, std::move(logger));
}

// Returns true only when the state changes, so repeated calls register the listener once. No
// logger is made here; that is left to the first tick.
bool PeersListener::Enable() {
    if (enabled_) return false;
    {
        CoreLockGuard lock;
        GetCoreListenerList().Add(CoreListener{this, "peers-listener"});
    }
    enabled_ = true;
    return true;
}

bool PeersListener::Disable() {
    if (!enabled_) return false;
    // Each logger hands its finder back before it goes, then drops its list
    // from the records it was made with; those go last.
    loggers_.clear();
    // A fresh dictionary replaces the old one instead of emptying it, so a holder of the earlier
    // shared pointer keeps what it had, and the next recording starts with no events.
    records_ = std::make_shared<BencodedDict>();
    CoreServices::RemoveListener(this);
    enabled_ = false;
    return true;
}

PeersListener& GetPeersListener() {
    // Created on the first call and kept until the program ends, so recording lasts across
    // separate API requests.
    static PeersListener listener;
    return listener;
}

// ---- Handlers

Error GetFolderPeers(const BencodedDict* params, std::string& reply) {
    if (params->Get("id") == nullptr && params->Get("secret") == nullptr) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    BencodedList out;
    for (const std::shared_ptr<SyncPeer>& peer : folder->GetPeers()) {
        // Offline peers are left out, which is why "is_online" below can be a constant true.
        if (!peer || !peer->IsOnline()) continue;
        BencodedDict& item = out.AppendDict();
        item.InsertCString("connection", peer->HasDirectConnection() ? "direct" : "relay");
        item.InsertStringChecked("name", peer->GetAddressString());
        item.InsertInt64("upload", static_cast<int64_t>(peer->GetUploadSpeed()));
        item.InsertInt64("download", static_cast<int64_t>(peer->GetDownloadSpeed()));
        item.InsertInt64("synced", peer->GetLastSyncCompleted());
        item.InsertStringChecked("peer_id", peer->GetPeerID().ToBase32());
        item.InsertBool("is_ranked_as_priority_server", peer->IsPriorityServer());
        item.InsertBool("is_online", true);
    }
    reply = BencToJson(out);
    return kOk;
}

Error SetPeersPolicy(const BencodedDict* params, std::string& reply) {
    const BencEntity* given = params->Get("peers_policy");
    if (given == nullptr) return kMissingParameter;
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) {
        // The selector's "missing parameter" is passed on as a handler error; each other failure
        // to find the transfer becomes error 3 inside the reply.
        if (code == kMissingParameter) return kMissingParameter;
        reply = "{\"error\":3}";
        return kOk;
    }
    // One dictionary serves twice: it is the argument of ApplyPeersPriorityPolicy and then,
    // without "peers_policy", the reply.
    BencodedDict result;
    BencodedList& policy = result.InsertList("peers_policy");
    int64_t added = 0;
    for (const std::string& text : ParamTexts(*given)) {
        const std::vector<std::string> pieces = SplitStringByChar(text, ':', true);
        int64_t priority = 0;
        // A priority that is not a number is as malformed as a wrong count
        // of pieces.
        if (pieces.size() != 2 || !ParsePriority(pieces[1], priority)) {
            // A malformed entry does not stop the rest. Given "A:5" and "B:5:1", the first is
            // added, the second splits into three pieces, and the reply has both an "error" and
            // "peers_added" 1.
            result.InsertInt("error", kRefused);
            continue;
        }
        const PeerID id = PeerID::FromString(pieces[0]);
        BencodedDict& entry = policy.AppendDict();
        // The id is stored as its raw bytes with an explicit length, as these may include zeros
        // that would end a C string early.
        entry.InsertString("peer", reinterpret_cast<const char*>(id.bytes.data()), PeerID::kSize);
        entry.InsertInt64("prio", priority);
        ++added;
    }
    // Called even when no entry was accepted, with an empty list. The erase must come after it,
    // since the policy is read from this dictionary.
    transfer->ApplyPeersPriorityPolicy(result);
    result.Erase("peers_policy");
    result.InsertInt64("peers_added", added);
    reply = BencToJson(result);
    return kOk;
}

Error StopFileDownload(const BencodedDict* params, std::string& reply) {
    if (params->Get("peer_id") == nullptr || params->Get("path") == nullptr) return kMissingParameter;
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    // A missing selector keeps its code, but each other failure to find the transfer is returned
    // as kNoSuchMethod, unlike in the neighbouring handlers.
    if (transfer == nullptr) return code == kMissingParameter ? kMissingParameter : kNoSuchMethod;
    const std::shared_ptr<SyncPeer> peer = transfer->FindPeer(PeerID::FromString(params->GetString("peer_id")));
    // From here on the reply's number tells which step failed: 2 no such peer, 3 peer offline, 4
    // no entry at the path, 5 no matching torrent for the file. Reordering the checks would change
    // which number a caller gets.
    if (!peer) {
        reply = "{\"error\":2}";
        return kOk;
    }
    if (!peer->IsOnline()) {
        reply = "{\"error\":3}";
        return kOk;
    }
    const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    SyncFileEntry* root = fc ? fc->GetRootEntry() : nullptr;
    // fc is used here only when root is set, and root can be set only when fc is.
    SyncFileEntry* entry = root ? root->FindByPath(params->GetString("path"), fc->GetDelimiter()) : nullptr;
    if (entry == nullptr) {
        reply = "{\"error\":4}";
        return kOk;
    }
    CoreServices* core = CoreServices::Get();
    BaseTorrentFile* torrent = core ? core->GetTorrentController().FindTorrentForFile(entry) : nullptr;
    if (torrent == nullptr || torrent->GetKind() != BaseTorrentFile::kTorrentFile) {
        reply = "{\"error\":5}";
        return kOk;
    }
    // Acts on the named peer in this one file's torrent; the peer's other torrents are not looked
    // at.
    torrent->DropSyncPeer(peer, "APIv1: stop downloading file from peer");
    reply = "{}";
    return kOk;
}

Error GetDownloadPriorityEvents(const BencodedDict* params, std::string& reply) {
    const BencEntity* given = params->Get("download_priority_events_listener");
    if (given == nullptr) return kMissingParameter;
    PeersListener& listener = GetPeersListener();
    // Only the exact text "True" turns recording on. Any other value, "true" and "1" included,
    // turns it off and discards what was recorded. To read the events so far, call again with
    // "True": Enable then changes nothing.
    if (given->GetString() == "True") listener.Enable();
    else listener.Disable();
    // Fetched after the switch above, because Disable puts a new dictionary in place.
    BencodedDict& records = *listener.GetRecords();
    BencEntity enabled;
    enabled.SetBool(listener.IsEnabled());
    records.Set("listener_enabled", std::move(enabled));
    reply = BencToJson(records);
    return kOk;
}

Error SetAllowedMergePeers(const BencodedDict* params, std::string& reply) {
    const BencodedList elements = BencJson::FromJsonList(params->GetStringCopy("peers"));
    std::vector<PeerID> ids;
    for (size_t i = 0; i < elements.GetCount(); ++i) {
        const BencEntity* element = elements.At(i);
        const std::string text =
            element != nullptr && element->GetType() == BENC_STRING ? element->GetString() : std::string();
        // Empty texts and elements that are no text are skipped without an error, so a list such
        // as [5, ""] ends as an empty list that is still put in force.
        if (text.empty()) continue;
        const PeerID id = PeerID::FromString(text);
        // A text that names no peer leaves the list in force as it was.
        if (id.IsEmpty()) return kInvalidParameter;
        ids.push_back(id);
    }
    // Reached only when each remaining text named a peer, so the new list takes effect as a whole
    // or not at all.
    PeerMessageConnection::SetAllowedMergePeers(std::move(ids));
    reply = "{\"error\":0}";
    return kOk;
}

}  // namespace SyncApi
