/*
 * Runs one side of comparing a folder tree with a remote peer over bencoded messages.
 * ProcessMessage finds the handler for a message, checks that this side's role may receive it and
 * awaits it; the handler fills request.reply and request.result. The master opens with "get_root"
 * and the slave answers "root". Equal hashes lead at most to a have-pieces exchange; otherwise the
 * sides bring their peer and ACL id tables up to date and start the full merge. Errors go to
 * errorCode_ and errorMessage_, and the hash taken at construction guards the have-pieces steps
 * against tree changes.
 */
#include "core/peers/SyncFolderMergeController.h"

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/transfer/BaseTransfer.h"
#include "core/peers/MergeEntryGenerators.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ConversionTableStorage.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "fs/jobs-monitor/ActivityScope.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "lang/LocalizedFormat.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencserial.h"
#include "util/i18n/Localizer.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

// The registered defaults, for a controller made without a folder's settings.
const std::shared_ptr<TransferSettings>& DefaultMergeSettings() {
    // Built by the first call and shared by every later one; a function-local static is
    // initialised once even if threads race for it.
    static const std::shared_ptr<TransferSettings> root = [] {
        auto layer = std::make_shared<TransferSettings>(nullptr);
        RegisterTransferSettings(*layer);
        return layer;
    }();
    return root;
}

}  // namespace

// The remote's id and version are copied from the peer here, and later steps read the copies. The
// wait clock starts at construction, so a merge that never gets a message is timed from this
// point.
SyncFolderMergeController::SyncFolderMergeController(std::shared_ptr<TransferSettings> settings,
                                                     std::weak_ptr<SyncFilesController> filesController,
                                                     SyncFileEntryTree* tree, bool isMaster,
                                                     std::shared_ptr<ShareContext> shareContext,
                                                     std::string description, bool requestAvailability,
                                                     ByteVector prevHavePiecesHash, std::shared_ptr<SyncPeer> peer)
    : settings_(settings ? std::move(settings) : DefaultMergeSettings()),
      isMaster_(isMaster),
      tree_(tree),
      filesController_(std::move(filesController)),
      peer_(std::move(peer)),
      description_(std::move(description)),
      prevHavePiecesHash_(std::move(prevHavePiecesHash)),
      requestAvailability_(requestAvailability),
      shareContext_(std::move(shareContext)),
      waitingSince_(CoreNow.load(std::memory_order_relaxed)) {
    if (peer_) {
        remotePeerID_ = peer_->GetPeerID();
        remoteVersion_ = peer_->GetVersion();
        // Each merge starts as neither kind; the choice sets it again.
        peer_->fullMergeActive = false;
    }
    // The index of the remote in the local peer table is the key under which its cached id tables
    // are kept, so it must be taken after remotePeerID_ is set.
    if (shareContext_ && shareContext_->peerIds) remotePeerIndex_ = shareContext_->peerIds->GetOrAdd(remotePeerID_).first;
    // CheckTreeUnchanged compares against this raw value, so it is stored without the zero filling
    // that CurrentTreeHash applies.
    if (tree_ != nullptr) startHash_ = tree_->GetTreeHash(false);
    // Tree, entry and have-pieces hashes all come from the folder's entry hash.
    if (shareContext_ && shareContext_->entryHashLength != 0)
        hashLength_ = static_cast<uint32_t>(shareContext_->entryHashLength);
    // Activity tracking is optional: it starts only if the files controller still lives and its
    // monitor asks for it. The weak reference is locked just for this block, so the merge does not
    // keep the controller alive.
    if (const std::shared_ptr<SyncFilesController> files = filesController_.lock()) {
        const std::shared_ptr<JobActivityMonitor> monitor = files->GetJobMonitor();
        if (monitor && monitor->ShouldTrack(nullptr)) {
            activity_ = std::make_unique<ActivityScope>(kActivityKind, monitor, description_);
            activity_->Detector().OnProgress();
        }
    }
}

SyncFolderMergeController::~SyncFolderMergeController() = default;

template <class T>
T SyncFolderMergeController::Setting(uint64_t id) const {
    return settings_->Get<T>(id);
}

// The template's body is in this source file, so code elsewhere can link only against the types
// instantiated here; a setting of another type needs a line of its own.
template int SyncFolderMergeController::Setting<int>(uint64_t) const;
template bool SyncFolderMergeController::Setting<bool>(uint64_t) const;

namespace {

// "MC[%R] [%04X]: " and the text: the folder of the peer's transfer and the
// remote's short id.
void WriteMergeLog(bool always, const SyncPeer* peer, const PeerID& remote, const char* format, va_list ap) {
    static const ByteVector kNoFolder;
    const std::string text = StrFormatV(format, ap);
    BaseTransfer* transfer = peer != nullptr ? peer->GetTransfer() : nullptr;
    const ByteVector& folder = transfer != nullptr ? transfer->GetLogIdentity() : kNoFolder;
    const unsigned shortId = remote.ShortId();
    if (always)
        LogPrintAlways("MC[%R] [%04X]: %s", &folder, shortId, text.c_str());
    else
        LogPrintMasked(SyncFolderMergeController::kLogMask, "MC[%R] [%04X]: %s", &folder, shortId, text.c_str());
}

}  // namespace

