// "getFilesByQuery": which files of one or more folders match the console's
// entity query, and why they are or are not synchronised. The job is never
// queued on a pool: it moves from step to step on the core thread through
// posted tasks, one disk lookup and the end of a files query walk. Between
// two steps it holds only the job run ids, never a transfer or an entry:
// each step finds the transfer again, so a folder removed meanwhile is
// reported, not touched.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/FileSync.h"
#include "core/services/FilesQueryComparator.h"
#include "core/services/FilesQueryTask.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/SyncMessageThread.h"
#include "core/status/TransferErrorKinds.h"
#include "core/files/folder/TreeScanTask.h"
#include "errors/ErrorInfo.h"
#include "events/PeerID.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncTrashFolder.h"
#include "fs/util/FileInfo.h"
#include "jqv/MCActionsHandler.h"
#include "torrent/FileEntryError.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/codec/TextCodecs.h"
#include "util/path/Paths.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"

namespace {
namespace files_by_query {

constexpr char kReplyType[] = "filesByQueryResult";
constexpr char kQueueInfoKey[] = "inQueue";
constexpr char kIgnoredInfoKey[] = "cantSyncNow";
constexpr char kUnknownInfoKey[] = "unknown";
constexpr char kNoSourceReason[] = "No source to download the file";
constexpr uint32_t kOutsideFolderLog = 0x8000;
constexpr uint64_t kDefaultLimit = 10000;
constexpr int kPerformLine = 1;

// Low 32 bits, unsigned; another type reads as the default.
uint64_t ReadUnsigned32(const BencodedDict& request, const char* key, uint64_t def) {
    const BencEntity* value = request.Get(key);
    if (value == nullptr || (value->GetType() != BENC_INT && value->GetType() != BENC_BIGINT)) return def;
    return static_cast<uint32_t>(value->GetInt64(0));
}

bool ReadFlag(const BencodedDict& request, const char* key, bool def) {
    const BencEntity* value = request.Get(key);
    if (value == nullptr) return def;
    const BencType type = value->GetType();
    return type == BENC_BOOL || type == BENC_INT || type == BENC_BIGINT ? value->GetBool(def) : def;
}

// The "value" text of a comparison's operands on "path"; empty otherwise.
std::string GetPathValue(const BencEntity& node) {
    if (node.GetType() != BENC_DICT) return std::string();
    const auto& dict = static_cast<const BencodedDict&>(node);
    const BencEntity* column = dict.Get("column");
    const BencEntity* value = dict.Get("value");
    if (column == nullptr || column->GetType() != BENC_STRING || column->GetString() != "path") return std::string();
    if (value == nullptr || value->GetType() != BENC_STRING) return std::string();
    return value->GetString();
}

// Depth first: the first path named, with the operator of the comparison
// that names it.
bool FindPathCondition(const BencEntity& node, std::string& path, std::string& op) {
    if (node.GetType() == BENC_DICT) {
        std::string value = GetPathValue(node);
        if (!value.empty()) {
            path = std::move(value);
            op.clear();
            return true;
        }
        for (const auto& [key, child] : node.GetDictMap()) {
            if (!FindPathCondition(child, path, op)) continue;
            if (op.empty()) op = static_cast<const BencodedDict&>(node).GetStringCopy("operator");
            return true;
        }
        return false;
    }
    if (node.GetType() == BENC_LIST) {
        for (const BencEntity& child : static_cast<const BencodedList&>(node))
            if (FindPathCondition(child, path, op)) return true;
    }
    return false;
}

// The strings of a value, lists flattened depth first.
void CollectStrings(const BencEntity& value, std::vector<std::string>& out) {
    if (value.GetType() == BENC_STRING) {
        if (!value.GetString().empty()) out.push_back(value.GetString());
        return;
    }
    if (value.GetType() != BENC_LIST) return;
    for (const BencEntity& element : static_cast<const BencodedList&>(value)) CollectStrings(element, out);
}

std::string JoinInfoValue(const BencEntity& value) {
    std::vector<std::string> parts;
    CollectStrings(value, parts);
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += '|';
        joined += part;
    }
    return joined;
}

// "No source" says nothing more when the uploader's own problem with the
// file is listed beside it.
void DropRedundantNoSource(BencEntity& value, const SyncFileEntry& entry) {
    if (value.GetType() != BENC_LIST) return;
    auto& list = static_cast<BencodedList&>(value);
    const std::string uploaderText =
        FormatFileEntryMessage(FileEntryErrorCode::SourceHasProblem, entry.GetFullPath(), 1, ErrorInfo());
    std::optional<size_t> noSource;
    bool uploader = false;
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencEntity* element = list.At(i);
        if (element == nullptr || element->GetType() != BENC_STRING) continue;
        if (!noSource && element->GetString() == kNoSourceReason) noSource = i;
        if (element->GetString() == uploaderText) uploader = true;
    }
    if (noSource && uploader) list.RemoveAt(*noSource);
}

