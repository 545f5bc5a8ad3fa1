/*
 * Builds, answers and applies the messages in which two peers tell each other which pieces of
 * queued entries they hold. The two build methods walk a queue, gather entries into a path tree up
 * to the request size, and leave the position where the next batch goes on. HandleMessage answers
 * a request through WriteRecords and feeds answers and notifications through ApplyRecords into the
 * entry states. Both peers must walk the same tree in the same order, since a record is tied to
 * its entry by position alone. One outstanding id, shared by requests and notifications, decides
 * which reply still counts.
 */
#include "core/files/folder/PartialAvailabilityMessages.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/files/folder/FilesAvailability.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/AvailabilityInfo.h"
#include "fs/tree/FileEntryArray.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/path/PathVector.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace partial_availability {

namespace detail {

constexpr const char* kAssertSource = QS_ASSERT_SOURCE("core/PartialAvailabilityMessages");
constexpr int kLineBadStampLength = 1;

// Packs id bytes with the lowest index in the lowest byte: 01 02 gives 0x0201. Each byte is
// widened before the shift, so shifts of 32 and more stay defined; count must not pass 8. Without
// an owner the result is 0 and the stamp rests on the time alone.
uint64_t OwnerBytes(const PeerID* owner, size_t from, size_t count) {
    uint64_t value = 0;
    if (owner == nullptr) return 0;
    for (size_t i = 0; i < count; ++i) value |= uint64_t{owner->bytes[from + i]} << (8 * i);
    return value;
}

bool IsFolderDict(const BencEntity* value) { return value != nullptr && value->GetType() == BENC_DICT; }

// One count runs through all levels, so the limit holds for the whole tree and not per folder.
// Depth is tested before any key is read: with the top dictionary at 1, depth 256 passes and 257
// is refused. Whatever is not a dictionary counts, even a value ReadStamp cannot read, because
// VisitIn hands it on and it takes a record too.
bool CountIn(const BencEntity& dict, size_t depth, size_t limit, size_t& count) {
    if (depth > kMaxTreeDepth) return false;
    for (const auto& [key, value] : dict.GetDictMap()) {
        if (value.GetType() == BENC_DICT) {
            if (!CountIn(value, depth + 1, limit, count)) return false;
        } else if (++count > limit) {
            return false;
        }
    }
    return true;
}

// A null folder gives a null child, so a whole branch missing here can still be walked to its end.
SyncFileEntry* ChildOf(SyncFileEntry* folder, const std::string& name) {
    return folder != nullptr ? folder->GetChildren().Find(name) : nullptr;
}

// Must visit exactly the values CountIn counts. A folder unknown locally is still entered, with
// null entries, because its stamps own records that would otherwise be read for later entries.
void VisitIn(const BencEntity& dict, SyncFileEntry* folder, bool top, const StampVisitor& visit) {
    for (const auto& [key, value] : dict.GetDictMap()) {
        if (value.GetType() == BENC_DICT) {
            VisitIn(value, ChildOf(folder, key), false, visit);
        } else if (key == kFolderKey) {
            // The folder root is not an entry a peer may ask about.
            visit(top ? nullptr : folder, value);
        } else {
            visit(ChildOf(folder, key), value);
        }
    }
}

}  // namespace detail

using detail::ChildOf;
using detail::CountIn;
using detail::IsFolderDict;
using detail::OwnerBytes;
using detail::VisitIn;

// The peer's version picks the width, so a stamp can only be compared with one made for the same
// remote.
Stamp EntryStamp(const SyncFileEntry& entry, const ShareContext& ctx, uint32_t peerVersion) {
    const PeerID* owner = entry.GetOwner(ctx);
    Stamp stamp;
    if (peerVersion >= kWideStampVersion) {
        stamp.wide = true;
        stamp.value = entry.GetOwnerTime() ^ OwnerBytes(owner, 12, 8);
    } else {
        // The shift binds tighter than the OR: time 0x65A1B2C3 with an owner byte of 0x7F gives
        // 0x7FA1B2C3. The mask keeps the time's top byte from mixing with the owner's.
        stamp.value = (entry.GetOwnerTime() & 0xFFFFFF) | OwnerBytes(owner, 19, 1) << 24;
    }
    return stamp;
}