void SyncFolderMergeController::Log(const char* format, ...) const {
    // Lines of every compared entry: nothing is formatted while nobody reads them.
    if (!IsLogMaskEnabled(kLogMask)) return;
    va_list ap;
    va_start(ap, format);
    WriteMergeLog(false, peer_.get(), remotePeerID_, format, ap);
    va_end(ap);
}

void SyncFolderMergeController::LogAlways(const char* format, ...) const {
    va_list ap;
    va_start(ap, format);
    WriteMergeLog(true, peer_.get(), remotePeerID_, format, ap);
    va_end(ap);
}

bool SyncFolderMergeController::IsFilesControllerAlive() const { return !filesController_.expired(); }

namespace {

constexpr const char* kHandshakeInvalidMessageText = "Invalid message got from remote.";
constexpr const char* kHandshakeTimeDiffText = "Rezo stopped: device time difference more than %d seconds";
constexpr const char* kHandshakeSettingsPrefix = "Rezo stopped: incompatible settings. ";
constexpr const char* kHandshakeHashChangedText = "Cancel request. Hash was changed during merge";

bool IsHandshakeBytes(const BencEntity* value) {
    return value != nullptr && (value->GetType() == BENC_STRING || value->GetType() == BENC_BYTES);
}

bool IsHandshakeList(const BencEntity* value) { return value != nullptr && value->GetType() == BENC_LIST; }

std::string_view HandshakeBytesAt(const BencodedDict& dict, const char* key) {
    // The view points into dict and is valid only as long as that value is; take
    // HandshakeBytesCopy to keep it. A missing key and a value of another type both give an empty
    // view, so callers cannot tell them apart.
    const BencEntity* value = dict.Get(key);
    return IsHandshakeBytes(value) ? value->GetStringView() : std::string_view();
}

ByteVector HandshakeBytesCopy(std::string_view bytes) { return ByteVector(bytes.data(), bytes.size()); }

// An id of the sender's tables: a non-negative integer below 2^32.
bool ReadHandshakeTableId(const BencEntity* value, uint32_t& id) {
    if (value == nullptr || (value->GetType() != BENC_INT && value->GetType() != BENC_BIGINT)) return false;
    const int64_t n = value->GetInt64(-1);
    // 0xFFFFFFFE is the highest id, because 0xFFFFFFFF marks an empty table in HandshakeMaxId. The
    // same limit is kept for whole lists in ReceiveTable.
    if (n < 0 || n > int64_t{0xFFFFFFFE}) return false;
    id = static_cast<uint32_t>(n);
    return true;
}

// Table maxima travel as -1 for an empty table.
int64_t HandshakeMaxId(uint32_t last) { return last == 0xFFFFFFFFu ? -1 : int64_t{last}; }

// Equal as peers compare hashes: the same bytes, or an empty local value
// and an all-zero remote one.
bool HandshakeSameHash(const ByteVector& local, std::string_view remote) {
    if (local.empty()) return SyncFileEntryTree::FixedHashEquals(remote, std::string_view());
    return SyncFileEntryTree::FixedHashEquals(
        std::string_view(reinterpret_cast<const char*>(local.data()), local.size()), remote);
}

const StringSerializable* HandshakePrintable(const ByteVector& bytes) { return &bytes; }

// For the "%d" of log lines.
int32_t HandshakeLogInt(int64_t value) {
    // A plain cast would wrap: 5000000000 prints as 2147483647 this way, not as 705032704.
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

using HandshakeHandlerFn = CoTask::EagerTask (SyncFolderMergeController::*)(SyncFolderMergeController::Request&);
// Which side accepts a message: 0 either, 1 the slave only, 2 the master only.
constexpr int kHandshakeEitherSide = 0;
constexpr int kHandshakeSlaveOnly = 1;
constexpr int kHandshakeMasterOnly = 2;

struct HandshakeHandler {
    HandshakeHandlerFn run;
    int side;
};

// run stays null for a name that is no merge message.
void FindHandshakeHandler(std::string_view name, HandshakeHandlerFn& run, int& side) {
    using C = SyncFolderMergeController;
    // A new message needs a row here with the side that may receive it. "files", "have_pieces" and
    // "get_files_next" are open to both, as both sides can be the receiver. The keys are string
    // literals, so the views stay valid for the program's life.
    static const std::unordered_map<std::string_view, HandshakeHandler> table = {
        {"get_root", {&C::OnGetRoot, kHandshakeSlaveOnly}},
        {"root", {&C::OnRoot, kHandshakeMasterOnly}},
        {"conv_table", {&C::OnConvTable, kHandshakeSlaveOnly}},
        {"start_full_merge", {&C::OnStartFullMerge, kHandshakeMasterOnly}},
        {"get_nodes", {&C::OnGetNodes, kHandshakeSlaveOnly}},
        {"nodes", {&C::OnNodes, kHandshakeMasterOnly}},
        {"get_files", {&C::OnGetFiles, kHandshakeSlaveOnly}},
        {"files", {&C::OnFiles, kHandshakeEitherSide}},
        {"get_have_pieces", {&C::OnGetHavePieces, kHandshakeSlaveOnly}},
        {"have_pieces", {&C::OnHavePieces, kHandshakeEitherSide}},
        {"get_files_next", {&C::OnGetFilesNext, kHandshakeEitherSide}},
        {"get_files2", {&C::OnGetFiles2, kHandshakeSlaveOnly}},
    };
    const auto found = table.find(name);
    if (found == table.end()) return;
    run = found->second.run;
    side = found->second.side;
}

}  // namespace

// One description for each of the two id tables, so that OfferTable, SendConvTables and
// ReceiveTable work on both without knowing which it is. The strings are the message keys and log
// words, and add is the method that puts entries into a reply.
struct SyncFolderMergeController::ConvTable {
    ConversionTableStorage::Kind kind;
    // "first_peer_id", "peer_ids" and "my_peers_hash" of a message extending it.
    const char* first;
    const char* list;
    const char* hash;
    // "received conv table for peers".
    const char* items;
    // "peer_id table doesn't match".
    const char* name;
    void (SyncFolderMergeController::*add)(BencodedDict& reply, uint32_t from);
};

const SyncFolderMergeController::ConvTable SyncFolderMergeController::kPeerConvTable{
    ConversionTableStorage::kOwnerIds, "first_peer_id", "peer_ids", "my_peers_hash", "peers", "peer_id",
    &SyncFolderMergeController::AddPeerTableEntries};
const SyncFolderMergeController::ConvTable SyncFolderMergeController::kAclConvTable{
    ConversionTableStorage::kAclIds, "first_fs_acl_id", "fs_acls", "my_fs_acl_hash", "fs_acls", "fs_acls",
    &SyncFolderMergeController::AddAclTableEntries};

// Gates the whole table exchange. When false, ReceiveConvTables and ProcessConvTableState report
// success without touching a table, so a "root" with a different hash goes straight to the full
// merge.
bool SyncFolderMergeController::UsesConvTables() const { return peer_version::Above2_255_65535(remoteVersion_); }

void SyncFolderMergeController::Fail(Request& request, SYNC_ERROR code, std::string message) {
    errorCode_ = code;
    errorMessage_ = std::move(message);
    request.result = false;
}

ByteVector SyncFolderMergeController::CurrentTreeHash() const {
    ByteVector hash = tree_ != nullptr ? tree_->GetTreeHash(false) : ByteVector();
    // An absent hash becomes zeros of the folder's hash length, for example 20 zero bytes for
    // length 20, because the receiving side's OnRoot treats an empty "hash" as a bad message.
    if (hash.empty()) hash.resize(hashLength_, 0);
    return hash;
}

void SyncFolderMergeController::InsertHash(BencodedDict& dict, const char* key, const ByteVector& hash) const {
    InsertFixedHash(dict, key, std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()),
                    hashLength_);
}

