#include "fs/SyncTrashFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string_view>
#include <tuple>
#include <utility>

#include "errors/ErrorInfo.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/SyncTorrentCreator.h"
#include "fs/jobs-monitor/JobCoreServices.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencserial.h"
#include "util/path/PathVector.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

// Attempts at placing one file while archive scans may take its new parent.
constexpr int kPlaceAttempts = 3;

constexpr int64_t kSecondsPerDay = 86400;

std::string TrashJoin(const std::string& base, std::string_view name) {
    return JoinPath(base.data(), base.size(), name);
}

// Relative, with no empty, "." or ".." component: joined under the folder
// root or the archive it cannot leave either.
bool IsConfinedRelativePath(const std::string& path, char separator) {
    return !path.empty() && PathVectorT<std::string_view>(std::string_view(path), separator).IsConfinedRelative();
}

// A file of the folder named through its parent folder, opened below the
// folder's root with no link followed on the way: what is moved or deleted is
// the item in the folder, never one a link leads to. Storages that are not
// local folders keep the joined text. path is empty (errno set) when refused.
class TrashSourcePath {
public:
    TrashSourcePath(const FSBridgeImplBase& bridge, const std::string& root, const std::string& relative,
                    char separator) {
        if (bridge.IsCloud() || separator != '/') {
            path = TrashJoin(root, relative);
            return;
        }
        const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootFd < 0) return;
        std::string name;
        fd_ = LocalFS::OpenParentUnderRoot(rootFd, relative, &name);
        const int err = errno;
        ::close(rootFd);
        if (fd_ < 0) {
            errno = err;
            return;
        }
        path = LocalFS::PathInFolderFd(fd_, name);
    }
    ~TrashSourcePath() { LocalFS::CloseFd(fd_); }
    // Another name in the same folder, given as its joined text: named
    // through the folder held open where there is one.
    std::string Sibling(const std::string& joined, char separator) const {
        if (fd_ < 0) return joined;
        return LocalFS::PathInFolderFd(fd_, joined.substr(joined.rfind(separator) + 1));
    }
    TrashSourcePath(const TrashSourcePath&) = delete;
    TrashSourcePath& operator=(const TrashSourcePath&) = delete;

    std::string path;

private:
    int fd_ = -1;
};

ErrorInfo SystemError(int err) {
    ErrorInfo e;
    e.system_error = err;
    return e;
}

uint32_t RandomU32() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<uint32_t>(generator());
}

}  // namespace

SyncTrashFolder::SyncTrashFolder(Controller* controller, bool enabled)
    : folderPath_(controller->GetRootPath()), enabled_(enabled), controller_(controller) {}

SyncTrashFolder::SyncTrashFolder(std::string folderPath, bool enabled)
    : folderPath_(std::move(folderPath)), enabled_(enabled) {}

SyncTrashFolder::~SyncTrashFolder() = default;

char SyncTrashFolder::Separator() const {
    return shareContext_ && shareContext_->bridge ? shareContext_->bridge->GetSeparator() : '/';
}

bool SyncTrashFolder::StreamsSupported() const {
    return shareContext_ && shareContext_->probes && shareContext_->probes->AreStreamsSupported();
}

int64_t SyncTrashFolder::TrashTtlDays() const {
    return settings_ ? settings_->Get<int>(tsid::sync_trash_ttl) : 30;
}

void SyncTrashFolder::Init(const std::string& serviceFolderPath, std::shared_ptr<TransferSettings> settings,
                           std::shared_ptr<ShareContext> ctx) {
    {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
        shareContext_ = std::move(ctx);
        if (!folderPath_.empty()) {
            std::string archive = TrashJoin(serviceFolderPath, "Archive");
            // A moved service folder has an archive that nobody made yet.
            if (archive != archivePath_) folderReady_ = false;
            archivePath_ = std::move(archive);
            serviceFolderPath_ = serviceFolderPath;
            auto tree = std::make_unique<FilesTree>(Separator());
            tree->SetRoot(archivePath_);
            // The old tree takes its records along: no list may keep them.
            tree_ = std::move(tree);
            versionsByKey_.clear();
            managedCount_ = 0;
            managedSize_ = 0;
        }
    }
    // The core thread does no disk work; the first worker to archive makes it.
    if (!CurrentThreadHoldsCoreLock()) EnsureFolder();
}

