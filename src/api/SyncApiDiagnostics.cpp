// APIv1 diagnostics and network methods.

#include "api/SyncApiDiagnostics.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/SyncApiParams.h"
#include "api/TransferSelector.h"
#include "core/agent/FileSync.h"
#include "core/status/FolderState.h"
#include "core/discovery/NetSpeedTest.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/desktop/SyncDesktopLogic.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "jqv/ManagementClient.h"
#include "logging/DebugOptions.h"
#include "net/NetGlobals.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/SharedLocksLink.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/net/Transport.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/time/CoreClock.h"
#include "util/print/LogPrint.h"
#include "util/string/NumberParse.h"
#include "util/string/strfmt.h"

namespace SyncApi {

namespace {

Error ReplyDict(const BencodedDict& out, std::string& reply) {
    reply = BencToJson(out);
    return kOk;
}

Error ReplyCode(int64_t code, std::string& reply) {
    BencodedDict out;
    out.InsertInt64("error", code);
    return ReplyDict(out, reply);
}

// strtoll in base 0, kept when it fits 32 bits (signed or not).
bool ParseMask(const std::string& text, uint32_t* out) {
    int64_t value = 0;
    if (ParseInt64(text.c_str(), &value) != kNumberParseOk) return false;
    if (value < INT32_MIN || value > int64_t(UINT32_MAX)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool InducedFaultsAllowed() { return IsFeatureEnabled(SyncFilesController::kFeatureBreakFSAccess); }

// Bytes per second of the network globals as the API reports them.
int64_t LimitKiB(int64_t bytesPerSecond) {
    if (bytesPerSecond == Net::Globals::kNoLimit) return -1;
    return static_cast<int32_t>(bytesPerSecond / 1024);
}

// ---- The speed test: at most one, created by "start", destroyed by "stop"
// or at exit. The status lines arrive on the threads the test reports from.

struct SpeedTestStatus {
    std::mutex lock;
    std::string text;
    bool complete = false;
};

class SpeedTestHolder {
public:
    ~SpeedTestHolder() { Drop(); }

    bool HasTest() const { return test_ != nullptr; }

    void Start(std::unique_ptr<NetSpeedTest> test) {
        test_ = std::move(test);
        {
            std::lock_guard<std::mutex> hold(status_->lock);
            status_->text.clear();
            status_->complete = false;
        }
        std::weak_ptr<SpeedTestStatus> weak = status_;
        slot_ = test_->AttachStatusSlot([weak](const std::string& text, bool, bool complete) {
            const std::shared_ptr<SpeedTestStatus> status = weak.lock();
            if (!status) return;
            std::lock_guard<std::mutex> hold(status->lock);
            status->text += text;
            status->text += '\n';
            status->complete = status->complete || complete;
        });
        test_->Start();
    }

    void Drop() {
        if (!test_) return;
        test_->DetachStatusSlot(slot_);
        test_.reset();
        std::lock_guard<std::mutex> hold(status_->lock);
        status_->text.clear();
    }

    // The text since the last take, emptied, and the completion flag.
    std::pair<std::string, bool> Take() {
        std::lock_guard<std::mutex> hold(status_->lock);
        std::pair<std::string, bool> out{std::move(status_->text), status_->complete};
        status_->text.clear();
        return out;
    }

private:
    std::unique_ptr<NetSpeedTest> test_;
    uint64_t slot_ = 0;
    const std::shared_ptr<SpeedTestStatus> status_ = std::make_shared<SpeedTestStatus>();
};

SpeedTestHolder& SpeedTest() {
    // A test ended at exit leaves the network globals' pools: they must be
    // made before the holder so that they go after it.
    static const bool globalsFirst = (Net::GetGlobals(), true);
    (void)globalsFirst;
    static SpeedTestHolder holder;
    return holder;
}

int SpeedTestDirection(const std::string& text) {
    if (text == "upload") return NetSpeedTest::kUpload;
    if (text == "download") return NetSpeedTest::kDownload;
    return NetSpeedTest::kBoth;
}

SYNC_ERROR StartSpeedTest(const BencodedDict* params) {
    SyncManager* core = SyncManager::syncManager;
    if (SpeedTest().HasTest()) return SE_OPERATION_DENIED;
    // The test finds its peer through the folder the secret names: without
    // one there is nothing to test against.
    std::shared_ptr<FolderKey> key = FolderKey::Create(Text(params, "secret"), 1);
    if (!key || core == nullptr || !core->GetRunContext()) return SE_INVALID_PARAMETER;
    auto test = std::make_unique<NetSpeedTest>();
    test->SetContext(core->GetRunContext());
    // The transports act for this test only, in the test's own layer: the
    // agent's folders keep theirs. A read-only value is refused (and logged)
    // by the layer.
    if (Has(params, "proto")) test->SetPreference("tunnel_protocols", Text(params, "proto"));
    test->SetKey(std::move(key));
    test->SetDuration(static_cast<uint64_t>(std::max(atoi(Text(params, "duration").c_str()), 0)));
    test->SetDirection(SpeedTestDirection(Text(params, "direction")));
    if (const int size = atoi(Text(params, "packet_size").c_str()); size > 0)
        test->SetPacketSize(static_cast<uint64_t>(size));
    if (const int size = atoi(Text(params, "buffer_size").c_str()); size > 0)
        test->SetMaxBdp(static_cast<uint64_t>(size));
    if (const int seconds = atoi(Text(params, "connect_timeout").c_str()); seconds > 0)
        test->SetConnectionAllowance(static_cast<uint64_t>(seconds));
    SpeedTest().Start(std::move(test));
    return SE_NO_ERROR;
}

// The canonical folder-relative form of a path given to cancel_downloading,
// joined again to the folder's own path; empty when it leaves the folder or
// the permitted roots.
std::string PathInsideFolder(const SyncManager& core, const BaseTransfer& folder, const std::string& path) {
    const std::string& root = folder.GetPath();
    char* joined = PathJoin(root.c_str(), path.c_str());
    const std::string full = joined != nullptr ? joined : "";
    free(joined);
    std::string canonical;
    std::string canonicalRoot;
    if (!core.ResolveFolderPath(full, 0, &canonical)) return std::string();
    core.ResolveFolderPath(root, 0, &canonicalRoot);
    if (canonicalRoot.empty() || !IsStrictParentPath(canonicalRoot, canonical)) return std::string();
    return root + canonical.substr(canonicalRoot.back() == '/' ? canonicalRoot.size() - 1 : canonicalRoot.size());
}

void SimulatedCrashThread() {
    LogPrintMasked(LOG_API, "APIv1: will crash in 1 second");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::abort();
}

}  // namespace

Error SetDebugOptions(const BencodedDict* params, std::string& reply) {
    const bool logMask = Has(params, "log_mask");
    const bool featuresMask = Has(params, "features_mask");
    const bool flags = Has(params, "flags");
    if (!logMask && !featuresMask && !flags) return kMissingParameter;
    DebugOptions* options = GetDebugOptions();
    uint32_t value = 0;
    if (logMask) {
        if (!ParseMask(Text(params, "log_mask"), &value)) return kInvalidParameter;
        options->SetLogMask(value);
    }
    if (featuresMask) {
        if (!ParseMask(Text(params, "features_mask"), &value)) return kInvalidParameter;
        options->SetFeaturesMask(value);
    }
    if (flags && !options->Parse(Text(params, "flags"))) return kInvalidParameter;
    return ReplyCode(0, reply);
}

Error GetPeerId(const BencodedDict* params, std::string& reply) {
    PeerID id;
    if (Has(params, "id")) {
        BaseTransfer* folder = FindFolder(*params);
        if (folder == nullptr) return kInvalidParameter;
        if (const std::shared_ptr<FolderKey> key = folder->GetFolderKey()) id = key->GetPeerID();
    } else if (SyncManager::syncManager != nullptr) {
        id = SyncManager::syncManager->GetStateFile().GetPeerId();
    }
    BencodedDict out;
    out.InsertInt64("error", 0);
    out.InsertStringChecked("peerid", id.ToBase32());
    return ReplyDict(out, reply);
}

Error CancelDownloading(const BencodedDict* params, std::string& reply) {
    if (!Has(params, "path") || !Has(params, "id")) return kInvalidParameter;
    BaseTransfer* folder = FindFolder(*params);
    const SyncManager* core = SyncManager::syncManager;
    if (folder == nullptr || core == nullptr) return kInvalidParameter;
    // Links and ".." are followed before the path is taken: what it names
    // must lie inside this folder and within the permitted roots.
    const std::string full = PathInsideFolder(*core, *folder, Text(params, "path"));
    if (full.empty()) return ReplyCode(SE_FS_RESTRICTED_AREA, reply);
    return ReplyCode(SyncDesktopLogic::GetInstance().StopDownloadingFile(full), reply);
}

Error SetSpeedLimits(const BencodedDict* params, std::string& reply) {
    (void)reply;
    if (!Has(params, "up") || !Has(params, "down") || !Has(params, "transport")) return kMissingParameter;
    if (TransportFromName(Text(params, "transport")) == UNKNOWN) return kInvalidParameter;
    uint64_t value = 0;
    for (const char* key : {"up", "down"})
        if (ParseUInt64(Text(params, key).c_str(), &value) != kNumberParseOk) return kInvalidParameter;
    // Per-transport limits do not exist: nothing would be applied.
    return kRefused;
}

Error GetSpeedLimits(const BencodedDict*, std::string& reply) {
    const Net::Globals& globals = Net::GetGlobals();
    BencodedDict out;
    out.InsertInt64("error", 0);
    out.InsertInt64("recv", LimitKiB(globals.GetDownloadLimit()));
    out.InsertInt64("send", LimitKiB(globals.GetUploadLimit()));
    return ReplyDict(out, reply);
}

Error IsSyncing(const BencodedDict*, std::string& reply) {
    BencodedDict out;
    out.InsertInt64("error", 0);
    out.InsertBool("value", SyncManager::syncManager != nullptr && SyncManager::syncManager->IsActive());
    return ReplyDict(out, reply);
}

Error RemovePath(const BencodedDict* params, std::string& reply) {
    if (!Has(params, "id") || !Has(params, "path")) return kMissingParameter;
    const bool fromAll = atoi(Text(params, "from_all").c_str()) != 0;
    BaseTransfer* folder = FindFolder(*params);
    const std::shared_ptr<SyncFilesController> controller = folder ? folder->GetFilesController() : nullptr;
    if (!controller) return ReplyCode(SE_INVALID_PARAMETER_VALUE, reply);
    SyncFileEntry* root = controller->GetRootEntry();
    SyncFileEntry* entry = root != nullptr ? root->FindByPath(Text(params, "path")) : nullptr;
    if (entry == nullptr || entry == root) return ReplyCode(SE_OBJECT_NOT_FOUND, reply);
    controller->GetStrategy()->RemovePath(entry, fromAll);
    return ReplyCode(0, reply);
}

Error SimulateUnhandledException(const BencodedDict*, std::string& reply) {
    if (!InducedFaultsAllowed()) return kRefused;
    try {
        std::thread(SimulatedCrashThread).detach();
    } catch (const std::system_error&) {
        ReportAssertFailure(QS_ASSERT_SOURCE("posix/wincompat"), __LINE__, kAssertCode);
    }
    return ReplyCode(0, reply);
}

Error TestNetworkSpeed(const BencodedDict* params, std::string& reply) {
    const std::string& action = Text(params, "action");
    BencodedDict out;
    int64_t result = 0;
    if (action == "start") {
        result = StartSpeedTest(params);
    } else if (action == "stop") {
        if (SpeedTest().HasTest()) SpeedTest().Drop();
        else result = SE_OPERATION_DENIED;
    } else if (action == "pull") {
        auto [text, complete] = SpeedTest().Take();
        out.InsertBool("complete", complete);
        out.InsertStringChecked("status", text);
    }
    // A start without a usable secret is the caller's fault.
    if (result == SE_INVALID_PARAMETER) return kInvalidParameter;
    out.InsertInt64("error", result);
    return ReplyDict(out, reply);
}

Error GetMaxEventId(const BencodedDict*, std::string& reply) {
    reply = StrFormat("%u", 97u);
    return kOk;
}

Error SetServerAddr(const BencodedDict* params, std::string& reply) {
    const SyncManager* core = SyncManager::syncManager;
    auto* client = core != nullptr ? dynamic_cast<ManagedClient*>(core->GetConsoleClient()) : nullptr;
    const bool set = client != nullptr && client->SetServerAddress(Text(params, "addr"));
    return ReplyCode(set ? 0 : 1, reply);
}

Error GetServerSharedLocks(const BencodedDict* params, std::string& reply) {
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    const std::shared_ptr<SharedLocksLink> server = transfer->GetSharedLocksServer();
    if (server == nullptr) return kInvalidParameter;
    BencodedDict out;
    // The core's clocks as of its last tick, which the locks' times count from.
    out.InsertInt64("curTicks", CoreNow.load(std::memory_order_relaxed));
    out.InsertInt64("curTime", CoreWallNow.load(std::memory_order_relaxed));
    server->GetLocks(out);
    out.InsertInt64("error", 0);
    return ReplyDict(out, reply);
}

Error IgnoreWarning(const BencodedDict* params, std::string& reply) {
    if (!Has(params, "warning_id")) return kMissingParameter;
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    const uint64_t id = ParseUInt64Decimal(Text(params, "warning_id"));
    if (id == 0) return kInvalidParameter;
    if (FolderState* state = transfer->GetFolderState()) state->IgnoreWarning(id);
    return ReplyCode(0, reply);
}

Error GetConnectivityReport(const BencodedDict* params, std::string& reply) {
    if (!Has(params, "id") && !Has(params, "secret")) return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    BencodedDict out;
    folder->GetConnectivityReport(out);
    return ReplyDict(out, reply);
}

Error BreakFsAccess(const BencodedDict* params, std::string& reply) {
    if (!InducedFaultsAllowed()) return kRefused;
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    if (const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController())
        if (!controller->BreakFSAccess()) return kRefused;
    reply = "{}";
    return kOk;
}

Error GetPeerIdB32ToHashKey64Map(const BencodedDict* params, std::string& reply) {
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    BencodedDict out;
    auto add = [&out](const PeerID& id) {
        const std::string key = id.ToBase32();
        if (out.Get(key) == nullptr) out.InsertInt64(key.c_str(), static_cast<int64_t>(id.GetShortKey()));
    };
    if (SyncManager::syncManager != nullptr) add(SyncManager::syncManager->GetStateFile().GetPeerId());
    const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
    const std::shared_ptr<const ShareContext> context = controller ? controller->GetShareContext() : nullptr;
    if (context && context->peerIds) context->peerIds->ForEach([&](const PeerIDStorage::Entry& e) { add(e.peerId); });
    return ReplyDict(out, reply);
}

}  // namespace SyncApi
