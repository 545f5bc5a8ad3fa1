// The folder, file-entry and script dictionaries of APIv1 replies.

#include "api/ApiValues.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/TransferSize.h"
#include "core/status/TransferWarningInvalidatedFiles.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "fs/ClusterRole.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/JobPathList.h"
#include "core/transfer/MasterTransferJob.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/JsonSerializer.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/ByteVector.h"

namespace ApiValues {

namespace {

// The length goes along with the pointer, so the text is not measured by its first zero byte.
// Names and paths of file entries and jobs are inserted this way; InsertCString is kept for the
// fixed strings of this code.
void ApiValuesText(BencodedDict& out, const char* key, const std::string& text) {
    out.InsertString(key, text.data(), static_cast<int64_t>(text.size()));
}

// Where the folder's values go: into its dictionary, keeping a value already
// there ...
class FolderDictOut {
public:
    // Offers the same Int, Text and List calls as FolderJsonOut, so one template can describe a
    // folder into either. Only a reference is held: the dictionary must outlive this object.
    explicit FolderDictOut(BencodedDict& dict) : dict_(dict) {}
    void Int(const char* key, int64_t value) { dict_.InsertInt64(key, value); }
    void Text(const char* key, std::string_view text) {
        dict_.InsertString(key, text.data(), static_cast<int64_t>(text.size()));
    }
    template <class Fill>
    void List(const char* key, Fill&& fill) {
        // The list is put into the dictionary before fill runs, so a fill that adds nothing still
        // leaves an empty list under the key.
        fill(dict_.InsertList(key));
    }

private:
    BencodedDict& dict_;
};

// ... or straight into the dictionary's JSON text: each member's text
// ("key":value) is written as it comes, and the members are joined in the
// dictionary's key order (the first of a key kept) at the end. A listing of
// folders is written this way, with no map node or string allocated per value.
class FolderJsonOut {
public:
    FolderJsonOut() {
        members_.reserve(kMembers);
        text_.reserve(kTextBytes);
    }
    void Int(const char* key, int64_t value) {
        // Key and Add bracket the value: Key writes the quoted name and returns where it began,
        // and Add closes the member at the current end of the text. For key "id" and value 42 the
        // member's text is "id":42.
        const size_t begin = Key(key);
        // The emitter's form of an integer.
        char digits[24];
        // The conversion cannot run out of room, so its error code is not looked at: the longest
        // int64_t, -9223372036854775808, takes 20 of the 24 characters.
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
        text_.append(digits, static_cast<size_t>(end.ptr - digits));
        Add(key, begin);
    }
    void Text(const char* key, std::string_view text) {
        const size_t begin = Key(key);
        text_.push_back('"');
        // An empty view may have a null data pointer, so it is not passed on; the two quotes alone
        // make the value.
        if (!text.empty()) JsonSerializer::AppendEscaped(text_, text.data(), text.size());
        text_.push_back('"');
        Add(key, begin);
    }
    template <class Fill>
    void List(const char* key, Fill&& fill) {
        BencodedList list;
        // Filled before Key writes anything, so whatever fill does, nothing can come between this
        // member's name and its value. An empty list is still emitted as a member, as in the
        // dictionary form.
        fill(list);
        const size_t begin = Key(key);
        BencodedEmitter(&text_).EmitJson(list);
        Add(key, begin);
    }
    // Appends one object to json and leaves what is there alone. If "id":7, "dir":"/a" and "id":9
    // were added in that order, they sort as dir, id (offset 0), id (offset 16); the last is
    // skipped, giving {"dir":"/a","id":7}.
    void Finish(std::string& json) {
        // Members of one key keep the order they came in.
        std::sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) {
            // std::sort is not stable, so the start offset breaks ties. Offsets grow with each
            // member added, which makes the first one added the first of its key.
            const int order = KeyOrder(a, b);
            return order < 0 || (order == 0 && a.begin < b.begin);
        });
        // An upper bound for one growth at most: two braces and one comma fewer than there are
        // members. Skipped duplicates only make the result shorter.
        json.reserve(json.size() + text_.size() + members_.size() + 2);
        json.push_back('{');
        const Member* last = nullptr;
        for (const Member& m : members_) {
            // Sorting has put equal keys next to each other, so comparing with the last member
            // written is enough to drop every repeat. A repeat does not move last, and no comma is
            // written for it.
            if (last != nullptr && KeyOrder(*last, m) == 0) continue;
            if (last != nullptr) json.push_back(',');
            last = &m;
            json.append(text_, m.begin, m.end - m.begin);
        }
        json.push_back('}');
    }

private:
    // Room for a folder with every member, without regrowth.
    static constexpr size_t kMembers = 48;
    static constexpr size_t kTextBytes = 2048;
    // Describes one member's text by its place in text_. The key is a borrowed pointer that is
    // read again while sorting, so it must stay valid until Finish; the callers here pass string
    // literals.
    struct Member {
        const char* key;
        // The key's first eight bytes, zero-padded, as a big-endian number:
        // one comparison orders most keys as C strings.
        uint64_t head;
        // Offsets, not pointers: text_ may move when it grows past its reserve. The range covers
        // the quoted name, the colon and the value.
        size_t begin;
        size_t end;
    };
    // "id" gives 0x6964000000000000 and "dir" gives 0x6469720000000000, so comparing the numbers
    // puts dir before id, as comparing the strings would.
    static uint64_t KeyHead(const char* key) {
        uint64_t head = 0;
        int n = 0;
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
        // bytes already collected.
        for (; n < 8 && key[n] != 0; ++n) head = head << 8 | static_cast<unsigned char>(key[n]);
        // An empty key is handled apart because shifting a 64-bit value by 64 is undefined. With
        // eight bytes read the shift is 0.
        return n == 0 ? 0 : head << (8 * (8 - n));
    }
    // The keys' order as BencKeyLess gives it: <0, 0 (the same key) or >0.
    static int KeyOrder(const Member& a, const Member& b) {
        // The first differing byte sits highest in the number and so decides, and the zero padding
        // sorts a short key before a longer one that starts with it.
        if (a.head != b.head) return a.head < b.head ? -1 : 1;
        // Equal heads that end within eight bytes are equal keys.
        if ((a.head & 0xff) == 0) return 0;
        // Here both keys have at least eight characters, so key + 8 is at most the terminator.
        // "selected_files" and "selected_size" share the head "selected"; their tails "_files" and
        // "_size" put the files first.
        if (BencKeyLess::Less(a.key + 8, b.key + 8)) return -1;
        return BencKeyLess::Less(b.key + 8, a.key + 8) ? 1 : 0;
    }
    // The keys are this file's own plain names: nothing in them to escape.
    size_t Key(const char* key) {
        // Taken before the opening quote, so that the member's range includes its name.
        const size_t begin = text_.size();
        text_.push_back('"');
        text_.append(key);
        text_.append("\":", 2);
        return begin;
    }
    // Must run after the value has been written, because the member's end is the size of text_ at
    // this moment.
    void Add(const char* key, size_t begin) { members_.push_back(Member{key, KeyHead(key), begin, text_.size()}); }

