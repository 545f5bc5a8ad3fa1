/*
 * Writes an id into a small file and later checks that the file still holds it, to tell whether a
 * folder still belongs to this share. The public operations hold opLock_ throughout, work on a
 * copy of the fields and store it back; DoVerify, DoWrite and DoVerifyOrWrite do the file work on
 * that copy. An id may end in a cluster version, which lets DoVerify tell an older or newer file
 * from a foreign one. Load and Serialize carry the state between runs as a bencoded dictionary.
 */
#include "fs/MutexFileRecord.h"

#include <cerrno>
#include <cstring>

#include "fs/FSBridge.h"
#include "fs/SyncTypes.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/Handle.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/codec/ByteOrder.h"
#include "util/memory/ByteVector.h"
#include "util/posix/ReplaceFile.h"
#include "util/print/LogPrint.h"

namespace {

// Width of the instance value and of the cluster version, each stored in the id as a little-endian
// 64-bit number.
constexpr size_t kVersionBytes = 8;
// One read covers any id, since its length is kept in 8 bits and so is at most 255.
constexpr uint64_t kReadSize = 4096;
// Asks storage that keeps file attributes to let the file go.
constexpr uint32_t kDeleteAttributes = 128;
constexpr mode_t kFileMode = 0644;

// The handle's error under the given code.
ErrorInfo WithCode(const ErrorInfo& error, SYNC_ERROR code) {
    // Only the code changes. The system error survives, and Remove depends on it to tell a missing
    // file from one that could not be examined.
    ErrorInfo out = error;
    out.code = code;
    return out;
}

// Success means code 0, no system error and a 2xx status.
bool Failed(const ErrorInfo& e) { return e.HasError(); }

// The bridges whose paths are local files that rename can replace.
bool ReplacesByRename(const FSBridgeImplBase& bridge) {
    // Both tests are needed: a bridge may support renaming without its paths being local ones that
    // ReplaceFile can work on.
    return bridge.SupportsRename() && dynamic_cast<const FSBridgeImpl*>(&bridge) != nullptr;
}

}  // namespace

// Builds the id as share id, then the instance value if it is not 0, then the cluster version if
// given. A 20-byte share id with both gives 20 + 8 + 8 = 36 bytes, if the maximum length allows
// it. A part that does not fit is left out whole, never cut.
MutexFileRecord::MutexFileRecord(std::string path, const ByteVector& shareId, uint64_t instanceValue,
                                 std::optional<uint64_t> clusterVersion, bool overwrite, bool unbuffered)
    : path_(std::move(path)), unbuffered_(unbuffered), derived_(false) {
    size_t n = 0;
    if (shareId.size() <= kMaxIdLength) {
        if (!shareId.empty()) std::memcpy(fields_.id, shareId.data(), shareId.size());
        n = shareId.size();
    }
    if (instanceValue != 0 && shareId.size() <= kMaxIdLength - kVersionBytes) {
        ByteOrder::StoreLE64(fields_.id + n, instanceValue);
        n += kVersionBytes;
    }
    if (clusterVersion && n + kVersionBytes <= kMaxIdLength) {
        ByteOrder::StoreLE64(fields_.id + n, *clusterVersion);
        n += kVersionBytes;
    }
    fields_.idLength = static_cast<uint8_t>(n);
    // The version lives in the id's last 8 bytes; without room for it the
    // record holds none.
    if (n > kVersionBytes) fields_.clusterVersion = clusterVersion;
    fields_.overwrite = overwrite;
}

MutexFileRecord::MutexFileRecord(std::string path, const ByteVector& shareId, bool unbuffered)
    : MutexFileRecord(std::move(path), shareId, 0, std::nullopt, false, unbuffered) {}

// Makes a record for a file beside the shared one, named by the suffix. Its id is the shared id
// without the last 8 bytes, so 36 bytes become 28, and it holds no cluster version. Unless stored
// state is given, it also takes over the shared record's written and overwrite flags.
MutexFileRecord::MutexFileRecord(const MutexFileRecord& shared, const std::string& suffix, const BencodedDict* stored)
    : path_(shared.path_ + suffix), unbuffered_(shared.unbuffered_), derived_(true) {
    Fields f = shared.Copy();
    f.clusterVersion.reset();
    if (f.idLength > kVersionBytes) {
        f.idLength = static_cast<uint8_t>(f.idLength - kVersionBytes);
    } else {
        // Stripping would leave an id that any file matches: keep it whole.
        LogPrintMasked(LOG_FILES, "MUTEX[%s]: shared id of %d bytes kept whole", path_.c_str(), int(f.idLength));
    }
    fields_ = f;
    // Has to follow the assignment, because Load starts from the current fields and keeps the id
    // when the dictionary has none.
    if (stored) Load(*stored);
}