// Sent by the master, since "get_root" is accepted by a slave only. The time is echoed by the
// slave as "your_time", and the table state tells it which ids to attach to its answer.
void SyncFolderMergeController::GenerateInitialRequest(BencodedDict& reply) {
    const ByteVector hash = CurrentTreeHash();
    reply.InsertCString("m", "get_root");
    InsertHash(reply, "hash", hash);
    reply.InsertInt64("time", CoreWallNow.load(std::memory_order_relaxed));
    reply.InsertInt("force_full_merge", forceFullMerge_ ? 1 : 0);
    AddConvTableState(reply);
    AddSettings(reply);
    Log("generating initial request with root %B", &hash);
}

// The shared_ptr is taken by value so that the coroutine frame owns the request: the reference
// below and the handler's stay valid across every suspension.
CoTask::EagerTask SyncFolderMergeController::ProcessMessage(std::shared_ptr<Request> requestHolder) {
    Request& request = *requestHolder;
    // A failed message ends the merge: only a handled one starts the wait.
    waitingSince_ = INT64_MAX;
    if (!StillAttached(request)) co_return;
    const std::string name = request.message.GetStringCopy("m");
    if (name.empty()) {
        LogAlways("bad '%S' message", name.c_str());
        Fail(request, SE_MC_INVALID_MESSAGE, kHandshakeInvalidMessageText);
        co_return;
    }
    HandshakeHandlerFn run = nullptr;
    int side = kHandshakeEitherSide;
    FindHandshakeHandler(name, run, side);
    if (run == nullptr) {
        LogAlways("got unknown message '%S'", name.c_str());
        Fail(request, SE_MC_INVALID_MESSAGE, kHandshakeInvalidMessageText);
        co_return;
    }
    // A message for the other role fails with a code, so the end of the
    // merge never reads as a clean one.
    if (side == kHandshakeSlaveOnly && isMaster_) {
        LogAlways("must be merge slave for %S", name.c_str());
        Fail(request, SE_MC_INVALID_MESSAGE, kHandshakeInvalidMessageText);
        co_return;
    }
    // Handlers open to both sides pass this test and the one above. With "root" arriving at a
    // slave, the merge ends with SE_MC_INVALID_MESSAGE instead of running master code.
    if (side == kHandshakeMasterOnly && !isMaster_) {
        LogAlways("must be merge master for %S", name.c_str());
        Fail(request, SE_MC_INVALID_MESSAGE, kHandshakeInvalidMessageText);
        co_return;
    }
    co_await (this->*run)(request);
    waitingSince_ = CoreNow.load(std::memory_order_relaxed);
}

