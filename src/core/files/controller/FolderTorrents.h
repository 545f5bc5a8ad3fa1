#pragma once
// A folder's loading of torrent objects and its admission of peers to them:
// the skip rules a file must pass before a torrent downloads or seeds it,
// the rules a peer's request by path or entry must pass, what happens when a
// torrent's metadata could not be read, and the forced full indexing of
// hashless files a peer or a setting asks for. It owns no state: the core's
// torrent registry is the only record of loaded torrents; it reads the
// controller's settings, share context, strategy, mutex file and tree, and
// queues its indexing and metadata jobs as the controller's jobs.
//
// Threads: the core thread with the core lock held.

#include <cstdint>
#include <string>

#include "core/files/folder/JobInfoTree.h"
#include "torrent/TorrentFolder.h"

class ByteVector;
class FSBridgeImplBase;
class SyncFileEntry;
class SyncFilesController;
class Torrent;
class TorrentLoginRequisites;

class FolderTorrents {
public:
    using TorrentLoad = TorrentFolder::TorrentLoad;
    // Peers up to this version cannot take a file without a hash; versions
    // compared as unsigned numbers.
    static constexpr uint32_t kOldPeerVersionMax = 0x0202FFFF;

    explicit FolderTorrents(SyncFilesController& fc) : fc_(fc) {}
    FolderTorrents(const FolderTorrents&) = delete;
    FolderTorrents& operator=(const FolderTorrents&) = delete;

    // The skip rules; existing is the entry's loaded torrent, else null.
    SYNC_ERROR CheckCanLoad(SyncFileEntry& entry, const Torrent* existing);
    // Builds, starts and registers a torrent of kind (0 to 2 direct, 4
    // archive, any other piece exchange) once the skip rules allow it.
    TorrentLoad Load(SyncFileEntry& entry, int32_t kind);
    // A peer's request by folder-relative path; only a safe path is looked up.
    TorrentLoad GetForPath(const std::string& relativePath, const TorrentLoginRequisites& requisites, int32_t kind,
                           uint32_t peerVersion);
    // The admission rules.
    TorrentLoad GetForEntry(SyncFileEntry& entry, const TorrentLoginRequisites& requisites, int32_t kind,
                            uint32_t peerVersion);
    // False makes the torrent fail itself ("metadata not loaded").
    bool OnMetadataLoaded(Torrent* torrent, SyncFileEntry* entry, bool present, bool parsed);

    bool IsWaitingFullIndexFromRemote(const SyncFileEntry& entry) const;
    // This agent's own version that it has not hashed (not a member of its
    // cluster): only this agent could serve it, as every other holder waits
    // for its hash.
    bool IsOwnUnhashedVersion(const SyncFileEntry& entry) const;
    // A finished download of the entry waits to be put in place: its torrent
    // has left the registry, and a new one would write into the partial
    // file as it becomes the live file.
    bool IsBeingPlaced(const SyncFileEntry& entry) const;
    // The end of the upload a download of the entry's path kept for a resume
    // is pending: a new download would begin an upload of the same object.
    bool IsEndingKeptUpload(const SyncFileEntry& entry) const;
    // The object in place of a cloud folder's entry changed, or the entry
    // went: the downloads of its version are abandoned, and with none
    // loaded, the upload one kept for a resume ends (QueueKeptUploadEnd).
    void AbandonDownloads(const SyncFileEntry& entry, const char* reason);
    // Queues the end of the upload a download kept under diskPath for a
    // resume, the tree path marked (IsEndingKeptUpload) until that end's
    // completion. The store may take long to answer: the end runs on a pool
    // worker and holds neither the folder's root nor a disk pool, so the
    // folder's other jobs, its disk steps and its saves go on meanwhile.
    // False when an end of the path is pending already: it ends what is
    // kept, and no upload began since.
    bool QueueKeptUploadEnd(const std::string& diskPath, const JobInfoTree::Path& treePath);
    // A pool worker: ends the upload a download kept under path for a resume
    // (the store's abort); none kept is no failure. A failure is logged
    // under the folder's name.
    static void EndKeptUpload(const FSBridgeImplBase& bridge, const std::string& path, const ByteVector& folderName);
    // A hashless local file of a writable folder is indexed in full.
    void ForceFullIndexing(SyncFileEntry* entry);
    // Lazy indexing was switched off: every hashless local file is indexed.
    void IndexFilesWithoutHash();
    // Created files of the tree that are not on disk, and their bytes.
    void CountMissingFiles(uint32_t& count, uint64_t& bytes) const;

private:
    // The entry's version, which no one serves, is taken as it stood here;
    // the check of the path that follows records what the disk holds.
    void GiveUpUnserved(SyncFileEntry& entry);

    SyncFilesController& fc_;
};