    std::vector<Member> members_;
    std::string text_;
};

// The member pointer picks which pair of counters to read, so the four size groups of a folder
// share this code. Without sizes both keys are still written, as 0.
template <class Out>
void ApiValuesSizes(Out& out, const char* sizeKey, const char* filesKey, const TransferSize* sizes,
                    const TransferSize::SizeAndFiles& (TransferSize::*get)() const) {
    const int64_t size = sizes ? static_cast<int64_t>((sizes->*get)().size) : 0;
    const int64_t files = sizes ? static_cast<int64_t>((sizes->*get)().files) : 0;
    out.Int(sizeKey, size);
    out.Int(filesKey, files);
}

// A folder without a secret is reported by passing kInvalid here, so "invalid" covers that case
// too; "unknown" is left for a number outside the three listed.
const char* ApiValuesSecretType(int32_t type) {
    switch (type) {
        case SyncSecret::kReadWrite: return "read_write";
        case SyncSecret::kReadOnly: return "read_only";
        case SyncSecret::kInvalid: return "invalid";
        default: return "unknown";
    }
}

const char* ApiValuesEntryType(FileType type) {
    switch (type) {
        case FT_FILE: return "file";
        case FT_DIRECTORY: return "folder";
        case FT_SYMLINK: return "symlink";
        case FT_EMPTY_FILE: return "empty";
        case FT_STREAM: return "stream";
        default: return "unknown";
    }
}

// Takes the raw number kept in the entry, so a value beyond the three named states still gives a
// text instead of failing.
const char* ApiValuesEntryState(uint32_t state) {
    switch (state) {
        case 0: return "invalid";
        case 1: return "created";
        case 2: return "deleted";
        default: return "unknown";
    }
}

