#include "jqv/quorbel-cpu/SyncCmds.h"

#include <strings.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "crypto/FolderKey.h"
#include "fs/SyncFileEntry.h"
#include "fs/posix/LocalFS.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "jqv/PolicyFolders.h"
#include "core/transfer/QuorbelCpuSyncFolder.h"
#include "util/codec/TextCodecs.h"
#include "util/path/FolderPathMacros.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"

namespace QuorbelCpu {

namespace {

constexpr char kSyncCmdMalformed[] = "sync command is incorrectly formatted";
constexpr char kListenerName[] = "quorbelCpuTransfer";
// A check on the folder at least this often while nothing tells of a change.
constexpr int64_t kCheckInterval = 60;

std::string SyncHashText(const ByteVector& bytes) { return HexEncode(bytes.data(), bytes.size()); }

std::string ResolveLocationText(const std::string& text) { return LocalFS::NormalizePath(ExpandPathMacros(text)); }

std::string ResolveLocation(const BencodedDict& opts) {
    const BencEntity* location = opts.Get("location");
    if (location == nullptr) throw std::runtime_error("Location attribute is missing");
    if (location->GetType() == BENC_STRING) return ResolveLocationText(location->GetString());
    if (location->GetType() != BENC_DICT) throw std::runtime_error("Location should be either string or dictionary");
    const std::vector<std::string>& traits = MachineTraits();
    for (const std::string& trait : traits) {
        for (const auto& [key, value] : location->GetDictMap()) {
            if (::strcasecmp(key.c_str(), trait.c_str()) != 0) continue;
            if (value.GetType() != BENC_STRING) throw std::runtime_error("Location should be a string");
            return ResolveLocationText(value.GetString());
        }
    }
    std::string listed;
    for (const std::string& trait : traits) listed += (listed.empty() ? "" : ", ") + trait;
    throw std::runtime_error("No suitable location found for traits of this machine, traits=" + listed);
}

std::string KeyIdOf(const std::string& secret) {
    const std::shared_ptr<FolderKey> key = secret.empty() ? nullptr : FolderKey::Create(secret, 1);
    return key ? key->GetIdHex() : std::string("<invalid key>");
}

bool IsSyncCommand(const AbstractRequest& request) {
    return dynamic_cast<const BasicSyncFunction*>(&request) != nullptr;
}

bool IsSyncPathInside(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return !path.empty() && path.front() == '/';
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// A listed path is a plain relative path below the location: no empty,
// "." or ".." component, not absolute, no NUL.
bool IsPlainRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
    size_t begin = 0;
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(begin, end - begin);
        if (part.empty() || part == "." || part == "..") return false;
        begin = end + 1;
    }
    return true;
}

// The destination's nearest existing folder, resolved through its links,
// must stay inside the resolved location: a link in the location must not
// lead a download elsewhere.
bool ResolvesInside(const std::string& destination, const std::string& location) {
    char* realLocation = ::realpath(location.c_str(), nullptr);
    if (realLocation == nullptr) return true;  // made by the folder later, with nothing in it
    const std::string root(realLocation);
    std::free(realLocation);
    std::string probe = destination;
    while (probe.size() > location.size()) {
        if (char* real = ::realpath(probe.c_str(), nullptr)) {
            const std::string resolved(real);
            std::free(real);
            return IsSyncPathInside(resolved, root);
        }
        const size_t slash = probe.rfind('/');
        if (slash == std::string::npos) break;
        probe.erase(slash);
    }
    return true;
}

std::string JoinSyncPath(const std::string& base, const std::string& name) {
    return base.empty() || base.back() == '/' ? base + name : base + "/" + name;
}

// A tree whose root hash is not up to date gives a marker in its place,
// which is no hash of the folder's files.
bool IsStaleTreeHash(const BaseTransfer& folder, const ByteVector& hash) {
    const std::shared_ptr<SyncFilesController> fc = folder.GetFilesController();
    SyncFileEntryTree* tree = fc != nullptr ? fc->GetTree() : nullptr;
    return tree == nullptr || tree->IsStaleMarker(hash);
}

}  // namespace

const std::vector<std::string>& MachineTraits() {
    static const std::vector<std::string> traits = [] {
        struct utsname names {};
        if (::uname(&names) != 0) return std::vector<std::string>(4, "unknown");
        return std::vector<std::string>{names.sysname, names.machine, names.release, names.version};
    }();
    return traits;
}

// ---- BasicSyncFunction

