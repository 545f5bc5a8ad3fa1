#pragma once
// What a download asks of the index of files already on this machine: a
// local file with the same content, read piece by piece instead of fetched,
// and the dropping of a content whose recorded copy did not hold up. The
// core's global file index implements it and the torrent host hands it out.
//
// Threads: asked on the core thread; the callbacks are called there too.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ByteVector;
class DiskBuffer;
class ErrorInfo;
class TorrentFolder;

class LocalCopyIndex {
public:
    // What a lookup hands its caller, piece after piece: the offset, the data
    // (null: none), the error and the piece's digest; true asks for the next
    // piece. A lookup that finds nothing calls it once with (0, null, no
    // error, empty digest).
    using LookupCallback = std::function<bool(uint64_t offset, const std::shared_ptr<DiskBuffer>& data,
                                              const ErrorInfo& error, const ByteVector& digest)>;
    // Called on the core thread when a lookup found a local file: its path
    // on disk, the piece size, the caller's callback (handed over) and the
    // controller of the folder holding it. It reads the file and reports
    // through the callback.
    using FoundSource = std::function<void(const std::string& sourcePath, uint64_t pieceSize, LookupCallback callback,
                                           const std::shared_ptr<TorrentFolder>& controller)>;

    virtual ~LocalCopyIndex() = default;
    // Finds a local file with the content hash. A found file goes to found
    // (with the callback); anything else, a failure included, ends in the
    // callback's not-found call on the core thread.
    virtual void LookupFile(const ByteVector& hash, uint64_t pieceSize, LookupCallback callback,
                            FoundSource found) = 0;
    // Forgets the content's copy: it was gone or did not match.
    virtual void DropContent(const ByteVector& hash) = 0;
};