// The digest size of the folder's hash algorithm: 1 SHA-1, 2 SHA-256.
size_t ApiValuesDigestSize(const BaseTransfer& transfer) {
    // Without a key, or with an algorithm number other than 2, the size is the 20 bytes of SHA-1.
    const std::shared_ptr<FolderKey> key = transfer.GetFolderKey();
    return key && key->GetHashingAlgo() == 2 ? 32 : 20;
}

}  // namespace

std::string HexText(const ByteVector& bytes) { return HexEncode(bytes.data(), bytes.size(), false); }

namespace {

// The one description of a folder behind both outputs: a key added here shows up in the dictionary
// and in the JSON text alike. The order of the calls does not affect the order of keys in the
// reply, but for a repeated key the first value wins.
template <class Out>
void DescribeFolder(BaseTransfer& transfer, Out& out) {
    // Held for the whole read: the core may otherwise let the controller go.
    const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
    const std::shared_ptr<FolderKey> key = transfer.GetFolderKey();
    const std::shared_ptr<SyncSecret> secret = transfer.GetSecret();

    out.Int("id", static_cast<int64_t>(transfer.GetKey()));
    // The text is a temporary that ends with this statement, so an output has to take its bytes
    // during the call. A missing key, or a key without its secret, gives an empty share_id.
    out.Text("share_id", key && key->secret ? Base32Encode(key->secret->GetShareID()) : std::string());

    const TransferSize* sizes = transfer.GetTransferSizeOrNull();
    ApiValuesSizes(out, "size", "files", sizes, &TransferSize::GetPayloadSizeOnDisk);
    ApiValuesSizes(out, "total_size", "total_files", sizes, &TransferSize::GetTotalFolderSize);
    ApiValuesSizes(out, "selected_size", "selected_files", sizes, &TransferSize::GetSelectedSizeOnPeer);
    ApiValuesSizes(out, "current_size", "current_files", sizes, &TransferSize::GetCurrentSizeOnDisk);
    // The core keeps no count of hashed files yet.
    out.Int("files_hashed", 0);
    // The condition groups as fc && (jobs or indexing): without a files controller the folder
    // shows as not indexing, whatever the transfer itself answers.
    out.Int("indexing", fc && (fc->GetLiveIndexingJobs() > 0 || transfer.IsIndexing()) ? 1 : 0);

    const FolderState* state = transfer.GetFolderState();
    out.Int("error", state ? static_cast<int64_t>(state->GetErrorInfo().code) : 0);
    // One snapshot serves the four rates and totals below, so they belong to the same moment.
    const TransferStats stats = transfer.GetStats();
    out.Int("up_speed", stats.upRate);
    out.Int("down_speed", stats.downRate);
    out.Int("down_data_bytes", stats.downTransferred);
    out.Int("up_data_bytes", stats.upTransferred);
    // The core keeps no total of bytes written yet.
    out.Int("bytes_written", 0);
    out.Int("paused", state && state->IsPaused(~0u) ? 1 : 0);
    out.Int("idle", transfer.IsIdle() ? 1 : 0);
    out.Int("loaded", transfer.IsFilesControllerReady() ? 1 : 0);
    if (secret) {
        // Kept in a local so that the characters GetUnprotected gives access to still exist while
        // Text reads them.
        const Secrets::String text = secret->GetFullString();
        out.Text("secret", text.GetUnprotected());
        out.Text("type", ApiValuesSecretType(secret->GetSecretType()));
    } else {
        // The two keys are present without a secret as well, so a reader of the reply need not
        // test for them.
        out.Text("secret", "");
        out.Text("type", ApiValuesSecretType(SyncSecret::kInvalid));
    }

    const std::shared_ptr<const ShareContext> ctx = fc ? fc->GetShareContext() : nullptr;
    // A missing context counts as kNone. The braces turn the constant into an int, so both arms of
    // the choice have the same type.
    const int role = ctx ? ctx->clusterRole : int{ClusterRole::kNone};
    out.Int("cluster_role", role);
    // A role other than kNone can only have come from ctx, which is why ctx is dereferenced below
    // without another test. Outside a cluster the identifier keys are left out altogether, not
    // sent empty.
    if (role != ClusterRole::kNone) {
        out.Text("cluster_id", HexText(ctx->remoteClusterId));
        if (key) out.Text("cluster_peerid", HexEncode(key->GetPeerID().bytes.data(), PeerID::kSize, false));
        // Only a follower names a leader, and only when the context holds one.
        if (role == ClusterRole::kFollower && ctx->clusterLeader)
            out.Text("leader_peerid", HexEncode(ctx->clusterLeader->bytes.data(), PeerID::kSize, false));
    }

    FolderState* writable = transfer.GetFolderState();
    // With their data: a warning names its files, and each file why.
    out.List("warnings", [writable](BencodedList& list) {
        if (writable) writable->GetWarnings(list, true, true, 0);
    });
    out.List("errors", [writable](BencodedList& list) {
        if (writable) writable->GetErrors(list);
    });
    // A read-only folder that differs from its peers says so in one line.
    if (writable) {
        // Stops at the first warning that fits. With an unrelated warning, an ignored one of the
        // right type and then a valid one of size 3, the first two are passed over and
        // local_changes is 3. If none fits, both keys are absent.
        for (const std::shared_ptr<BaseTransferError>& warning : writable->GetAllWarnings()) {
            const auto* changes = dynamic_cast<const TransferWarningInvalidatedFiles*>(warning.get());
            if (changes == nullptr || changes->IsIgnored() || !changes->IsValid()) continue;
            out.Int("local_changes", static_cast<int64_t>(changes->GetSize()));
            out.Text("local_changes_text", changes->GetStatusText());
            break;
        }
    }

    // Without a tree, tree_hash and tree_ts are left out; the zeros below mean a tree whose hash
    // is not known at the moment.
    if (fc && fc->GetTree() != nullptr) {
        // No recalculation here: a hash not computed yet (none, or the
        // tree's stale marker) shows as zeros.
        SyncFileEntryTree* tree = fc->GetTree();
        ByteVector hash = tree->GetTreeHash(false);
        // The zeros have the length a real hash would have: 20 bytes show as 40 digits, 32 bytes
        // as 64.
        if (hash.empty() || tree->IsStaleMarker(hash)) hash = ByteVector(ApiValuesDigestSize(transfer), 0);
        out.Text("tree_hash", HexText(hash));
        out.Int("tree_ts", fc->GetTreeTimestamp());
    }
}

// Adds the path and difference keys to those of DescribeFolder. Both the dictionary and the JSON
// listing come through here, which is what keeps their contents the same.
template <class Out>
void DescribeTransferDiff(BaseTransfer& transfer, Out& out) {
    DescribeFolder(transfer, out);
    out.Text("dir", transfer.GetPath());
    std::string virtualDir;
    if (const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController()) {
        // The strategy's path comes before the controller's own, which is used only when there is
        // no strategy. Without a controller virtual_dir stays empty.
        if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy())
            virtualDir = strategy->GetFolderPath();
        else
            virtualDir = fc->GetPath();
    }
    out.Text("virtual_dir", virtualDir);
    // Bytes still to send and to receive, as the last peer statistics pass found them.
    const TransferStats stats = transfer.GetStats();
    // These come from a second GetStats call, so they may be slightly newer than the speeds
    // DescribeFolder wrote.
    out.Int("up_diff", stats.pendingUploadBytes);
    out.Int("down_diff", stats.pendingDownloadBytes);
    const bool selective = transfer.IsSelectiveSync();
    out.Int("selective", selective ? 1 : 0);
    // Becomes 1 only if the folder is selective, has settings and has the placeholder setting on.
    // For a folder that is not selective the setting is not even read.
    bool tss = false;
    if (selective) {
        if (const std::shared_ptr<TransferSettings> settings = transfer.GetSettings())
            tss = settings->Get<bool>(tsid::system_native_placeholders);
    }
    out.Int("is_tss", tss ? 1 : 0);
}

}  // namespace