BasicSyncFunction::BasicSyncFunction(const BencodedDict& message, ITaskCallback* job, const char* secretKey)
    : AbstractRequest(message, job) {
    const BencEntity* opts = message.Get("opts");
    if (opts == nullptr || opts->GetType() != BENC_DICT) throw std::runtime_error(kSyncCmdMalformed);
    const auto& options = static_cast<const BencodedDict&>(*opts);
    const BencEntity* secret = options.Get(secretKey);
    if (secret != nullptr && secret->GetType() == BENC_STRING) secret_ = secret->GetString();
    location_ = ResolveLocation(options);
    const BencEntity* files = options.Get("files");
    if (files != nullptr && files->GetType() == BENC_LIST) {
        const auto& list = static_cast<const BencodedList&>(*files);
        files_ = std::make_shared<std::vector<std::string>>();
        for (size_t i = 0; i < list.GetCount(); ++i) {
            const BencEntity* item = list.At(i);
            files_->push_back(item != nullptr && item->GetType() == BENC_STRING ? item->GetString() : std::string());
        }
    }
    const BencEntity* prefs = options.Get("options");
    if (prefs != nullptr && prefs->GetType() == BENC_DICT) options_ = static_cast<const BencodedDict&>(*prefs);
    const BencEntity* retry = message.Get("retry");
    if (retry != nullptr && (retry->GetType() == BENC_INT || retry->GetType() == BENC_BIGINT))
        retry_ = retry->GetInt(0);
    if (secret_.empty() || location_.empty()) throw std::runtime_error(kSyncCmdMalformed);
    keyId_ = KeyIdOf(secret_);
}

BasicSyncFunction::~BasicSyncFunction() {
    if (folder_ != nullptr) folder_->RemoveListener(this);
}

bool BasicSyncFunction::Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) {
    std::shared_ptr<AbstractRequest> previous;
    for (const std::shared_ptr<AbstractRequest>& request : running) {
        if (request->ConflictsWith(*this) != nullptr)
            throw std::runtime_error("Location " + location_ + " is being used for other transfer");
        if (request->IsSameOperation(*this) != nullptr) {
            previous = request;
            break;
        }
    }
    if (previous) {
        auto& earlier = static_cast<BasicSyncFunction&>(*previous);
        if (!IsNewerThan(earlier)) throw std::runtime_error("Rezo message for " + keyId_ + " is expired, ignored");
        QuorbelCpuSyncFolder* folder = earlier.GetFolder();
        // Leaves the running list without an answer; the folder stays.
        previous->Cancel(false);
        if (folder == nullptr) {
            CreateFolder();
        } else {
            folder_ = folder;
            LogPrintMasked(kQcpuProgressLog, "Reusing existing folder id=%Lu from previous command",
                           static_cast<uint64_t>(folder_->GetKey()));
        }
    } else {
        CreateFolder();
    }
    folder_->AddListener(Listener<SyncCoreListener*>{this, kListenerName});
    StartFiles();
    return !CheckCompletion(*folder_);
}

void BasicSyncFunction::CreateFolder() {
    SyncFolder* made = GetJob()->GetOrCreateSyncFolder(
        secret_, location_, [this](BencodedDict& description) { FillFolderDescription(description); });
    auto* folder = dynamic_cast<QuorbelCpuSyncFolder*>(made);
    if (folder == nullptr) throw std::runtime_error("Failed creating sync folder at " + location_ + " err=0");
    folder_ = folder;
    if (files_ != nullptr) {
        RequireVirtualController("a list of files");
        folder_->GetFilesController()->SetPathForDiskIO(location_);
    }
    LogPrintMasked(kQcpuProgressLog, "Added new folder key=%s location=%s id=%Lu", keyId_.c_str(), location_.c_str(),
                   static_cast<uint64_t>(folder_->GetKey()));
}

void BasicSyncFunction::RequireVirtualController(const char* what) const {
    const std::shared_ptr<SyncFilesController> fc = folder_ != nullptr ? folder_->GetFilesController() : nullptr;
    if (fc == nullptr || !fc->IsVirtual())
        throw std::runtime_error("Folder at " + location_ + " cannot take " + what + ": it is not a virtual folder");
}