// Common end for a message whose content is unusable. For "conv_table" the error text is "Failed
// to process message 'conv_table'."; a nameless message gets the general text.
void SyncFolderMergeController::BadMessage(Request& request) {
    const std::string name = request.message.GetStringCopy("m");
    LogAlways("bad '%S' message", name.c_str());
    Fail(request, SE_MC_INVALID_MESSAGE,
         name.empty() ? std::string(kHandshakeInvalidMessageText) : StrFormat("Failed to process message '%s'.", name.c_str()));
}

bool SyncFolderMergeController::CheckTimeDiff() {
    const int32_t limit = g_coreSettings.sync_max_time_diff;
    // A limit of 0 or less turns the check off. With a limit of 600, differences from -600 to 600
    // pass and 601 fails; the sign only says whose clock is ahead.
    if (limit <= 0 || (timeDiff_ >= -int64_t{limit} && timeDiff_ <= int64_t{limit})) return true;
    errorCode_ = SE_MC_EXCESSIVE_TIME_DIFF;
    errorMessage_ = StrFormat(PickLocalizedFormat(kHandshakeTimeDiffText, LocalizeUtf8(kHandshakeTimeDiffText)), limit);
    Log("timediff with remote peer %d is more than allowed %d, aborting", HandshakeLogInt(timeDiff_), limit);
    return false;
}

namespace {

// The folder's fingerprint, made by its first merge.
const ByteVector& HandshakeFingerprint(ShareContext& ctx, const TransferSettings& settings) {
    // An empty fingerprint means not made yet. Once made it is reused by later merges of the
    // folder, so a setting changed afterwards does not show in it unless the field is cleared.
    if (ctx.settingsFingerprint.empty()) ctx.settingsFingerprint = MustAgreeSettingsFingerprint(settings);
    return ctx.settingsFingerprint;
}

}  // namespace

void SyncFolderMergeController::AddSettings(BencodedDict& reply) {
    if (!shareContext_) return;
    reply.InsertByteVector("sett", HandshakeFingerprint(*shareContext_, *settings_));
}

bool SyncFolderMergeController::CheckSettings(const BencodedDict& message) {
    const std::string_view remote = HandshakeBytesAt(message, "sett");
    // A remote that sends no settings is taken as agreeing; AddSettings leaves the key out when it
    // has no share context.
    if (remote.empty() || !shareContext_) return true;
    const ByteVector& fingerprint = HandshakeFingerprint(*shareContext_, *settings_);
    if (remote.size() == fingerprint.size() && std::memcmp(remote.data(), fingerprint.data(), remote.size()) == 0)
        return true;

    bool ok = false;
    const BencodedDict theirs = Bencoding::DecodeDict(remote.data(), remote.size(), &ok);
    if (!ok) {
        const ByteVector received = HandshakeBytesCopy(remote);
        Log("can't parse settings from remote: %O", HandshakePrintable(received));
        // Unreadable settings are as incompatible as different ones.
        errorCode_ = SE_MC_INCOMPATIBLE_SETTINGS;
        errorMessage_ = "Rezo stopped: incompatible settings.";
        return false;
    }
    const BencodedDict ours = Bencoding::DecodeDict(fingerprint.data(), fingerprint.size(), &ok);
    std::string list;
    for (const auto& [name, value] : ours.GetDictMap()) {
        const BencEntity* other = theirs.Get(name);
        // Only names present on both sides can conflict. With a:1, b:2 here and a:1, c:3 there
        // nothing is listed and the settings agree, so a setting known to one side alone does not
        // stop the merge.
        if (other == nullptr || value.Equals(*other)) continue;
        const std::string local = BencToJson(value);
        const std::string remoteValue = BencToJson(*other);
        Log("setting \"%s\" mismatch: %s != %s", name.c_str(), local.c_str(), remoteValue.c_str());
        list += StrFormat("%s: %s != %s, ", name.c_str(), local.c_str(), remoteValue.c_str());
    }
    if (list.empty()) return true;
    // Drops the trailing ", ", turning "a: 1 != 2, " into "a: 1 != 2". The empty check above
    // matters: a size of 0 minus 2 would wrap to a huge length.
    list.resize(list.size() - 2);
    errorCode_ = SE_MC_INCOMPATIBLE_SETTINGS;
    errorMessage_ = kHandshakeSettingsPrefix + list;
    return false;
}

