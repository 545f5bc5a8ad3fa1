/*
 * Keeps a folder's identity state by checking its record files, or just the folder itself when
 * those files are off. Both constructors build the shared record first and derive the agent's
 * record from it, then set the error handler before anything is reported. Later checks examine the
 * agent's record before the shared one, and their outcomes pass through Report, which holds the
 * state and forwards it. Serialize writes the form that the second constructor reads back.
 */
#include "core/files/folder/SyncMutexFile.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/files/controller/SyncFilesController.h"
#include "errors/SyncErrors.h"
#include "events/PeerID.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/MutexFileRecord.h"
#include "fs/ShareContext.h"
#include "fs/SyncTypes.h"
#include "fs/util/Handle.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "util/memory/ByteVector.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/Clocks.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char kIdName[] = "ID";
constexpr uint32_t kDriveTestBytes = 4;
// The drive test's buffer has this size in both modes; only the length transferred differs.
constexpr uint32_t kUnbufferedBlock = 4096;

std::string SharedPath(const std::string& serviceDir) {
    return JoinPath(serviceDir.data(), serviceDir.size(), kIdName);
}

bool LookupFailed(const ErrorInfo& e) { return e.HasError(); }

}  // namespace

// ComputeEnabled reads settings_ and bridge_, so it runs after the parameters were moved into the
// members. Without initialCheck the state stays 0 until the first Check.
SyncMutexFile::SyncMutexFile(std::shared_ptr<TransferSettings> settings, std::string folderPath,
                             const std::string& serviceDir, std::shared_ptr<FSBridgeImplBase> bridge,
                             const ByteVector& shareId, uint64_t instanceValue, bool overwrite,
                             std::weak_ptr<ErrorHandler> handler, std::string suffix,
                             std::optional<uint64_t> clusterVersion, bool initialCheck, bool unbuffered)
    : settings_(std::move(settings)),
      bridge_(std::move(bridge)),
      folderPath_(std::move(folderPath)),
      suffix_(std::move(suffix)) {
    enabled_ = ComputeEnabled();
    if (enabled_) {
        shared_ = std::make_unique<MutexFileRecord>(SharedPath(serviceDir), shareId, instanceValue, clusterVersion,
                                                    overwrite, unbuffered);
        agent_ = std::make_unique<MutexFileRecord>(*shared_, suffix_);
    }
    SetErrorHandler(std::move(handler));
    Report(0, "", true);
    if (!initialCheck) return;
    if (!enabled_) {
        CheckStorageAccess();
    } else if (CheckFolderExists()) {
        // Only one record is examined here, the agent's when there is one. The shared record gets
        // its turn in a Check that may create it.
        MutexFileRecord& first = agent_ ? *agent_ : *shared_;
        const ErrorInfo r = first.VerifyOrWrite(*bridge_);
        // Reported, not replaced by a silent 0: the folder must not start on
        // an identity that failed.
        ReportState(r.code, r.GetText());
    }
}

