/*
 * Picks and builds the strategy that a folder's file operations go through, and holds the default
 * behaviour which the concrete strategies inherit or override. Create gathers the folder's facts,
 * Choose turns them into a kind and a cluster role, and the factory helpers build the object or
 * leave Create to report an error. The defaults work on the controller's entries and keep a disk
 * record (PVInfo) beside each. ApplyEntryState writes that record after its disk work, and later
 * checks compare the disk with what is expected to tell a user's change from the program's own.
 */
#include "core/files/strategy/FilesControllerStrategy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include "core/transfer/BaseTransfer.h"
#include "core/status/ErrorHandler.h"
#include "core/base/CoreServices.h"
#include "core/files/strategy/FolderStrategyListener.h"
#include "core/files/folder/NewEntryJobContext.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/SystemResources.h"
#include "core/status/TransferError.h"
#include "core/files/folder/TransferSize.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/AtomicStorageStrategy.h"
#include "core/files/strategy/ClusterFollowerStrategy.h"
#include "core/files/strategy/ClusterLeaderStrategy.h"
#include "core/files/strategy/FilePolicyCacheROStrategy.h"
#include "core/files/strategy/FilePolicyCacheRWStrategy.h"
#include "core/files/strategy/FuseSelectiveROStrategy.h"
#include "core/files/strategy/FuseSelectiveRWStrategy.h"
#include "core/files/strategy/FuseVolume.h"
#include "core/files/strategy/ReadOnlyStrategy.h"
#include "core/files/strategy/ReadWriteStrategy.h"
#include "core/files/strategy/WebSelectiveROStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ClusterRole.h"
#include "fs/FSBridge.h"
#include "fs/FSMeta.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/LocalFS.h"
#include "fs/util/FileInfo.h"
#include "fs/util/Handle.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

// Goes to AssertFailed together with one of the numbers below; these all differ, so a report names
// the expectation that failed.
const char* const kStrategySource = QS_ASSERT_SOURCE("fs/strategy/FilesControllerStrategy");
constexpr int kLineBadRole = 96;
constexpr int kLineOnDemandInCluster = 136;
constexpr int kLineSelectedInSelective = 266;
constexpr int kLineUnsupportedOperation = 273;
constexpr int kLineNoTargetPath = 434;
constexpr int kLineRemovePath = 568;
constexpr int kLineNoScanState = 621;