void StoreStamp(BencEntity& out, const Stamp& stamp) {
    if (!stamp.wide) {
        out.SetInt64(int64_t(stamp.value));
        return;
    }
    char bytes[8];
    // Written byte by byte, so the result does not depend on the machine's byte order:
    // 0x0102030405060708 becomes 08 07 06 05 04 03 02 01.
    for (size_t i = 0; i < 8; ++i) bytes[i] = char(stamp.value >> (8 * i));
    out.SetString(bytes, 8);
}

Stamp ReadStamp(const BencEntity& value) {
    Stamp stamp;
    switch (value.GetType()) {
        case BENC_INT:
        case BENC_BIGINT:
            stamp.value = uint64_t(value.GetInt64(0));
            return stamp;
        case BENC_STRING:
        case BENC_BYTES: {
            const std::string_view bytes = value.GetStringView();
            stamp.wide = true;
            if (bytes.size() != 8) {
                ReportAssertFailure(detail::kAssertSource, detail::kLineBadStampLength, kAssertCode);
                return stamp;
            }
            // The cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise
            // widen to all ones and overwrite the bytes above it.
            for (size_t i = 0; i < 8; ++i) stamp.value |= uint64_t(uint8_t(bytes[i])) << (8 * i);
            return stamp;
        }
        default:
            // Kept apart from value 0, which StampMatches would take as a match for any version.
            stamp.readable = false;
            return stamp;
    }
}

bool StampMatches(const Stamp& received, const Stamp& own) {
    if (!received.readable) return false;
    if (received.value == 0) return true;
    return received.wide == own.wide && received.value == own.value;
}

// Walks down the path, creating what is missing, and puts the stamp at its end. Any change to what
// gets added here must be made in NewStampCount as well, since the build methods trust its figure
// to stay within the limit.
void AddEntry(BencodedDict& tree, std::span<const std::string_view> path, const Stamp& stamp, bool folderStamps) {
    if (path.empty()) return;
    BencEntity stampValue;
    StoreStamp(stampValue, stamp);
    BencodedDict* dict = &tree;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const std::string key(path[i]);
        BencEntity* value = dict->Get(key);
        if (value == nullptr) {
            BencodedDict& folder = dict->InsertDict(std::string(key));
            // The 0 asks for the folder whatever its version, as StampMatches accepts it for any
            // stamp.
            if (folderStamps) folder.InsertInt64(kFolderKey, 0);
            dict = &folder;
            continue;
        }
        if (value->GetType() != BENC_DICT) {
            // The folder was named itself before: its stamp moves under "..".
            BencodedDict folder;
            // The old stamp has to be moved out before the dictionary takes over its slot. The
            // number of stamps stays the same: the one under the folder's name is now the one
            // under its own key.
            folder.Set(kFolderKey, std::move(*value));
            *value = std::move(folder);
        }
        dict = static_cast<BencodedDict*>(value);
    }
    const std::string last(path.back());
    BencEntity* value = dict->Get(last);
    // Children of this folder came earlier, so the stamp goes inside the dictionary; storing it
    // under the name would drop them. A name that already holds a plain stamp is left as it is.
    if (IsFolderDict(value)) {
        static_cast<BencodedDict*>(value)->Emplace(kFolderKey, std::move(stampValue));
    } else if (value == nullptr) {
        dict->Emplace(last, std::move(stampValue));
    }
}

// Dry run of AddEntry. For a/b/c in an empty tree it gives 3 with folder stamps (a, b and the
// entry) and 1 without.
size_t NewStampCount(const BencodedDict& tree, std::span<const std::string_view> path, bool folderStamps) {
    if (path.empty()) return 0;
    const BencEntity* dict = &tree;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const BencEntity* value = static_cast<const BencodedDict*>(dict)->Get(std::string(path[i]));
        if (value == nullptr || !IsFolderDict(value)) {
            // Folders from here on are new, each with its "..", then the entry;
            // a named folder keeps its stamp under "..".
            const size_t created = path.size() - 1 - i - (value != nullptr ? 1 : 0);
            // If "a" already holds a plain stamp, a/b/c creates only b: 3 - 1 - 0 - 1 = 1 folder,
            // so 2 new stamps with folder stamps.
            return (folderStamps ? created : 0) + 1;
        }
        dict = value;
    }
    const BencEntity* value = static_cast<const BencodedDict*>(dict)->Get(std::string(path.back()));
    if (value == nullptr) return 1;
    // A folder created on the way without folder stamps has none of its own yet, so naming it now
    // adds one.
    if (IsFolderDict(value)) return static_cast<const BencodedDict*>(value)->Get(kFolderKey) == nullptr ? 1 : 0;
    return 0;
}

