#pragma once
// Two copies of one folder in memory, each a tree with its share context,
// peer, ACL and conversion tables and a files controller, with a sync peer
// record for the other copy; one master and one slave merge controller
// between them, and helpers that run one message or a whole conversation
// (every message passes through its bencoded bytes on the way).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/peers/MergeEntryGenerators.h"
#include "core/MessageThreadFixture.h"
#include "core/NullTransfer.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/peers/SyncPeer.h"
#include "core/TreeFolder.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

// Reaches the controller's private state for the merge tests.
class MergeControllerTestAccess {
public:
    using C = SyncFolderMergeController;
    static std::vector<std::string>& FilesToRequest(C& c) { return c.filesToRequest_; }
    static std::vector<std::string>& FilesToSend(C& c) { return c.filesToSend_; }
    static std::vector<FileEntryWeakPtr>& EntriesToSendBack(C& c) { return c.entriesToSendBack_; }
    static std::unique_ptr<MergeEntryGenerator>& Generator(C& c) { return c.generator_; }
    static bool GeneratorAlive(const C& c) { return c.generator_ != nullptr; }
    static bool& SendBackPending(C& c) { return c.sendBackPending_; }
    static std::map<std::string, C::PendingNode>& PendingNodes(C& c) { return c.pendingNodes_; }
    static std::vector<uint64_t>& RemoteOwnerTimes(C& c) { return c.remoteOwnerTimes_; }
    static bool ForceFullMerge(const C& c) { return c.forceFullMerge_; }
    static int64_t& TimeDiff(C& c) { return c.timeDiff_; }
    static uint32_t RemotePeerIndex(const C& c) { return c.remotePeerIndex_; }
    static int32_t& RemotePeersKnownMaxId(C& c) { return c.remotePeersKnownMaxId_; }
    static int32_t& RemoteAclsKnownMaxId(C& c) { return c.remoteAclsKnownMaxId_; }
    static uint32_t HashLength(const C& c) { return c.hashLength_; }
    // Availability hashes take the folder's entry hash length too.
    static uint32_t AvailabilityHashLength(const C& c) { return c.hashLength_; }
    static const PeerID& RemotePeerID(const C& c) { return c.remotePeerID_; }
    // The byte limit of one message, which tests lower to reach it cheaply.
    static uint64_t& MaxMessageBytes(C& c) { return c.maxMessageBytes_; }
    static bool HasActivity(const C& c) { return c.activity_ != nullptr; }
    static ByteVector CurrentTreeHash(const C& c) { return c.CurrentTreeHash(); }
    static void InsertHash(const C& c, BencodedDict& dict, const char* key, const ByteVector& hash) {
        c.InsertHash(dict, key, hash);
    }
    static void AddOwnerTimes(const C& c, BencodedDict& reply) { c.AddOwnerTimes(reply); }
    static void AppendEntry(const C& c, BencodedList& files, const SyncFileEntry& entry) {
        c.AppendEntry(files, entry);
    }
};

namespace merge_fixture {

// The agent version both copies run unless a test says otherwise (4.0.0).
constexpr uint32_t kCurrentVersion = 0x04000000u;
// Wall-clock seconds both copies see unless a test moves one.
constexpr int64_t kWallNow = 1700000000;

using treefolder::MakePeer;

// One copy of the folder. Entries added by path ("a/b" or "/a/b") under
// folders that exist; the owner is a peer id (this copy's own id is table
// id 0), the owner time is recorded in the tree's owner times.
struct Folder : treefolder::TreeFolder {
    Folder(const PeerID& ownId, int hashingAlgo, const std::shared_ptr<TransferSettings>& defaults,
           const std::string& rootPath)
        : TreeFolder(ownId, hashingAlgo, defaults, rootPath) {
        transfer.settings = settings;
        transfer.controller = files;
    }
    ~Folder() {
        remote.reset();
        files.reset();
    }

    static std::string_view Relative(std::string_view path) {
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        return path;
    }
    SyncFileEntry* Find(std::string_view path) const {
        return path == "/" ? &tree->Root() : tree->FindByPath(Relative(path));
    }