MutexFileRecord::Fields MutexFileRecord::Copy() const {
    // fieldLock_ is held just for the copy, while opLock_ is held across file work. The getters
    // therefore never wait for the disk, and see the state as it was before a running operation
    // until that operation stores its result.
    std::lock_guard<std::mutex> hold(fieldLock_);
    return fields_;
}

void MutexFileRecord::Store(const Fields& fields) {
    std::lock_guard<std::mutex> hold(fieldLock_);
    fields_ = fields;
}

bool MutexFileRecord::IsWritten() const { return Copy().written; }
bool MutexFileRecord::IsOverwrite() const { return Copy().overwrite; }

std::string MutexFileRecord::GetId() const {
    const Fields f = Copy();
    return std::string(reinterpret_cast<const char*>(f.id), f.idLength);
}

std::optional<uint64_t> MutexFileRecord::GetClusterVersion() const { return Copy().clusterVersion; }

// Missing flags read as false, but a missing or empty id and a missing version leave the present
// values alone. That is what lets a derived record, which saves neither, keep the id it got from
// the shared one.
void MutexFileRecord::Load(const BencodedDict& dict) {
    std::lock_guard<std::mutex> op(opLock_);
    Fields f = Copy();
    f.written = dict.GetBool("wr", false);
    f.overwrite = dict.GetBool("ovr", false);
    bool dropped = false;
    const std::string_view id = dict.GetStringView("id");
    if (id.size() > kMaxIdLength) {
        LogPrintMasked(LOG_FILES, "MUTEX[%s]: stored id of %d bytes dropped", path_.c_str(), int(id.size()));
        dropped = true;
    } else if (!id.empty()) {
        std::memcpy(f.id, id.data(), id.size());
        f.idLength = static_cast<uint8_t>(id.size());
    }
    if (const BencEntity* cver = dict.Get("cver")) {
        const int64_t value = cver->GetInt64(0);
        if (f.idLength > kVersionBytes) {
            // Serialize writes the version as a signed number; the cast back restores the same 64
            // bits, even for values above the signed range.
            f.clusterVersion = static_cast<uint64_t>(value);
        } else {
            LogPrintMasked(LOG_FILES, "MUTEX[%s]: stored cluster version beside an id of %d bytes dropped",
                           path_.c_str(), int(f.idLength));
            dropped = true;
        }
    }
    if (dropped) {
        // What is on disk was written from other state: write it anew.
        f.written = false;
        // With written false and overwrite true, the next Check goes to DoVerifyOrWrite, which
        // then skips the comparison and writes the file.
        f.overwrite = true;
    }
    Store(f);
}

void MutexFileRecord::Serialize(BencodeWriter& writer) const {
    const Fields f = Copy();
    writer.WriteCString("wr");
    writer.WriteInt(f.written ? 1 : 0);
    writer.WriteCString("ovr");
    writer.WriteInt(f.overwrite ? 1 : 0);
    // The id of a derived record is worked out from the shared record on construction, so it is
    // not saved a second time.
    if (derived_) return;
    writer.WriteCString("id");
    writer.WriteString(f.id, f.idLength);
    if (f.clusterVersion) {
        writer.WriteCString("cver");
        writer.WriteInt64(static_cast<int64_t>(*f.clusterVersion));
    }
}

// Once the file has been written, a missing one is reported as SE_SYNC_ID_DELETED and not made
// again. VerifyOrWrite differs here: it writes a missing file anew.
ErrorInfo MutexFileRecord::Check(const FSBridgeImplBase& bridge) {
    std::lock_guard<std::mutex> op(opLock_);
    Fields f = Copy();
    ErrorInfo r = f.written ? DoVerify(bridge, f, false) : DoVerifyOrWrite(bridge, f);
    Store(f);
    return r;
}

ErrorInfo MutexFileRecord::CheckClusterVersion(const FSBridgeImplBase& bridge, bool create, uint64_t clusterVersion) {
    std::lock_guard<std::mutex> op(opLock_);
    Fields f = Copy();
    // A record without a version ignores the argument. Otherwise the number and the last 8 bytes
    // of the id must change together, since DoVerify compares the bytes first and the number
    // after.
    if (f.clusterVersion) {
        f.clusterVersion = clusterVersion;
        ByteOrder::StoreLE64(f.id + f.idLength - kVersionBytes, clusterVersion);
    }
    ErrorInfo r = f.written ? DoVerify(bridge, f, create) : DoVerifyOrWrite(bridge, f);
    Store(f);
    return r;
}

ErrorInfo MutexFileRecord::Verify(const FSBridgeImplBase& bridge, bool create) {
    std::lock_guard<std::mutex> op(opLock_);
    Fields f = Copy();
    ErrorInfo r = DoVerify(bridge, f, create);
    Store(f);
    return r;
}