void SerializeFolder(BaseTransfer& transfer, BencodedDict& out) {
    FolderDictOut dict(out);
    DescribeFolder(transfer, dict);
}

// Returns the dictionary it was given, also for a null transfer, so a call can stand inside a
// larger expression.
BencodedDict& AddTransferDiff(BaseTransfer* transfer, BencodedDict& out) {
    if (transfer == nullptr) return out;
    FolderDictOut dict(out);
    DescribeTransferDiff(*transfer, dict);
    return out;
}

// Appends exactly one object and no separator: whoever writes several folders into one array has
// to put the commas between them.
void AppendTransferDiffJson(BaseTransfer& transfer, std::string& json) {
    FolderJsonOut text;
    DescribeTransferDiff(transfer, text);
    text.Finish(json);
}

const char* JobStateName(int state) {
    // Indexed by the state number, so the order is part of the meaning: 3 is "WORKING", 14 is
    // "COMPLETED". The assertion below notices a missing or extra name but not two that are
    // swapped. Both -1 and 18 give "".
    static const char* const kNames[] = {"INVALID",
                                         "WAITING_COMMIT",
                                         "EXECUTING_PRE_SCRIPT",
                                         "WORKING",
                                         "WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION",
                                         "EXECUTING_PRE_MOVE_SCRIPT",
                                         "MOVING",
                                         "CLEANING_UP_DST",
                                         "WAITING_SCRIPT_EXECUTION",
                                         "EXECUTING_POST_SCRIPT",
                                         "SEEDING",
                                         "EXECUTING_COMPLETE_SCRIPT",
                                         "CLEANING_UP_SRC",
                                         "ARCHIVING_LOGS",
                                         "COMPLETED",
                                         "EXPIRED",
                                         "CRITICAL_ERROR",
                                         "SCRIPT_ABORTED_ON_SHUTDOWN"};
    static_assert(std::size(kNames) == kJobStateCount);
    return state >= 0 && state < kJobStateCount ? kNames[state] : "";
}