// "your_" values describe the cached copy of the remote's tables, "my_" values the tables of this
// side. The receiver compares the "your_" values with its own tables in ProcessConvTableState. A
// table whose last id is 4 sends 4 and an empty one sends -1.
void SyncFolderMergeController::AddConvTableState(BencodedDict& reply) {
    if (!UsesConvTables() || !shareContext_) return;
    ShareContext& ctx = *shareContext_;
    if (ctx.conversionTables) {
        const auto peers = ctx.conversionTables->GetInfo(ConversionTableStorage::kOwnerIds, remotePeerIndex_);
        reply.InsertInt64("your_peers_max_id", HandshakeMaxId(peers.first));
        InsertHash(reply, "your_peers_hash", peers.second);
        const auto acls = ctx.conversionTables->GetInfo(ConversionTableStorage::kAclIds, remotePeerIndex_);
        reply.InsertInt64("your_fs_acl_max_id", HandshakeMaxId(acls.first));
        InsertHash(reply, "your_fs_acl_hash", acls.second);
    }
    if (ctx.peerIds) {
        const auto own = ctx.peerIds->GetTableInfo();
        reply.InsertInt64("my_peers_max_id", HandshakeMaxId(own.first));
        InsertHash(reply, "my_peers_hash", own.second);
    }
    if (ctx.acls) {
        const auto own = ctx.acls->GetTableInfo();
        reply.InsertInt64("my_fs_acl_max_id", HandshakeMaxId(own.first));
        InsertHash(reply, "my_fs_acl_hash", own.second);
    }
}

bool SyncFolderMergeController::ProcessConvTableState(Request& request) {
    if (!UsesConvTables() || !shareContext_ || !shareContext_->peerIds || !shareContext_->acls) return true;
    const BencodedDict& message = request.message;
    // A missing key reads as -1, the same as an empty cache, so such a remote is offered the full
    // table.
    const int64_t remotePeersMax = message.GetInt64("your_peers_max_id", -1);
    const ByteVector remotePeersHash = HandshakeBytesCopy(HandshakeBytesAt(message, "your_peers_hash"));
    const int64_t remoteAclsMax = message.GetInt64("your_fs_acl_max_id", -1);
    const ByteVector remoteAclsHash = HandshakeBytesCopy(HandshakeBytesAt(message, "your_fs_acl_hash"));
    const auto peers = shareContext_->peerIds->GetTableInfo();
    const auto acls = shareContext_->acls->GetTableInfo();
    const int64_t peersMax = HandshakeMaxId(peers.first);
    const int64_t aclsMax = HandshakeMaxId(acls.first);
    Log("got conv table ids (rem-cached/actual), peers: %u/%u %O/%O, fs_acls: %u/%u %O/%O",
        static_cast<uint32_t>(remotePeersMax), static_cast<uint32_t>(peersMax), HandshakePrintable(remotePeersHash),
        HandshakePrintable(peers.second), static_cast<uint32_t>(remoteAclsMax), static_cast<uint32_t>(aclsMax),
        HandshakePrintable(remoteAclsHash), HandshakePrintable(acls.second));

    const bool peersKnown =
        OfferTable(request.reply, kPeerConvTable, remotePeersMax, remotePeersHash, peersMax, peers.second);
    // Both offers are made before the results are combined; joining the calls with && would leave
    // out the ACL table whenever the peer table was behind.
    const bool aclsKnown =
        OfferTable(request.reply, kAclConvTable, remoteAclsMax, remoteAclsHash, aclsMax, acls.second);
    // These ids are taken as known to the remote from now on, so SendConvTables later adds only
    // what is newer.
    remotePeersKnownMaxId_ = static_cast<int32_t>(peersMax);
    remoteAclsKnownMaxId_ = static_cast<int32_t>(aclsMax);
    return peersKnown && aclsKnown;
}

bool SyncFolderMergeController::OfferTable(BencodedDict& reply, const ConvTable& table, int64_t remoteMax,
                                           const ByteVector& remoteHash, int64_t localMax,
                                           const ByteVector& localHash) {
    // With ids up to 9 here and 4 there, entries from 5 on are added; a remote with none gets them
    // from 0. The result is false even when the local table is empty and nothing is added.
    if (remoteMax < 0 || remoteMax < localMax) {
        (this->*table.add)(reply, remoteMax < 0 ? 0 : static_cast<uint32_t>(remoteMax + 1));
        return false;
    }
    if (remoteHash == localHash) return true;
    if (remoteMax == localMax) {
        Log("got unexpected %s table hash/size (%O/%u) from remote peer, sending full list", table.name,
            HandshakePrintable(remoteHash), static_cast<uint32_t>(remoteMax));
        (this->*table.add)(reply, 0);
    }
    return false;
}

void SyncFolderMergeController::SendConvTables(BencodedDict& reply) {
    if (!UsesConvTables() || !shareContext_ || !shareContext_->peerIds || !shareContext_->acls) return;
    // What was added since the remote last heard, or all when it knows nothing.
    const auto sendNew = [this, &reply](const ConvTable& table, int32_t& known, uint32_t last) {
        // With known 4 and a current maximum of 6, entries 5 and 6 are sent and known becomes 6,
        // so a second call with no growth adds nothing. An empty table gives -1 and leaves known
        // there.
        const int32_t max = static_cast<int32_t>(HandshakeMaxId(last));
        if (known < 0 || known < max) (this->*table.add)(reply, known < 0 ? 0 : static_cast<uint32_t>(known) + 1);
        known = max;
    };
    sendNew(kPeerConvTable, remotePeersKnownMaxId_, shareContext_->peerIds->GetTableInfo().first);
    sendNew(kAclConvTable, remoteAclsKnownMaxId_, shareContext_->acls->GetTableInfo().first);
}