ErrorInfo MutexFileRecord::Write(const FSBridgeImplBase& bridge) {
    std::lock_guard<std::mutex> op(opLock_);
    Fields f = Copy();
    ErrorInfo r = DoWrite(bridge, f);
    Store(f);
    return r;
}

ErrorInfo MutexFileRecord::VerifyOrWrite(const FSBridgeImplBase& bridge) {
    std::lock_guard<std::mutex> op(opLock_);
    Fields f = Copy();
    ErrorInfo r = DoVerifyOrWrite(bridge, f);
    Store(f);
    return r;
}

// Succeeds when the file begins with the id; bytes after it are ignored. With create set, a
// missing file is written instead of reported. An older cluster version on disk also leads to a
// write, so a verification can change the file and the written flag.
ErrorInfo MutexFileRecord::DoVerify(const FSBridgeImplBase& bridge, Fields& f, bool create) const {
    const SyncFileInfo info = bridge.GetFileInfo(path_, 0);
    if (!info.Exists()) {
        if (create) return DoWrite(bridge, f);
        LogPrintMasked(LOG_FILES, "MUTEX[%s]: mutex file not found", path_.c_str());
        return WithCode(info.GetError(), SE_SYNC_ID_DELETED);
    }

    std::shared_ptr<SyncHandle> handle = bridge.OpenHandle(path_, FT_FILE);
    // Opened for writing although it is only read, so a file that could not be updated later
    // already fails here.
    if (!handle->Open(OpenMode::ReadWriteExisting, unbuffered_)) {
        const ErrorInfo& err = handle->GetLastError();
        LogPrintMasked(LOG_FILES, "MUTEX[%s]: unable to get write handle to mutex file, error %O, unbuffered %d",
                       path_.c_str(), &err, int(unbuffered_));
        // Running out of descriptors says nothing about the file, so it gets its own code and is
        // not taken for denied access.
        if (!bridge.IsCloud() && err.system_error == EMFILE) return ErrorInfo(SE_TOO_MANY_OPEN_FILES);
        return WithCode(err, SE_SYNC_ID_ACCESS_DENIED);
    }

    // Aligned memory and a whole 4096-byte length, as unbuffered reads usually require; n is
    // smaller when the file is shorter.
    AlignedBuf buffer(AlignedBufPool::Allocate(kReadSize, false), kReadSize);
    if (!buffer.buffer) return ErrorInfo(SE_SYNC_ID_ACCESS_DENIED, "out of memory");
    IOResult read;
    const uint32_t n = handle->ReadAt(buffer.data(), uint32_t(kReadSize), 0, &read);
    if (read.HasError()) {
        const ErrorInfo& err = read;
        LogPrintMasked(LOG_FILES, "MUTEX[%s]: unable to read from mutex file, error %O unbuffered %d", path_.c_str(),
                       &err, int(unbuffered_));
        return WithCode(read, SE_SYNC_ID_ACCESS_DENIED);
    }
    const uint8_t* data = buffer.data();
    if (n >= f.idLength && std::memcmp(data, f.id, f.idLength) == 0) return ErrorInfo();

    ErrorInfo result(SE_SYNC_ID_CORRUPTED);
    if (f.clusterVersion && n >= f.idLength) {
        const size_t prefix = f.idLength - kVersionBytes;
        // The part before the version must match, or the file belongs to something else. With 5 in
        // the record, a 3 on disk is overwritten by 5, while a 7 gives SE_CLUSTER_VERSION_IS_OLD
        // and leaves the file alone.
        if (std::memcmp(data, f.id, prefix) == 0) {
            const uint64_t onDisk = ByteOrder::LoadLE64(data + prefix);
            if (onDisk < *f.clusterVersion) {
                LogPrintMasked(LOG_FILES, "MUTEX[%s]: upgrading cluster version to %t", path_.c_str(),
                               *f.clusterVersion);
                // Closes this function's handle before DoWrite replaces or reopens the same path.
                handle.reset();
                return DoWrite(bridge, f);
            }
            if (onDisk > *f.clusterVersion) {
                LogPrintMasked(LOG_FILES, "MUTEX[%s]: cluster version %t is newer than my %t", path_.c_str(), onDisk,
                               *f.clusterVersion);
                return ErrorInfo(SE_CLUSTER_VERSION_IS_OLD);
            }
        }
    }
    const ByteVector found(data, n < f.idLength ? n : f.idLength);
    LogPrintMasked(LOG_FILES, "MUTEX[%s]: share id mismatch, %D != %O", path_.c_str(), f.id, int(f.idLength), &found);
    return result;
}