    // content 0: no file hash; else fileHashLength bytes of that value.
    SyncFileEntry* AddUnder(SyncFileEntry* parent, std::string_view name, FileType type, const PeerID& owner,
                            uint64_t otime, uint8_t content = 1, uint64_t size = 10) {
        bool inserted = false;
        SyncFileEntry* e = TreeFolder::AddUnder(parent, name, type, owner, otime, content, size, &inserted);
        EXPECT_TRUE(inserted) << name;
        return e;
    }
    SyncFileEntry* Add(std::string_view path, FileType type, const PeerID& owner, uint64_t otime,
                       uint8_t content = 1) {
        const std::string_view rel = Relative(path);
        const size_t slash = rel.rfind('/');
        SyncFileEntry* parent = slash == std::string_view::npos ? &tree->Root() : Find(rel.substr(0, slash));
        EXPECT_NE(parent, nullptr) << "no folder for " << path;
        if (parent == nullptr) return nullptr;
        const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
        return AddUnder(parent, name, type, owner, otime, content);
    }
    SyncFileEntry* AddFile(std::string_view path, const PeerID& owner, uint64_t otime, uint8_t content = 1) {
        return Add(path, FT_FILE, owner, otime, content);
    }
    SyncFileEntry* AddFolder(std::string_view path, const PeerID& owner, uint64_t otime) {
        return Add(path, FT_DIRECTORY, owner, otime, 0);
    }

    ByteVector TreeHash() const { return tree->GetTreeHash(true); }
    const std::vector<uint64_t>& OwnerTimes() const { return tree->GetLatestOwnerTimes(); }

    // What the transfer does with the entries of a handled request: each new
    // or newer one goes into the tree.
    void ApplyReceived(SyncFolderMergeController& controller) {
        std::vector<SyncFileEntry>& received = controller.GetReceivedEntries();
        for (const SyncFileEntry& entry : received) {
            const std::string path = entry.GetPath();
            const SyncFileEntry* local = Find(path);
            if (local != nullptr && !entry.IsNewerThan(*local, *ctx, false)) continue;
            tree->UpdateFromCopy(entry);
        }
        received.clear();
    }

    NullTransfer transfer;
    // The other copy as this one's peer record.
    std::shared_ptr<SyncPeer> remote;
};

// A message as the other side receives it: through its bencoded bytes.
inline BencodedDict OverTheWire(const BencodedDict& message) {
    const ByteVector bytes = message.SerializeToByteVector();
    return BencodedDict(bytes);
}

inline std::string MessageName(const BencodedDict& message) { return message.GetStringCopy("m"); }

// One merge between a master copy and a slave copy.
class MergeFixture : public MessageThreadFixture {
protected:
    using Request = SyncFolderMergeController::Request;
    using Access = MergeControllerTestAccess;

    void SetUp() override {
        MessageThreadFixture::SetUp();
        RegisterTransferSettings(*defaults);
        savedMaxTimeDiff_ = g_coreSettings.sync_max_time_diff;
        g_coreSettings.sync_max_time_diff = 600;
        CoreWallNow = kWallNow;
        MakeFolders(1);
    }
    void TearDown() override {
        masterController.reset();
        slaveController.reset();
        masterFolder.reset();
        slaveFolder.reset();
        g_coreSettings.sync_max_time_diff = savedMaxTimeDiff_;
        MessageThreadFixture::TearDown();
    }

    // New copies (hashing 1 SHA-1, 2 SHA-256), empty, each knowing the other
    // at kCurrentVersion; drops the controllers.
    void MakeFolders(int hashingAlgo) {
        masterController.reset();
        slaveController.reset();
        masterFolder.reset();
        slaveFolder.reset();
        masterFolder = std::make_unique<Folder>(MakePeer(0x10), hashingAlgo, defaults, "/srv/m");
        slaveFolder = std::make_unique<Folder>(MakePeer(0x60), hashingAlgo, defaults, "/srv/s");
        masterFolder->remote = std::make_shared<SyncPeer>(masterFolder->settings, slaveFolder->own,
                                                          &masterFolder->transfer, kPeerPlain, nullptr);
        slaveFolder->remote = std::make_shared<SyncPeer>(slaveFolder->settings, masterFolder->own,
                                                         &slaveFolder->transfer, kPeerPlain, nullptr);
        masterFolder->remote->SetVersion(kCurrentVersion);
        slaveFolder->remote->SetVersion(kCurrentVersion);
    }
    // The version each side sees of the other (set before the controllers).
    void SetVersions(uint32_t slaveSeenByMaster, uint32_t masterSeenBySlave) {
        masterFolder->remote->SetVersion(slaveSeenByMaster);
        slaveFolder->remote->SetVersion(masterSeenBySlave);
    }