void BasicSyncFunction::FillFolderDescription(BencodedDict& description) const {
    description.Erase("path");
    description.InsertStringChecked("path", location_);
    description.Erase("secret");
    description.InsertStringChecked("secret", secret_);
    BencEntity* prefs = description.Get("preferences");
    if (prefs == nullptr || prefs->GetType() != BENC_DICT) {
        description.Erase("preferences");
        description.InsertDict("preferences");
        prefs = description.Get("preferences");
    }
    auto& preferences = static_cast<BencodedDict&>(*prefs);
    for (const auto& [key, value] : options_.GetDictMap()) preferences.Set(key.c_str(), value);
    if (files_ != nullptr) {
        preferences.Erase("sync_level");
        preferences.InsertInt("sync_level", 1);
        preferences.Erase("enable_placeholders");
        preferences.InsertInt("enable_placeholders", 0);
    }
}

bool BasicSyncFunction::SameFiles(const BasicSyncFunction& other) const {
    if (files_ == nullptr || other.files_ == nullptr) return files_ == nullptr && other.files_ == nullptr;
    return *files_ == *other.files_;
}

const AbstractRequest* BasicSyncFunction::ConflictsWith(const AbstractRequest& other) const {
    if (!IsSyncCommand(other)) return nullptr;
    const auto& sync = static_cast<const BasicSyncFunction&>(other);
    if (location_ != sync.location_) return nullptr;
    if (secret_ != sync.secret_) return this;
    return SameFiles(sync) ? nullptr : this;
}

const AbstractRequest* BasicSyncFunction::IsSameOperation(const AbstractRequest& other) const {
    if (!IsSyncCommand(other)) return nullptr;
    const auto& sync = static_cast<const BasicSyncFunction&>(other);
    return secret_ == sync.secret_ && location_ == sync.location_ && SameFiles(sync) ? this : nullptr;
}

void BasicSyncFunction::Cancel(bool removeFolder) {
    QuorbelCpuSyncFolder* folder = folder_;
    Detach();
    if (removeFolder && folder != nullptr) GetJob()->RemoveFolder(folder);
    AbstractRequest::Cancel(removeFolder);
}

void BasicSyncFunction::Detach() {
    if (folder_ != nullptr) folder_->RemoveListener(this);
    folder_ = nullptr;
}

bool BasicSyncFunction::CompleteOnNewHash(QuorbelCpuSyncFolder& folder, const ByteVector& hash) {
    if (hash.empty() || hash == storedHash_ || IsStaleTreeHash(folder, hash)) {
        const std::string shown = SyncHashText(hash);
        LogPrintMasked(kQcpuDetailLog, "Folder id=%Lu hash remains=%s, keep quiet",
                       static_cast<uint64_t>(folder.GetKey()), shown.c_str());
        return false;
    }
    storedHash_ = hash;
    Detach();
    Complete(SyncHashText(hash));
    return true;
}

void BasicSyncFunction::OnTransferStatsUpdated(BaseTransfer* transfer, uint64_t, uint64_t) {
    if (folder_ != nullptr && transfer == folder_) CheckCompletion(*folder_);
}

void BasicSyncFunction::OnExclusiveMergeFinished(BaseTransfer* transfer) {
    if (folder_ == nullptr || transfer != folder_) return;
    try {
        StartFiles();
    } catch (const std::exception& e) {
        Detach();
        CompleteWithError(e.what());
    }
}

void BasicSyncFunction::OnSyncFolderDestroyed(SyncFolder* folder) {
    if (folder_ == nullptr || folder != folder_) return;
    // The folder tells its listeners from its destructor: it is not asked
    // for anything any more.
    folder_ = nullptr;
    Detach();
    CompleteWithError("folder destroyed");
}

// ---- TimedBasicSyncFunction

TimedBasicSyncFunction::TimedBasicSyncFunction(const BencodedDict& message, ITaskCallback* job,
                                               const char* secretKey)
    : BasicSyncFunction(message, job, secretKey) {}

int64_t TimedBasicSyncFunction::Now() const {
    if (TaskHost* host = Host()) return host->CoreNow();
    return static_cast<int64_t>(::time(nullptr));
}

bool TimedBasicSyncFunction::Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) {
    running_ = BasicSyncFunction::Execute(running);
    return running_;
}

void TimedBasicSyncFunction::Detach() {
    running_ = false;
    BasicSyncFunction::Detach();
}

bool TimedBasicSyncFunction::CheckCompletion(QuorbelCpuSyncFolder& folder) {
    lastCheck_ = Now();
    ByteVector hash;
    try {
        hash = GetFolderHash(folder);
    } catch (const std::exception&) {
        return false;
    }
    return CompleteOnNewHash(folder, hash);
}

void TimedBasicSyncFunction::OnSecondsTick() {
    if (!running_ || folder_ == nullptr || Now() - lastCheck_ <= kCheckInterval) return;
    CheckCompletion(*folder_);
}

