#include "fs/FSBridge.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "errors/ErrorInfo.h"
#include "fs/fat-bridge/FATFSBridgeImpl.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/posix/LocalFS.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/osfile/PosixHandle.h"
#include "logging/Log.h"
#include "util/codec/TextForms.h"
#include "util/path/CloudPath.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace {

constexpr const char* kFSBridgeSource = QS_ASSERT_SOURCE("fs/FSBridge");

void SetSystemError(ErrorInfo* error, int err) {
    if (error) error->system_error = err;
}

// The faulty bridge's refusal: no system error, so no caller mistakes it
// for a missing item.
bool Refuse(ErrorInfo* error) {
    if (error) {
        error->message.clear();
        error->code = SE_FS_INVALID_FILENAME;
        error->system_error = 0;
        error->http_status = 200;
    }
    return false;
}

// Canonical decomposition keeps every ASCII character of a name, in order
// (ASCII never decomposes, and only combining marks are reordered), and
// adds only the ASCII letters of decomposed characters. A listed name whose
// ASCII bytes are not a subsequence of the decomposed name's is never
// another spelling of it, and costs no normalisation: a large folder of
// similar names is compared at the speed of its listing.
bool MaySpellTheSame(std::string_view listed, std::string_view decomposed) {
    size_t at = 0;
    for (const char c : listed) {
        if (static_cast<unsigned char>(c) >= 0x80) continue;
        at = decomposed.find(c, at);
        if (at == std::string_view::npos) return false;
        ++at;
    }
    return true;
}