// Has to come before VisitStamps for a received tree, as VisitIn recurses without a depth test of
// its own. A limit of 0 accepts only a tree without stamps.
std::optional<size_t> CountStamps(const BencodedDict& tree, size_t limit) {
    size_t count = 0;
    if (!CountIn(tree, 1, limit, count)) return std::nullopt;
    return count;
}

void VisitStamps(const BencodedDict& tree, SyncFileEntry* root, const StampVisitor& visit) {
    VisitIn(tree, root, true, visit);
}

}  // namespace partial_availability

// ---- PartialFilesAvailability: the messages

namespace partial_availability_messages {

constexpr int kDefaultRequestSize = 10000;
constexpr uint32_t kMessagesLogMask = 1;

// Borrows the path's storage: the path must outlive the span, which is why callers keep it in a
// local variable.
std::span<const std::string_view> Components(const PathVectorT<std::string_view>& path) {
    return std::span<const std::string_view>(path.begin(), path.Size());
}

// An entry a tree can name: in the tree, below the root, not too deep.
bool Nameable(const SyncFileEntry* entry, const PathVectorT<std::string_view>& path) {
    return entry != nullptr && entry->IsInTree() && path.Size() != 0 &&
           path.Size() <= partial_availability::kMaxTreeDepth;
}

// The fallback serves a controller without settings; with settings present their value decides.
bool SettingOr(const std::shared_ptr<TransferSettings>& settings, uint64_t id, bool fallback) {
    return settings ? settings->Get<bool>(id) : fallback;
}

}  // namespace partial_availability_messages


// There is room for one outstanding id, so each new request or notification takes the place of the
// one before, and a reply to the older id is then ignored.
uint32_t PartialFilesAvailability::NextRequestId() {
    // 0 means "none outstanding": the counter steps over it when it wraps.
    if (++requestCounter_ == 0) ++requestCounter_;
    outstandingId_ = requestCounter_;
    return requestCounter_;
}

// Limits both the trees built here and those accepted from a peer. A value of 0 or less stops
// building and refuses every tree that holds a stamp.
int PartialFilesAvailability::RequestSize() const {
    const std::shared_ptr<TransferSettings>& settings = filesController_->GetSettings();
    return settings ? settings->Get<int>(tsid::partial_availability_request_size) : partial_availability_messages::kDefaultRequestSize;
}

void PartialFilesAvailability::ResetRequest() {
    outstandingId_ = 0;
    requestTree_.reset();
}

// Sends the records unasked, along with the tree they belong to. Position moves past entries taken
// or skipped, so it may have advanced even when false is returned.
bool PartialFilesAvailability::BuildNotifyAvailability(BencodedDict& out, QueuePosition& position,
                                                       QueuePosition end) {
    const int n = RequestSize();
    if (n <= 0 || position == end) return false;
    const ShareContext& ctx = GetShareContext();
    BencodedDict tree;
    size_t stamps = 0;
    // The receiver refuses a tree of more stamps than its request size:
    // the batch ends before an entry that would pass it.
    while (position != end) {
        const SyncFileEntry* entry = *position;
        const PathVectorT<std::string_view> path =
            entry != nullptr ? entry->GetPathView() : PathVectorT<std::string_view>();
        if (!partial_availability_messages::Nameable(entry, path)) {
            ++position;
            continue;
        }
        const size_t extra = partial_availability::NewStampCount(tree, partial_availability_messages::Components(path), false);
        if (stamps + extra > size_t(n)) {
            // With stamps in the batch, the entry is left for the next one. In an empty batch it
            // is skipped instead, or the same position would come up again each time.
            if (stamps != 0) break;
            ++position;
            continue;
        }
        partial_availability::AddEntry(tree, partial_availability_messages::Components(path), partial_availability::EntryStamp(*entry, ctx, peerVersion_),
                                       false);
        stamps += extra;
        ++position;
    }
    if (stamps == 0) return false;
    ByteVector bitlist;
    // Must run before the tree is moved into the message. The loop above kept the tree within the
    // same size and depth that WriteRecords tests.
    WriteRecords(tree, bitlist);
    out.InsertCString("m", "notify_availability");
    out.InsertInt64("id", NextRequestId());
    out.Set("tree", std::move(tree));
    out.InsertByteVector("bitlist", bitlist);
    return true;
}