void TimedBasicSyncFunction::OnFileDownloadingComplete(SyncFileEntry*, BaseTransfer* transfer, bool) {
    if (transfer == folder_) lastCheck_ = 0;
}

// ---- "sendfiles"

SendFunction::SendFunction(const BencodedDict& message, ITaskCallback* job)
    : TimedBasicSyncFunction(message, job, "rw_secret") {
    if (files_ == nullptr) return;
    // Listed files are taken from their own places: relative ones below the
    // location.
    for (std::string& path : *files_) {
        if (path.empty()) throw std::runtime_error(kSyncCmdMalformed);
        path = LocalFS::NormalizePath(path.front() == '/' ? path : JoinSyncPath(location_, path));
    }
}

const AbstractRequest* SendFunction::IsSameOperation(const AbstractRequest& other) const {
    if (!IsSyncCommand(other)) return nullptr;
    const auto& sync = static_cast<const BasicSyncFunction&>(other);
    return GetSecret() == sync.GetSecret() && GetLocation() == sync.GetLocation() ? this : nullptr;
}

ByteVector SendFunction::GetFolderHash(QuorbelCpuSyncFolder& folder) { return folder.GetTreeHashForSend(); }

bool SendFunction::CheckCompletion(QuorbelCpuSyncFolder& folder) {
    // While it indexes, no check counts: the next tick tries again.
    ByteVector hash;
    try {
        hash = GetFolderHash(folder);
    } catch (const std::exception&) {
        return false;
    }
    lastCheck_ = Now();
    return CompleteOnNewHash(folder, hash);
}

void SendFunction::FillFolderDescription(BencodedDict& description) const {
    TimedBasicSyncFunction::FillFolderDescription(description);
    // The answer is the hash of the files' content: a folder that hashes
    // files only when a peer asks would answer a hash that changes once the
    // receiver fetches them, and the two sides would never agree.
    auto& preferences = static_cast<BencodedDict&>(*description.Get("preferences"));
    if (preferences.Get("lazy_indexing") == nullptr) preferences.InsertInt("lazy_indexing", 0);
    if (files_ == nullptr) return;
    description.Erase("virtual");
    description.InsertInt("virtual", 1);
}

bool SendFunction::Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) {
    // Under restricted access only files of the folders storage are offered,
    // checked before any folder is made.
    if (files_ != nullptr && IsRestrictedConsoleAccess()) {
        for (const std::string& path : *files_)
            if (!IsInsideFoldersStorage(path))
                throw std::runtime_error("This location is not allowed by the user: " + path);
    }
    return TimedBasicSyncFunction::Execute(running);
}

void SendFunction::StartFiles() {
    if (files_ == nullptr || folder_ == nullptr) return;
    RequireVirtualController("a list of files");
    const std::shared_ptr<SyncFilesController> fc = folder_->GetFilesController();
    for (const std::string& path : *files_) {
        const PathVectorT<std::string> parts(path, fc->GetDelimiter());
        if (parts.empty()) continue;
        fc->AddFile(path, std::string(parts.back()));
    }
}

void SendFunction::OnTransferScanFinished(BaseTransfer* transfer, bool) {
    if (folder_ == nullptr || transfer != folder_) return;
    LogPrintMasked(kQcpuProgressLog, "SendFunction::OnTransferPeriodicScanCompleted");
    CheckCompletion(*folder_);
}

// ---- "recvfiles" and "checkrecv"