bool SyncTrashFolder::EnsureFolder() {
    if (archivePath_.empty() || !enabled_.load()) return false;
    if (folderReady_.load()) return true;
    if (!shareContext_ || !shareContext_->bridge) return false;
    const FSBridgeImplBase& bridge = *shareContext_->bridge;
    if (!bridge.SupportsFolders()) {
        folderReady_ = true;
        return true;
    }
    const SyncFileInfo info = bridge.GetFileInfo(archivePath_, LOOKUP_CHECK_STORED_NAME);
    if (!info.GetError().HasError()) {
        folderReady_ = true;
        return true;
    }
    const std::shared_ptr<SyncHandle> folder = bridge.OpenHandle(archivePath_, FT_DIRECTORY);
    if (folder->Create()) folderReady_ = true;
    return folderReady_.load();
}

bool SyncTrashFolder::MoveFileToTrash(const std::string& relativePath, const SyncTrashFolderKey& key, uint64_t size,
                                      std::string& trashPath, bool deleteWhenNoTrash, const std::string& from) {
    trashPath.clear();
    // Without a folder every path would be taken from the file system's root.
    if (folderPath_.empty() || !shareContext_ || !shareContext_->bridge) return false;
    const FSBridgeImplBase& bridge = *shareContext_->bridge;
    const char separator = bridge.GetSeparator();
    // A path that could name something outside the folder is neither
    // archived nor deleted.
    if (!IsConfinedRelativePath(relativePath, separator)) return false;
    const std::string fullPath = TrashJoin(folderPath_, relativePath);

    if (!enabled_.load()) {
        if (!deleteWhenNoTrash && from.empty()) return true;
        const TrashSourcePath source(bridge, folderPath_, relativePath, separator);
        if (source.path.empty()) return false;
        // Nothing keeps the old version: it is left at from's name.
        if (!from.empty()) return bridge.Exchange(from, source.path, nullptr);
        return !DeleteFile(source.path, FT_FILE).HasError();
    }
    // Archiving is wanted: without the archive the file stays and the caller
    // tries again, rather than losing it.
    if (!EnsureFolder()) return false;

    FSMeta meta;
    BencodedDict dict;
    const bool objectMeta = bridge.SupportsFSMeta();
    const bool useDict = !objectMeta && StreamsSupported();
    if (!key.empty()) {
        if (objectMeta) meta = bridge.CreateFSMeta();
        if (!key.IsOtime() && controller_ != nullptr) {
            uint64_t fileSize = size;
            if (fileSize == UINT64_MAX) fileSize = bridge.GetFileInfo(fullPath, 0).GetSize();
            const uint64_t pieceSize = settings_ ? SyncTorrentCreator::GetPieceSize(*settings_, fileSize) : 0;
            const uint32_t pieces = pieceSize != 0 ? static_cast<uint32_t>(GetPieceCount(fileSize, pieceSize)) : 0;
            if (objectMeta && meta.HasImpl())
                meta->SetHash(key, pieces);
            else if (useDict)
                dict.InsertStringChecked("qvmhash", FSMeta::FormatHash(key, pieces));
        } else {
            if (objectMeta) meta = bridge.GetFileInfo(fullPath, 0).GetFSMeta();
            if (key.IsOtime()) {
                if (objectMeta && meta.HasImpl())
                    meta->Set("qvmotime", std::to_string(key.GetOtime()), true);
                else if (useDict)
                    dict.InsertInt64("qvmotime", static_cast<int64_t>(key.GetOtime()));
            }
        }
        if (objectMeta && meta.HasImpl())
            meta->Set("qvmorigpath", relativePath, true);
        else if (useDict)
            dict.InsertStringChecked("qvmorigpath", relativePath);
    }

    int64_t time = 0;
    auto [path, revision] = PlaceInTrash(relativePath, time, std::move(meta), std::move(dict), deleteWhenNoTrash, from);
    trashPath = std::move(path);
    if (size != UINT64_MAX && !trashPath.empty() && !key.empty())
        AddDeletedFile(relativePath, GetTrashRelativePath(trashPath), key, time, 0, size, revision);
    return !trashPath.empty();
}