void SyncFolderMergeController::AddPeerTableEntries(BencodedDict& reply, uint32_t from) {
    if (!shareContext_ || !shareContext_->peerIds) return;
    PeerIDStorage& storage = *shareContext_->peerIds;
    const std::vector<const PeerID*> peers = storage.GetPeersFrom(from);
    // Without new entries none of the keys is written, and the receiver reads a missing first id
    // as nothing to extend.
    if (peers.empty()) return;
    // Ids are not sent singly: entry i of the list has id first + i, so the order must be that of
    // the table. The hash covers the whole table, not just the part sent, which lets the receiver
    // check its copy after extending it.
    reply.InsertInt64("first_peer_id", from);
    InsertHash(reply, "my_peers_hash", storage.GetTableInfo().second);
    BencodedList& list = reply.InsertList("peer_ids");
    list.Reserve(peers.size());
    for (const PeerID* peer : peers) list.AppendString(peer->bytes.data(), peer->bytes.size());
    Log("sending %z peers starting from id %u", static_cast<uint64_t>(peers.size()), from);
}

void SyncFolderMergeController::AddAclTableEntries(BencodedDict& reply, uint32_t from) {
    if (!shareContext_ || !shareContext_->acls) return;
    FSAclStorage& storage = *shareContext_->acls;
    const std::vector<BencodedDict> acls = storage.GetAclsFrom(from);
    if (acls.empty()) return;
    reply.InsertInt64("first_fs_acl_id", from);
    InsertHash(reply, "my_fs_acl_hash", storage.GetTableInfo().second);
    BencodedList& list = reply.InsertList("fs_acls");
    list.Reserve(acls.size());
    for (const BencodedDict& acl : acls) list.Append(BencodedDict(acl));
    Log("sending %z fs_acls starting from id %u", static_cast<uint64_t>(acls.size()), from);
}

bool SyncFolderMergeController::ReceiveConvTables(Request& request) {
    if (UsesConvTables() && shareContext_ && shareContext_->conversionTables) {
        if (!ReceivePeerTable(request) || !ReceiveAclTable(request)) {
            request.result = false;
            return false;
        }
    }
    request.result = true;
    return true;
}

// Extends the cached map from the remote's ids to local ones. check inspects the whole list before
// anything is stored, intern turns one element into a local id, and mappingHash works out a hash
// from local ids for Verify. A message without the first id is a success with nothing to do.
template <class Check, class Intern, class Hash>
bool SyncFolderMergeController::ReceiveTable(Request& request, const ConvTable& table, bool hasStorage, Check&& check,
                                             Intern&& intern, Hash&& mappingHash) {
    const BencodedDict& message = request.message;
    const BencEntity* first = message.Get(table.first);
    if (first == nullptr) return true;
    const BencEntity* list = message.Get(table.list);
    const ByteVector hash = HandshakeBytesCopy(HandshakeBytesAt(message, table.hash));
    uint32_t firstId = 0;
    if (!ReadHandshakeTableId(first, firstId) || !IsHandshakeList(list) || hash.empty() || !hasStorage) {
        BadMessage(request);
        return false;
    }
    const auto& elements = static_cast<const BencodedList&>(*list);
    Log("received conv table for %s: start_id = %u, size = %z, hash = %O", table.items, firstId,
        static_cast<uint64_t>(elements.GetCount()), HandshakePrintable(hash));
    // The bound keeps the last id, firstId + count - 1, at or below 0xFFFFFFFE: starting at
    // 0xFFFFFFFE one element fits, two do not. check comes last, so it sees only lists of a valid
    // size.
    if (elements.GetCount() == 0 || elements.GetCount() > uint64_t{0xFFFFFFFF} - firstId || !check(elements)) {
        BadMessage(request);
        return false;
    }
    ConversionTableStorage& tables = *shareContext_->conversionTables;
    for (size_t i = 0; i < elements.GetCount(); ++i) {
        // A list starting at 5 with three elements maps remote ids 5, 6 and 7 to whatever local
        // ids the storage gives; the two numberings need not match.
        const uint32_t local = intern(elements, i);
        if (!tables.Set(table.kind, remotePeerIndex_, local, firstId + static_cast<uint32_t>(i))) {
            Log("got unexpected %s %u, last known id is %u", table.first, firstId,
                tables.GetInfo(table.kind, remotePeerIndex_).first);
            BadMessage(request);
            return false;
        }
    }
    if (!tables.Verify(table.kind, remotePeerIndex_, hash, mappingHash)) {
        // Verify has reset the cached table: the next merge sends it whole.
        Log("%s table doesn't match after merge, will reset cache and start over next time", table.name);
        BadMessage(request);
        return false;
    }
    // Saved only after the hash has matched, so a table that failed the check is not written from
    // here.
    tables.Save(table.kind, remotePeerIndex_);
    return true;
}

