/*
 * Finds out what the storage under a folder's root can do by trying it with a small hidden file,
 * and remembers the answers. Load restores earlier answers, TakeProbes tries those still unset and
 * Save writes out the ones that are set. An answer left unset is not a "no": the next TakeProbes
 * run tries it again, which is how temporary failures are kept apart from real refusals. One run
 * holds takingMutex_ from start to end and works on its own copy of the root, while pathMutex_ is
 * held briefly around the root that SetRootPath may change at any time.
 */
#include "fs/FSProbes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/CloudEndpointLookup.h"
#include "fs/FSBridge.h"
#include "fs/util/Handle.h"
#include "util/path/PathVector.h"
#include "fs/util/osfile/AsyncHandle.h"
#include "logging/Log.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/path/CloudPath.h"
#include "util/path/Paths.h"
#include "util/string/CStrings.h"
#include "util/string/strfmt.h"
#include "util/time/Clocks.h"
#include "util/time/MonotonicClock.h"

namespace {

// Load appends four hexadecimal digits to this; IsProbeFileName checks for the same form, so the
// two must change together.
constexpr char kProbePrefix[] = ".fsprobe";
// TakeStreamProbe writes a stream of this name and then looks for exactly this name in the
// listing.
constexpr char kStreamName[] = "com.orvanti.QuorbelAgent.test_stream";
// Odd on purpose of the measurement: a store that keeps even seconds cannot return it unchanged,
// so the first step of the mtime probe already shows a difference.
constexpr uint32_t kFirstProbeTime = 1000000001;
// Exclusive upper end: the mtime probe tries 1000000001 to 1000000127, at most 127 times, so a
// store that never returns the time it was given cannot keep the loop running.
constexpr uint32_t kProbeTimeLimit = 1000000128;
constexpr uint32_t kAioBytes = 32;
// Equal to the alignment used by AlignedBuffer. Direct I/O commonly wants the buffer address, the
// length and the file offset all aligned, and std::aligned_alloc expects a size that is a multiple
// of the alignment.
constexpr uint32_t kUnbufferedBytes = 4096;
constexpr char kFSProbesSource[] = QS_ASSERT_SOURCE("fs/FSProbes.cpp");

// File systems whose change notifications are not delivered for changes
// made by other machines (upper-case, as the local bridge reports them).
bool IsNetworkFileSystemType(const std::string& type) {
    // The comparison is exact and case-sensitive. An empty or unknown type is not in the list and
    // so counts as local.
    for (const char* t : {"NFS", "NFS4", "CIFS", "SMB2", "SMB3"})
        if (type == t) return true;
    return false;
}

}  // namespace

// Completion of the aio probe: the first completion writes one byte to the
// pipe; the probe thread polls the other end.
class ProbeAsyncIO : public AsyncIO {
public:
    ProbeAsyncIO() {
        // Both ends are non-blocking: the draining loop in Wait ends when the pipe is empty
        // instead of hanging. If the pipe cannot be made, both descriptors are -1, Ok returns
        // false and the probe is not started.
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~ProbeAsyncIO() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    bool Ok() const { return fds_[0] >= 0; }
    void BeginRequest(uint64_t) override {}
    void EndRequest(uint64_t) override {
        uint8_t expected = 0;
        // The exchange from 0 to 1 succeeds for one completion per round, so a second completion
        // before Wait clears the flag adds no byte to the pipe. The result of the write is dropped
        // deliberately: a lost byte shows up as a time-out in Wait.
        if (done_.compare_exchange_strong(expected, 1)) (void)!::write(fds_[1], "1", 1);
    }
    // Waits up to the limit; false on time-out. Drains the pipe and clears
    // the flag for the next request.
    bool Wait(std::chrono::milliseconds limit) {
        struct pollfd p = {fds_[0], POLLIN, 0};
        int rc;
        // A signal can interrupt poll without the request having ended, so EINTR must not be
        // mistaken for a time-out or an error.
        do rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        while (rc < 0 && errno == EINTR);
        // Zero is a time-out and a negative value a poll error; both are reported to the caller as
        // "not completed", and the flag stays as it is.
        if (rc <= 0) return false;
        char buf[16];
        while (::read(fds_[0], buf, sizeof buf) > 0) {
        }
        // Cleared after the pipe is drained. The same object serves the write step and then the
        // read step, and with the flag still at 1 the completion of the read would write no byte
        // and Wait would time out.
        done_.store(0);
        return true;
    }

private:
    int fds_[2] = {-1, -1};
    std::atomic<uint8_t> done_{0};
};

namespace {

// Owns memory aligned to 4096 bytes for unbuffered I/O. The data pointer is null when the
// allocation fails, so the user has to test it before use.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t size) : data(static_cast<uint8_t*>(std::aligned_alloc(4096, size))) {}
    ~AlignedBuffer() { std::free(data); }
    // A copy would free the same block twice.
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    uint8_t* data;
};

// Upper-case, high half of the byte first: the bytes 0x0A 0xF3 become "0AF3".
std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string ErrText(const ErrorInfo& e) { return e.ToString(); }

}  // namespace