ErrorInfo MutexFileRecord::DoWrite(const FSBridgeImplBase& bridge, Fields& f) const {
    // Cleared first, so each failing return leaves the record unwritten; only the end of the
    // function sets it again.
    f.written = false;
    if (ReplacesByRename(bridge)) {
        // A temporary file beside the ID file, synced and renamed over it: a
        // crash leaves the old file or the new one, never a short one.
        ReplaceFileOptions options;
        options.mode = kFileMode;
        if (const int err = ReplaceFile(path_, f.id, f.idLength, options)) {
            const ErrorInfo error{static_cast<int32_t>(err)};
            LogPrintMasked(LOG_FILES, "MUTEX[%s]: unable to write to mutex file, error %O", path_.c_str(), &error);
            return WithCode(error, SE_SYNC_ID_ACCESS_DENIED);
        }
    } else {
        std::shared_ptr<SyncHandle> handle = bridge.OpenHandle(path_, FT_FILE);
        // Buffered whatever unbuffered_ says, because the id's length is not a whole block.
        if (!handle->Open(OpenMode::ReadWrite, false)) {
            const ErrorInfo& err = handle->GetLastError();
            LogPrintMasked(LOG_FILES, "MUTEX[%s]: unable to get write handle to mutex file, error %O", path_.c_str(),
                           &err);
            return WithCode(err, SE_SYNC_ID_ACCESS_DENIED);
        }
        AlignedBuf buffer(AlignedBufPool::Allocate(kMaxIdLength, false), f.idLength);
        if (!buffer.buffer) return ErrorInfo(SE_SYNC_ID_ACCESS_DENIED, "out of memory");
        std::memcpy(buffer.data(), f.id, f.idLength);
        ErrorInfo err;
        // Emptied first, so that no tail of a longer old id remains. An empty id needs no write
        // after that.
        bool ok = handle->Truncate(0, &err);
        if (ok && f.idLength != 0) ok = handle->Write(buffer.data(), f.idLength) == f.idLength;
        if (!ok) {
            // Takes the first error found: that of the truncation, then the handle's last one,
            // then EIO, so that a failure always carries a cause.
            if (!Failed(err)) err = handle->GetLastError();
            if (!Failed(err)) err.system_error = EIO;  // a short write
            LogPrintMasked(LOG_FILES, "MUTEX[%s]: unable to write to mutex file, error %O", path_.c_str(), &err);
            return WithCode(err, SE_SYNC_ID_ACCESS_DENIED);
        }
    }
    f.written = true;
    f.overwrite = false;
    return ErrorInfo();
}

ErrorInfo MutexFileRecord::DoVerifyOrWrite(const FSBridgeImplBase& bridge, Fields& f) const {
    // Remembered beforehand, because DoVerify may write an upgraded version and set the flag
    // itself.
    const bool wasWritten = f.written;
    const SyncFileInfo info = bridge.GetFileInfo(path_, 0);
    // Only a file known to be missing, or the overwrite flag, skips the comparison. Any other
    // error from the lookup still goes to DoVerify, so a file that cannot be examined is not
    // simply replaced.
    if (!info.GetError().IsNoSuchFile() && !f.overwrite) {
        const ErrorInfo r = DoVerify(bridge, f, false);
        if (Failed(r)) return WithCode(r, SE_FS_INVALID_FOLDER_OWNERSHIP);
        // A matching file that this record had not written yet is written once more below, which
        // sets the flag.
        if (wasWritten) {
            f.written = true;
            return r;
        }
    }
    return DoWrite(bridge, f);
}

// Does nothing for a record that never wrote its file. One with a cluster version is verified
// first: a foreign file is left in place and counts as success, and a newer version is returned as
// an error with the file kept.
ErrorInfo MutexFileRecord::Remove(const FSBridgeImplBase& bridge) {
    std::lock_guard<std::mutex> op(opLock_);
    Fields f = Copy();
    if (!f.written) return ErrorInfo();
    if (f.clusterVersion) {
        const ErrorInfo v = DoVerify(bridge, f, false);
        if (v.code == SE_SYNC_ID_CORRUPTED) return ErrorInfo();  // someone else's file
        // Both tests matter: DoVerify gives this code whenever the file does not show as existing,
        // and only the system error proves that it is gone.
        if (v.code == SE_SYNC_ID_DELETED && v.IsNoSuchFile()) {
            // Already gone: nothing of ours is left.
            f.written = false;
            Store(f);
            return ErrorInfo();
        }
        if (Failed(v)) return v;
    }
    std::shared_ptr<SyncHandle> handle = bridge.OpenHandle(path_, FT_FILE);
    handle->SetAttributes(kDeleteAttributes);
    ErrorInfo err;
    // On failure nothing is stored, so the record still counts as written and a later Remove tries
    // again.
    if (!handle->Delete(false, &err)) {
        if (!Failed(err)) err = handle->GetLastError();
        return WithCode(err, SE_SYNC_ID_DELETED);
    }
    f.written = false;
    Store(f);
    return ErrorInfo();
}