bool SyncFolderMergeController::ReceivePeerTable(Request& request) {
    PeerIDStorage* peers = shareContext_->peerIds.get();
    return ReceiveTable(
        request, kPeerConvTable, peers != nullptr,
        [](const BencodedList& ids) {
            for (size_t i = 0; i < ids.GetCount(); ++i) {
                const BencEntity* element = ids.At(i);
                // Lengths are checked for the full list first, so the step that interns can take
                // each element as a string of exactly PeerID::kSize bytes.
                if (!IsHandshakeBytes(element) || element->GetStringView().size() != PeerID::kSize) return false;
            }
            return true;
        },
        [peers](const BencodedList& ids, size_t i) {
            const std::string_view bytes = ids.At(i)->GetStringView();
            return peers->GetOrAdd(PeerID::FromBytes(bytes.data(), bytes.size())).first;
        },
        [peers](const std::vector<uint32_t>& localIds) { return peers->MappingHash(localIds).value_or(ByteVector()); });
}

bool SyncFolderMergeController::ReceiveAclTable(Request& request) {
    FSAclStorage* acls = shareContext_->acls.get();
    std::vector<std::unique_ptr<FSAclBase>> built;
    return ReceiveTable(
        request, kAclConvTable, acls != nullptr,
        [this, &built](const BencodedList& elements) {
            built.reserve(elements.GetCount());
            for (size_t i = 0; i < elements.GetCount(); ++i) {
                const BencodedDict* element = elements.GetDict(i);
                if (element == nullptr) return false;
                BencodedDict copy(*element);
                std::unique_ptr<FSAclBase> acl = FSAclBase::FromDict(copy);
                if (!acl || !acl->IsValid(*shareContext_)) {
                    const std::string json = BencToJson(*element);
                    Log("can't parse acl: %s", json.c_str());
                    return false;
                }
                // One object is added for each element in order, so built[i] in the next lambda
                // belongs to element i. A single unusable ACL rejects the list before any is
                // interned.
                built.push_back(std::move(acl));
            }
            return true;
        },
        [acls, &built](const BencodedList&, size_t i) { return acls->Intern(built[i]).first; },
        [acls](const std::vector<uint32_t>& localIds) { return acls->MappingHash(localIds); });
}

CoTask::EagerTask SyncFolderMergeController::OnGetRoot(Request& request) {
    const BencodedDict& message = request.message;
    // Once either side asks for a full merge the flag stays set, and the answer passes it back.
    forceFullMerge_ = forceFullMerge_ || message.GetInt64("force_full_merge", 0) != 0;
    remoteHash_ = HandshakeBytesCopy(HandshakeBytesAt(message, "hash"));
    const ByteVector hash = CurrentTreeHash();
    Log("processing get_root message, my hash: %B, remote hash %B, full_merge: %d", &hash, &remoteHash_,
        forceFullMerge_ ? 1 : 0);
    const int64_t now = CoreWallNow.load(std::memory_order_relaxed);
    // -1 stands for not measured, so the first reading is kept. The value is local time minus
    // remote time: a master sending at 1000 to a slave whose clock shows 1030 gives 30 here, and
    // -30 in OnRoot.
    if (timeDiff_ == -1) timeDiff_ = now - message.GetInt64("time", 0);

    BencodedDict& reply = request.reply;
    AddConvTableState(reply);
    // A refusing slave still answers "root", so the master learns why.
    const bool accepted = CheckTimeDiff() && CheckSettings(message);
    if (accepted) {
        // The result is not needed here: the missing entries are already in this answer, and the
        // master takes them in with ReceiveConvTables if the trees differ.
        ProcessConvTableState(request);
        if (IsFastMergeAllowed()) AddOwnerTimes(reply);
    }
    reply.InsertCString("m", "root");
    reply.InsertInt("force_full_merge", forceFullMerge_ ? 1 : 0);
    reply.InsertInt64("time", now);
    reply.InsertInt64("your_time", message.GetInt64("time", 0));
    InsertHash(reply, "hash", hash);
    AddSettings(reply);
    request.result = accepted;
    co_return;
}