std::pair<std::string, int32_t> SyncTrashFolder::PlaceInTrash(const std::string& relativePath, int64_t& time,
                                                              FSMeta meta, BencodedDict dict, bool removeSource,
                                                              const std::string& from) {
    const std::pair<std::string, int32_t> failed{std::string(), -1};
    EnsureFolder();
    if (folderPath_.empty() || archivePath_.empty() || !shareContext_ || !shareContext_->bridge) return failed;
    const FSBridgeImplBase& bridge = *shareContext_->bridge;
    const char separator = bridge.GetSeparator();
    if (!IsConfinedRelativePath(relativePath, separator)) return failed;
    const std::string joined = TrashJoin(folderPath_, relativePath);
    const TrashSourcePath anchored(bridge, folderPath_, relativePath, separator);
    if (anchored.path.empty()) {
        LogPrint(0, "Failed to move file %s to trash: its folder is not reachable below the root. Error: %d",
                 joined.c_str(), errno);
        return failed;
    }
    const std::string& source = anchored.path;
    const std::string target = TrashJoin(archivePath_, relativePath);

    // A replacement from trades places with the file: the old version gets a
    // second name in the archive first, so that it is at its path or in the
    // archive at every moment (a version left at a partial file's name is
    // deleted on the next start). Without links the two trade first and the
    // old version moves on from the replacement's name.
    const bool trade = !from.empty();
    bool linkable = trade && !bridge.IsCloud() && separator == '/';
    bool traded = false;
    const auto place = [&](const std::string& destination) {
        if (!trade) return MoveFile(*shareContext_, source, destination, meta, removeSource);
        if (linkable) {
            if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), 0) == 0) return ErrorInfo();
            const int err = errno;
            if (err == EEXIST || err == ENOENT) return SystemError(err);
            linkable = false;
        }
        if (!traded) {
            ErrorInfo error;
            if (!bridge.Exchange(from, source, &error)) return error;
            traded = true;
        }
        return MoveFile(*shareContext_, from, destination, meta, true);
    };

    const bool hasDict = dict.GetDictMap().size() != 0;
    const auto setRevision = [&](int32_t n) {
        if (hasDict) {
            BencEntity rev;
            rev.SetInt64(n);
            dict.Set("qvmrev", std::move(rev));
        } else if (meta.HasImpl()) {
            meta->Set("qvmrev", std::to_string(n), true);
        }
    };
    // A rename never replaces what is there: it answers EEXIST for a taken
    // name, which then goes to the next number, with no lookup before each
    // move. A copy would overwrite, so storages without rename look first.
    const bool renames = bridge.SupportsRename();
    std::string unique;
    int32_t revision = -1;
    ErrorInfo moved;
    // A scan of the archive removes folders it finds empty, and may take the
    // parent made here before the file arrives: make it again and retry.
    bool parentKnown = IsParentPrepared(relativePath);
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        if (!parentKnown) SetPreparedParent(relativePath, PrepareParentFolders(relativePath));
        // The archive folder the file goes into, opened below the archive
        // with no link followed: one swapped in after it was made is never
        // moved through.
        std::optional<TrashSourcePath> into;
        if (bridge.SupportsFolders()) into.emplace(bridge, archivePath_, relativePath, separator);
        if (into && into->path.empty()) {
            const int err = errno != 0 ? errno : EIO;
            moved = SystemError(err);
            SetPreparedParent(relativePath, false);
            // A folder on the way that is gone was taken by a scan since it
            // was made: made again like one known ready.
            if (!std::exchange(parentKnown, false) && err != ENOENT) break;
            continue;
        }
        if (renames) {
            for (revision = FirstTrashRevision(target);; ++revision) {
                unique = TrashCandidate(target, revision);
                if (!IsTrashPathIndexed(unique)) {
                    setRevision(revision);
                    moved = place(into ? into->Sibling(unique, separator) : unique);
                    if (moved.system_error != EEXIST) break;
                }
                LogPrintMasked(LOG_FILES, "Trash path must be unique, but it is already in use=%s", unique.c_str());
            }
        } else {
            std::tie(unique, revision) = MakeUniqueTrashPath(target);
            if (unique.empty()) {
                // A file standing where the known parent was fails the query.
                if (!parentKnown) return failed;
                SetPreparedParent(relativePath, false);
                parentKnown = false;
                continue;
            }
            setRevision(revision);
            moved = place(into ? into->Sibling(unique, separator) : unique);
        }
        if (!moved.HasError()) break;
        SetPreparedParent(relativePath, false);
        // Tried again only when the parent may be what failed: gone while
        // the source is still there, or replaced since it was known ready.
        const std::string& left = traded ? from : source;
        const bool parentFailed = moved.IsNoSuchFile() ? bridge.GetFileInfo(left, 0).Exists() : parentKnown;
        parentKnown = false;
        if (!parentFailed) break;
    }
    if (!moved.HasError() && trade && !traded) {
        if (bridge.Exchange(from, source, &moved)) {
            traded = true;
        } else {
            // Nothing traded: the old version stays at its path alone.
            const int err = moved.system_error;
            ::unlink(unique.c_str());
            errno = err;
        }
    }
    if (moved.HasError()) {
        const int err = moved.system_error != 0 ? moved.system_error : errno;
        // The old version goes back to its path, the replacement to from.
        if (traded && !bridge.Exchange(from, source, nullptr))
            LogPrint(0, "Failed to put file %s back after a failed trade. Error: %d", joined.c_str(), errno);
        LogPrint(0, "Failed to move file %s to trash. Error: %d", joined.c_str(), err);
        errno = err;
        return failed;
    }

    if (hasDict) {
        ByteVector encoded;
        Bencoding::Serialize(encoded, dict);
        std::string streamPath = unique;
        streamPath += separator;
        streamPath += kMetaStreamName;
        const std::shared_ptr<SyncHandle> stream = bridge.OpenHandle(streamPath, FT_STREAM);
        if (!stream->Open(OpenMode::Overwrite)) {
            LogPrintMasked(LOG_FILES, "Failed to open meta stream for file \"%s\". Error: %O", unique.c_str(),
                           &stream->lastError);
        } else {
            const uint32_t length = static_cast<uint32_t>(encoded.size());
            ErrorInfo flushed;
            if (stream->Write(encoded.data(), length) < length || !stream->Flush(&flushed))
                LogPrintMasked(LOG_FILES, "Failed to write meta stream for file \"%s\". Error: %O", unique.c_str(),
                               &stream->lastError);
            stream->Close();
        }
    }

    // The archive's age counts from the moment the file came in.
    const int64_t now = CoreWallNow.load();
    time = now;
    if (!bridge.SupportsFileAttributes()) {
        time = static_cast<int64_t>(bridge.GetFileInfo(unique, 0).GetModificationTime());
    } else {
        const std::shared_ptr<SyncHandle> file = bridge.OpenHandle(unique, FT_FILE);
        if (!file->SetTimes(static_cast<uint64_t>(now), -1)) {
            // A file whose times cannot be set gets a fresh one by a write.
            if (file->Open(OpenMode::ReadWriteExisting)) {
                uint8_t head[4];
                const uint32_t read = file->ReadAt(head, sizeof head, 0);
                if (read > 0) file->WriteAt(head, read, 0);
                file->Close();
            }
            time = static_cast<int64_t>(bridge.GetFileInfo(unique, 0).GetModificationTime());
        }
    }
    return {unique, revision};
}