size_t CodePoints(std::string_view utf8) {
    return static_cast<size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// A file handle that cannot be opened: EINVAL from the start.
class BadFileHandle : public FileHandle {
public:
    explicit BadFileHandle(const std::string& path) : FileHandle(path) { lastError.system_error = EINVAL; }
    bool Open(OpenMode, bool, int, int, bool) override { return false; }
};

// ---- Parameters ----

void FSBridgeParams::Read(const BencEntity& value) {
    *this = FSBridgeParams();
    if (value.GetType() != BENC_DICT) return;
    const BencEntity* win = static_cast<const BencodedDict&>(value).Get("win");
    if (!win || win->GetType() != BENC_DICT) return;
    const auto& dict = static_cast<const BencodedDict&>(*win);
    use_ext_dir_info = dict.GetBoolFromInt("use_ext_dir_info", use_ext_dir_info);
    use_get_final_path_name_by_handle =
        dict.GetBoolFromInt("use_get_final_path_name_by_handle", use_get_final_path_name_by_handle);
}

void FSBridgeParams::Write(BencodeWriter& writer) const {
    writer.WriteCString("win");
    writer.WriteRaw("d");
    writer.WriteCString("use_ext_dir_info");
    writer.WriteInt(use_ext_dir_info ? 1 : 0);
    writer.WriteCString("use_get_final_path_name_by_handle");
    writer.WriteInt(use_get_final_path_name_by_handle ? 1 : 0);
    writer.WriteRaw("e");
}

// ---- Base defaults: the local file layer ----

FSBridgeImplBase::~FSBridgeImplBase() = default;

std::string FSBridgeImplBase::GetFileSystemType(const std::string& path) const {
    std::string name;
    if (!LocalFS::GetFileSystemType(path.c_str(), &name)) {
        LogPrintAlways("Error while getting filesystem type. errno=%d", errno);
        return "UNKNOWN";
    }
    return name.empty() ? std::string("UNKNOWN") : name;
}

void FSBridgeImplBase::SetParams(const FSBridgeParams&) {}

bool FSBridgeImplBase::CreatePath(const std::string& path, ErrorInfo* error) const {
    const size_t slash = path.rfind('/');
    // Nothing above a single component (or the root's direct child).
    if (slash == std::string::npos || slash == 0) return true;
    if (LocalFS::CreateDirectoryTree(path.substr(0, slash + 1).c_str())) return true;
    SetSystemError(error, errno);
    return false;
}

bool FSBridgeImplBase::CreateFolder(const std::string& path, ErrorInfo* error) const {
    if (LocalFS::CreateDirectoryTree(path.c_str())) return true;
    SetSystemError(error, errno);
    return false;
}

bool FSBridgeImplBase::IsFile(const std::string& path) const {
    const SyncFileInfo info = GetFileInfo(path, 0);
    return !info.GetError().HasError() && info.IsFile();
}

bool FSBridgeImplBase::IsDirectory(const std::string& path) const {
    const SyncFileInfo info = GetFileInfo(path, 0);
    return !info.GetError().HasError() && info.IsDirectory();
}

bool FSBridgeImplBase::IsNotFound(const std::string& path) const { return GetFileInfo(path, 0).IsNotFound(); }

// Linux lets no unprivileged process open an item by device and inode.
std::string FSBridgeImplBase::GetPathByFileID(const FileID&) const { return std::string(); }

bool FSBridgeImplBase::IsFolderEmpty(const std::string& path, ErrorInfo* error) const {
    int err = 0;
    const bool empty = LocalFS::IsFolderEmpty(path.c_str(), &err);
    SetSystemError(error, err);
    return empty;
}

bool FSBridgeImplBase::Rename(const std::string& from, const std::string& to, ErrorInfo* error) const {
    const int err = LocalFS::RenameNoReplace(from.c_str(), to.c_str());
    if (err == 0) return true;
    SetSystemError(error, err);
    errno = err;
    return false;
}

bool FSBridgeImplBase::Exchange(const std::string& a, const std::string& b, ErrorInfo* error) const {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    const int err = errno;
    SetSystemError(error, err);
    errno = err;
    return false;
}

SyncDirectoryEnum FSBridgeImplBase::OpenDirectoryEnumWithFlags(const std::string& path, uint32_t) const {
    return OpenDirectoryEnum(path);
}

SyncFileInfo FSBridgeImplBase::FindRespelled(const std::string& path, uint32_t flags,
                                             const std::vector<std::string>& skip, bool mayList) const {
    const size_t cut = path.rfind(GetSeparator());
    if (cut == std::string::npos) return SyncFileInfo();
    const std::string name = path.substr(cut + 1);
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return SyncFileInfo();
    const std::string composed = NormalizeNfc(name);
    if (composed.empty()) return SyncFileInfo();
    const auto other = [&](const std::string& spelled) {
        return !spelled.empty() && spelled != name && std::find(skip.begin(), skip.end(), spelled) == skip.end();
    };
    const std::string folder = path.substr(0, cut + 1);
    const std::string decomposed = NormalizeNfd(name.c_str());
    for (const std::string* spelled : {&composed, &decomposed}) {
        if (!other(*spelled)) continue;
        SyncFileInfo info = GetFileInfo(folder + *spelled, flags);
        if (!info.IsNull() && info.Exists()) return info;
    }
    // Neither pure form: a name that mixes them is found only by reading
    // every name of the folder. A mix needs two marks composed apart (one
    // mark gives only the two pure forms), so most accented names, one
    // accent each, never list their folder.
    if (!mayList || CodePoints(decomposed) < CodePoints(composed) + 2) return SyncFileInfo();
    std::string found;
    SyncDirectoryEnum listing = OpenDirectoryEnum(cut == 0 ? folder : path.substr(0, cut));
    for (bool more = static_cast<bool>(listing); more && !listing.GetError().HasError(); more = listing.Next()) {
        std::string listed = listing.GetName();
        if (listed == composed || listed == decomposed || !other(listed) || (!found.empty() && listed >= found) ||
            !MaySpellTheSame(listed, decomposed))
            continue;
        if (NormalizeNfc(listed) == composed) found = std::move(listed);
    }
    if (found.empty()) return SyncFileInfo();
    SyncFileInfo info = GetFileInfo(folder + found, flags);
    return !info.IsNull() && info.Exists() ? info : SyncFileInfo();
}

std::unique_ptr<SyncFolderNotify> FSBridgeImplBase::CreateFolderNotify(SyncFolderNotifyCallback*, bool) const {
    return nullptr;
}

FSMeta FSBridgeImplBase::CreateFSMeta() const { return FSMeta(); }

FSMeta FSBridgeImplBase::CreateFSMetaFromAttributes(const FSMetaImplBase::Attributes&, const ShareContext&) const {
    return FSMeta();
}

std::shared_ptr<SyncHandle> OpenHandleForFileInfo(const FSBridgeImplBase& bridge, const SyncFileInfo& info) {
    return bridge.OpenHandle(info.GetPath(), info.GetFileType());
}

std::shared_ptr<SyncHandle> OpenHandleForPathVector(const FSBridgeImplBase& bridge,
                                                    const PathVectorT<std::string>& path, FileType type) {
    return bridge.OpenHandle(path.GetPath(), type);
}

std::shared_ptr<SyncHandle> OpenHandleForPathVector(const FSBridgeImplBase& bridge,
                                                    const PathVectorT<std::string_view>& path, FileType type) {
    return bridge.OpenHandle(path.GetPath(), type);
}

// ---- Faulty bridge ----

std::string FSBridgeImplFaulty::GetFileSystemType(const std::string&) const { return "FaultyFS"; }

std::string FSBridgeImplFaulty::TruncateName(const std::string& name, size_t) const { return name; }

std::string FSBridgeImplFaulty::NormalizePath(const std::string& path, bool) const { return path; }

bool FSBridgeImplFaulty::CreatePath(const std::string&, ErrorInfo* error) const { return Refuse(error); }

bool FSBridgeImplFaulty::CreateFolder(const std::string&, ErrorInfo* error) const { return Refuse(error); }

bool FSBridgeImplFaulty::IsFolderEmpty(const std::string&, ErrorInfo* error) const { return Refuse(error); }

bool FSBridgeImplFaulty::Rename(const std::string&, const std::string&, ErrorInfo* error) const {
    return Refuse(error);
}

bool FSBridgeImplFaulty::Exchange(const std::string&, const std::string&, ErrorInfo* error) const {
    return Refuse(error);
}

std::shared_ptr<SyncHandle> FSBridgeImplFaulty::OpenHandle(const std::string& path, FileType) const {
    return std::make_shared<BadFileHandle>(path);
}

std::shared_ptr<SyncHandle> FSBridgeImplFaulty::OpenAsyncHandle(const std::string& path, AsyncIO*) const {
    return std::make_shared<BadFileHandle>(path);
}

SyncFileInfo FSBridgeImplFaulty::GetFileInfo(const std::string&, uint32_t) const { return SyncFileInfo::MakeInvalid(); }

SyncFileInfo FSBridgeImplFaulty::GetFileInfoForEntry(const std::string&, const DirectoryEntry&) const {
    return SyncFileInfo::MakeInvalid();
}

SyncFileInfo FSBridgeImplFaulty::GetFileInfoForHandle(const std::shared_ptr<SyncHandle>&) const {
    return SyncFileInfo::MakeInvalid();
}

// ---- Factory ----

namespace {

bool IsCloudStorageType(StorageType type) {
    switch (type) {
        case StorageType::S3:
        case StorageType::AzureBlob:
        case StorageType::AzureFiles:
        case StorageType::GoogleStorage:
        case StorageType::OneDrive: return true;
        default: return false;
    }
}

struct CloudBridgeMakers {
    std::mutex mutex;
    // By storage type, 0..8; only the cloud types are ever set.
    std::shared_ptr<const CloudBridgeMaker> makers[9];
};

CloudBridgeMakers& BridgeMakers() {
    static CloudBridgeMakers table;
    return table;
}

std::shared_ptr<const CloudBridgeMaker> CloudBridgeMakerFor(StorageType type) {
    CloudBridgeMakers& table = BridgeMakers();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.makers[static_cast<int32_t>(type)];
}

}  // namespace

bool SetCloudBridgeMaker(StorageType type, CloudBridgeMaker maker) {
    if (!IsCloudStorageType(type)) return false;
    std::shared_ptr<const CloudBridgeMaker> next;
    if (maker) next = std::make_shared<const CloudBridgeMaker>(std::move(maker));
    CloudBridgeMakers& table = BridgeMakers();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.makers[static_cast<int32_t>(type)].swap(next);
    return true;
}

FSBridge CreateFSBridge(StorageType type, const std::string& rootPath, const FSBridgeParams& params) {
    switch (type) {
        case StorageType::Posix: return std::make_shared<FSBridgeImpl>(rootPath, params);
        case StorageType::PosixNoNotify: return std::make_shared<FSBridgeImplNoInotify>(rootPath, params);
        case StorageType::FAT: return std::make_shared<FATFSBridgeImpl>(rootPath, params);
        case StorageType::S3:
        case StorageType::AzureBlob:
        case StorageType::AzureFiles:
        case StorageType::GoogleStorage:
        case StorageType::OneDrive:
            if (const std::shared_ptr<const CloudBridgeMaker> maker = CloudBridgeMakerFor(type))
                if (FSBridge bridge = (*maker)(rootPath, params)) return bridge;
            // No bridge for the kind. Never fall back to the local bridge:
            // it would report every item of the folder missing.
            if (!rootPath.empty())
                LogPrintAlways("FSBridge: storage type %d is not available, folder %s is not accessed",
                               static_cast<int>(type), rootPath.c_str());
            return std::make_shared<FSBridgeImplFaulty>();
        default: break;
    }
    if (static_cast<int32_t>(type) == 5) AssertFailed(kFSBridgeSource, 51, kAssertCode);
    return nullptr;
}

FSBridge CreateFSBridgeForType(StorageType type) { return CreateFSBridge(type, std::string(), FSBridgeParams()); }

StorageType GetFSBridgeType(int32_t bridgeId, const std::string& path) {
    int32_t t = bridgeId;
    if (CloudPathT<std::string_view>::IsCloudPath(path)) {
        const CloudPathT<std::string_view> cloud(path, false);
        if (!cloud.IsValid()) {
            // The path comes from a configuration, a console or a stored
            // folder: refused by the caller, never read as a local path.
            LogPrintAlways("FSBridge: cloud path %s is malformed, no bridge is made", path.c_str());
            return kNoStorageType;
        }
        const std::string_view provider = cloud.GetProvider();
        if (provider == "s3") t = 1;
        else if (provider == "azure") t = 2;
        else if (provider == "af") t = 3;
        else if (provider == "gs") t = 4;
        else t = 7;  // "od", the last provider a valid path names
    }
    if (t == 5 || t >= 9) t = 0;
    return static_cast<StorageType>(t);
}

// ---- Path context ----

FolderPathContext::FolderPathContext(std::shared_ptr<SyncFileInfo> lookup_, PathVectorT<std::string> relativePath_,
                                     std::string path_, SyncFileEntry* parentEntry_, SyncFileEntry* entry_)
    : path(std::move(path_)),
      relativePath(std::move(relativePath_)),
      entry(entry_),
      parentEntry(parentEntry_),
      lookup(std::move(lookup_)) {}

FolderPathContext::FolderPathContext(const std::string& path_, const Controller& controller)
    : path(path_), relativePath(controller.GetRelativePath(path_), controller.GetDelimiter()) {
    ResolveEntries(controller, true);
}

FolderPathContext::FolderPathContext(SyncFileEntry* entry_, const Controller& controller)
    : path(entry_->GetFullPath()),
      relativePath(controller.GetRelativePath(path), controller.GetDelimiter()),
      entry(entry_),
      parentEntry(entry_->GetParentFolder()) {}

FolderPathContext::FolderPathContext(const SyncFileInfo& lookup_, SyncFileEntry* entry_, const Controller& controller)
    : FolderPathContext(entry_, controller) {
    lookup = std::make_shared<SyncFileInfo>(lookup_);
}

FolderPathContext::FolderPathContext(const SyncFileInfo& lookup_, const Controller& controller)
    : FolderPathContext(lookup_.GetPath(), controller) {
    lookup = std::make_shared<SyncFileInfo>(lookup_);
}

FolderPathContext::FolderPathContext(const SyncFileInfo& lookup_, const std::string& relativePath_,
                                     const Controller& controller, bool createLookup)
    : FolderPathContext(lookup_, PathVectorT<std::string>(relativePath_, controller.GetDelimiter()), controller,
                        createLookup) {}

FolderPathContext::FolderPathContext(const SyncFileInfo& lookup_, PathVectorT<std::string> relativePath_,
                                     const Controller& controller, bool createLookup)
    : path(lookup_.GetPath()), relativePath(std::move(relativePath_)), lookup(std::make_shared<SyncFileInfo>(lookup_)) {
    ResolveEntries(controller, createLookup);
}

void FolderPathContext::ResolveEntries(const Controller& controller, bool createLookup) {
    const size_t count = relativePath.Size();
    if (count == 0) return;
    SyncFileEntry* root = controller.GetRootEntry();
    if (count == 1) {
        parentEntry = root;
    } else {
        const PathVectorT<std::string> parentPath = relativePath.GetParentPV();
        parentEntry = createLookup ? controller.FindEntryWithNamesOnDisk(parentPath) : controller.FindEntry(parentPath);
    }
    if (parentEntry == nullptr) return;
    const std::string_view last = relativePath[count - 1];
    if (const FileEntryArray* children = parentEntry->GetChildrenArray()) {
        SyncFileEntry* child = children->Find(last);
        // A child whose own name on disk differs from the component is no
        // match unless it has a name on disk at all.
        if (child != nullptr && (child->GetNameOnDiskOrNameView() == last || child->HasNameOnDisk())) {
            entry = child;
            return;
        }
    }
    const bool namesOnDisk = root != nullptr && SyncFileEntryTree::FromRoot(root)->HasDiskNameLookups();
    if (namesOnDisk && createLookup && !controller.RefusesNamesOnDiskLookup())
        entry = parentEntry->FindChildByDiskName(last);
}

void FolderPathContext::Refresh(const FSBridgeImplBase& bridge, uint32_t flags) {
    lookup = std::make_shared<SyncFileInfo>(bridge.GetFileInfo(path, flags));
}