// The folder path itself, or a path below it after a separator.
bool IsInsideFolder(const std::string& path, const std::string& folder, char separator) {
    if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    if (path.size() == folder.size()) return true;
    return folder.back() == separator || path[folder.size()] == separator;
}

class GetFilesCallback final : public MCActionsHandler::BaseMCActionJob,
                               public std::enable_shared_from_this<GetFilesCallback> {
public:
    struct Params {
        std::deque<std::string> ids;
        BencodedDict where;
        uint64_t limit = kDefaultLimit;
        uint64_t offset = 0;
        uint64_t storageId = 0;
        bool caseInsensitive = true;
        bool checkOnDisk = false;
        bool checkInIgnoreList = false;
    };

    GetFilesCallback(const std::shared_ptr<MCActionsHandler>& handler, std::string token, Params params)
        : BaseMCActionJob(handler, std::move(token), kReplyType),
          ids_(std::move(params.ids)),
          where_(std::move(params.where)),
          remaining_(params.limit),
          offset_(params.offset),
          caseInsensitive_(params.caseInsensitive),
          checkOnDisk_(params.checkOnDisk),
          checkInIgnoreList_(params.checkInIgnoreList) {
        result_.InsertInt64("storageId", static_cast<int64_t>(params.storageId));
        std::string op;
        if (FindPathCondition(where_, path_, op) && !path_.empty()) {
            checkOnDisk_ = op == "=";
            checkInIgnoreList_ = BencToJson(where_).find(kIgnoredInfoKey) != std::string::npos;
        }
    }

    // Never queued on a pool.
    bool Perform() override {
        AssertFailed(QS_ASSERT_SOURCE("jqv/actions/MCActionGetFilesByQuery"), kPerformLine, kAssertCode);
    }

    void Cancel() override {
        if (const std::shared_ptr<TreeScanTask> task = query_.lock()) task->Cancel();
        BaseMCActionJob::Cancel();
    }

    void Process() {
        if (IsCancelled()) return;
        if (ids_.empty()) {
            SendReply(BencToJson(files_), true);
            return;
        }
        std::string id = std::move(ids_.front());
        ids_.pop_front();
        // A fresh id gets its own disk lookup; the id put back after its
        // lookup finds it made.
        const bool resumed = std::exchange(resumeAfterDisk_, false);
        if (!resumed) diskState_.reset();

        BaseTransfer* transfer = FindTransfer(id);
        if (transfer == nullptr) return PostFlush(std::move(id));
        const std::shared_ptr<SyncFilesController> controller = GetFilesController(id);
        if (!controller) return PostFlush(std::move(id));
        if (!resumed && CheckOnDisk(*transfer, *controller)) {
            resumeAfterDisk_ = true;
            ids_.push_front(std::move(id));
            return;
        }
        FilesQuery query(where_, transfer, std::min(remaining_, FilesQuery::kMaxLimit), offset_, caseInsensitive_);
        if (!query.IsValid()) {
            SendReply("Invalid file query", SE_UNKNOWN_ERROR, true);
            return;
        }
        auto task = std::make_shared<FilesQueryTask>(
            std::move(query), transfer,
            [self = shared_from_this(), id](std::vector<FilesQueryMatch>&& matches, std::string_view error) {
                self->OnQueryResult(id, std::move(matches), error);
            });
        SyncManager* core = SyncManager::syncManager;
        if (core == nullptr) return;
        query_ = task;
        core->GetTreeScanTasks().Register(std::move(task));
    }

private:
    using ErrorSet = std::set<std::pair<std::string, SYNC_ERROR>>;

    void AddError(std::string text, SYNC_ERROR code) { errors_.emplace(std::move(text), code); }

    BaseTransfer* FindTransfer(const std::string& id) {
        const std::shared_ptr<MCActionsHandler> handler = LockHandler();
        BaseTransfer* transfer = handler ? handler->LookupTransfer(id) : nullptr;
        if (transfer == nullptr) {
            AddError("Can't find a transfer with provided job id", 0);
            return nullptr;
        }
        FolderState* state = transfer->GetFolderState();
        if (state == nullptr) return transfer;
        for (const std::shared_ptr<BaseTransferError>& entry : state->GetCriticalErrors()) {
            const std::shared_ptr<TransferError> error = entry->GetError();
            AddError(entry->GetDescription(), error ? error->error : SYNC_ERROR{0});
        }
        if (const std::shared_ptr<BaseTransferError> throttled = FindThrottled(*state)) {
            const std::shared_ptr<TransferWarning> warning = throttled->GetWarning();
            const SYNC_ERROR code = warning ? warning->GetErrorCode() : SE_FS_CLOUD_AGENT_BEING_THROTTLED;
            for (auto it = errors_.begin(); it != errors_.end(); ++it) {
                if (it->second != code) continue;
                errors_.erase(it);
                break;
            }
            AddError(throttled->GetDescription(), code);
        }
        return transfer;
    }

    static std::shared_ptr<BaseTransferError> FindThrottled(FolderState& state) {
        const auto found = state.FindWarningByType(TransferWarningBeingThrottled::kWarningType);
        return found != state.GetEntries().end() ? *found : nullptr;
    }

    std::shared_ptr<SyncFilesController> GetFilesController(const std::string& id) {
        BaseTransfer* transfer = FindTransfer(id);
        if (transfer == nullptr) return nullptr;
        std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
        if (!controller || !controller->AreFilesLoaded()) {
            AddError("Files not loaded", 0);
            return nullptr;
        }
        return controller;
    }

    // The id's errors, then the next id, on a later pass of the core thread.
    void PostFlush(std::string id) {
        SyncMessageThread::Get().PostTask([self = shared_from_this(), id = std::move(id)] {
            self->FlushErrors(id);
            self->Process();
        });
    }

    BencodedDict& ResultOf(const std::string& id) {
        BencEntity* existing = files_.Get(id);
        if (existing == nullptr || existing->GetType() != BENC_DICT)
            return static_cast<BencodedDict&>(files_.Set(id.c_str(), BencodedDict()));
        return static_cast<BencodedDict&>(*existing);
    }

    static BencodedList& ListOf(BencodedDict& dict, const char* key) {
        BencEntity* existing = dict.Get(key);
        if (existing == nullptr || existing->GetType() != BENC_LIST)
            return static_cast<BencodedList&>(dict.Set(key, BencodedList()));
        return static_cast<BencodedList&>(*existing);
    }

    void FlushErrors(const std::string& id) {
        if (errors_.empty()) return;
        BencodedDict& record = ResultOf(id);
        ListOf(record, "files");
        BencodedList& list = ListOf(record, "errors");
        for (const auto& [description, code] : errors_) {
            BencodedDict& error = list.AppendDict();
            error.InsertStringChecked("code", SyncErrorName(code));
            error.InsertStringChecked("description", description);
        }
        errors_.clear();
    }

    // Once per job run id: the path's state on disk, read on the folder's
    // disk drive. True when a lookup was started (Process resumes after it).
    bool CheckOnDisk(BaseTransfer& transfer, SyncFilesController& controller) {
        if (!checkOnDisk_ || path_.empty()) return false;
        if (FolderState* state = transfer.GetFolderState()) {
            if (const std::shared_ptr<BaseTransferError> throttled = FindThrottled(*state)) {
                const std::shared_ptr<TransferWarning> warning = throttled->GetWarning();
                ErrorInfo error(warning ? warning->GetErrorCode() : SE_FS_CLOUD_AGENT_BEING_THROTTLED,
                                "unknown. Cannot read file state as the Agent is being throttled");
                SyncFileInfo info = SyncFileInfo::MakeEmpty();
                info.SetError(error);
                diskState_ = info;
                return false;
            }
        }
        const char separator = controller.GetDelimiter();
        std::string full = ConvertPathSeparators(path_, separator);
        const std::string folder = controller.GetRootPath();
        const bool absolute = separator == '\\' ? full.size() > 1 && full[1] == ':' : !full.empty() && full[0] == '/';
        if (!absolute) full = JoinPath(folder.data(), folder.size(), full);
        const std::shared_ptr<DiskIO>& diskIo = controller.GetDiskIO();
        const std::shared_ptr<FSBridgeImplBase> bridge = controller.GetFSBridge();
        if (!diskIo || !bridge) return false;
        auto found = std::make_shared<std::optional<SyncFileInfo>>();
        const ByteVector tag = controller.LogName();
        diskIo->RunAsync(
            controller.GetDiskPoolId(),
            [found, bridge, full, folder, separator, tag] {
                const std::string normalized = separator == '/' ? NormalizePath(full) : full;
                const std::string root = separator == '/' ? NormalizePath(folder) : folder;
                if (!IsInsideFolder(normalized, root, separator)) {
                    LogPrintMasked(kOutsideFolderLog,
                                   "MCActionGetFilesByQuery[%R]: file \"%s\" doesn't belong to folder", &tag,
                                   normalized.c_str());
                    return;
                }
                SyncFileInfo info = bridge->GetFileInfo(normalized, 0);
                // Read here, so that the core thread never touches the disk.
                if (!info.IsNull() && info.HasPath()) info.GetStreams();
                *found = std::move(info);
            },
            [self = shared_from_this(), found] {
                if (*found && !found->value().IsNull()) self->diskState_ = std::move(**found);
                self->Process();
            });
        return true;
    }

    std::string GetDiskStateText() const {
        if (!diskState_) return std::string();
        const ErrorInfo& error = diskState_->GetError();
        if (error.HasError()) return "State on disk: " + error.Format(true);
        if (!diskState_->IsFile() && !diskState_->IsSymlink()) return std::string();
        return "State on disk: " +
               StrFormat("mtime = %t, size = %Lu", diskState_->GetModificationTime(), diskState_->GetSize());
    }

    bool FoundOnDisk() const { return diskState_ && !diskState_->IsNotFound(); }

    void OnQueryResult(const std::string& id, std::vector<FilesQueryMatch>&& matches, std::string_view error) {
        if (!error.empty()) AddError(std::string(error), 0);
        AddFiles(id, matches);
        FlushErrors(id);
        Process();
    }

    void AddFiles(const std::string& id, std::vector<FilesQueryMatch>& matches) {
        BencodedList& files = ListOf(ResultOf(id), "files");
        const std::shared_ptr<SyncFilesController> controller = GetFilesController(id);
        if (!controller) return;
        const std::string diskText = GetDiskStateText();
        if (checkInIgnoreList_ && matches.empty()) {
            const SyncIgnoreList* ignoreList = controller->GetIgnoreList();
            if (ignoreList != nullptr && ignoreList->Match(path_, nullptr)) {
                BencodedDict& record = files.AppendDict();
                record.InsertStringChecked("path", path_);
                std::string text = "Ignored by IgnoreList";
                if (!diskText.empty()) text += "|" + diskText;
                record.InsertDict("info").InsertStringChecked(kIgnoredInfoKey, text);
                return;
            }
        }
        for (auto& [weak, found] : matches) {
            SyncFileEntry* entry = weak.Get();
            if (entry == nullptr) continue;
            BencodedDict record = MakeFileRecord(*controller, *entry);
            BencEntity* infoValue = record.Get("info");
            if (infoValue == nullptr || infoValue->GetType() != BENC_DICT)
                infoValue = &record.Set("info", BencodedDict());
            auto& info = static_cast<BencodedDict&>(*infoValue);
            const FilesQueryComparatorResult::NamedInfo& named = found.GetNamedInfo();
            const bool withDisk = diskState_ && (FoundOnDisk() || named.count(kQueueInfoKey) == 0);
            for (const auto& [key, value] : named) {
                BencodedList reasons = value;
                DropRedundantNoSource(reasons, *entry);
                std::string text = JoinInfoValue(reasons);
                if (withDisk && !diskText.empty()) {
                    if (!text.empty()) text += '|';
                    text += diskText;
                }
                info.Set(key.c_str(), BencEntity()).SetStringMove(std::move(text));
            }
            files.Append(std::move(record));
            if (remaining_ > 0) --remaining_;
        }
        if (files.GetCount() == 0 && !diskText.empty() && FoundOnDisk()) {
            BencodedDict& record = files.AppendDict();
            record.InsertStringChecked("path", path_);
            record.InsertDict("info").InsertStringChecked(kUnknownInfoKey, diskText);
        }
    }

    BencodedDict MakeFileRecord(const SyncFilesController& controller, SyncFileEntry& entry) const {
        BencodedDict record;
        const std::shared_ptr<const ShareContext> context = controller.GetShareContext();
        const std::string dump = context ? entry.DumpJson(*context, true) : std::string();
        BencEntity parsed = BencJson::FromJson(dump);
        if (parsed.GetType() == BENC_DICT) {
            record = static_cast<BencodedDict&&>(parsed);
        } else {
            record.InsertStringChecked("path", entry.BuildPathString('/'));
            record.InsertInt64("size", static_cast<int64_t>(entry.GetSize()));
            record.InsertInt64("time", entry.GetTime());
            record.InsertInt64("mtime", entry.GetMTime());
            record.InsertInt64("have_pieces", entry.IsFileWithContent() ? int64_t{entry.GetHavePieces()} : 0);
            record.InsertInt64("total_pieces", entry.GetTotalPieces());
            const PeerID* owner = context ? entry.GetOwner(*context) : nullptr;
            record.InsertStringChecked(
                "owner", owner != nullptr ? HexEncode(owner->bytes.data(), owner->bytes.size()) : std::string());
            record.InsertStringChecked("rawFileEntry", dump);
        }
        record.InsertInt64("existsOnDisk", entry.ExistsOnDisk(true) ? 1 : 0);
        record.InsertInt64("ignoredModified", entry.HasFlag(SyncFileEntry::modificationIgnored) ? 1 : 0);
        record.InsertInt64("isParentAvailable", entry.GetBlockingAncestor(true, true) == nullptr ? 1 : 0);
        if (entry.GetState(true) == SyncFileEntry::kDeleted) {
            SyncTrashFolder* trash = controller.GetTrashFolder();
            record.InsertInt64("isInArchive", trash != nullptr && trash->HasArchivedCopy(entry) ? 1 : 0);
        }
        if (!controller.IsSelectiveSync() && !entry.IsSelected()) record.InsertInt64("isNonDeleting", 1);
        record.Erase("otime");
        record.InsertStringChecked("otime", StrFormat("%Lu", static_cast<uint64_t>(entry.GetOwnerTime())));
        return record;
    }

    std::deque<std::string> ids_;
    BencodedDict where_;
    uint64_t remaining_;
    uint64_t offset_;
    bool caseInsensitive_;
    bool checkOnDisk_;
    bool checkInIgnoreList_;
    // The id at the queue's front had its disk lookup.
    bool resumeAfterDisk_ = false;
    ErrorSet errors_;
    // By job run id; sent as JSON text in the final reply.
    BencodedDict files_;
    std::weak_ptr<TreeScanTask> query_;
    std::string path_;
    std::optional<SyncFileInfo> diskState_;
};

}  // namespace files_by_query
}  // namespace