namespace {

// Refuses listed paths that would lead outside the location.
void CheckListedPaths(const std::shared_ptr<std::vector<std::string>>& files) {
    if (files == nullptr) return;
    for (const std::string& path : *files)
        if (!IsPlainRelativePath(path)) throw std::runtime_error("Invalid file path: " + path);
}

void SelectFiles(QuorbelCpuSyncFolder* folder, const std::string& location,
                 const std::shared_ptr<std::vector<std::string>>& files) {
    if (files == nullptr || folder == nullptr) return;
    const std::shared_ptr<SyncFilesController> fc = folder->GetFilesController();
    SyncFileEntryTree* tree = fc != nullptr ? fc->GetTree() : nullptr;
    const uint64_t id = static_cast<uint64_t>(folder->GetKey());
    // Brought up to date here: a tree just merged may not have hashed yet.
    const ByteVector treeHash = tree != nullptr ? tree->GetTreeHash(true) : ByteVector();
    if (tree == nullptr || treeHash.empty() || tree->IsStaleMarker(treeHash) || fc->GetPendingRemoteFilesCount() != 0) {
        LogPrintMasked(kQcpuProgressLog, "Folder id=%Lu waits for tree hash in order to start selecting files", id);
        return;
    }
    if (!fc->IsVirtual()) throw std::runtime_error("Folder at " + location + " cannot select files: it is not a virtual folder");
    SyncFileEntry* root = fc->GetRootEntry();
    std::string missing;
    const std::vector<std::string> paths = *files;
    for (const std::string& path : paths) {
        SyncFileEntry* entry = root != nullptr ? root->FindByPath(path, fc->GetDelimiter()) : nullptr;
        if (entry == nullptr) {
            missing += (missing.empty() ? "" : ", ") + path;
            continue;
        }
        if (entry->IsSelected()) continue;
        const std::string destination = JoinSyncPath(location, path);
        if (!ResolvesInside(destination, location)) throw std::runtime_error("Invalid file path: " + path);
        LogPrintMasked(kQcpuProgressLog, "Folder id=%Lu: selected file=%s to be downloaded to %s", id, path.c_str(),
                       destination.c_str());
        fc->SelectFileForDownload(entry, false, destination);
    }
    if (!missing.empty()) throw std::runtime_error("Files are unavailable on remote peer: " + missing);
}

}  // namespace

RecvFunction::RecvFunction(const BencodedDict& message, ITaskCallback* job)
    : TimedBasicSyncFunction(message, job, "ro_secret") {
    CheckListedPaths(files_);
}

ByteVector RecvFunction::GetFolderHash(QuorbelCpuSyncFolder& folder) { return folder.GetTreeHashForReceive(); }

void RecvFunction::StartFiles() { SelectFiles(folder_, location_, files_); }

CheckRecvFunction::CheckRecvFunction(const BencodedDict& message, ITaskCallback* job)
    : TimedBasicSyncFunction(message, job, "ro_secret") {
    CheckListedPaths(files_);
    const BencodedDict& opts = static_cast<const BencodedDict&>(*message.Get("opts"));
    const BencEntity* response = opts.Get("response");
    if (response == nullptr || response->GetType() != BENC_DICT) return;
    const auto counts = [](const BencEntity* value) {
        if (value == nullptr) return false;
        if (value->GetType() == BENC_BOOL) return value->GetBool(false);
        return (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT) && value->GetInt64(0) != 0;
    };
    const auto& items = static_cast<const BencodedDict&>(*response);
    if (counts(items.Get("location"))) responseItems_.insert(0);
    if (counts(items.Get("missingFiles"))) responseItems_.insert(1);
}

ByteVector CheckRecvFunction::GetFolderHash(QuorbelCpuSyncFolder& folder) { return folder.GetTreeHashForReceive(); }

void CheckRecvFunction::StartFiles() { SelectFiles(folder_, location_, files_); }

bool CheckRecvFunction::CheckCompletion(QuorbelCpuSyncFolder& folder) {
    try {
        const ByteVector hash = GetFolderHash(folder);
        if (!hash.empty() && IsStaleTreeHash(folder, hash)) return false;
        LogPrintMasked(kQcpuDetailLog, "Check recv found folder id=%Lu is idle, removing and completing",
                       static_cast<uint64_t>(folder.GetKey()));
        folder.Stop(2, false, false);
        BencodedDict answer;
        answer.InsertStringChecked("hash", SyncHashText(hash));
        if (responseItems_.count(0) != 0) answer.InsertStringChecked("location", location_);
        if (responseItems_.count(1) != 0) {
            BencodedList& missing = answer.InsertList("missingFiles");
            for (const std::string& path : folder.GetIncompleteFiles()) missing.AppendString(path.data(), path.size());
        }
        GetJob()->RemoveFolder(&folder);
        Detach();
        Complete(answer);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- "stopsending"

StopSendFunction::StopSendFunction(const BencodedDict& message, ITaskCallback* job)
    : BasicSyncFunction(message, job, "rw_secret") {}

bool StopSendFunction::Execute(std::vector<std::shared_ptr<AbstractRequest>>& running) {
    for (const std::shared_ptr<AbstractRequest>& request : running) {
        if (request->IsSameOperation(*this) == nullptr) continue;
        const std::shared_ptr<AbstractRequest> send = request;
        send->Cancel(true);
        BencodedDict answer;
        answer.Insert("stoppedSend", send->GetId().Id());
        Complete(answer);
        return false;
    }
    CompleteWithError("no send operation in progress");
    return false;
}

}  // namespace QuorbelCpu
