// APIv1 file-tree and download methods.

#include "api/SyncApiFiles.h"

#include <cstdlib>
#include <memory>

#include "api/ApiDiskPath.h"
#include "api/ApiValues.h"
#include "api/TransferSelector.h"
#include "core/base/CoreServices.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/peers/SyncPeer.h"
#include "errors/SyncErrors.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "torrent/BaseTorrent.h"
#include "torrent/TorrentController.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"

namespace SyncApi {

namespace {

// Answers requests about a folder's file tree and the running downloads, and turns per-file
// choices into calls on the folder's files controller. The tree methods first find the transfer,
// then its controller, then the entry through EntryAt, and render the result as JSON into the
// reply. A path that matches nothing gives an empty result in the two reading methods, but
// kInvalidParameter in SetFilePrefs, which has to act on an entry. The torrent methods go to the
// core's torrent controller instead and reply with empty figures when there is no core.
bool FlagParam(const BencodedDict& params, const char* key, bool fallback) {
    const BencEntity* value = params.Get(key);
    return value == nullptr ? fallback : std::atoi(value->GetString().c_str()) != 0;
}

// Stricter than FlagParam: the text must be exactly "True". A "1" counts as set for FlagParam and
// not here, while "True" reads as 0 through atoi and so counts as unset there.
bool ExactTrue(const BencodedDict& params, const char* key) {
    const BencEntity* value = params.Get(key);
    return value != nullptr && value->GetString() == "True";
}

// Null both when the tree has no root and when the path finds nothing, so callers need one test
// only.
SyncFileEntry* EntryAt(const SyncFilesController& fc, const std::string& path) {
    SyncFileEntry* root = fc.GetRootEntry();
    return root != nullptr ? root->FindByPath(path, fc.GetDelimiter()) : nullptr;
}

}  // namespace

std::string FileListingJson(BaseTransfer& transfer, const SyncFileEntry* entry, bool listChildren) {
    if (!listChildren) {
        BencodedDict out;
        if (entry != nullptr) ApiValues::SerializeFileEntry(*entry, out, transfer);
        return BencToJson(out);
    }
    // One entry's dictionary at a time, written out and dropped: a folder of
    // many children never holds all of them as dictionaries at once.
    std::string text = "[";
    // The emitter writes straight into text, so the commas pushed by append and the emitted
    // dictionaries land in one string in call order.
    BencodedEmitter emitter(&text);
    const auto append = [&](const SyncFileEntry& item) {
        // Only the opening bracket makes the size 1, so the first item gets no comma and each
        // later one does.
        if (text.size() > 1) text.push_back(',');
        BencodedDict dict;
        emitter.EmitJson(ApiValues::SerializeFileEntry(item, dict, transfer));
    };
    if (entry != nullptr) {
        // The parent test separates the root from a plain file: an entry without a parent is
        // listed by its children whatever IsFolder says. A folder without a children array gives
        // "[]".
        if (entry->GetParent() != nullptr && !entry->IsFolder()) {
            append(*entry);
        } else if (const FileEntryArray* children = entry->GetChildrenArray()) {
            for (auto it = children->begin(); it != FileEntryArray::end(); ++it) append(**it);
        }
    }
    text.push_back(']');
    return text;
}

Error GetFiles(const BencodedDict* params, std::string& reply) {
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    if (!fc) return kInvalidParameter;
    // A null entry is passed on rather than refused: FileListingJson then renders an empty list,
    // or an empty dictionary when list_children is 0.
    const SyncFileEntry* entry = EntryAt(*fc, params->GetStringCopy("path"));
    reply = FileListingJson(*transfer, entry, FlagParam(*params, "list_children", true));
    return kOk;
}

Error GetFilePieces(const BencodedDict* params, std::string& reply) {
    int code = kInvalidParameter;
    BaseTransfer* transfer = FindFolderOrJob(*params, code);
    if (transfer == nullptr) return code;
    const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    if (!fc) return kInvalidParameter;
    const SyncFileEntry* entry = EntryAt(*fc, params->GetStringCopy("path"));
    BencodedList out;
    // A missing entry, a folder, an empty file and a file with no piece held all reply with the
    // same empty list, so the caller can't tell them apart.
    if (entry != nullptr && entry->GetType() == FT_FILE && entry->GetSize() != 0 && entry->GetHavePieces() != 0) {
        const uint32_t total = entry->GetTotalPieces();
        const bool complete = entry->GetHavePieces() == total;
        // A complete file needs no bitmap: each index up to total is listed directly.
        const ByteVector bitmap = complete ? ByteVector() : entry->GetPieces(*fc->GetShareContextShared());
        for (uint32_t i = 0; i < total; ++i) {
            // Pieces are stored lowest bit first: piece 10 is byte 1, bit 2. A first byte of 5
            // means pieces 0 and 2 are held. A bitmap shorter than total counts the pieces beyond
            // its end as not held, and the size test must come before the byte is read.
            const bool held = complete || (i / 8 < bitmap.size() && (bitmap[i / 8] >> (i % 8) & 1) != 0);
            if (held) out.AppendInt64(i);
        }
    }
    reply = BencToJson(out);
    return kOk;
}

Error SetFilePrefs(const BencodedDict* params, std::string& reply) {
    if ((params->Get("id") == nullptr && params->Get("secret") == nullptr) || params->Get("path") == nullptr)
        return kMissingParameter;
    BaseTransfer* folder = FindFolder(*params);
    if (folder == nullptr) return kInvalidParameter;
    const std::string fsPath = params->GetStringCopy("fs_path");
    const bool download = FlagParam(*params, "download", false);
    const bool always = FlagParam(*params, "always_download", false);
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    SyncFileEntry* entry = fc ? EntryAt(*fc, params->GetString("path")) : nullptr;
    if (entry == nullptr) return kInvalidParameter;
    // "download" only decides between stopping and selecting; with either flag set the entry is
    // selected, and only always_download is handed on. With both absent or 0 the download is
    // stopped and fs_path is not looked at.
    if (!download && !always) {
        if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy())
            strategy->StopDownloadingEntry(entry);
        reply = "[]";
        return kOk;
    }
    // The disk path the file goes to is checked where it leads, as the
    // folder paths are; the agent's own storage is never a destination.
    std::string resolved;
    if (!fsPath.empty()) {
        const SYNC_ERROR refused = ApiDiskPath::Check(fsPath, 0, resolved);
        // A refused disk path is reported inside a successful reply, and nothing has been selected
        // yet. Without an fs_path, resolved stays empty and no check is made.
        if (refused != SE_NO_ERROR) {
            BencodedDict out;
            out.InsertInt64("error", static_cast<int64_t>(refused));
            const std::string message = SyncErrorMessage(refused);
            out.InsertString("message", message.data(), static_cast<int64_t>(message.size()));
            reply = BencToJson(out);
            return kOk;
        }
    }
    // A virtual folder's files are selected without the always flag: its
    // controller takes none (and stops the agent on one).
    fc->SelectFileForDownload(entry, always && !fc->IsVirtual(), resolved);
    reply = "[]";
    return kOk;
}