// Asks for records instead of sending them. Folders on the way get stamps here, so the answer also
// tells about them, and one entry may cost several stamps: a/b/c takes 3 in an empty tree.
bool PartialFilesAvailability::BuildGetAvailability(BencodedDict& out, QueuePosition& position, QueuePosition end) {
    const int n = RequestSize();
    if (n <= 0) return false;
    const ShareContext& ctx = GetShareContext();
    BencodedDict tree;
    size_t stamps = 0;
    bool added = false;
    while (position != end) {
        const SyncFileEntry* entry = *position;
        const PathVectorT<std::string_view> path =
            entry != nullptr ? entry->GetPathView() : PathVectorT<std::string_view>();
        if (!partial_availability_messages::Nameable(entry, path) || IsCovered(partial_availability_messages::Components(path))) {
            ++position;
            continue;
        }
        const size_t extra = partial_availability::NewStampCount(tree, partial_availability_messages::Components(path), true);
        if (stamps + extra > size_t(n)) {
            // An entry too deep for a whole request, such as one needing 5 stamps with a size of
            // 4, is passed over when nothing was added yet; otherwise it would block the queue.
            if (added) break;
            ++position;
            continue;
        }
        partial_availability::AddEntry(tree, partial_availability_messages::Components(path), partial_availability::EntryStamp(*entry, ctx, peerVersion_),
                                       true);
        stamps += extra;
        added = true;
        ++position;
    }
    if (!added) return false;
    out.InsertCString("m", "get_availability");
    out.InsertInt64("id", NextRequestId());
    // The answer brings only records, so a copy of the tree is kept to read them by. It has to be
    // taken before the tree moves into the message.
    requestTree_ = std::make_unique<BencodedDict>(tree);
    out.Set("tree", std::move(tree));
    return true;
}

// Serves both the peer's request and this side's own notification. Each stamp gets a record, and
// out is left untouched when the tree is refused.
bool PartialFilesAvailability::WriteRecords(const BencodedDict& tree, ByteVector& out) const {
    const int n = RequestSize();
    if (!partial_availability::CountStamps(tree, size_t(n > 0 ? n : 0))) return false;
    const ShareContext& ctx = GetShareContext();
    const bool seedPartial = partial_availability_messages::SettingOr(filesController_->GetSettings(), tsid::seed_partially_completed_files, true);
    AvailabilityInfo_v4 writer(ByteVector(), FolderHashes(ctx));
    partial_availability::VisitStamps(
        tree, filesController_->GetRootEntry(), [&](SyncFileEntry* entry, const BencEntity& value) {
            const partial_availability::Stamp stamp = partial_availability::ReadStamp(value);
            // An entry that is absent or of another version still gets its one-byte record, so the
            // records after it keep their places.
            if (entry != nullptr &&
                partial_availability::StampMatches(stamp, partial_availability::EntryStamp(*entry, ctx, peerVersion_)))
                writer.WriteEntry(*entry, seedPartial, ctx);
            else
                writer.WriteByte(partial_availability::kNoPiecesRecord);
        });
    out = writer.GetData();
    return true;
}