// Accepts the prefix followed by exactly four upper-case hexadecimal digits, the form Load builds
// with %04X. ".fsprobe0A3F" passes; ".fsprobe0a3f", a fifth digit or a path separator does not.
bool FSProbesController::IsProbeFileName(const std::string& name) {
    // sizeof counts the terminating zero, hence the minus one: 8 characters, so a valid name has
    // 12.
    const size_t prefix = sizeof(kProbePrefix) - 1;
    if (name.size() != prefix + 4 || name.compare(0, prefix, kProbePrefix) != 0) return false;
    for (size_t i = prefix; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Walks a list of patterns separated by semicolons and stops at the first one that matches the
// endpoint. The matched pattern is stored only on a false result, and the pointer may be null.
bool FSProbesController::EndpointAllowsETags(const std::string& endpoint, const std::string& patterns,
                                             std::string* matched) {
    size_t pos = 0;
    for (;;) {
        const size_t end = patterns.find(';', pos);
        // For "ab;cd" the first round takes 2 characters from position 0, then the position
        // becomes 3 and the rest of the text, "cd", is the last pattern. A trailing semicolon
        // yields one more, empty pattern.
        const std::string pattern = patterns.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (WildcardMatch(pattern.data(), pattern.size(), endpoint.data(), endpoint.size())) {
            if (matched) *matched = pattern;
            return false;
        }
        if (end == std::string::npos) return true;
        pos = end + 1;
    }
}

// Sets the starting state from the saved dictionary; entries that are absent or of the wrong type
// leave their result unset, so TakeProbes will take them. It writes the results without taking
// takingMutex_, so it has to finish before TakeProbes or Save can run on another thread.
void FSProbesController::Load(std::shared_ptr<TransferSettings> settings, std::shared_ptr<FSBridgeImplBase> bridge,
                              const std::string& rootPath, char separator, const BencodedDict& savedState,
                              const std::string& logName, const ByteVector& peerId) {
    settings_ = std::move(settings);
    bridge_ = std::move(bridge);
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        rootPath_ = rootPath;
        separator_ = separator;
    }
    logName_ = logName;
    // Without a bridge there is nothing to probe with, and TakeProbes returns at once.
    loaded_ = bridge_ != nullptr;
    probesFileName_.clear();
    const BencEntity* entry = savedState.Get("fs_probes");
    if (entry != nullptr && entry->GetType() == BENC_DICT) {
        const auto& d = static_cast<const BencodedDict&>(*entry);
        // The decoder has two integer types, and a stored number may arrive as either.
        auto isInt = [](const BencEntity* v) { return v && (v->GetType() == BENC_INT || v->GetType() == BENC_BIGINT); };
        auto readFlag = [&d, &isInt](const char* key, Flag& flag) {
            const BencEntity* v = d.Get(key);
            if (isInt(v)) flag.Set(v->GetInt64(0) != 0);
        };
        // A stored name reaches the file system as a path component: only
        // the agent's own form is taken, never a user's name or a path.
        const BencEntity* name = d.Get("probes_file_name");
        if (name && name->GetType() == BENC_STRING && IsProbeFileName(name->GetString()))
            probesFileName_ = name->GetString();
        readFlag("get_final_path_by_handle_api", finalPathByHandle_);
        readFlag("open_create_new_api", openCreateNew_);
        readFlag("alternate_data_streams", streams_);
        readFlag("async_io", asyncIO_);
        readFlag("etags", etags_);
        if (const BencEntity* v = d.Get("mtime_resolution"); isInt(v)) {
            mtimeResolution_ = static_cast<uint32_t>(v->GetInt64(0));
            mtimeSet_ = true;
        }
        readFlag("ctime", ctime_);
        if (const BencEntity* v = d.Get("file_system_type"); v && v->GetType() == BENC_STRING) {
            fileSystemType_ = v->GetString();
            fileSystemTypeSet_ = true;
        }
        readFlag("folder_notify", folderNotify_);
        readFlag("ext_dir_info_win32", extDirInfo_);
        readFlag("opplocks", oppLocks_);
        readFlag("unbuffered_io", unbufferedIO_);
        readFlag("fake_folders", fakeFolders_);
    }
    // Reached when no acceptable name was saved. The digits come from the last two bytes of the
    // peer id: 0x0A and 0x3F give 0x0A << 8 | 0x3F = 0x0A3F and the name ".fsprobe0A3F". An id
    // shorter than two bytes gives 0000.
    if (probesFileName_.empty()) {
        const size_t n = peerId.size();
        const unsigned shortId = n >= 2 ? (static_cast<unsigned>(peerId[n - 2]) << 8 | peerId[n - 1]) : 0;
        probesFileName_ = StrFormat("%s%04X", kProbePrefix, shortId);
    }
}

// Writes the dictionary that Load reads, with the same keys; a key changed on one side alone makes
// the stored answer disappear on the next load.
void FSProbesController::Save(BencodeWriter& writer) const {
    writer.WriteCString("fs_probes");
    writer.WriteRaw("d");
    auto flag = [&writer](const char* key, const Flag& f) {
        // An unset result is left out rather than written as 0, since Load would turn a 0 into a
        // definite "no" and the probe would not be taken again.
        if (!f.set) return;
        writer.WriteCString(key);
        writer.WriteInt(f.value ? 1 : 0);
    };
    writer.WriteCString("probes_file_name");
    writer.WriteCString(probesFileName_.c_str());
    // TakeProbes holds this mutex during all its storage access, so saving does not wait for it.
    // When a run is in progress only the file name is written and the dictionary is closed;
    // results left out this way are simply unset if that state is loaded.
    std::unique_lock<std::mutex> taking(takingMutex_, std::try_to_lock);
    if (!taking.owns_lock()) {
        writer.WriteRaw("e");
        return;
    }
    flag("get_final_path_by_handle_api", finalPathByHandle_);
    flag("open_create_new_api", openCreateNew_);
    flag("alternate_data_streams", streams_);
    flag("async_io", asyncIO_);
    flag("etags", etags_);
    if (mtimeSet_) {
        writer.WriteCString("mtime_resolution");
        writer.WriteInt64(mtimeResolution_);
    }
    flag("ctime", ctime_);
    if (fileSystemTypeSet_) {
        writer.WriteCString("file_system_type");
        writer.WriteCString(fileSystemType_.c_str());
    }
    flag("folder_notify", folderNotify_);
    flag("ext_dir_info_win32", extDirInfo_);
    flag("opplocks", oppLocks_);
    flag("unbuffered_io", unbufferedIO_);
    flag("fake_folders", fakeFolders_);
    writer.WriteRaw("e");
}

// Takes pathMutex_ alone, so a move of the root does not wait for a running probe. That run goes
// on with the root it copied at its start.
void FSProbesController::SetRootPath(const std::string& path, char separator) {
    std::lock_guard<std::mutex> lock(pathMutex_);
    rootPath_ = path;
    separator_ = separator;
}

// Built from the root of the current run, not from rootPath_, so it is meaningful only while
// TakeProbes is at work.
std::string FSProbesController::ProbePath() const {
    return JoinPath(takingRoot_.data(), takingRoot_.size(), probesFileName_);
}

bool FSProbesController::IsCloudRoot() const { return CloudPathT<std::string_view>::IsCloudPath(takingRoot_); }

// Takes the probes whose results are still unset, one after the other, in the caller's thread. A
// second caller waits on takingMutex_ and then finds most results already set.
void FSProbesController::TakeProbes() {
    if (!loaded_) return;
    std::lock_guard<std::mutex> taking(takingMutex_);
    probesRun_ = true;
    {
        // The copy lets the probes below use the root without holding pathMutex_ through slow
        // storage calls. Locks are taken in the order takingMutex_, then pathMutex_; keep it that
        // way.
        std::lock_guard<std::mutex> lock(pathMutex_);
        takingRoot_ = rootPath_;
        takingSeparator_ = separator_;
    }
    SyncFileInfo root = bridge_->GetFileInfo(takingRoot_, 0);
    // A missing root decides nothing: the results stay unset for a later run, when the path may be
    // there.
    if (!root.Exists() || root.IsNotFound()) {
        LogPrintMasked(LOG_FILES, "FC[%s]: skip fs probes, path \"%s\" does not exist", logName_.c_str(),
                       takingRoot_.c_str());
        return;
    }
    // The root may be a single file. The probe file needs a folder to live in, so the parent takes
    // its place, provided the path has at least two components.
    if (!root.IsDirectory()) {
        const PathVectorT<std::string_view> path(takingRoot_, takingSeparator_);
        if (path.Count() >= 2) {
            const std::string parent = path.GetParentPath();
            std::lock_guard<std::mutex> lock(pathMutex_);
            // Unless the folder moved its root meanwhile.
            if (rootPath_ == takingRoot_) rootPath_ = parent;
            takingRoot_ = parent;
        }
    }
    LogPrintMasked(LOG_FILES, "FC[%s]: will take fs probes in path \"%s\"", logName_.c_str(), takingRoot_.c_str());
    if (takingRoot_.empty()) AssertFailed(kFSProbesSource, __LINE__, kAssertCode);

    // The order matters in two places: the mtime probe comes before the ctime probe, which uses
    // the measured resolution as its tolerance, and the file system type is read before the folder
    // notification probe, which judges by it.
    if (!openCreateNew_.set) TakeOExclProbe();
    if (!streams_.set) TakeStreamProbe();
    if (!asyncIO_.set) TakeAsyncIOProbe();
    if (!mtimeSet_) TakeMTimeProbe();
    if (!etags_.set) TakeETagsProbe();
    if (!ctime_.set) TakeCTimeProbe();
    if (!fileSystemTypeSet_) {
        fileSystemType_ = bridge_->GetFileSystemType(takingRoot_);
        fileSystemTypeSet_ = true;
    }
    if (!folderNotify_.set) TakeFolderNotifyProbe();
    // The extended directory listing and the final-path-by-handle call do
    // not exist here.
    if (!finalPathByHandle_.set) finalPathByHandle_.Set(false);
    if (!extDirInfo_.set) extDirInfo_.Set(false);
    if (!oppLocks_.set) oppLocks_.Set(false);
    if (!unbufferedIO_.set) TakeUnbufferedIOProbe();
    if (!fakeFolders_.set) TakeFakeFoldersProbe();

    // The async and unbuffered probes leave their file behind, so it is removed here once the last
    // probe is done. The result is ignored, as the file may not exist.
    bridge_->OpenHandle(ProbePath(), FT_FILE)->Delete();
}

// Checks that an exclusive create does not claim a file exists when it does not. Nothing is
// decided for a cloud root.
void FSProbesController::TakeOExclProbe() {
    if (IsCloudRoot()) return;
    const std::string path = ProbePath();
    // A file left from an interrupted run would make EEXIST the correct answer and spoil the test,
    // so it is removed first. If that fails, the result stays unset.
    if (bridge_->GetFileInfo(path, 0).Exists() && !bridge_->IsNotFound(path)) {
        LogPrintMasked(LOG_FILES,
                       "FC[%s]: found supposedly unexisting file while trying to take o_excl fs probe on path: \"%s\"",
                       logName_.c_str(), path.c_str());
        if (!bridge_->OpenHandle(path, FT_FILE)->Delete()) {
            LogPrintMasked(LOG_FILES, "FC[%s]: unable to remove file to take o_excl fs probe", logName_.c_str());
            return;
        }
    }
    auto handle = bridge_->OpenHandle(path, FT_FILE);
    // The path is known to be free here, so EEXIST is the one wrong answer. A successful open
    // passes, and so does any other error, because it says nothing false about the file's
    // existence.
    if (handle->Open(OpenMode::CreateExclusive) || handle->GetLastError().system_error != EEXIST) {
        LogPrintMasked(LOG_FILES, "FC[%s]: o_excl fs probe passed", logName_.c_str());
        openCreateNew_.Set(true);
    } else {
        LogPrintMasked(LOG_FILES, "FC[%s]: unable to open handle %d, error %s, while trying to take o_excl fs probe on path: %s",
                       logName_.c_str(), 0, ErrText(handle->GetLastError()).c_str(), path.c_str());
        if (!bridge_->IsNotFound(path))
            LogPrintMasked(LOG_FILES,
                           "FC[%s]: found file which shouldn't be created, while trying to take o_excl fs probe on path: %s",
                           logName_.c_str(), path.c_str());
        LogPrintMasked(LOG_FILES, "FC[%s]: o_excl fs probe failed", logName_.c_str());
        openCreateNew_.Set(false);
    }
    // Closed before the removal below, which goes through a handle of its own.
    handle->Close();
    if (!bridge_->OpenHandle(path, FT_FILE)->Delete())
        LogPrintMasked(LOG_FILES, "FC[%s]: unable to remove file after taking o_excl fs probe", logName_.c_str());
}

// Creates the probe file, writes 8 bytes to a named stream on it and expects the listing to show
// that stream with that size. With no stream support in the bridge, or no file, the result stays
// unset.
void FSProbesController::TakeStreamProbe() {
    if (!bridge_->SupportsStreams()) return;
    const std::string path = takingRoot_ + takingSeparator_ + probesFileName_;
    auto file = bridge_->OpenHandle(path, FT_FILE);
    if (!file->Create()) {
        LogPrintMasked(LOG_FILES, "FC[%s]: unable to create file to take stream probe, error - %s", logName_.c_str(),
                       ErrText(file->GetLastError()).c_str());
        return;
    }
    // From here on "no" is the standing answer, and every early way out below keeps it; only
    // finding the stream in the listing turns it into "yes".
    streams_.Set(false);
    auto stream = bridge_->OpenHandle(path + takingSeparator_ + kStreamName, FT_STREAM);
    bool listed = false;
    if (!stream->Open(OpenMode::Overwrite)) {
        LogPrintMasked(LOG_FILES, "FC[%s]: unable to open stream handle to take stream probe, error - %s",
                       logName_.c_str(), ErrText(stream->GetLastError()).c_str());
    } else if (stream->Write("testdata", 8) < 8) {
        LogPrintMasked(LOG_FILES, "FC[%s]: unable to write to stream while taking stream probe, error - %s",
                       logName_.c_str(), ErrText(stream->GetLastError()).c_str());
        stream->Close();
    } else {
        stream->Close();
        // Tested after Close because a buffered write may report its failure only when it is
        // flushed.
        if (stream->GetLastError().system_error != 0) {
            LogPrintMasked(LOG_FILES, "FC[%s]: unable to flush stream buffer while taking stream probe, error - %s",
                           logName_.c_str(), ErrText(stream->GetLastError()).c_str());
        } else {
            // The listing must be read while the file still exists; the search below uses the copy
            // cached in info, after the file is gone.
            SyncFileInfo info = bridge_->GetFileInfo(file->GetPath(), LOOKUP_CHECK_STORED_NAME);
            if (!info.GetStreams()) {
                LogPrintMasked(LOG_FILES, "FC[%s]: unable to list file streams while taking stream probe, error - %s",
                               logName_.c_str(), ErrText(info.GetError()).c_str());
            } else {
                listed = true;
                file->Delete();
                bool found = false;
                // Name and size must both match: "testdata" is 8 bytes, so a stream that is listed
                // but empty or cut short does not count.
                for (const auto& [name, size] : info.GetCachedStreams()) found = found || (name == kStreamName && size == 8);
                if (found) {
                    LogPrintMasked(LOG_FILES, "FC[%s]: stream probe taken, alternate streams (xattrs) supported",
                                   logName_.c_str());
                    streams_.Set(true);
                } else {
                    LogPrintMasked(LOG_FILES, "FC[%s]: unable to find probe stream, marking streams as unsupported",
                                   logName_.c_str());
                }
            }
        }
    }
    // On the listed path the file was already deleted above.
    if (!listed) file->Delete();
}

// One transfer of the probe's bytes: open, submit, wait with the time limit
// and check the count. A failure the file system reports marks async I/O as
// unsupported; a failed open or a time-out leaves the result for the next run.
bool FSProbesController::AsyncProbeStep(ProbeAsyncIO& io, const std::string& path, bool write, uint8_t* data) {
    const char* op = write ? "write" : "read";
    // Declared before the handle: a completion writes into it until the
    // handle is closed.
    IOResult result;
    auto handle = bridge_->OpenAsyncHandle(path, &io);
    if (!handle->Open(write ? OpenMode::Overwrite : OpenMode::Read) || handle->GetLastError().system_error != 0) {
        LogPrint(LOG_FILES, "FC[%s]: async_io open (%s) failed - %s", logName_.c_str(), op,
                 ErrText(handle->GetLastError()).c_str());
        return false;
    }
    // A non-zero return means the request was refused on submission, so no completion is to be
    // waited for. Otherwise the outcome arrives in result, which must not be read before Wait
    // returns true.
    const uint32_t e = write ? handle->WriteAt(data, kAioBytes, 0, &result) : handle->ReadAt(data, kAioBytes, 0, &result);
    if (e != 0) {
        LogPrint(LOG_FILES, "FC[%s]: async_io %s failed - %d", logName_.c_str(), op, static_cast<int>(e));
        asyncIO_.Set(false);
        return false;
    }
    // A completion that never comes must not hold the folder's disk
    // thread for ever: cancel and leave the result for the next run.
    if (!io.Wait(asyncWait_)) {
        LogPrint(LOG_FILES, "FC[%s]: async_io %s timed out", logName_.c_str(), op);
        // The buffer and the completion object belong to TakeAsyncIOProbe and outlive this handle,
        // as result does, so a late completion still has somewhere to go.
        handle->CancelAsync();
        return false;
    }
    if (result.system_error != 0) {
        LogPrint(LOG_FILES, "FC[%s]: async_io %s failed 2 - %s", logName_.c_str(), op, ErrText(result).c_str());
        asyncIO_.Set(false);
        return false;
    }
    // A short transfer is a failure even without an error code: all 32 bytes have to arrive in one
    // request.
    if (result.count != kAioBytes) {
        LogPrint(LOG_FILES, "FC[%s]: async_io %s failed, %s %u of %z bytes", logName_.c_str(), op,
                 write ? "written" : "read", result.count, static_cast<size_t>(kAioBytes));
        asyncIO_.Set(false);
        return false;
    }
    return true;
}

// Writes random bytes with one asynchronous request and reads them back with another, each through
// a handle of its own.
void FSProbesController::TakeAsyncIOProbe() {
    if (IsCloudRoot()) return;
    const std::string path = ProbePath();
    ProbeAsyncIO io;
    if (!io.Ok()) return;
    uint8_t written[kAioBytes], read[kAioBytes];
    // Random content keeps bytes left by an earlier run from passing as a correct read.
    RandomBytesMt(written, sizeof written);
    // The read step is skipped if the write step fails. Either step has by then recorded "no" or
    // left the result unset, so there is nothing more to set here.
    if (!AsyncProbeStep(io, path, true, written) || !AsyncProbeStep(io, path, false, read)) return;
    if (std::memcmp(read, written, kAioBytes) != 0) {
        LogPrint(LOG_FILES, "FC[%s]: async_io read failed, data mismatch, %s != %s", logName_.c_str(),
                 Hex(read, kAioBytes).c_str(), Hex(written, kAioBytes).c_str());
        asyncIO_.Set(false);
    } else {
        LogPrintMasked(LOG_FILES, "FC[%s]: async_io probe taken successfully", logName_.c_str());
        asyncIO_.Set(true);
    }
}

// Measures how far a stored modification time can be from the time that was set, in seconds. The
// value is the largest error seen, not the step: two-second steps give 1.
void FSProbesController::TakeMTimeProbe() {
    if (IsCloudRoot()) {
        // Nothing is measured in cloud storage: the provider fixes the times.
        const CloudPathT<std::string_view> cloud(takingRoot_, false);
        const std::string_view provider = cloud.GetProvider();
        if (provider == "s3") {
            // Without credentials for the bucket yet the result stays unset
            // and is taken at the next start-up.
            const std::optional<std::string> endpoint = LookupCloudEndpoint(provider, cloud.GetBucket());
            if (!endpoint) return;
            // Other S3 services may keep times in two-second steps; a missing
            // endpoint is no proof of the default one.
            if (*endpoint != kS3DefaultEndpoint) {
                LogPrint(LOG_FILES, "FC[%s]: set mtime resolution to 2 for non-default s3 endpoint %S",
                         logName_.c_str(), endpoint->c_str());
                // The largest error of two-second steps is one second, the same figure the
                // measurement below would give.
                mtimeResolution_ = 1;
            } else {
                mtimeResolution_ = 0;
            }
            mtimeSet_ = true;
        } else if (provider == "od" || provider == "af") {
            mtimeResolution_ = 0;
            mtimeSet_ = true;
        }
        return;
    }
    const std::string path = ProbePath();
    auto handle = bridge_->OpenHandle(path, FT_FILE);
    if (!handle->Create()) {
        LogPrintMasked(LOG_FILES, "FC[%s]: unable to create file to take mtime probe, error - %s", logName_.c_str(),
                       ErrText(handle->GetLastError()).c_str());
        return;
    }
    uint32_t result = 0;
    bool matched = false;
    // Moves up second by second until a time comes back unchanged. With steps of two seconds
    // rounded down, 1000000001 reads back as 1000000000, a difference of 1, then 1000000002
    // matches and the result is 1. An exact store matches at once and gives 0.
    for (uint32_t expected = kFirstProbeTime; expected < kProbeTimeLimit; ++expected) {
        if (!handle->SetModificationTime(expected)) {
            LogPrint(LOG_FILES, "FC[%s]: Failed to check modification time resolution  - %d", logName_.c_str(), errno);
            result = 0;
            matched = true;
            break;
        }
        const uint64_t actual = bridge_->GetFileInfo(path, 0).GetModificationTime();
        if (actual == expected) {
            matched = true;
            break;
        }
        LogPrint(LOG_FILES, "FC[%s]: mtime probe step, res = %u, actual_mtime = %u, expected_mtime = %u",
                 logName_.c_str(), result, static_cast<uint32_t>(actual), expected);
        // The store may round up as well as down, and the values are unsigned, so the smaller is
        // taken from the larger.
        const uint64_t diff = actual > expected ? actual - expected : expected - actual;
        if (diff > result) result = static_cast<uint32_t>(diff);
    }
    // If no time in the range came back unchanged, the differences are not taken as a resolution
    // and 0 is stored.
    mtimeResolution_ = matched ? result : 0;
    mtimeSet_ = true;
    handle->Delete();
}

// Decides from the endpoint's name alone, without a request to the storage: ETags are used unless
// the endpoint matches a pattern in the settings. A root that is not in the cloud has none.
void FSProbesController::TakeETagsProbe() {
    if (!IsCloudRoot()) {
        etags_.Set(false);
        return;
    }
    // Every provider's credentials tell their endpoint; other cloud roots
    // stay unset, which readers take as "use ETags". So do roots whose
    // storage has no credentials yet: they are taken at the next start-up.
    const CloudPathT<std::string_view> cloud(takingRoot_, false);
    const std::string_view provider = cloud.GetProvider();
    // The lookup key has to be put together the way each provider's records are filed, or the
    // endpoint is not found and the result stays unset.
    std::string storageKey;
    if (provider == "s3" || provider == "gs") {
        storageKey = cloud.GetBucket();
    } else if (provider == "azure" || provider == "af") {
        // The registry keeps Azure records by account and container or share.
        storageKey.append(cloud.GetAccount()).append("/").append(cloud.GetBucket());
    } else if (provider == "od") {
        // OneDrive records by tenant, site and drive.
        const auto& parts = cloud.GetResourcePart();
        storageKey.append(parts[0]).append("/").append(parts[1]).append("/").append(parts[2]);
    } else {
        return;
    }
    const std::optional<std::string> endpoint = LookupCloudEndpoint(provider, storageKey);
    if (!endpoint) return;
    const std::string patterns = settings_ ? settings_->Get<std::string>(tsid::etag_disable_endpoints) : std::string();
    std::string matched;
    if (!EndpointAllowsETags(*endpoint, patterns, &matched)) {
        LogPrint(LOG_FILES, "FC[%s]: mark etags as unsupported, endpoint \"%s\" matches pattern \"%s\"",
                 logName_.c_str(), endpoint->c_str(), matched.c_str());
        etags_.Set(false);
        return;
    }
    etags_.Set(true);
}

// Sets a creation time and reads it back, allowing for the error found by the mtime probe. For two
// cloud providers the answer is taken as "yes" without a file.
void FSProbesController::TakeCTimeProbe() {
    if (!bridge_->SupportsFileAttributes()) return;
    if (IsCloudRoot()) {
        const std::string_view provider = CloudPathT<std::string_view>(takingRoot_, false).GetProvider();
        if (provider == "od" || provider == "af") {
            ctime_.Set(true);
            return;
        }
    }
    const std::string path = ProbePath();
    auto handle = bridge_->OpenHandle(path, FT_FILE);
    if (!handle->Create()) {
        LogPrintMasked(LOG_FILES, "FC[%s]: unable to create file to take mtime probe, error - %s", logName_.c_str(),
                       ErrText(handle->GetLastError()).c_str());
        return;
    }
    // The two times are 10000 seconds apart, so a store that returns the modification time as the
    // creation time shows a difference of 10000 instead of a match.
    if (!handle->SetTimes(kFirstProbeTime + 10000, kFirstProbeTime)) {
        LogPrint(LOG_FILES, "FC[%s]: unable to set mtime&ctime on probe file - %u", logName_.c_str(), errno);
        ctime_.Set(false);
        handle->Delete();
        return;
    }
    if (!mtimeSet_) ReportAssertFailure(kFSProbesSource, __LINE__, kAssertCode);
    // Zero if no resolution is known, which demands an exact match.
    const uint64_t resolution = mtimeSet_ ? mtimeResolution_ : 0;
    SyncFileInfo info = bridge_->GetFileInfo(path, 0);
    // A failed query says nothing about creation times, so the result stays unset.
    if (info.GetError().system_error != 0) {
        LogPrint(LOG_FILES, "FC[%s]: unable to query probe file attributes while taking ctime probe - %s",
                 logName_.c_str(), ErrText(info.GetError()).c_str());
    } else {
        const uint64_t c = info.GetCreationTime();
        const uint64_t diff = c > kFirstProbeTime ? c - kFirstProbeTime : kFirstProbeTime - c;
        // All ones, in 64 or 32 bits, stands for "no time". It is tested before the difference so
        // that the log tells the two cases apart.
        if (c == ~uint64_t{0} || c == 0xFFFFFFFFu) {
            LogPrint(LOG_FILES, "FC[%s]: probe file has invalid ctime, marking as unsupported", logName_.c_str());
            // With a resolution of 1, a value of 1000000000 differs by 1 and is accepted, while
            // 1000000003 differs by 2 and is not.
            ctime_.Set(false);
        } else if (diff > resolution) {
            // Linux cannot set a creation time: the birth time read back is
            // the moment the probe file was made.
            LogPrint(LOG_FILES, "FC[%s]: probe file ctime differs from expected, %Lu != %u (res = %d)",
                     logName_.c_str(), static_cast<unsigned long long>(c), kFirstProbeTime,
                     static_cast<int>(resolution));
            ctime_.Set(false);
        } else {
            ctime_.Set(true);
        }
    }
    handle->Delete();
}

// Judges by the type alone, with no change made to wait for. If the type is unknown, notifications
// are assumed to work.
void FSProbesController::TakeFolderNotifyProbe() {
    folderNotify_.Set(!(fileSystemTypeSet_ && IsNetworkFileSystemType(fileSystemType_)));
}

// Writes one aligned block past the page cache and reads it back through the same handle. A
// refusal at any step is a "no"; a failed allocation leaves the result unset.
void FSProbesController::TakeUnbufferedIOProbe() {
    if (IsCloudRoot()) {
        unbufferedIO_.Set(false);
        return;
    }
    const std::string path = ProbePath();
    auto handle = bridge_->OpenHandle(path, FT_FILE);
    // Unbuffered on Linux means O_DIRECT, which file systems may refuse.
    if (!handle->Open(OpenMode::Overwrite, true, O_DIRECT)) {
        LogPrint(LOG_FILES, "FC[%s]: mark %s as unsupported, unable to open file \"%s\", error %s", logName_.c_str(),
                 "unbuffered_io", path.c_str(), ErrText(handle->GetLastError()).c_str());
        unbufferedIO_.Set(false);
        return;
    }
    AlignedBuffer out(kUnbufferedBytes), in(kUnbufferedBytes);
    if (out.data == nullptr || in.data == nullptr) return;
    ReadRandomBytes(out.data, kUnbufferedBytes);
    // The count is not looked at here: an error is caught by the next test, and a short write by
    // the short or different read after it.
    handle->Write(out.data, kUnbufferedBytes);
    if (handle->GetLastError().system_error != 0) {
        LogPrint(LOG_FILES, "FC[%s]: mark %s as unsupported, unable to write to file \"%s\", error %s",
                 logName_.c_str(), "unbuffered_io", path.c_str(), ErrText(handle->GetLastError()).c_str());
        unbufferedIO_.Set(false);
        return;
    }
    const uint32_t n = handle->ReadAt(in.data, kUnbufferedBytes, 0);
    // Content is compared before the error is tested; both end in "no", and the order only decides
    // which message is logged.
    if (n < kUnbufferedBytes || std::memcmp(in.data, out.data, kUnbufferedBytes) != 0) {
        LogPrint(LOG_FILES, "FC[%s]: mark %s as unsupported, read data mismatch for file \"%s\"", logName_.c_str(),
                 "unbuffered_io", path.c_str());
        unbufferedIO_.Set(false);
    } else if (handle->GetLastError().system_error != 0) {
        LogPrint(LOG_FILES, "FC[%s]: mark %s as unsupported, unable to read from file \"%s\", error %s",
                 logName_.c_str(), "unbuffered_io", path.c_str(), ErrText(handle->GetLastError()).c_str());
        unbufferedIO_.Set(false);
    } else {
        unbufferedIO_.Set(true);
    }
}

// A bridge with folder support answers "yes" without touching the storage. Otherwise a folder is
// created at the probe path, and success there is the answer.
void FSProbesController::TakeFakeFoldersProbe() {
    if (bridge_->SupportsFolders()) {
        fakeFolders_.Set(true);
        return;
    }
    const std::string path = ProbePath();
    auto handle = bridge_->OpenHandle(path, FT_DIRECTORY);
    if (!handle->Create()) {
        LogPrint(LOG_FILES, "FC[%s]: mark %s as unsupported, unable to create folder \"%s\", error %s",
                 logName_.c_str(), "fake_folders", path.c_str(), ErrText(handle->GetLastError()).c_str());
        fakeFolders_.Set(false);
        return;
    }
    // Failing to remove the folder is logged but does not change the answer, since creating it is
    // what was being tested.
    if (!handle->Delete(true))
        LogPrint(LOG_FILES, "FC[%s]: unable to delete folder \"%s\" after taking %s probe, error %s", logName_.c_str(),
                 path.c_str(), "fake_folders", ErrText(handle->GetLastError()).c_str());
    fakeFolders_.Set(true);
}