// Reads three stored shapes: a filled jmutex, an empty one, and the older flat keys, which are
// first translated into the dictionary a record loads. The agent's part is taken from pmutex, or
// derived when that is absent.
SyncMutexFile::SyncMutexFile(std::shared_ptr<TransferSettings> settings, std::string folderPath,
                             const std::string& serviceDir, std::shared_ptr<FSBridgeImplBase> bridge,
                             const ByteVector& shareId, const BencodedDict& stored, const std::string& defaultSuffix,
                             std::weak_ptr<ErrorHandler> handler, bool unbuffered)
    : settings_(std::move(settings)), bridge_(std::move(bridge)), folderPath_(std::move(folderPath)) {
    suffix_ = stored.GetString("suffix");
    BencodedDict s;
    BencodedDict p;
    bool noRecords = false;
    bool legacyVersion = false;
    const BencEntity* jmutex = stored.Get("jmutex");
    if (jmutex && jmutex->GetType() == BENC_DICT) {
        s = static_cast<const BencodedDict&>(*jmutex);
        // Serialize writes an empty jmutex when there is no shared record. Such a folder gets no
        // records here either and enabled_ stays false, whatever the setting says now.
        noRecords = s.GetDictMap().empty();
    } else {
        ByteVector id = stored.GetBytes("mutex_id");
        const BencEntity* cver = stored.Get("cver");
        legacyVersion = cver != nullptr;
        // Without a stored cver, a stored suffix alone makes the version 0. The key is left out
        // only when both are missing.
        if (!cver && !suffix_.empty()) s.InsertInt64("cver", 0);
        if (id.empty()) {
            id = shareId;
            if (cver) {
                const uint64_t v = static_cast<uint64_t>(cver->GetInt64(0));
                // Appends the version to the share id as eight bytes, lowest first: 258 (0x102)
                // adds 02 01 and six zero bytes.
                for (int i = 0; i < 8; ++i) id.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        }
        const bool initialized = stored.GetInt64("mutex_file_initialized", 0) != 0;
        s.InsertStringChecked("id", reinterpret_cast<const char*>(id.data()), int64_t(id.size()));
        s.InsertInt("wr", initialized ? 1 : 0);
        s.InsertInt("ovr", initialized ? 0 : 1);
        if (cver) s.InsertInt64("cver", cver->GetInt64(0));
    }
    if (!noRecords) {
        const BencEntity* pmutex = stored.Get("pmutex");
        if (pmutex && pmutex->GetType() == BENC_DICT) {
            p = static_cast<const BencodedDict&>(*pmutex);
        } else {
            // Only the older form seeds the agent's record from the shared values. With a jmutex
            // but no pmutex, p starts empty.
            if (!jmutex || jmutex->GetType() != BENC_DICT) p = s;
            // Must come before the default suffix is filled in below, as the test is about the
            // suffix that was stored. Once the default is in place, an absent suffix could no
            // longer be told from a stored one.
            if (!legacyVersion && suffix_.empty()) {
                p.Set("ovr", [] { BencEntity e; e.SetInt(1); return e; }());
                p.Set("wr", [] { BencEntity e; e.SetInt(0); return e; }());
            }
            if (suffix_.empty()) suffix_ = defaultSuffix;
        }
        enabled_ = ComputeEnabled();
        // The records are built even if enabled_ came out false. Checks then leave them alone, but
        // Serialize can still write them back, so turning the setting off does not lose the stored
        // identity.
        shared_ = std::make_unique<MutexFileRecord>(SharedPath(serviceDir), shareId, unbuffered);
        shared_->Load(s);
        agent_ = std::make_unique<MutexFileRecord>(*shared_, suffix_, &p);
    }
    SetErrorHandler(std::move(handler));
    Report(0, "", true);
    // The version just loaded is compared with itself in effect, since no share context is passed
    // in here; 0 stands in when the record has none.
    const std::optional<uint64_t> version = shared_ ? shared_->GetClusterVersion() : std::nullopt;
    Check(version.value_or(0), true, false);
}

// Defined here because the header only declares MutexFileRecord, and unique_ptr needs the complete
// type to delete it.
SyncMutexFile::~SyncMutexFile() = default;

// Padded to four digits: a short id of 0x2B gives ".002B".
std::string SyncMutexFile::MakeSuffix(const PeerID& peer) {
    return StrFormat(".%04X", peer.ShortId());
}

// Cloud storage qualifies only if it supports folders.
bool SyncMutexFile::ComputeEnabled() const {
    return settings_->Get<bool>(tsid::fs_create_mutex_file) && (!bridge_->IsCloud() || bridge_->SupportsFolders());
}

bool SyncMutexFile::Check(const SyncFilesController& fc, bool force) {
    const std::shared_ptr<ShareContext>& ctx = fc.GetShareContextShared();
    return Check(ctx->clusterVersion, force, !ClusterRole::IsFollower(ctx->clusterRole));
}

// Returns the state even when no check ran, so between intervals callers get the last known
// result. With an interval of 60 and a last check at 1000, a call at 1060 does nothing and one at
// 1061 runs.
bool SyncMutexFile::Check(uint64_t clusterVersion, bool force, bool mayCreateShared) {
    const int64_t now = CoreNow.load();
    int64_t last = lastCheck_.load();
    bool run = force;
    if (force) {
        lastCheck_.store(now);
    } else if (now - last > settings_->Get<int>(tsid::mutex_file_check_interval)) {
        // Threads that read the same last value compete here. The first one stores now, the
        // exchange of the others fails, and they skip the file work.
        run = lastCheck_.compare_exchange_strong(last, now);
    }
    if (run) {
        if (!enabled_) {
            CheckStorageAccess();
        } else if (CheckFolderExists()) {
            if (agent_) {
                const ErrorInfo r = agent_->Check(*bridge_);
                ReportState(r.code, r.GetText());
                // The shared file is looked at only after the agent's record passed. That pass has
                // just cleared the state, so a shared error can be recorded although the first
                // error normally stays.
                if (!r.HasError() && mayCreateShared && shared_) {
                    const ErrorInfo r2 = shared_->CheckClusterVersion(*bridge_, true, clusterVersion);
                    ReportState(r2.code, r2.GetText());
                }
            } else if (shared_) {
                const ErrorInfo r = shared_->CheckClusterVersion(*bridge_, false, clusterVersion);
                ReportState(r.code, r.GetText());
            }
        }
    }
    return GetState() == 0;
}

// Leaves the reported state untouched; the caller gets only the code.
SYNC_ERROR SyncMutexFile::VerifySharedRecord() {
    if (!enabled_ || !shared_) return 0;
    return shared_->Verify(*bridge_, false).code;
}

SYNC_ERROR SyncMutexFile::GetState() const {
    std::lock_guard<std::mutex> hold(stateLock_);
    return state_;
}

void SyncMutexFile::ReportState(SYNC_ERROR code, std::string_view message) { Report(code, message, false); }

// From state 0, code 5 is stored, a following 7 is dropped, and 0 clears it so that the next error
// counts again. ReportError runs under the lock, which keeps reports in the order of the state
// changes. Whatever it calls on this thread must not come back to GetState or ReportState, as the
// mutex is not recursive.
void SyncMutexFile::Report(SYNC_ERROR code, std::string_view message, bool force) {
    std::lock_guard<std::mutex> hold(stateLock_);
    if (!force && code != 0 && state_ != 0) return;  // the first error stays until cleared
    state_ = code;
    ReportError(kScope, code, force, message);
}

// Stands in for the record checks when identity files are off, so success clears the state itself.
// A missing folder and one that can't be reached get different codes.
bool SyncMutexFile::CheckStorageAccess() {
    const SyncFileInfo info = bridge_->GetFileInfo(folderPath_, 0);
    const ErrorInfo& e = info.GetError();
    if (!LookupFailed(e)) {
        ReportState(0, "");
        return true;
    }
    // The agent stopping is no fault of the storage.
    if (e.code == SE_SHUTTING_DOWN) return false;
    if (!e.IsNoSuchFile()) {
        LogPrintMasked(LOG_FILES, "MUTEX[%s]: Storage location is not accessible, error = %O", folderPath_.c_str(), &e);
        std::string text = "Storage location is not accessible";
        if (!e.message.empty()) text += ": " + e.message;
        ReportState(SE_FS_NOT_MOUNTED_FOLDER, text);
    } else {
        LogPrintMasked(LOG_FILES, "MUTEX[%s]: mutex file not found", folderPath_.c_str());
        ReportState(SE_FS_NO_FOLDER, "");
    }
    return false;
}

// Success leaves the state alone, because an existing folder says nothing about its identity; the
// record check that follows reports that.
bool SyncMutexFile::CheckFolderExists() {
    const SyncFileInfo info = bridge_->GetFileInfo(folderPath_, 0);
    const ErrorInfo& e = info.GetError();
    if (!LookupFailed(e)) return true;
    LogPrintMasked(LOG_FILES, "MUTEX[%s]: Unable to obtain file info for shared folder, error = %O",
                   folderPath_.c_str(), &e);
    if (e.IsNoSuchFile()) LogPrintMasked(LOG_FILES, "MUTEX[%s]: shared folder not found", folderPath_.c_str());
    ReportState(SE_FS_NO_FOLDER, "");
    return false;
}

// Writes a random value to a new file beside the shared record, reads it back and deletes the
// file. Any step that fails sets the state and returns false, while success does not clear an
// earlier error.
bool SyncMutexFile::CheckDrive() {
    if (!settings_->Get<bool>(tsid::enable_drive_test_check) || !shared_ || bridge_->IsCloud()) return true;
    const std::string& idPath = shared_->GetPath();
    // With "/" as separator, "/d/s/ID" gives the directory "/d/s". A path without a separator puts
    // the test file under its bare name.
    const size_t cut = idPath.rfind(bridge_->GetSeparator());
    const std::string dir = cut == std::string::npos ? std::string() : idPath.substr(0, cut);
    const std::string name =
        StrFormat("drive_test_%Lu_%u", static_cast<unsigned long long>(std::time(nullptr)), MtRandom32());
    const std::string path = dir.empty() ? name : dir + bridge_->GetSeparator() + name;

    const auto fail = [this](const char* what, SyncHandle& h, const ErrorInfo& e) {
        LogPrintMasked(LOG_FILES, "MUTEX[%s]: looks like drive was removed, unable to %s \"%s\" - %O",
                       folderPath_.c_str(), what, h.GetPath().c_str(), &e);
        // A drive that only ran out of room is still there.
        ReportState(e.IsOutOfSpace() ? SE_FS_NOT_ENOUGH_FREE_SPACE : SE_FS_NO_FOLDER, "");
        return false;
    };
    std::shared_ptr<SyncHandle> h = bridge_->OpenHandle(path, FT_FILE);
    if (!h->Open(OpenMode::Overwrite, true)) return fail("create test file", *h, h->GetLastError());
    // Unbuffered I/O works in whole aligned blocks, so the four test bytes are then sent as a
    // zero-padded block of 4096.
    const uint32_t length = h->noCache ? kUnbufferedBlock : kDriveTestBytes;
    AlignedBuf buffer(AlignedBufPool::Allocate(kUnbufferedBlock, false), kUnbufferedBlock);
    if (!buffer.buffer) return fail("write to test file", *h, ErrorInfo(int32_t{ENOMEM}));
    std::memset(buffer.data(), 0, kUnbufferedBlock);
    const uint32_t value = MtRandom32();
    for (uint32_t i = 0; i < kDriveTestBytes; ++i) buffer.data()[i] = static_cast<uint8_t>(value >> (8 * i));
    IOResult wr;
    if (h->WriteAt(buffer.data(), length, 0, &wr) != length) {
        // A short write may carry no error of its own. EIO gives the log and the state something
        // to show.
        if (!wr.HasError()) wr.system_error = EIO;
        return fail("write to test file", *h, wr);
    }
    ErrorInfo fl;
    if (!h->Flush(&fl)) return fail("flush test file buffers", *h, fl.HasError() ? fl : h->GetLastError());
    // Wipes the value from the buffer, so that a read which delivers nothing can't pass by finding
    // the bytes just written.
    std::memset(buffer.data(), 0, kDriveTestBytes);
    IOResult rd;
    const uint32_t n = h->ReadAt(buffer.data(), length, 0, &rd);
    uint32_t back = 0;
    for (uint32_t i = 0; i < kDriveTestBytes; ++i) back |= uint32_t(buffer.data()[i]) << (8 * i);
    // Both tests are needed: the random value may be 0, which would match the wiped buffer after
    // an empty read.
    if (n != length || back != value) return fail("read test file", *h, rd);
    // Closed before the deletion, which some platforms refuse for an open file.
    h->Close();
    ErrorInfo del;
    if (!h->Delete(false, &del)) return fail("delete test file", *h, del.HasError() ? del : h->GetLastError());
    return true;
}

// The state follows the agent's record alone; the result of removing the shared one is not used. A
// clean removal also clears an earlier error.
void SyncMutexFile::RemoveFiles() {
    if (!enabled_) return;
    const ErrorInfo r = agent_ ? agent_->Remove(*bridge_) : ErrorInfo();
    if (shared_) shared_->Remove(*bridge_);
    ReportState(r.code, r.GetText());
}

// Writes bare key and value pairs, so the caller must have opened the surrounding dictionary. The
// keys are in the sorted order bencoding requires, and a new one has to keep to it.
void SyncMutexFile::Serialize(BencodeWriter& writer) const {
    writer.WriteCString("jmutex");
    writer.WriteRaw("d");
    if (shared_) shared_->Serialize(writer);
    writer.WriteRaw("e");
    writer.WriteCString("pmutex");
    writer.WriteRaw("d");
    if (agent_) agent_->Serialize(writer);
    writer.WriteRaw("e");
    writer.WriteCString("suffix");
    writer.WriteString(suffix_.data(), uint32_t(suffix_.size()));
}