// A peer decides a link's text. It is made only when it is relative and,
// read from the link's own folder, stays strictly below the folder root.
// On a local disk every folder a ".." steps out of must be a real folder
// now: stepping out of a link would leave from wherever that link points.
// A storage that follows no links (a cloud root, no local tree) needs the
// names alone.
bool LinkTargetStaysInside(const std::string& root, bool followsLinks, std::string_view linkRelativePath,
                           std::string_view target, char delimiter) {
    // An absolute target is refused for both separators, as the text is read with '/' even where
    // the folder uses another delimiter.
    if (target.empty() || target.front() == '/' || target.front() == delimiter) return false;
    std::vector<std::string_view> parts;
    // Looks at the folder that the names collected so far lead to. lstat does not follow the last
    // name, so a link to a folder counts as no folder. A name that does not exist fails too: the
    // target "x/../y" is refused while x is not there.
    auto realFolder = [&root, followsLinks, &parts]() {
        if (!followsLinks) return true;
        std::string path = root;
        for (std::string_view part : parts) path.append("/").append(part);
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    // Both calls work on the same parts, so the target continues from the link's folder. For the
    // link "a/b/l" the first walk leaves a, b; the target "../../c" then removes b and a and adds
    // c, which is inside. With "../../../c" the third ".." finds parts empty and fails.
    auto walk = [&](std::string_view text, char sep, bool dropLast) -> bool {
        std::vector<std::string_view> pieces;
        size_t start = 0;
        // The comparison includes the end of the text, so text ending in the separator yields one
        // last empty piece, which is skipped below.
        while (start <= text.size()) {
            size_t end = text.find(sep, start);
            if (end == std::string_view::npos) end = text.size();
            pieces.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        // Drops the link's own name: its target is read from the folder that holds it.
        if (dropLast && !pieces.empty()) pieces.pop_back();
        for (std::string_view piece : pieces) {
            if (piece.empty() || piece == ".") continue;
            if (piece == "..") {
                // The folder is checked before its name is removed, because the check builds its
                // path from parts.
                if (parts.empty() || !realFolder()) return false;
                parts.pop_back();
                continue;
            }
            parts.push_back(piece);
        }
        return true;
    };
    if (!walk(linkRelativePath, delimiter, true)) return false;
    // The link's reader splits at '/' whatever the folder's delimiter.
    std::string normalized(target);
    if (delimiter != '/') std::replace(normalized.begin(), normalized.end(), delimiter, '/');
    if (!walk(normalized, '/', false)) return false;
    // A target that ends at the root itself is refused as well: the link "a/l" with the target
    // ".." leaves nothing in parts.
    return !parts.empty();
}

// An item of the folder reached through its parent folder opened below the
// root, following no link: a folder swapped for a link after the job's check
// can no longer lead what is made or written there outside.
class ItemBelowRoot {
public:
    // Leaves either an open parent descriptor with the item's name and path, or a negative
    // descriptor and the error number. Callers must ask Ok() before they use the path or check the
    // kind.
    ItemBelowRoot(const std::string& root, const std::string& relative) {
        const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (rootFd < 0) {
            // Kept at once, since a later call may overwrite errno.
            error_ = errno;
            return;
        }
        parent_ = LocalFS::OpenParentUnderRoot(rootFd, relative, &name_);
        // Read before the root descriptor is closed, because close may change errno. The root is
        // needed just for the lookup; the parent descriptor stays open on its own.
        error_ = parent_ < 0 ? errno : 0;
        ::close(rootFd);
        if (parent_ >= 0) path_ = LocalFS::PathInFolderFd(parent_, name_);
    }
    ~ItemBelowRoot() { LocalFS::CloseFd(parent_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    ItemBelowRoot(const ItemBelowRoot&) = delete;
    ItemBelowRoot& operator=(const ItemBelowRoot&) = delete;

    bool Ok() const { return parent_ >= 0; }
    // Meaningful after a failed Ok(). A failure that left no error number still answers EIO, so a
    // caller never takes it for success.
    int Error() const { return error_ != 0 ? error_ : EIO; }
    // The item named through the held parent, for calls that take a path.
    const std::string& Path() const { return path_; }
    // 0 when the item there is of the kind, never a link standing in for a
    // folder or a file; else the error number.
    int CheckKind(FileType type) const {
        struct stat st {};
        // The item itself is examined, not what a link there points to; otherwise a link to a
        // folder would pass for a folder.
        if (::fstatat(parent_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno != 0 ? errno : EIO;
        const bool link = S_ISLNK(st.st_mode);
        if (type == FT_SYMLINK) return link ? 0 : EEXIST;
        // Links are sorted out before the other kinds, so a link in place of a folder gives ELOOP,
        // while a regular file there gives ENOTDIR.
        if (link) return ELOOP;
        if (type == FT_DIRECTORY) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        // Every type other than a link or a folder is expected to be a regular file on disk.
        return S_ISREG(st.st_mode) ? 0 : EEXIST;
    }

private:
    int parent_ = -1;
    int error_ = 0;
    std::string name_;
    std::string path_;
};

// The empty dictionary every strategy without a file policy answers.
const BencodedDict& EmptyPolicy() {
    // Made on first use and never freed, so references handed out stay valid even while static
    // objects are destroyed at exit.
    static const BencodedDict* const empty = new BencodedDict();
    return *empty;
}

// Null while there are no core services. The disk space methods below then answer as if space had
// no limit.
SystemResources* Resources() {
    CoreServices* core = CoreServices::Get();
    return core != nullptr ? core->GetSystemResources() : nullptr;
}

// T itself outside a cluster, else T wrapped for the folder's role.
template <class T>
std::shared_ptr<FilesControllerStrategy> MakeForRole(SyncFilesController* fc, uint8_t role) {
    // Any other role gives the plain class; Choose has already asserted that the role is one of
    // the three it knows.
    if (role == ClusterRole::kLeader) return std::make_shared<ClusterLeaderStrategy<T>>(fc);
    if (role == ClusterRole::kFollower) return std::make_shared<ClusterFollowerStrategy<T>>(fc);
    return std::make_shared<T>(fc);
}

// An object store's own time is that of the object's last write, and a
// metadata write that changes nothing moves it on (this agent's own, killed
// before the new time was recorded). Where the object's metadata record is
// the one recorded, the record's times stand for the object's, as in the
// scan: a time the scan left as it was is no change of this side's user.
bool EqualOnDisk(const PVInfo& recorded, const PVInfo& now, const ShareContext& ctx) {
    PVInfo::EqualsOptions options = PVInfo::MakeOptions(ctx, true);
    // The recorded times may stand in for the store's under three conditions together: the storage
    // did not write the times itself, both sides have an attribute record, and the two records are
    // equal. Otherwise the states are compared as they are.
    if (now.TimesWritten() || !recorded.attributes || !now.attributes ||
        !recorded.attributes->Equals(*now.attributes))
        return recorded.Equals(now, ctx, options);
    // Works on copies, so the caller's records keep their own times. Both sides get the same
    // treatment, or the comparison would set a time from the metadata against one from the store.
    PVInfo before = recorded, after = now;
    before.ApplyAttributes(options);
    after.ApplyAttributes(options);
    return before.Equals(after, ctx, options);
}

}  // namespace

// ---- Factory

namespace {

// Null while no volume can be made for the folder: it gets the folder error.
std::shared_ptr<FilesControllerStrategy> CreateOnDemand(SyncFilesController* fc, const AddTransferParams& params,
                                                        FilesControllerStrategy::Kind kind,
                                                        std::weak_ptr<ErrorHandler> errors) {
    using Kind = FilesControllerStrategy::Kind;
    // Lets just the four on-demand kinds through, which is why the default case of the switch
    // below can stand for the read-only cache.
    if (kind != Kind::FuseSelectiveRW && kind != Kind::FuseSelectiveRO && kind != Kind::FilePolicyCacheRW &&
        kind != Kind::FilePolicyCacheRO)
        return nullptr;
    const bool cache = kind == Kind::FilePolicyCacheRW || kind == Kind::FilePolicyCacheRO;
    // Without a policy of its own the folder keeps the one in force.
    const FilesControllerStrategy* current = fc->GetStrategy().get();
    // Points into the parameters or into the current strategy and is not owned here. That
    // suffices, because the cache strategy copies the dictionary when it is built.
    const BencodedDict* policy = nullptr;
    if (params.filePolicy && !params.filePolicy->GetDictMap().empty()) policy = params.filePolicy.get();
    else if (current != nullptr) policy = &current->GetAppliedFilePolicy();
    // Policy is null here when the parameters bring none and the folder has no strategy yet. A
    // current strategy without a policy still answers an empty dictionary.
    if (cache && policy == nullptr) return nullptr;
    std::shared_ptr<FuseVolume> volume = FuseVolume::Make(fc, params.secondPath, std::move(errors));
    if (!volume) return nullptr;
    switch (kind) {
        case Kind::FuseSelectiveRW: return std::make_shared<FuseSelectiveRWStrategy>(fc, std::move(volume));
        case Kind::FuseSelectiveRO: return std::make_shared<FuseSelectiveROStrategy>(fc, std::move(volume));
        case Kind::FilePolicyCacheRW:
            return std::make_shared<FilePolicyCacheRWStrategy>(fc, *policy, std::move(volume));
        default: return std::make_shared<FilePolicyCacheROStrategy>(fc, *policy, std::move(volume));
    }
}

}  // namespace

// Works from its inputs alone. Virtual folders are never on-demand, and on-demand counts only
// together with selective sync. Example: readWrite and onDemand set, selective and isVirtual not,
// deletions off: s is false, so the first branch answers NoDeletionsReadWrite with the role kept.
FilesControllerStrategy::Choice FilesControllerStrategy::Choose(const Inputs& in) {
    if (in.role != ClusterRole::kNone && in.role != ClusterRole::kLeader && in.role != ClusterRole::kFollower)
        AssertFailed(kStrategySource, kLineBadRole, kAssertCode);
    const bool s = in.isVirtual || in.selective;
    if (in.isVirtual || !in.onDemand || !s) {
        Kind kind;
        // Selective sync outranks the deletions and atomic inputs. Deletions matters just for a
        // read-write folder, and atomic just for a read-only one.
        if (in.readWrite && s) kind = Kind::WebSelectiveRW;
        else if (s) kind = Kind::WebSelectiveRO;
        else if (in.readWrite) kind = in.deletions ? Kind::ReadWrite : Kind::NoDeletionsReadWrite;
        else if (in.atomic) kind = Kind::AtomicStorage;
        else kind = Kind::ReadOnly;
        return {kind, in.role};
    }
    // The on-demand classes are not wrapped for a cluster role, so a folder with a role must not
    // get this far.
    if (in.role != ClusterRole::kNone) AssertFailed(kStrategySource, kLineOnDemandInCluster, kAssertCode);
    if (in.hasPolicy) return {in.readWrite ? Kind::FilePolicyCacheRW : Kind::FilePolicyCacheRO, ClusterRole::kNone};
    return {in.readWrite ? Kind::FuseSelectiveRW : Kind::FuseSelectiveRO, ClusterRole::kNone};
}

// The names go into the error text of Create. The switch has no default, so a compiler can warn
// when a new kind has no name; the question mark is for a value outside the enumeration.
const char* FilesControllerStrategy::KindName(Kind kind) {
    switch (kind) {
        case Kind::ReadWrite: return "ReadWriteStrategy";
        case Kind::NoDeletionsReadWrite: return "NoDeletionsReadWriteStrategy";
        case Kind::WebSelectiveRW: return "WebSelectiveRWStrategy";
        case Kind::WebSelectiveRO: return "WebSelectiveROStrategy";
        case Kind::ReadOnly: return "ReadOnlyStrategy";
        case Kind::AtomicStorage: return "AtomicStorageStrategy";
        case Kind::FuseSelectiveRW: return "FuseSelectiveRWStrategy";
        case Kind::FuseSelectiveRO: return "FuseSelectiveROStrategy";
        case Kind::FilePolicyCacheRW: return "FilePolicyCacheRWStrategy";
        case Kind::FilePolicyCacheRO: return "FilePolicyCacheROStrategy";
    }
    return "?";
}

// Builds the strategy for the folder's present state, or returns null after logging the reason.
// The controller needs a share context by now, as it is dereferenced at once.
std::shared_ptr<FilesControllerStrategy> FilesControllerStrategy::Create(SyncFilesController* fc,
                                                                         const AddTransferParams& params,
                                                                         bool onDemand,
                                                                         std::weak_ptr<ErrorHandler> errors) {
    const ShareContext& ctx = *fc->GetShareContextShared();
    const std::shared_ptr<FolderKey>& key = ctx.folderKey;
    Inputs in;
    in.role = ctx.clusterRole;
    // Without a key or a secret the folder counts as read-only.
    in.readWrite = key && key->secret && key->secret->IsReadWrite();
    in.selective = fc->IsSelectiveSync();
    in.isVirtual = fc->IsVirtual();
    in.onDemand = onDemand;
    // Before there are settings, deletions count as synchronised.
    in.deletions = fc->GetSettings() ? fc->GetSettings()->Get<bool>(tsid::sync_deletions) : true;
    in.atomic = params.atomicStorage;
    // A gateway cache keeps its policy across a strategy change.
    const FilesControllerStrategy* current = fc->GetStrategy().get();
    // Must follow the same order as CreateOnDemand: a non-empty policy from the parameters first,
    // then the one the current strategy applies. If the two disagreed, a cache kind could be
    // chosen with an empty policy.
    in.hasPolicy = (params.filePolicy && !params.filePolicy->GetDictMap().empty()) ||
                   (current != nullptr && current->IsGatewayCache() && !current->GetAppliedFilePolicy().GetDictMap().empty());
    const Choice choice = Choose(in);

    // These six kinds exist plain and for both cluster roles. The on-demand kinds leave through
    // the default case and are made below.
    switch (choice.kind) {
        case Kind::ReadWrite: return MakeForRole<ReadWriteStrategy>(fc, choice.role);
        case Kind::WebSelectiveRW: return MakeForRole<WebSelectiveRWStrategy>(fc, choice.role);
        case Kind::NoDeletionsReadWrite: return MakeForRole<NoDeletionsReadWriteStrategy>(fc, choice.role);
        case Kind::ReadOnly: return MakeForRole<ReadOnlyStrategy>(fc, choice.role);
        case Kind::WebSelectiveRO: return MakeForRole<WebSelectiveROStrategy>(fc, choice.role);
        case Kind::AtomicStorage: return MakeForRole<AtomicStorageStrategy>(fc, choice.role);
        default: break;
    }
    // The handler is passed as a copy, because the error report further down still needs it.
    if (std::shared_ptr<FilesControllerStrategy> onDemand = CreateOnDemand(fc, params, choice.kind, errors))
        return onDemand;
    // Never a read-write strategy in place of the one the folder needs.
    std::string text = std::string("this build has no ") + KindName(choice.kind);
    if (choice.role == ClusterRole::kLeader) text += " for a cluster leader";
    if (choice.role == ClusterRole::kFollower) text += " for a cluster follower";
    const ByteVector name(ctx.GetLogName());
    LogPrintMasked(LOG_FILES, "FC[%R]: cannot start the folder: %s", &name, text.c_str());
    // The handler is held weakly and may be gone by now; the reason is then in the log alone, and
    // the caller still gets null.
    if (std::shared_ptr<ErrorHandler> handler = errors.lock())
        handler->AddError(std::make_shared<TransferError>(kErrorScopeFirst, SE_OPERATION_DENIED, text));
    return nullptr;
}

// ---- Set-up

FilesControllerStrategy::FilesControllerStrategy(SyncFilesController* fc)
    : fc_(fc), folderKey_(fc->GetShareContextShared()->folderKey) {}

FilesControllerStrategy::~FilesControllerStrategy() = default;

ByteVector FilesControllerStrategy::LogId() const { return ByteVector(fc_->GetShareContextShared()->GetLogName()); }

// Clears a disk record that outlived its item: the entry is no longer created, yet the record
// still has a type. True means the record was cleared and the tree saved; false means there was
// nothing to drop.
bool FilesControllerStrategy::ForgetRemovedDiskRecord(SyncFileEntry* entry) {
    const PVInfo recorded = entry->GetPVInfo();
    if (entry->IsCreated(false) || recorded.type == FT_NONE) return false;
    const ByteVector name = LogId();
    const auto path = entry->GetFullPathFmt();
    LogPrintMasked(LOG_FILES, "FC[%R]: reset pvinfo for removed entry %O, type = %s", &name, path.get(),
                   SyncFileEntry::GetTypeName(recorded.type));
    // The log line above uses a copy of the record, so the type it prints does not depend on this
    // call.
    entry->ClearPVInfo(*fc_->GetShareContextShared());
    fc_->SaveFilesNow();
    return true;
}

QueueJobParams FilesControllerStrategy::GetDatabaseJobParams() const {
    QueueJobParams params;
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_->GetFSBridge();
    // The pool is tested first: with the pool id -1 the drive is -2 even if the database lies in
    // the prefs folder. Otherwise the prefs folder or a cloud bridge gives -1, and a folder
    // without a bridge is judged by the database alone.
    if (fc_->GetDiskPoolId() == -1) params.driveId = -2;
    else if (fc_->Database().IsInPrefsFolder() || (bridge && bridge->IsCloud())) params.driveId = -1;
    else params.driveId = -2;
    return params;
}

void FilesControllerStrategy::CreateTrashFolder() {
    // The old trash folder goes before the new one is prepared, so until the last line the
    // controller has none. ArchiveFile answers false in that state.
    fc_->InstallTrashFolder(nullptr);
    // A virtual folder never archives, whatever the setting says.
    const bool toArchive = !fc_->IsVirtual() && fc_->GetSettings()->Get<bool>(tsid::use_synctrash_folder);
    auto trash = std::make_unique<SyncTrashFolder>(fc_->GetRootPath(), toArchive);
    trash->Init(fc_->GetPrefsFolderPath(), fc_->GetSettings(), fc_->GetShareContextShared());
    // Installed after Init, so the controller never holds one that is half set up.
    fc_->InstallTrashFolder(std::move(trash));
}

// The stored flag wins over the present setting, which is just the default: with delete_to_trash
// stored as false and the setting true, nothing is archived. A virtual folder does not archive in
// either case.
void FilesControllerStrategy::LoadTrashFolder(const BencodedDict& stored) {
    const bool fallback = fc_->GetSettings()->Get<bool>(tsid::use_synctrash_folder);
    const bool toArchive = !fc_->IsVirtual() && stored.GetBool("delete_to_trash", fallback);
    auto trash = std::make_unique<SyncTrashFolder>(fc_->GetRootPath(), toArchive);
    trash->Init(fc_->GetPrefsFolderPath(), fc_->GetSettings(), fc_->GetShareContextShared());
    fc_->InstallTrashFolder(std::move(trash));
}

// The base answer suits folders without selective sync. A strategy for selective folders has to
// override this, or the selection ends in the assertion.
int FilesControllerStrategy::OnEntrySelectedForDownload(SyncFileEntry* /*entry*/, bool /*flag*/) {
    if (fc_->IsSelectiveSync()) AssertFailed(kStrategySource, kLineSelectedInSelective, kAssertCode);
    return 0;
}

void FilesControllerStrategy::UnsupportedEntryOperation() {
    AssertFailed(kStrategySource, kLineUnsupportedOperation, kAssertCode);
}

// The base removes no path; a strategy for which this can be called has to override it.
void FilesControllerStrategy::RemovePath(SyncFileEntry* /*entry*/, bool /*flag*/) {
    AssertFailed(kStrategySource, kLineRemovePath, kAssertCode);
}

// ---- Streams and known states

SyncFileEntry* FilesControllerStrategy::OnStreamUpdated(NewEntryJobContext& context) {
    SyncFileEntry* stream = fc_->FindEntry(context.pathVector);
    // A stream not yet in the tree, or a call without new file information, has nothing to compare
    // and takes the ordinary update path.
    if (stream == nullptr || !context.newEntry) return OnFileUpdated(context);
    const ShareContext& ctx = *fc_->GetShareContextShared();
    PVInfo stored = stream->GetPVInfo();
    // Without a disk record the entry's own state serves as the one to compare with.
    if (stored.type == FT_NONE) stored = PVInfo(*stream, ctx, true, false);
    const PVInfo onDisk(*context.newEntry, ctx, true, false);
    if (stored.Equals(onDisk, ctx, false)) {
        // An unchanged stream needs no update, so a pending forced one is dropped and the existing
        // entry is returned as it is.
        stream->SetFlag(SyncFileEntry::forceUpdate, false);
        return stream;
    }
    const ByteVector name = LogId();
    const auto path = stream->GetFullPathFmt();
    const auto was = stored.GetFmt(ctx);
    const auto now = onDisk.GetFmt(ctx);
    LogPrintMasked(LOG_FILES, "FC[%R]: existing stream %O, was updated, %O != %O", &name, path.get(), was.get(),
                   now.get());
    return OnFileUpdated(context);
}

bool FilesControllerStrategy::ShouldPerformFileEntryJobForInsertedEntry(SyncFileEntry* entry, const PeerID* peer) {
    const bool perform = OnAtomicEntry(entry, peer);
    // A refused entry gets no job, so its mark for pending disk work is taken back here; otherwise
    // it would stay set.
    if (!perform) entry->SetPendingDiskOperation(false);
    return perform;
}

// Decides whether a file is worth a job when its state is already known. False means the job would
// bring nothing new.
bool FilesControllerStrategy::CanPerformJobForKnownState(SyncFileEntry* entry, const PVInfo& known,
                                                         const PVInfo& other, bool force) {
    const ShareContext& ctx = *fc_->GetShareContextShared();
    // The known state can hold back a job in one case: an unforced job for a file that exists, is
    // not this member's own, has a known type of at most 1, and no initial scan is pending.
    // Everything else gets its job.
    if (entry->GetType() != FT_FILE || force || entry->CheckOwner(ctx) || !entry->IsCreated(false) ||
        known.type > 1 || fc_->IsInitialScanPending())
        return true;
    if (IgnoreKnownState()) return true;
    // A known state without a hash says nothing new about the content.
    if (known.hash.empty() || known.hash == other.hash) {
        const ByteVector name = LogId();
        const auto path = entry->GetFullPathFmt();
        const auto state = known.GetFmt(ctx);
        LogPrintMasked(LOG_FILES, "FC[%R]: won't perform job for entry %O with known state %O", &name, path.get(),
                       state.get());
        return false;
    }
    return true;
}

bool FilesControllerStrategy::ShouldForceUpdateOwnEntry(SyncFileEntry* entry, const PVInfo& state) {
    // Folders transfer continuously until one-shot jobs exist.
    if (entry->GetType() != FT_FILE) return false;
    // A file without a hash is forced whatever its state; one with a hash is forced when the
    // state's type is not 0.
    if (entry->HasNoHash()) return true;
    return state.type != 0;
}

// The order of the tests is the rule. With lazy indexing, a file marked forceUpdate answers 1 even
// if the network is preferred over the disk; without the mark, either of the two settings gives 2.
// A file with no entry answers 2, but just under lazy indexing: without it the answer is already
// 1.
int FilesControllerStrategy::GetFullHashStateForEntry(SyncFileEntry* entry, const SyncFileInfo& /*info*/,
                                                      FileType type) {
    if (type == FT_STREAM) return 1;
    if (type != FT_FILE) return 2;
    // Dereferenced before lazy indexing is asked about, so settings must exist for any regular
    // file.
    const TransferSettings& settings = *fc_->GetSettings();
    if (!fc_->IsLazyIndexing()) return 1;
    if (entry == nullptr) return 2;
    if (entry->HasFlag(SyncFileEntry::forceUpdate)) return 1;
    if (settings.Get<bool>(tsid::prefer_net_over_disk_operations)) return 2;
    return settings.Get<bool>(tsid::prefer_net_over_disk_operations_forced) ? 2 : 1;
}

// ---- Disk work

std::shared_ptr<SyncHandle> FilesControllerStrategy::OpenFileHandle(BaseEntryJob* /*job*/, const std::string& path,
                                                                    FileType type, bool asynchronous) {
    // Without a bridge the caller gets a null handle and must check for it. The type reaches the
    // bridge for a synchronous handle alone.
    const std::shared_ptr<FSBridgeImplBase> bridge = fc_->GetFSBridge();
    if (!bridge) return nullptr;
    // No entry job carries a completion context of its own yet.
    if (asynchronous) return bridge->OpenAsyncHandle(path, nullptr);
    return bridge->OpenHandle(path, type);
}

bool FilesControllerStrategy::ArchiveFile(const SyncFileInfo& info, const std::string& path,
                                          const SyncTrashFolderKey& key, uint64_t version, bool flag,
                                          const std::string& from) {
    SyncTrashFolder* trash = fc_->GetTrashFolder();
    std::string archived;
    // An unknown size is passed as all ones, so it cannot be mistaken for an empty file of size 0.
    const uint64_t size = info.IsNull() ? ~uint64_t{0} : info.GetSize();
    if (trash == nullptr || !trash->MoveFileToTrash(path, key, size, archived, flag, from)) {
        // The caller reads why from errno.
        const int err = errno;
        const ByteVector name = LogId();
        LogPrintMasked(LOG_FILES, "FC[%R]: unable to move file \"%s\" to trash, error: %d", &name, path.c_str(), err);
        // Put back because building the log line may have changed it.
        errno = err;
        return false;
    }
    const ByteVector hash = key.GetHash();
    // The file is in the trash by now, so the answer is true. The copy is announced just when it
    // has a path, a version and a hash.
    if (archived.empty() || version == ~uint64_t{0} || hash.empty()) return true;
    // The transfer hears of the copy through the queue, on the core thread;
    // the message keeps this strategy alive until then.
    std::shared_ptr<FilesControllerStrategy> self = fc_->GetStrategy();
    // The installed strategy may already be a successor. Holding that one would not keep this
    // object alive, so the message then carries none.
    if (self.get() != this) self.reset();
    SyncFilesController* fc = fc_;
    fc_->QueueMessage(
        [fc, self, relative = fc_->GetRelativePath(archived), hash, version] {
            fc->GetListener()->OnArchiveCopyCreated(relative, SyncTrashFolderKey(hash), version);
        },
        FCPriority::Normal, false);
    return true;
}

// Brings the disk in line with an entry as far as no download is needed. Folders, links and other
// items without content are made here and recorded; for a regular file just the attributes are
// written, and just when the content already matches. An empty status is success. On success
// fileId is set from the disk, but some early exits leave it as the caller passed it.
SyncFileEntry::ErrorStatus FilesControllerStrategy::ApplyEntryState(SyncFileEntry* entry,
                                                                    const SyncFileInfo& current,
                                                                    const SyncFileInfo& target, FileID& fileId) {
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const ByteVector name = LogId();
    const FileType type = entry->GetType();
    if (type != FT_FILE) {
        const std::shared_ptr<FilesControllerStrategy> strategy = fc_->GetStrategy();
        // Under a strategy that does not materialize entries, an unselected one is left off the
        // disk. This counts as success, and fileId stays untouched.
        if (strategy && !strategy->ShouldMaterializeEntry() && !entry->IsSelected()) return {};
        if (fc_->FakeFolderTest() && type == FT_DIRECTORY) return {};
        if (target.IsNull() || !target.HasPath()) AssertFailed(kStrategySource, kLineNoTargetPath, kAssertCode);
        const std::string& path = target.GetPath();
        const std::shared_ptr<FSBridgeImplBase> bridge = fc_->GetFSBridge();
        const bool local = !bridge->IsCloud();
        std::string link;
        if (type == FT_SYMLINK) {
            link = entry->GetLink();
            // Checked before anything is opened or made, so a refused link changes neither the
            // disk nor the entry's record.
            if (!LinkTargetStaysInside(fc_->GetPath(), local || bridge->CanFollowSymlinks(),
                                       fc_->GetRelativePath(path), link, fc_->GetDelimiter())) {
                LogPrintMasked(LOG_FILES, "FC[%R]: refused link \"%s\" to \"%s\": it leads out of the folder", &name,
                               path.c_str(), link.c_str());
                return SyncFileEntry::ErrorStatus(kErrorInvalidSymlink);
            }
        }
        // The record is of what the path holds, never of the item that
        // could not be made: an empty path recorded as holding it reads as
        // its user's removal on the retry, and the removal reaches every
        // peer.
        const auto recordWhatThePathHolds = [&] {
            if (!current.IsNull() && current.HasPath() && current.Exists()) entry->UpdateFromFileInfo(current, ctx, false);
            else entry->ClearPVInfo(ctx);
        };
        // On a local disk everything below acts in the item's folder as
        // opened here; the path text is only for the log.
        std::unique_ptr<ItemBelowRoot> item;
        if (local) {
            // The item holds its parent folder open to the end of this branch, because the path
            // used below goes through that descriptor.
            item = std::make_unique<ItemBelowRoot>(fc_->GetRootPath(), fc_->GetRelativePath(path));
            if (!item->Ok()) {
                const ErrorInfo error(static_cast<int32_t>(item->Error()));
                LogPrintMasked(LOG_FILES, "FC[%R]: refused entry \"%s\": its folder is not reachable below the root, error: %O",
                               &name, path.c_str(), &error);
                recordWhatThePathHolds();
                return SyncFileEntry::ErrorStatus::Make(ctx, kErrorCreateFile, error);
            }
        }
        const std::string& diskPath = local ? item->Path() : path;
        std::shared_ptr<SyncHandle> handle = bridge->OpenHandle(diskPath, type);
        // Any of the three execute bits counts: 0755 & 0111 is not zero, so the flag is set; 0644
        // & 0111 is 0, so it is not. A link first gets its target, and the flag is added on the
        // next line.
        CreateArg arg = type == FT_SYMLINK ? CreateArg(link) : CreateArg((entry->GetPerm() & 0111) != 0);
        if (!arg.linkTarget.empty()) arg.executable = (entry->GetPerm() & 0111) != 0;
        ErrorInfo error;
        bool made = handle && handle->CreateWithMeta(arg, entry->GetFSMeta(ctx), &error);
        // A link found where a folder or file was to be made is never
        // written through.
        if (made && local) {
            // Success of the call is not enough: the kind of what now lies at the path is checked,
            // and a mismatch turns success into a failure with its own error number.
            if (const int err = item->CheckKind(type); err != 0) {
                made = false;
                error = ErrorInfo(static_cast<int32_t>(err));
            }
        }
        if (!made) {
            // The error of the create call or of the kind check goes first; the handle is asked
            // just when neither left one.
            if (handle && !error.HasError()) error = handle->GetLastError();
            LogPrintMasked(LOG_FILES,
                           "FC[%R]: unable to create on disk non-downloadable entry \"%s\", type: %d, error: %O",
                           &name, path.c_str(), static_cast<int>(type), &error);
            recordWhatThePathHolds();
            return SyncFileEntry::ErrorStatus::Make(ctx, kErrorCreateFile, error);
        }
        if (const SyncFileEntry::ErrorStatus perm = entry->ApplyPermissions(handle, diskPath, ctx); perm.code != 0)
            return perm;
        const ErrorInfo attrs = fc_->Attributes().Write(entry, handle, diskPath);
        if (attrs.HasError()) {
            LogPrintMasked(LOG_FILES, "FC[%R]: unable to write attrs to non-downloadable entry \"%s\", type: %d, error: %d",
                           &name, path.c_str(), static_cast<int>(type), attrs.system_error);
            // The item exists but lacks its attributes. The record is therefore read back from the
            // disk: one built from the entry would claim attributes that were never written.
            const SyncFileInfo again = bridge->GetFileInfo(diskPath, 0);
            entry->SetPVInfo(PVInfo(again, ctx), ctx);
            return SyncFileEntry::ErrorStatus::Make(ctx, kErrorCreateFile, attrs);
        }
        // The item's creation time is the moment it was made here, never
        // its owner's, and cannot be set: the record takes the one the disk
        // shows, or the next scan reads the item made here as its user's
        // change.
        SyncFileInfo created;
        // A local disk is always looked at for the creation time. A cloud is asked just where file
        // IDs are tracked, which spares the others a request.
        if (local || ctx.tracksFileIds) created = bridge->GetFileInfo(diskPath, 0);
        const bool looked = !created.IsNull() && !created.GetError().HasError();
        if (!ctx.tracksFileIds) {
            fileId = FileID();
        } else {
            // With tracked IDs a failed lookup is an error, as there is no ID to hand back.
            // Without them the lookup serves the creation time alone, and its failure is
            // tolerated.
            if (!looked) {
                const ErrorInfo failure = created.IsNull() ? ErrorInfo() : created.GetError();
                LogPrintMasked(LOG_FILES,
                               "FC[%R]: unable to obtain file info for newly created non-downloadable entry \"%s\", "
                               "type: %d, error: %O",
                               &name, path.c_str(), static_cast<int>(type), &failure);
                return SyncFileEntry::ErrorStatus::Make(ctx, kErrorCreateFile, failure);
            }
            fileId = created.GetFileID();
        }
        // The record describes the entry as wanted, except for the creation time. If the entry
        // says 100 and the disk shows 500, both the record and the entry's RC time get 500.
        // Without a usable lookup the time stays unset here, and the record keeps what the entry
        // gave.
        PVInfo placed(*entry, ctx, true, false);
        const uint32_t diskCTime = looked && created.Exists() ? PVInfo(created, ctx).ctime : PVInfo::kUnsetTime;
        if (diskCTime != PVInfo::kUnsetTime) placed.ctime = diskCTime;
        entry->SetPVInfo(placed, ctx);
        // Kept past the record, as a download keeps the storage's mtime: the
        // job's completion records the entry again from it.
        if (diskCTime != PVInfo::kUnsetTime) entry->SetRCTime(diskCTime);
        // Reached after every step above has succeeded; a failure returns earlier, without this
        // call marking the entry as present.
        entry->SetExists(true, 0, ctx);
        return {};
    }

    const PVInfo recorded = entry->GetPVInfo();
    // A file without a hash never matches this way, even if the recorded hash is empty too.
    bool matches = !entry->HasNoHash() && recorded.hash == entry->GetHash();
    // Second chance when the hashes do not settle it: the controller compares the entry with the
    // file on disk, provided there is one.
    if (!target.IsNull() && target.HasPath() && target.Exists() && !matches &&
        fc_->EntryMatchesDiskState(entry, target)) {
        // The formatter refers to the state: it must outlive the log line.
        const PVInfo onDisk(target, ctx);
        const auto state = onDisk.GetFmt(ctx);
        LogPrintMasked(LOG_FILES,
                       "FC[%R]: Looks like entry \"%s\" has minimal required state on disk %O, won't perform download",
                       &name, target.GetPath().c_str(), state.get());
        matches = true;
    }
    // Attributes are written when the record has some, the content matches, the target has a path
    // and this member is no cluster follower. Otherwise the file is left alone and the answer is
    // still success.
    if (recorded.attributes && matches && ctx.clusterRole != ClusterRole::kFollower && !target.IsNull() &&
        target.HasPath()) {
        const std::string& path = target.GetPath();
        LogPrintMasked(LOG_FILES, "FC[%R]: writing new attributes to file \"%s\"", &name, path.c_str());
        const std::shared_ptr<FSBridgeImplBase> bridge = fc_->GetFSBridge();
        std::unique_ptr<ItemBelowRoot> item;
        ErrorInfo attrs;
        if (!bridge->IsCloud()) {
            item = std::make_unique<ItemBelowRoot>(fc_->GetRootPath(), fc_->GetRelativePath(path));
            // The parent must be open before the kind can be asked, so its error goes first. A
            // link or folder in the file's place stops the write.
            const int err = !item->Ok() ? item->Error() : item->CheckKind(FT_FILE);
            if (err != 0) attrs = ErrorInfo(static_cast<int32_t>(err));
        }
        // There is no item on a cloud, and the plain path is used. On a local disk the reference
        // points into the item, which has to stay alive.
        const std::string& diskPath = item ? item->Path() : path;
        if (!attrs.HasError()) attrs = fc_->Attributes().Write(entry, nullptr, diskPath);
        if (attrs.HasError()) {
            LogPrintMasked(LOG_FILES, "FC[%R]: unable to write attrs to file \"%s\", error: %d", &name, path.c_str(),
                           attrs.system_error);
            // Nothing is looked up through a folder that is not reachable.
            if (!item || item->Ok()) entry->SetPVInfo(PVInfo(bridge->GetFileInfo(diskPath, 0), ctx), ctx);
            return SyncFileEntry::ErrorStatus::Make(ctx, kErrorCreateFile, attrs);
        }
        // Content and attributes now both agree with the entry, so the record can be built from
        // it, and the file counts as downloaded.
        entry->SetPVInfo(PVInfo(*entry, ctx, true, false), ctx);
        fc_->SetEntryState(entry, 1);
        entry->OnDownloadFinished(ctx);
    }
    // Set on each successful way through the file branch, also when no attributes were written. A
    // null target leaves the caller's value.
    if (!target.IsNull()) fileId = target.GetFileID();
    return {};
}

void FilesControllerStrategy::RecheckLockedFiles() { fc_->Errors().CreateRecheckLockedFilesTask(); }

// ---- Removal and selection

void FilesControllerStrategy::RemoveEntry(SyncFileEntry* entry, bool /*flag*/) { RemoveEntryKeepingState(entry, false); }

// Marks the entry and everything below it as gone from the disk. The queue is read at the front
// and children are added at the back: for A with children B and C, and D below B, the order is A,
// B, C, D.
void FilesControllerStrategy::RemoveEntryKeepingState(SyncFileEntry* entry, bool notifyDeselected) {
    const ShareContext& ctx = *fc_->GetShareContextShared();
    const bool selective = IsSelectiveSync();
    // Parents before children.
    std::deque<SyncFileEntry*> pending{entry};
    while (!pending.empty()) {
        SyncFileEntry* e = pending.front();
        pending.pop_front();
        fc_->Errors().ClearAll(e);
        e->SetSystemPlaceholder(false);
        fc_->SetEntryExists(e, false, 0);
        // Built after the entry was marked as not existing, so the record reflects the state after
        // the removal.
        e->SetPVInfo(PVInfo(*e, ctx, true, false), ctx);
        e->SetFlag(SyncFileEntry::forceUpdate, false);
        // A selective folder also deselects: state 0 here is the counterpart of the 1 that
        // AutoSelectEntry sets. In other folders the entries keep their state.
        if (selective) {
            fc_->SetEntryState(e, 0);
            e->SetAlwaysSelectedForDownload(false);
            if (notifyDeselected) fc_->GetListener()->OnEntryRemoved(e);
        }
        if (e->IsFileWithContent()) {
            // Always called for a file with content, as its result is part of the test below.
            // Pieces and a disk job follow if something was unregistered or the selection was
            // inherited.
            const bool removed = e->UnregisterTorrents("FilesControllerStrategy::RemoveEntry");
            if (removed || e->HasFlag(SyncFileEntry::alwaysSelectedInherited)) {
                fc_->UpdateEntryPieces(e);
                fc_->QueueFileEntryJobForDiskOperation(e);
            }
        }
        if (e->IsFolder())
            for (SyncFileEntry* child : e->GetChildren()) pending.push_back(child);
    }
    // The top entry alone is flagged and queued here. The tree is saved once, after the whole walk
    // and before that job is queued.
    entry->SetPendingDiskOperation(true);
    fc_->SaveFilesNow();
    fc_->QueueFileEntryJob(entry);
}

// Does nothing in a selective folder, where the selection is not automatic, nor for ignored or
// removed entries.
void FilesControllerStrategy::AutoSelectEntry(SyncFileEntry* entry) {
    if (IsSelectiveSync() || entry->HasFlag(SyncFileEntry::ignored) || !entry->IsCreated(false)) return;
    // Folders and links have no content to download, so they need disk work to appear. The test
    // must precede the state change below, which selects the entry.
    if (!entry->IsSelected() && !entry->IsFileWithContent()) entry->SetPendingDiskOperation(true);
    fc_->SetEntryState(entry, 1);
}

// ---- Scans and disk checks

bool FilesControllerStrategy::ShouldScanAcl(const NewEntryJobContext& context, bool forced) const {
    // The ACL scan is skipped in one case: an unforced call for a known entry that carries the
    // pendingFSEvent flag.
    return forced || context.entry == nullptr || !context.entry->HasFlag(SyncFileEntry::pendingFSEvent);
}

bool FilesControllerStrategy::ShouldProcessFileInfo(const NewEntryJobContext& context) const {
    // A new path is taken once its parent folder is known.
    return context.entry != nullptr || context.parent != nullptr || context.pathVector.size() == 1;
}

SyncFileEntry* FilesControllerStrategy::FindParentForNewEntry(const PathVectorT<std::string>& parent) const {
    return fc_->FindEntryByPathVector(parent);
}

SyncFileEntry* FilesControllerStrategy::GetExistingEntryForNewFile(const NewEntryJobContext& context) {
    return context.entry;
}

std::string FilesControllerStrategy::GetFolderPath() const { return fc_->GetPath(); }

CoTask::LazyTask FilesControllerStrategy::CoOnFolderScanned(const ScanContext* scan, std::string /*parentPath*/,
                                                           const ScannedNames& /*names*/,
                                                           CoUtil::Scheduler& /*scheduler*/) {
    // The base does nothing with the scanned names, but still insists on a scan state.
    if (scan == nullptr) AssertFailed(kStrategySource, kLineNoScanState, kAssertCode);
    co_return;
}

// Asks the key taken at construction; without a key or a secret the answer is no.
bool FilesControllerStrategy::CanModifyFiles() const {
    return folderKey_ && folderKey_->secret && folderKey_->secret->IsReadWrite();
}

// The flag says which outcome of the comparison counts. With flag false, the result is true when
// record and disk differ; with flag true, it is true when they are equal. Without a requested
// comparison every entry counts as changed.
bool FilesControllerStrategy::IsEntryChangedInScan(bool compareRequested, const PVInfo& recorded,
                                                   const SyncFileInfo& info, bool flag) {
    if (!compareRequested) return true;
    const ShareContext& ctx = *fc_->GetShareContextShared();
    return recorded.Equals(PVInfo(info, ctx), ctx, false) == flag;
}

bool FilesControllerStrategy::ShouldCheckEntryUpdatedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) {
    // Streams are left out here; OnStreamUpdated compares them with their own record.
    if (entry->GetType() == FT_STREAM) return false;
    if (!info.IsNull() && info.Exists()) return true;
    // A storage without folders that answers "not found" has lost a file;
    // only a folder is not judged by one failed lookup there.
    return fc_->Watch().CanProcessRemovalOnFlatFS(entry);
}

// True means the disk no longer agrees with the entry. It changes nothing itself, and logs both
// states when they differ.
bool FilesControllerStrategy::CheckEntryUpdatedOnDisk(SyncFileEntry* entry, const SyncFileInfo& info) {
    const ShareContext& ctx = *fc_->GetShareContextShared();
    // An invalidated entry is not compared. A file with content that is still marked as created
    // counts as not updated; anything else counts as updated if it is found on disk.
    if (entry->HasFlag(SyncFileEntry::invalidated)) {
        if (entry->IsFileWithContent() && entry->IsCreated(false)) return false;
        return entry->ExistsOnDisk(true);
    }
    const PVInfo recorded(*entry, ctx, false, false);
    const PVInfo now(info, ctx);
    // Goes through EqualOnDisk, so a time moved by a metadata write that changed nothing is not
    // reported.
    if (EqualOnDisk(recorded, now, ctx)) return false;
    const ByteVector name = LogId();
    const auto path = entry->GetFullPathFmt();
    const auto nowText = now.GetFmt(ctx);
    const auto recordedText = recorded.GetFmt(ctx);
    LogPrintMasked(LOG_FILES, "FC[%R]: Entry %O was updated, current state: %O, expected: %O", &name, path.get(),
                   nowText.get(), recordedText.get());
    return true;
}

// The answer is false in one case: an unflagged call for an entry marked remoteNotInserted that is
// no stream and belongs to another member.
bool FilesControllerStrategy::ForceNeedFileEntryJobPerformOnDisk(SyncFileEntry* entry, bool flag) {
    if (entry->GetType() == FT_STREAM || !entry->HasFlag(SyncFileEntry::remoteNotInserted) || flag) return true;
    return entry->CheckOwner(*fc_->GetShareContextShared());
}

// ---- Policies and disk space

const BencodedDict& FilesControllerStrategy::GetAppliedFilePolicy() const { return EmptyPolicy(); }

// Without system resources the answer is all ones, which reads as no limit. The policy cache
// overrides this with its own size limit.
uint64_t FilesControllerStrategy::GetTotalDiskSpace() const {
    SystemResources* resources = Resources();
    return resources != nullptr ? resources->GetTotalSpace(fc_->GetDeviceId()) : ~uint64_t{0};
}

uint64_t FilesControllerStrategy::GetFreeDiskSpace() const {
    SystemResources* resources = Resources();
    return resources != nullptr ? resources->GetFreeSpace(fc_->GetDeviceId()) : ~uint64_t{0};
}

// Agrees with the unlimited figures above: without system resources any request fits.
bool FilesControllerStrategy::HasAvailableDiskSpace(uint64_t bytes) const {
    SystemResources* resources = Resources();
    return resources == nullptr || resources->HasAvailableDiskSpace(fc_->GetDeviceId(), bytes);
}

// A strategy that needs its own counters overrides this, as the policy cache does to bind them to
// its state.
std::unique_ptr<TransferSize> FilesControllerStrategy::CreateTransferSize() const {
    return std::make_unique<TransferSize>();
}

std::string FilesControllerStrategy::GetScanRootPath() const { return fc_->GetPath(); }

// ---- Conflict names

bool FilesControllerStrategy::CheckFSDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry& entry,
                                                const std::string& candidatePath, std::string& candidateName,
                                                bool nameChanged, bool& abort) {
    // The candidate name and the abort flag are references, so what the controller writes to them
    // reaches the caller directly.
    return fc_->CheckFSDuplicates(treeEntry, entry, candidatePath, candidateName, nameChanged, abort);
}
