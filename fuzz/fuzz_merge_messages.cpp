// The tree-merge messages a logged-in peer sends, one after another, to one
// side of a merge over a small folder: the handshake, the conversion
// tables, the fast and the full merge's nodes and files, the availability.
// Each message runs to the end of its handling, and what it brought goes
// into the tree as the transfer puts it there. Nothing may crash, read past
// a message or loop for good.
//
// Input: one byte of choices (bit 0 master, bit 1 SHA-256 entries, bit 2 a
// folder with entries), then messages, each a BE16 length and that many
// bytes of a bencoded dictionary.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzFolder.h"
#include "core/NullTransfer.h"
#include "core/peers/SyncFolderMergeController.h"
#include "core/peers/SyncPeer.h"
#include "settings/GlobalSettingsValues.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/time/CoreClock.h"

namespace {

constexpr uint32_t kRemoteVersion = 0x04000000u;

// The local copy of the folder and its side of the merge.
struct Side {
    Side(bool master, int hashingAlgo, bool withEntries) : folder(fuzzfolder::MakePeer(0x10), hashingAlgo, "/srv/f") {
        if (withEntries) {
            SyncFileEntry* dir = folder.Add(&folder.tree->Root(), "d", FT_DIRECTORY, 5);
            folder.Add(dir, "f", FT_FILE, 6);
            folder.Add(&folder.tree->Root(), "g", FT_FILE, 7);
        }
        transfer.settings = folder.settings;
        transfer.controller = folder.files;
        remote = std::make_shared<SyncPeer>(folder.settings, fuzzfolder::MakePeer(0x60), &transfer, kPeerPlain, nullptr);
        remote->SetVersion(kRemoteVersion);
        controller = std::make_unique<SyncFolderMergeController>(folder.settings, folder.files, folder.tree.get(),
                                                                 master, folder.ctx, "fuzz", true, ByteVector(),
                                                                 remote);
    }
    ~Side() {
        controller.reset();
        remote.reset();
    }

    // What the transfer does with a handled message's entries.
    void ApplyReceived() {
        SyncFileEntryTree& tree = *folder.tree;
        std::vector<SyncFileEntry>& received = controller->GetReceivedEntries();
        for (const SyncFileEntry& entry : received) {
            const std::string path = entry.GetPath();
            const SyncFileEntry* local = path == "/" ? &tree.Root() : tree.FindByPath(path);
            if (local != nullptr && !entry.IsNewerThan(*local, *folder.ctx, false)) continue;
            tree.UpdateFromCopy(entry);
        }
        received.clear();
    }

    fuzzfolder::Folder folder;
    NullTransfer transfer;
    std::shared_ptr<SyncPeer> remote;
    std::unique_ptr<SyncFolderMergeController> controller;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const bool ground = [] {
        g_coreSettings.sync_max_time_diff = 600;
        CoreWallNow = 1700000000;
        return true;
    }();
    (void)ground;
    const uint8_t choices = data[0];
    Side side((choices & 1) != 0, (choices & 2) ? 2 : 1, (choices & 4) != 0);
    if (choices & 1) {
        BencodedDict opening;
        side.controller->GenerateInitialRequest(opening);
    }
    for (size_t at = 1; at + 2 <= size;) {
        const size_t n = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
        at += 2;
        auto request = std::make_shared<SyncFolderMergeController::Request>();
        request->message = BencodedDict(ByteVector(data + at, data + at + n));
        at += n;
        CoTask::EagerTask task = side.controller->ProcessMessage(request);
        while (!task.Finished()) task.ResumeInnermost();
        side.ApplyReceived();
        if (!request->result) break;
    }
    return 0;
}