int32_t SyncTrashFolder::FirstTrashRevision(const std::string& target) const {
    const char separator = Separator();
    std::lock_guard lock(mutex_);
    if (!tree_) return 0;
    const std::string relative = GetTrashRelativePath(target);
    const size_t cut = relative.rfind(separator);
    const Node* parent =
        cut == std::string::npos ? tree_->GetRoot() : tree_->Find(std::string_view(relative).substr(0, cut));
    if (parent == nullptr) return 0;
    const PathVectorT<std::string_view> wanted(std::string_view(relative), separator);
    bool any = false;
    int32_t highest = 0;
    for (const auto& child : parent->children) {
        const DeletedFile* record = child->data.get();
        if (record == nullptr) continue;
        const std::vector<std::string> original = record->GetOriginalPathVector(separator);
        if (original.size() != wanted.size()) continue;
        bool same = true;
        for (size_t i = 0; i < original.size() && same; ++i) same = original[i] == wanted[i];
        if (!same) continue;
        if (!any || record->revision > highest) highest = record->revision;
        any = true;
    }
    return any ? highest + 1 : 0;
}

std::string SyncTrashFolder::TrashCandidate(const std::string& target, int32_t n) const {
    if (n == 0) return target;
    const char separator = Separator();
    const size_t nameAt = target.rfind(separator) == std::string::npos ? 0 : target.rfind(separator) + 1;
    const size_t dot = target.rfind('.');
    if (dot == std::string::npos || dot < nameAt) return StrFormat("%s.%d", target.c_str(), n);
    return StrFormat("%s.%d.%s", target.substr(0, dot).c_str(), n, target.c_str() + dot + 1);
}

bool SyncTrashFolder::IsTrashPathIndexed(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return FindDeletedFile(GetTrashRelativePath(path)) != nullptr;
}