bool MCActionsHandler::ActionGetFilesByQuery(const std::string& token, const BencodedDict& request) {
    using namespace files_by_query;
    GetFilesCallback::Params params;
    const BencEntity* ids = request.Get("id");
    auto take = [&params](const BencEntity* value) {
        if (value == nullptr || value->GetType() != BENC_STRING || value->GetString().empty()) return false;
        params.ids.push_back(value->GetString());
        return true;
    };
    bool valid = true;
    if (ids != nullptr && ids->GetType() == BENC_LIST) {
        for (const BencEntity& element : static_cast<const BencodedList&>(*ids)) valid = valid && take(&element);
    } else {
        valid = take(ids);
    }
    if (!valid) {
        SendActionError(token, "Invalid job run id");
        return false;
    }
    const BencEntity* where = request.Get("where");
    if (where == nullptr || where->GetType() != BENC_DICT || where->GetDictMap().empty()) {
        SendActionError(token, "Bad request");
        return false;
    }
    params.where = static_cast<const BencodedDict&>(*where);
    params.limit = ReadUnsigned32(request, "limit", kDefaultLimit);
    params.offset = ReadUnsigned32(request, "offset", 0);
    params.storageId = ReadUnsigned32(request, "storageId", 0);
    params.caseInsensitive = ReadFlag(request, "caseInsensitive", true);
    params.checkOnDisk = ReadFlag(request, "checkOnDisk", false);
    params.checkInIgnoreList = ReadFlag(request, "checkInIgnoreList", false);
    auto job = std::make_shared<GetFilesCallback>(shared_from_this(), token, std::move(params));
    job->Process();
    return true;
}
