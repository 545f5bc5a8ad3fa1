#pragma once
// What the post-download jobs ask of a torrent whose data is complete; the
// job holds it until it is gone.
//
// Threads: created and released on the core thread; the post-download job
// that holds one reads it on its disk worker (the accessors below must not
// change while a job holds the torrent).

#include <cstdint>
#include <memory>
#include <string>

#include "fs/SyncFileEntry.h"

class ErrorInfo;
class FSMeta;
class SyncHandle;

class FinishedTorrent {
public:
    virtual ~FinishedTorrent() = default;
    // A single file sent outside the piece swarm: its bytes come from the
    // data source, not from a partial file.
    virtual bool IsDirect() const = 0;
    // The file the torrent wrote: the entry's partial file, or the target
    // itself when the torrent wrote in place.
    virtual std::string GetFilePath() const = 0;
    virtual bool IsInTargetDirectory() const { return false; }
    // The download brings back a copy from the folder's archive.
    virtual bool IsArchiveRestore() const { return false; }
    // The whole-file hash of the bytes written, when the sender named one and
    // they were checked against it; empty otherwise.
    virtual ByteVector GetCheckedContentHash() const { return {}; }
    // The first status given is kept.
    virtual void SetErrorStatus(const SyncFileEntry::ErrorStatus& /*status*/) {}
    virtual void OnFileMoved(const std::string& /*targetPath*/) {}
    // Direct transfers: writes size bytes into the descriptor from offset 0;
    // false with error set when the data could not be written.
    virtual bool WriteData(int /*fd*/, uint64_t /*size*/, ErrorInfo* /*error*/) { return false; }
    // The same into a storage reached through handles (a cloud folder): one
    // write of the bytes with the file's metadata.
    virtual bool WriteDataWithMeta(SyncHandle& /*handle*/, uint64_t /*size*/, const FSMeta& /*meta*/,
                                   ErrorInfo* /*error*/) {
        return false;
    }
    // A torrent that wrote in place through a storage's handle (its upload
    // still open): that handle, open, or null with error set; and the
    // closing of the torrent's handles once the job is done with it.
    virtual std::shared_ptr<SyncHandle> OpenWrittenHandle(ErrorInfo* /*error*/) { return nullptr; }
    virtual void CloseWrittenHandles() {}
    // Disk worker: the upload that handle holds open ends, for a download
    // whose bytes do not become the file.
    virtual void EndWrittenUpload() {}
};