std::pair<std::string, int32_t> SyncTrashFolder::MakeUniqueTrashPath(const std::string& target) {
    for (int32_t n = FirstTrashRevision(target);; ++n) {
        std::string candidate = TrashCandidate(target, n);
        switch (IsTrashPathUnique(candidate)) {
            case PathState::Unique: return {std::move(candidate), n};
            case PathState::Failed: return {std::string(), -1};
            case PathState::InUse:
                LogPrintMasked(LOG_FILES, "Trash path must be unique, but it is already in use=%s", candidate.c_str());
                break;
        }
    }
}

SyncTrashFolder::PathState SyncTrashFolder::IsTrashPathUnique(const std::string& path) {
    if (IsTrashPathIndexed(path)) return PathState::InUse;
    const SyncFileInfo info = shareContext_->bridge->GetFileInfo(path, 0);
    const ErrorInfo& error = info.GetError();
    if (!error.HasError()) return PathState::InUse;
    if (error.IsNoSuchFile()) return PathState::Unique;
    LogPrintMasked(LOG_FILES, "Unable to query path \"%s\" to check for uniqueness, error = %O", path.c_str(), &error);
    return PathState::Failed;
}

bool SyncTrashFolder::IsParentPrepared(const std::string& relativePath) const {
    const size_t cut = relativePath.rfind(Separator());
    if (cut == std::string::npos || cut == 0) return false;
    std::lock_guard lock(mutex_);
    return preparedParent_.size() == cut && relativePath.compare(0, cut, preparedParent_) == 0;
}

void SyncTrashFolder::SetPreparedParent(const std::string& relativePath, bool prepared) {
    const size_t cut = relativePath.rfind(Separator());
    std::lock_guard lock(mutex_);
    if (prepared && cut != std::string::npos) preparedParent_.assign(relativePath, 0, cut);
    else preparedParent_.clear();
}