Error GetNumActiveTorrents(const BencodedDict*, std::string& reply) {
    const CoreServices* core = CoreServices::Get();
    BencodedDict out;
    // This count has no type filter, whereas GetActiveTorrents lists BaseTorrentFile objects only,
    // so the two figures may differ.
    out.InsertInt64("num", core ? static_cast<int64_t>(core->GetTorrentController().GetTorrentCount()) : 0);
    reply = BencToJson(out);
    return kOk;
}

Error GetActiveTorrents(const BencodedDict* params, std::string& reply) {
    const bool filePieces = ExactTrue(*params, "file_pieces_info");
    const bool connections = ExactTrue(*params, "torrent_connections");
    BencodedDict out;
    // The list lives inside out and is filled in place; without a core the reply still has an
    // empty "torrents" list.
    BencodedList& list = out.InsertList("torrents");
    const CoreServices* core = CoreServices::Get();
    if (core != nullptr) {
        for (Torrent* loaded : core->GetTorrentController().GetLoadedTorrents()) {
            const auto* torrent = dynamic_cast<const BaseTorrentFile*>(loaded);
            if (torrent == nullptr) continue;
            BencodedDict& item = list.AppendDict();
            const std::string& path = torrent->GetPath();
            item.InsertString("path", path.data(), static_cast<int64_t>(path.size()));
            item.InsertCString("state", BaseTorrentFile::StateName(torrent->GetState()));
            if (filePieces) {
                // A torrent whose entry reference yields null gets neither piece field, rather
                // than zeros.
                if (const SyncFileEntry* entry = torrent->GetEntryRef().Get()) {
                    const bool withPieces = entry->IsFileOrStream() && entry->GetSize() != 0;
                    item.InsertInt64("have_pieces", withPieces ? entry->GetHavePieces() : 0);
                    item.InsertInt64("total_pieces", entry->GetTotalPieces());
                }
            }
            if (connections) {
                BencodedList& peers = item.InsertList("peer_connections");
                for (const std::shared_ptr<TorrentPeer>& peer : torrent->GetPeers()) {
                    if (!peer) continue;
                    const std::string id = peer->GetPeerID().ToBase32();
                    peers.AppendString(id.data(), id.size());
                }
            }
        }
    }
    reply = BencToJson(out);
    return kOk;
}

}  // namespace SyncApi