    Folder& M() { return *masterFolder; }
    Folder& S() { return *slaveFolder; }

    std::unique_ptr<SyncFolderMergeController> MakeController(Folder& local, bool isMaster,
                                                              bool requestAvailability = false,
                                                              ByteVector prevHavePiecesHash = ByteVector()) {
        return std::make_unique<SyncFolderMergeController>(local.settings, local.files, local.tree.get(), isMaster,
                                                           local.ctx, "merge test", requestAvailability,
                                                           std::move(prevHavePiecesHash), local.remote);
    }
    // Both controllers anew, as the transfers would make them now.
    void MakeControllers(bool requestAvailability = false) {
        masterController = MakeController(M(), true, requestAvailability);
        slaveController = MakeController(S(), false, requestAvailability);
    }
    SyncFolderMergeController& MC() { return *masterController; }
    SyncFolderMergeController& SC() { return *slaveController; }

    // Handles one message to completion, resuming while it is suspended.
    static std::shared_ptr<Request> Run(SyncFolderMergeController& controller, const BencodedDict& message) {
        auto request = std::make_shared<Request>();
        request->message = message;
        CoTask::EagerTask task = controller.ProcessMessage(request);
        while (!task.Finished()) task.ResumeInnermost();
        return request;
    }
    // The master's opening request as the slave receives it.
    BencodedDict OpeningRequest() {
        BencodedDict reply;
        MC().GenerateInitialRequest(reply);
        return OverTheWire(reply);
    }

    struct Turn {
        bool fromMaster;
        std::string name;
        BencodedDict message;
    };
    struct Conversation {
        std::vector<Turn> turns;
        // The side whose request ended the merge, and whether it failed
        // (result false) rather than having nothing more to say.
        bool endedOnMaster = false;
        bool failed = false;
        // "M:get_root S:root ...".
        std::string Names() const {
            std::string out;
            for (const Turn& t : turns) {
                if (!out.empty()) out += ' ';
                out += t.fromMaster ? "M:" : "S:";
                out += t.name;
            }
            return out;
        }
        size_t Count(const std::string& name) const {
            size_t n = 0;
            for (const Turn& t : turns) n += t.name == name ? 1 : 0;
            return n;
        }
    };

    // Makes the controllers when there are none, then passes the opening
    // request and every reply to the other side until one side ends the
    // merge; received entries go into the receiving copy after each message.
    Conversation Converse(size_t maxTurns = 100000) {
        if (!masterController || !slaveController) MakeControllers();
        Conversation c;
        BencodedDict message = OpeningRequest();
        c.turns.push_back({true, MessageName(message), message});
        bool toSlave = true;
        while (c.turns.size() <= maxTurns) {
            SyncFolderMergeController& receiver = toSlave ? SC() : MC();
            Folder& copy = toSlave ? S() : M();
            const std::shared_ptr<Request> request = Run(receiver, message);
            copy.ApplyReceived(receiver);
            if (!request->result || request->reply.Get("m") == nullptr) {
                c.endedOnMaster = !toSlave;
                c.failed = !request->result;
                return c;
            }
            message = OverTheWire(request->reply);
            c.turns.push_back({!toSlave, MessageName(message), message});
            toSlave = !toSlave;
        }
        ADD_FAILURE() << "no end after " << maxTurns << " messages: " << c.Names().substr(0, 2000);
        return c;
    }

    std::shared_ptr<TransferSettings> defaults = std::make_shared<TransferSettings>(nullptr);
    std::unique_ptr<Folder> masterFolder;
    std::unique_ptr<Folder> slaveFolder;
    std::unique_ptr<SyncFolderMergeController> masterController;
    std::unique_ptr<SyncFolderMergeController> slaveController;

private:
    int32_t savedMaxTimeDiff_ = 600;
};

}  // namespace merge_fixture