bool SyncTrashFolder::PrepareParentFolders(const std::string& relativePath) {
    const FSBridgeImplBase& bridge = *shareContext_->bridge;
    if (!bridge.SupportsFolders()) return true;
    const char separator = bridge.GetSeparator();
    std::string current = archivePath_;
    current += separator;
    const std::string_view rest(relativePath);
    const bool local = !bridge.IsCloud() && separator == '/';
    int archive = -1;
    if (local && (archive = ::open(archivePath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) return false;
    struct ArchiveFd {
        int& fd;
        ~ArchiveFd() { LocalFS::CloseFd(fd); }
    } const holdArchive{archive};
    size_t at = 0;
    for (size_t end = rest.find(separator); end != std::string_view::npos; end = rest.find(separator, at)) {
        const std::string_view component = rest.substr(at, end - at);
        at = end + 1;
        if (component.empty()) continue;
        current += component;
        const SyncFileInfo info = bridge.GetFileInfo(current, 0);
        // A file, or a link that would lead the archive elsewhere, stands
        // where the folder goes: it is archived out of the way first.
        if (!info.GetError().HasError() && (info.IsFile() || info.IsSymlink())) {
            const auto [aside, revision] = MakeUniqueTrashPath(current);
            if (aside.empty() || MoveFile(*shareContext_, current, aside, info.GetFSMeta(), true).HasError()) {
                LogPrintMasked(LOG_FILES, "Unable to move file \"%s\" that conflicts with folder", current.c_str());
                return false;
            }
        }
        ErrorInfo error;
        if (local) {
            // Made in its parent opened below the archive: a link swapped in
            // on the way is never followed.
            const std::string prefix(rest.substr(0, end));
            int err = LocalFS::MakeFolderUnderRoot(archive, prefix, 0777);
            if (err == EEXIST) {
                const int made = LocalFS::OpenUnderRoot(archive, prefix, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                err = made >= 0 ? 0 : (errno != 0 ? errno : EIO);
                if (made >= 0) ::close(made);
            }
            if (err != 0) {
                error = SystemError(err);
                LogPrintMasked(LOG_FILES, "Unable to create directory \"%s\", error = %O", current.c_str(), &error);
                return false;
            }
            current += separator;
            continue;
        }
        const std::shared_ptr<SyncHandle> folder = bridge.OpenHandle(current, FT_DIRECTORY);
        if (!folder->Create(CreateArg(), &error)) {
            LogPrintMasked(LOG_FILES, "Unable to create directory \"%s\", error = %O", current.c_str(), &error);
            return false;
        }
        current += separator;
    }
    return true;
}

ErrorInfo SyncTrashFolder::DeleteFile(const std::string& path, FileType type) {
    if (!shareContext_ || !shareContext_->bridge) return SystemError(EINVAL);
    const FSBridgeImplBase& bridge = *shareContext_->bridge;
    if (!bridge.SupportsRename()) {
        const std::shared_ptr<SyncHandle> handle = bridge.OpenHandle(path, type);
        ErrorInfo error;
        if (!handle->Delete(false, &error)) {
            LogPrintMasked(LOG_FILES, "Can't delete file \"%s\", error: %O", path.c_str(), &error);
            return error;
        }
        return ErrorInfo();
    }
    // The file leaves the folder in one step; removing it may take longer.
    if (serviceFolderPath_.empty()) return SystemError(EINVAL);
    const std::string suffix = StrFormat(".deleted.%t.%u.!sync", static_cast<uint64_t>(CoreWallNow.load()), RandomU32());
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const uint64_t maxName = bridge.GetMaxNameLength();
    if (name.size() + suffix.size() > maxName) name.resize(maxName > suffix.size() ? maxName - suffix.size() : 0);
    std::string temporary = serviceFolderPath_;
    temporary += bridge.GetSeparator();
    temporary += name;
    temporary += suffix;

    ErrorInfo renamed;
    if (!bridge.Rename(path, temporary, &renamed)) {
        LogPrintMasked(LOG_FILES, "Can't move file \"%s\" to tmp path \"%s\" for deletion, error: %O", path.c_str(),
                       temporary.c_str(), &renamed);
        return renamed;
    }
    const std::shared_ptr<SyncHandle> handle = bridge.OpenHandle(temporary, type);
    ErrorInfo error;
    if (!handle->Delete(false, &error))
        LogPrintMasked(LOG_FILES, "Can't delete temp file \"%s\", error: %O", temporary.c_str(), &error);
    return ErrorInfo();
}

ErrorInfo SyncTrashFolder::MoveFile(const ShareContext& ctx, const std::string& source, const std::string& destination,
                                    const FSMeta& meta, bool removeSource) {
    const FSBridgeImplBase& bridge = *ctx.bridge;
    if (bridge.SupportsRename()) {
        ErrorInfo error;
        if (bridge.Rename(source, destination, &error)) return ErrorInfo();
        if (error.system_error != EPERM) return error;
        const std::shared_ptr<SyncHandle> file = bridge.OpenHandle(source, FT_FILE);
        if (!file->ClearImmutableFlag()) return file->lastError;
        ErrorInfo again;
        if (bridge.Rename(source, destination, &again)) return ErrorInfo();
        return again;
    }
    const std::shared_ptr<SyncHandle> copy = bridge.OpenHandle(destination, FT_FILE);
    if (!copy->CopyFromWithMeta(source, FT_FILE, meta))
        return copy->lastError.HasError() ? copy->lastError : SystemError(EIO);
    if (removeSource) {
        const std::shared_ptr<SyncHandle> original = bridge.OpenHandle(source, FT_FILE);
        ErrorInfo error;
        if (!original->Delete(false, &error)) return error;
    }
    return ErrorInfo();
}

std::string SyncTrashFolder::GetTrashRelativePath(const std::string& fullPath) const {
    if (fullPath.size() == archivePath_.size()) return std::string();
    if (fullPath.size() <= archivePath_.size() + 1) AssertFailed(QS_ASSERT_SOURCE("fs/SyncTrashFolder"), __LINE__, kAssertCode);
    return fullPath.substr(archivePath_.size() + 1);
}

std::string SyncTrashFolder::GetArchiveFilePath(const std::string& name) const {
    std::string out = archivePath_;
    out += Separator();
    out += name;
    return out;
}

void SyncTrashFolder::CreateNoMediaStub() {
    const std::shared_ptr<SyncHandle> stub = shareContext_->bridge->OpenHandle(TrashJoin(archivePath_, ".nomedia"), FT_FILE);
    if (!stub->Open(OpenMode::Overwrite)) {
        LogPrintMasked(LOG_FILES, "unable to get write handle to nomedia stub file, error: %O", &stub->lastError);
        return;
    }
    stub->Close();
}

bool SyncTrashFolder::IsExpired(int64_t time) const {
    const int64_t ttl = TrashTtlDays();
    // A maximum age of 0 keeps archived files for good.
    if (ttl <= 0) return false;
    return ttl * kSecondsPerDay < CoreWallNow.load() - time;
}