CoTask::EagerTask SyncFolderMergeController::OnRoot(Request& request) {
    const BencodedDict& message = request.message;
    if (timeDiff_ == -1) {
        // The slave echoes the master's own sending time, so the time the answer spends on its way
        // back does not enter the difference.
        timeDiff_ = message.GetInt64("your_time", 0) - message.GetInt64("time", 0);
        if (!CheckTimeDiff()) {
            request.result = false;
            co_return;
        }
    }
    if (!CheckSettings(message)) {
        request.result = false;
        co_return;
    }
    forceFullMerge_ = forceFullMerge_ || message.GetInt64("force_full_merge", 0) != 0;
    const std::string_view remote = HandshakeBytesAt(message, "hash");
    // A conforming slave always sends its hash, zero-filled when it has none.
    if (remote.empty()) {
        BadMessage(request);
        co_return;
    }
    remoteHash_ = HandshakeBytesCopy(remote);
    const ByteVector hash = CurrentTreeHash();
    Log("processing root message, my hash: %B, remote hash %B, timediff: %d, full_merge: %d", &hash, &remoteHash_,
        HandshakeLogInt(timeDiff_), forceFullMerge_ ? 1 : 0);

    // A hash not yet calculated equals nothing, not even itself.
    if (HandshakeSameHash(hash, remote) && !tree_->IsStaleMarker(hash)) {
        treesEqual_ = true;
        request.result = true;
        if (!requestAvailability_) co_return;
        request.reply.InsertCString("m", "get_have_pieces");
        // Tells the slave which have-pieces data is already held, so that AddHavePieces can leave
        // out an unchanged bit list.
        InsertHash(request.reply, "prev_hash", prevHavePiecesHash_);
        Log("sending get_have_pieces, prevhash: %B", &prevHavePiecesHash_);
        co_return;
    }
    if (!ReceiveConvTables(request)) co_return;
    // False means the remote's copy of a table is behind or unconfirmed, and the slave must first
    // take in what this reply carries; its "start_full_merge" then leads to the same handler that
    // is awaited directly below.
    if (!ProcessConvTableState(request)) {
        request.reply.InsertCString("m", "conv_table");
        request.result = true;
        co_return;
    }
    co_await OnStartFullMerge(request);
}

CoTask::EagerTask SyncFolderMergeController::OnConvTable(Request& request) {
    if (!ReceiveConvTables(request)) co_return;
    BencodedDict& reply = request.reply;
    reply.InsertCString("m", "start_full_merge");
    if (!peer_ || !peer_->fullMergeActive) AddOwnerTimes(reply);
    InsertHash(reply, "hash", CurrentTreeHash());
    request.result = true;
    co_return;
}

// Have-pieces data describes the tree as it was when the merge began; if the hash has moved, the
// bits could be read against other entries, so the request is cancelled.
bool SyncFolderMergeController::CheckTreeUnchanged(Request& request) {
    const ByteVector hash = tree_ != nullptr ? tree_->GetTreeHash(false) : ByteVector();
    if (hash == startHash_) return true;
    Log("tree hash changed while merging, cancelling get_have_pieces request");
    Fail(request, SE_MC_HASH_CHANGED_DURING_MERGE, kHandshakeHashChangedText);
    return false;
}

void SyncFolderMergeController::AddHavePieces(BencodedDict& reply, std::string_view remoteHas) {
    const ByteVector& hash = tree_->GetHavePiecesHash(remoteVersion_);
    InsertHash(reply, "hash", hash);
    // The hash is written in both cases; with equal hashes the bit list is left out, since the
    // remote already holds it.
    if (HandshakeSameHash(hash, remoteHas)) return;
    const ByteVector& bits = tree_->GetAvailabilityData(remoteVersion_);
    if (!bits.empty()) reply.InsertByteVector("bitlist", bits);
}

CoTask::EagerTask SyncFolderMergeController::OnGetHavePieces(Request& request) {
    if (!CheckTreeUnchanged(request)) co_return;
    const std::string_view prev = HandshakeBytesAt(request.message, "prev_hash");
    const ByteVector prevCopy = HandshakeBytesCopy(prev);
    const ByteVector hash = tree_->GetHavePiecesHash(remoteVersion_);
    Log("processing get_have_pieces message, my hash: %B, prev hash: %B", &hash, &prevCopy);
    BencodedDict& reply = request.reply;
    reply.InsertCString("m", "have_pieces");
    AddHavePieces(reply, prev);
    // Gives the slave's own saved hash, so the master can decide in OnHavePieces whether to send
    // its data in return.
    InsertHash(reply, "prev_hash", prevHavePiecesHash_);
    request.result = true;
    co_return;
}

CoTask::EagerTask SyncFolderMergeController::OnHavePieces(Request& request) {
    if (!CheckTreeUnchanged(request)) co_return;
    const BencodedDict& message = request.message;
    Log("processing have_pieces message");
    havePiecesReceived_ = true;
    const std::string_view bits = HandshakeBytesAt(message, "bitlist");
    // No bit list means nothing new to store: remoteHavePieces_ keeps its value, while
    // havePiecesReceived_ still records that an answer came.
    if (!bits.empty()) remoteHavePieces_ = HandshakeBytesCopy(bits);
    request.result = true;
    const BencEntity* prev = message.Get("prev_hash");
    // Only the master answers, and its answer has no "prev_hash". The longest exchange is thus
    // get_have_pieces, have_pieces from the slave, have_pieces from the master, and then it stops.
    if (!isMaster_ || prev == nullptr) co_return;
    const std::string_view remoteHas = HandshakeBytesAt(message, "prev_hash");
    const ByteVector& hash = tree_->GetHavePiecesHash(remoteVersion_);
    if (HandshakeSameHash(hash, remoteHas)) co_return;
    const ByteVector remoteCopy = HandshakeBytesCopy(remoteHas);
    Log("send have_pieces to remote, my hash:%B remote prev hash: %B", &hash, &remoteCopy);
    request.reply.InsertCString("m", "have_pieces");
    AddHavePieces(request.reply, remoteHas);
}