std::string McInfoText(const BaseTransfer::MCInfo& info) {
    // For ids 5 and 7, job "a" and start 2 the text is {jId:5 jrId:7 jobId:a startId:2}. It is not
    // JSON: the names and the job id stand unquoted and unescaped. The first two ids are printed
    // as unsigned numbers.
    return "{jId:" + std::to_string(static_cast<uint64_t>(info.jid)) +
           " jrId:" + std::to_string(static_cast<uint64_t>(info.jrid)) + " jobId:" + info.jobId +
           " startId:" + std::to_string(info.startId) + "}";
}

void SerializeJob(TransferJob& job, BencodedDict& out) {
    // SerializeFolder and not AddTransferDiff: the latter would already fill "dir" with the
    // transfer's path, and since an insert keeps the value present, the slave job's own directory
    // below would be lost.
    SerializeFolder(job, out);
    const int kind = job.GetJobKind();
    // A kind that is neither of the two master kinds is called "slave" here, yet only kSlaveJob
    // itself gets the "dir" key further down.
    out.InsertCString("job_type", kind == TransferJob::kMasterJob || kind == TransferJob::kContinuousMasterJob
                                      ? "master"
                                      : "slave");
    const int state = job.GetJobState();
    out.InsertCString("state", JobStateName(state));
    out.InsertInt64("state_num", state);
    out.InsertInt64("expiration", job.GetExpiration());
    // Jobs keep no event log file yet.
    out.InsertCString("script_log_file", "");
    const std::optional<std::string> path = job.GetJobPath();
    // The status file is named only for a job that has a directory to hold it; no path and an
    // empty path are treated alike.
    out.InsertCString("script_status_file", path && !path->empty() ? "transfer_job_status.txt" : "");
    out.InsertInt64("finish_time", job.GetFinishTime());
    if (kind == TransferJob::kMasterJob || kind == TransferJob::kContinuousMasterJob) {
        // Inserted before the cast is tried, so a master kind has a "paths" list even if it stays
        // empty.
        BencodedList& paths = out.InsertList("paths");
        if (const auto* master = dynamic_cast<const MasterTransferJob*>(&job)) {
            for (const JobPathPair& pair : master->GetPathList().Pairs()) {
                BencodedDict& entry = paths.AppendDict();
                ApiValuesText(entry, "disk_path", pair.path);
                ApiValuesText(entry, "tree_path", pair.treePath);
            }
        }
    } else if (kind == TransferJob::kSlaveJob) {
        ApiValuesText(out, "dir", path.value_or(std::string()));
    }
}