// The tree is either the one kept from the own request or the one sent with a notification. A
// refused tree changes neither states nor result.
bool PartialFilesAvailability::ApplyRecords(const BencodedDict& tree, const ByteVector& bitlist,
                                            MessageResult& result) {
    const int n = RequestSize();
    if (!partial_availability::CountStamps(tree, size_t(n > 0 ? n : 0))) return false;
    const ShareContext& ctx = GetShareContext();
    const bool skipLocked = partial_availability_messages::SettingOr(filesController_->GetSettings(), tsid::transfer_job_skip_locked_files, false);
    AvailabilityInfo_v4 reader(ByteVector(), bitlist, FolderHashes(ctx));
    partial_availability::VisitStamps(
        tree, filesController_->GetRootEntry(), [&](SyncFileEntry* entry, const BencEntity& value) {
            // One record per stamp, used or not, keeps the stream in step.
            const AvailabilityRecord record = reader.Next();
            if (!record.valid || entry == nullptr) return;
            // A folder with nothing below it is only marked, and BuildGetAvailability then skips
            // the entries IsCovered reports. This comes before the stamp test, so the folder's
            // version plays no part.
            if (entry->IsFolder() && !record.childrenHavePieces) {
                const PathVectorT<std::string_view> path = entry->GetPathView();
                MarkCovered(partial_availability_messages::Components(path));
                return;
            }
            if (!partial_availability::StampMatches(partial_availability::ReadStamp(value),
                                                    partial_availability::EntryStamp(*entry, ctx, peerVersion_)))
                return;
            const uint32_t total = entry->GetTotalPieces();
            const uint32_t count = record.complete ? total : record.havePieces;
            const State before = GetState(*entry);
            State after;
            // Complete and none fit into a plain state; everything else needs a detailed record.
            // With 10 pieces in total, 4 held go here, while 0 held by a seedable, selected entry
            // becomes kNone.
            if (record.notSelected || record.entryFlag15 || !record.seedable || (count > 0 && count < total)) {
                Detailed& detailed = MakeDetailed(*entry);
                detailed.stamp = CoreNow.load();
                detailed.record.seedable = record.seedable;
                if (entry->IsFileWithContent() && entry->IsCreated(true)) {
                    // Not selected wins over the piece count, so a count in the same record is not
                    // stored.
                    if (record.notSelected)
                        detailed.record.Set(*entry, EntryAvailability::kNotHeld, {}, 0);
                    else
                        SetAvailability(*entry, count, {}, record.piecesHash);
                }
                after = kDetailed;
            } else {
                after = record.complete ? kComplete : kNone;
                // An earlier detailed record would contradict the plain state, so it goes first.
                detailed_.erase(entry->GetInode());
                SetStateAt(entry->GetInode(), after);
            }
            // A detailed entry counts as changed even if it was detailed before, because its piece
            // count or flags may differ.
            const bool changed = after == kDetailed || after != before;
            bool action = false;
            if (record.needsFullIndex) {
                filesController_->Torrents().ForceFullIndexing(entry);
                action = true;
            }
            if (skipLocked && record.entryFlag15 && !entry->HasFlag(SyncFileEntry::modificationIgnored)) {
                filesController_->IgnoreModifiedFile(entry, false);
                action = true;
            }
            // An entry is listed once, even when its state changed and an action was started for
            // it.
            if (changed || action) result.entries.push_back(entry);
            result.changed = result.changed || changed;
            result.folderAction = result.folderAction || action;
        });
    return true;
}

// An unknown kind leaves handled false. The reply is filled only for a request and a notification;
// the other two kinds end the exchange.
PartialFilesAvailability::MessageResult PartialFilesAvailability::HandleMessage(const BencodedDict& message,
                                                                                BencodedDict& reply) {
    MessageResult result;
    const std::string_view kind = message.GetStringView("m");
    const int64_t id = message.GetInt64("id");
    const BencEntity* tree = message.Get("tree");
    const bool hasTree = tree != nullptr && tree->GetType() == BENC_DICT;
    if (kind == "get_availability") {
        result.handled = true;
        reply.InsertCString("m", "availability");
        reply.InsertInt64("id", id);
        // Without a usable tree the answer still goes out with its id, only without a bitlist.
        if (hasTree) {
            ByteVector bitlist;
            if (WriteRecords(static_cast<const BencodedDict&>(*tree), bitlist))
                reply.InsertByteVector("bitlist", bitlist);
            else
                LogPrintMasked(partial_availability_messages::kMessagesLogMask, "PartialAvailability: refused get_availability %Ld: tree too deep or too large",
                               id);
        }
    } else if (kind == "availability") {
        result.handled = true;
        // A late answer to an abandoned request changes nothing.
        if (outstandingId_ == 0 || id != int64_t{outstandingId_}) return result;
        // The tree is taken out first because ResetRequest drops it; the request is closed before
        // its records are applied.
        std::unique_ptr<BencodedDict> asked = std::move(requestTree_);
        ResetRequest();
        if (asked) ApplyRecords(*asked, message.GetBytes("bitlist"), result);
    } else if (kind == "notify_availability") {
        result.handled = true;
        // Refused or missing trees are confirmed as well, so the confirmation says that the
        // message arrived, not that its records were used.
        if (hasTree && !ApplyRecords(static_cast<const BencodedDict&>(*tree), message.GetBytes("bitlist"), result))
            LogPrintMasked(partial_availability_messages::kMessagesLogMask,
                           "PartialAvailability: refused notify_availability %Ld: tree too deep or too large", id);
        reply.InsertCString("m", "notify_availability_confirm");
        reply.InsertInt64("id", id);
    } else if (kind == "notify_availability_confirm") {
        result.handled = true;
        // The id is compared as 64 bits, so 4294967301 does not pass for 5.
        if (outstandingId_ != 0 && id == int64_t{outstandingId_}) ResetRequest();
    }
    return result;
}