BencodedDict& SerializeFileEntry(const SyncFileEntry& entry, BencodedDict& out, const BaseTransfer& transfer) {
    const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController();
    // Null without a controller. The entry is still described in full then, but with an empty
    // owner and no ACLs, since both are looked up through the context.
    const std::shared_ptr<const ShareContext> ctx = fc ? fc->GetShareContext() : nullptr;
    const FileType type = entry.GetType();

    ApiValuesText(out, "name", entry.GetNameString());
    ApiValuesText(out, "disk_name", entry.GetNameOnDiskOrName());
    out.InsertCString("type", ApiValuesEntryType(type));
    out.InsertCString("state", ApiValuesEntryState(entry.GetStateRaw()));
    out.InsertInt64("download", entry.IsSelected() ? 1 : 0);
    out.InsertInt64("always_download", entry.IsAlwaysSelectedForDownload(true) ? 1 : 0);
    out.InsertInt64("invalidated", entry.HasFlag(SyncFileEntry::invalidated) ? 1 : 0);
    out.InsertInt64("ignored", entry.HasFlag(SyncFileEntry::ignored) ? 1 : 0);
    out.InsertInt64("time", entry.GetTime());
    out.InsertInt64("mtime", entry.GetMTime());
    out.InsertInt64("ctime", entry.GetCTime());
    out.InsertInt64("disk_mtime", entry.GetRMTimeOrMTime());
    out.InsertInt64("disk_ctime", entry.GetRCTimeOrCTime());
    out.InsertInt64("inode", static_cast<int64_t>(entry.GetInode()));
    out.InsertInt64("perm", entry.GetPerm());
    out.InsertInt64("ignored_modified", entry.HasFlag(SyncFileEntry::modificationIgnored) ? 1 : 0);
    out.InsertInt64("exists_locally", entry.ExistsOnDisk(true) ? 1 : 0);
    ApiValuesText(out, "etag", entry.GetEtag());
    ApiValuesText(out, "hash", HexText(entry.GetHash()));
    out.InsertInt64("is_system_placeholder", entry.HasFlag(SyncFileEntry::systemPlaceholder) ? 1 : 0);
    const PeerID* owner = ctx ? entry.GetOwner(*ctx) : nullptr;
    ApiValuesText(out, "owner", owner ? HexEncode(owner->bytes.data(), owner->bytes.size(), false) : std::string());
    if (type == FT_DIRECTORY) {
        out.InsertInt64("folder_exists_explicitly", entry.IsFolderOnDisk(true) ? 1 : 0);
    } else if ((type == FT_FILE || type == FT_STREAM) && entry.GetSize() != 0) {
        // Written only for files and streams with content. One of size 0 gets none of these three
        // keys, so a missing size has to be read as nothing to transfer.
        out.InsertInt64("have_pieces", entry.GetHavePieces());
        out.InsertInt64("total_pieces", entry.GetTotalPieces());
        out.InsertInt64("size", static_cast<int64_t>(entry.GetSize()));
    } else if (type == FT_SYMLINK) {
        ApiValuesText(out, "link_target", entry.GetLink());
    }
    // Inserted whether or not there are ACLs, so the key is there even when the dictionary is
    // empty.
    BencodedDict& acls = out.InsertDict("acls");
    if (ctx && ctx->acls) {
        for (uint32_t id : entry.GetAclIds()) {
            // Keyed by the type number as text: ids whose ACLs have types 1, 2 and 1 leave two
            // keys, "1" holding the third ACL and "2" the second. An ACL without a type goes under
            // "0". The dictionary is copied, so the stored ACL stays as it is.
            const BencodedDict& acl = ctx->acls->GetAcl(id);
            // A later ACL of the same type replaces an earlier one.
            acls.Set(std::to_string(acl.GetInt64("type", 0)), BencodedDict(acl));
        }
    }
    return out;
}

// Puts the same command, unchanged, under each platform; only the shell and the file extension
// differ. For "echo hi" the "linux" entry has shell "/bin/sh", ext "sh" and script "echo hi".
BencodedDict SerializeScript(const std::string& command) {
    struct Platform {
        const char* name;
        const char* shell;
        const char* ext;
    };
    static const Platform kPlatforms[] = {
        {"win", "cmd.exe /q /c", "cmd"}, {"osx", "/bin/sh", "sh"}, {"linux", "/bin/sh", "sh"}};
    BencodedDict out;
    for (const Platform& p : kPlatforms) {
        BencodedDict& script = out.InsertDict(p.name);
        script.InsertCString("shell", p.shell);
        script.InsertCString("ext", p.ext);
        ApiValuesText(script, "script", command);
    }
    return out;
}

}  // namespace ApiValues
