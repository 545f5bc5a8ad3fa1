#include "core/services/FilesQueryComparator.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "torrent/FileEntryError.h"
#include "core/transfer/BaseTransfer.h"
#include "core/status/FileErrorStatusText.h"
#include "core/services/FilesQueryColumns.h"
#include "core/status/FolderState.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/status/TransferErrorKinds.h"
#include "query/EntityQueryOperations.h"
#include "events/PeerID.h"
#include "fs/FSAclStorage.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "util/posix/PosixFiles.h"
#include "util/string/CStrings.h"

namespace {
namespace fq_cmp {

using Result = FilesQueryComparatorResult;
using Node = FilesQueryComparator::Node;
using filesquery::Column;

// ---- value kinds

bool IsInteger(const BencEntity& v) { return v.GetType() == BENC_INT || v.GetType() == BENC_BIGINT; }

bool IsTextValue(const BencEntity& v) { return v.GetType() == BENC_STRING; }
bool IsCountValue(const BencEntity& v) { return IsInteger(v) && v.GetInt64(0) >= 0; }
bool IsNumberValue(const BencEntity& v) { return IsInteger(v); }
bool IsFlagValue(const BencEntity& v) { return v.GetType() == BENC_BOOL || IsCountValue(v); }

constexpr size_t kPeerIdDigits = 40;

bool IsPeerValue(const BencEntity& v) {
    if (!IsTextValue(v)) return false;
    const std::string& text = v.GetString();
    if (text.size() != kPeerIdDigits) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool IsAclDict(const BencEntity& v, bool windows) {
    if (v.GetType() != BENC_DICT) return false;
    const BencDictMap& map = v.GetDictMap();
    if (map.empty()) return false;
    for (const auto& [key, value] : map) {
        if (windows) {
            if (key != "usid" && key != "gsid" && key != "sddl") return false;
            if (!IsTextValue(value)) return false;
        } else if (key == "uid" || key == "gid" || key == "perm") {
            if (!IsCountValue(value)) return false;
        } else if (key == "un" || key == "gn") {
            if (!IsTextValue(value)) return false;
        } else {
            return false;
        }
    }
    return true;
}
bool IsWindowsAclValue(const BencEntity& v) { return IsAclDict(v, true); }
bool IsPosixAclValue(const BencEntity& v) { return IsAclDict(v, false); }

// Unknown names would match nothing; they are refused when the query is built.
bool IsErrorStatusName(const BencEntity& v) {
    return IsTextValue(v) && SyncFileEntry::ErrorStatusCodeFromName(v.GetString()) >= 0;
}
bool IsFileEntryErrorName(const BencEntity& v) {
    return IsTextValue(v) && ParseFileEntryErrorName(v.GetString()) >= 0;
}

// ---- numeric columns

int64_t QueryNumber(const BencEntity& v) {
    if (v.GetType() == BENC_BOOL) return v.GetBool(false) ? 1 : 0;
    if (IsInteger(v)) return v.GetInt64(0);
    return 0;
}

int ThreeWay(int64_t a, int64_t b) { return a < b ? -1 : (a == b ? 0 : 1); }

Result CompareNumber(const Column& column, const FilesQueryComparator&, const SyncFileEntry& entry,
                     const BencEntity& value, const Node& node) {
    return Result(node.CheckResult(ThreeWay(column.read(entry), QueryNumber(value))));
}

int64_t Flag(const SyncFileEntry& e, SyncFileEntry::FlagBit bit) { return e.HasFlag(bit) ? 1 : 0; }

// ---- "owner"

Result CompareOwner(const Column&, const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                    const BencEntity& value, const Node& node) {
    const SyncFilesController* controller = comparator.GetFilesController().get();
    const ShareContext* ctx = controller ? controller->GetShareContext().get() : nullptr;
    if (ctx == nullptr) return Result(false);
    const PeerID* owner = entry.GetOwner(*ctx);
    const std::string text = owner ? owner->ToString() : std::string();
    const char* query = IsTextValue(value) ? value.GetString().c_str() : "";
    return Result(node.CheckResult(CompareUtf8NoCase(text.c_str(), query)));
}

// ---- "path"

// The path below the root joined by delimiter, into out (cleared first).
void AppendRelativePath(const SyncFileEntry& entry, char delimiter, std::string& out) {
    out.clear();
    if (!entry.IsInTree()) {
        out = entry.GetPathView().GetPathWithDelimiter(delimiter);
        return;
    }
    thread_local std::vector<const SyncFileEntry*> chain;
    chain.clear();
    for (const SyncFileEntry* e = &entry; e->GetParent() != nullptr; e = e->GetParent()) chain.push_back(e);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin()) out.push_back(delimiter);
        out.append((*it)->GetName());
    }
}

char DelimiterOf(const FilesQueryComparator& comparator) {
    const SyncFilesController* controller = comparator.GetFilesController().get();
    return controller ? controller->GetDelimiter() : '/';
}

// Paths are joined with the folder's delimiter, the one the prepared values
// carry, so that a folder delimited by backslashes compares like any other.
Result ComparePath(const Column&, const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                   const BencEntity& value, const Node& node) {
    if (!comparator.GetFilesController()) return Result(false);
    thread_local std::string path;
    AppendRelativePath(entry, DelimiterOf(comparator), path);
    const char* query = IsTextValue(value) ? value.GetString().c_str() : "";
    const int c = comparator.caseInsensitive ? CompareUtf8NoCase(path.c_str(), query) : std::strcmp(path.c_str(), query);
    return Result(node.CheckResult(c < 0 ? -1 : (c == 0 ? 0 : 1)));
}

Result MatchPath(const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                 const EntityQuery::QueryRegex& regex) {
    if (!comparator.GetFilesController()) return Result(false);
    thread_local std::string path;
    AppendRelativePath(entry, DelimiterOf(comparator), path);
    // The wrapper bounds the match and logs a limit hit once per pattern.
    return Result(regex.Search(path));
}

void PreparePath(const FilesQueryComparator& comparator, const std::string& op, BencEntity& value) {
    const SyncFilesController* controller = comparator.GetFilesController().get();
    if (controller == nullptr || !IsTextValue(value)) return;
    const char d = controller->GetDelimiter();
    std::string text = op == Node::LIKE ? ConvertPatternPathSeparators(value.GetString(), d)
                                        : ConvertPathSeparators(value.GetString(), d);
    if (IsAbsolutePath(text.c_str(), text.size())) {
        std::string root = ConvertPathSeparators(controller->GetStrategyCheckedRootPath(), d);
        if (root.size() > 1 && root.back() == d) root.pop_back();
        // Only a whole leading path is the root: "/srv/fx" is not below "/srv/f".
        if (!root.empty() && text.compare(0, root.size(), root) == 0) {
            if (text.size() == root.size()) text.clear();
            else if (text[root.size()] == d) text.erase(0, root.size() + 1);
        }
    }
    value.SetStringMove(std::move(text));
}

// ---- "fsError"

void PrepareErrorStatus(const FilesQueryComparator&, const std::string&, BencEntity& value) {
    if (!IsTextValue(value)) return;
    const int32_t code = SyncFileEntry::ErrorStatusCodeFromName(value.GetString());
    value.SetInt64(code);
}

std::string ErrorStatusDetail(const SyncFileEntry& entry, int32_t code) {
    std::string text = FileErrorStatusText(entry, static_cast<uint32_t>(code));
    // A code this build has no text for (a newer agent's) is listed by number.
    if (text.empty()) text = "Error status " + std::to_string(code);
    return text;
}

Result CompareErrorStatus(const Column&, const FilesQueryComparator&, const SyncFileEntry& entry,
                          const BencEntity& value, const Node& node) {
    const int32_t code = IsInteger(value) ? static_cast<int32_t>(value.GetInt64(0)) : 0;
    const bool has = entry.HasErrorStatus(static_cast<uint32_t>(code));
    const int c = (has != (code != 0)) ? 1 : 0;
    Result result(node.CheckResult(c));
    if (!result.IsMatched() || !has) return result;
    if (code != 0) {
        const std::string text = ErrorStatusDetail(entry, code);
        result.Info().AppendString(text.data(), text.size());
        return result;
    }
    std::vector<int32_t> listed;
    for (const SyncFileEntry::ErrorStatus& status : entry.GetErrorStatusList()) {
        bool seen = false;
        for (int32_t c2 : listed) seen = seen || c2 == status.code;
        if (seen) continue;
        listed.push_back(status.code);
        const std::string text = ErrorStatusDetail(entry, status.code);
        result.Info().AppendString(text.data(), text.size());
    }
    return result;
}

// ---- "feError"

void PrepareFileEntryError(const FilesQueryComparator&, const std::string&, BencEntity& value) {
    if (!IsTextValue(value)) return;
    value.SetInt64(ParseFileEntryErrorName(value.GetString()));
}

std::string FileEntryErrorDetail(const BaseFileEntryError& error, const SyncFileEntry& entry) {
    return FormatFileEntryMessage(error.GetCode(), entry.GetFullPath(), 1, error.GetErrorInfo(&entry));
}

Result CompareFileEntryError(const Column&, const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                             const BencEntity& value, const Node& node) {
    const BaseTransfer* transfer = comparator.GetTransfer();
    const FolderState* registry = transfer ? transfer->GetFolderState() : nullptr;
    if (registry == nullptr) return Result(false);
    const int32_t code = IsInteger(value) ? static_cast<int32_t>(value.GetInt64(0)) : 0;
    if (code != 0) {
        const std::shared_ptr<BaseFileEntryError> error = registry->FindFileEntryError(code);
        if (!error || !error->HasEntry(&entry)) return Result(node.CheckResult(-1));
        Result result(node.CheckResult(0));
        if (result.IsMatched()) {
            const std::string text = FileEntryErrorDetail(*error, entry);
            result.Info().AppendString(text.data(), text.size());
        }
        return result;
    }
    const bool base = node.CheckResult(0);
    Result result(true);
    for (const std::shared_ptr<BaseTransferError>& item : registry->GetFileEntryErrors(true)) {
        const auto* wrapper = dynamic_cast<const TransferErrorFileEntry*>(item.get());
        const BaseFileEntryError* error = wrapper ? wrapper->GetFileError().get() : nullptr;
        if (error == nullptr || !error->HasEntry(&entry)) continue;
        if (base) return Result(false);
        const std::string text = FileEntryErrorDetail(*error, entry);
        result.Info().AppendString(text.data(), text.size());
    }
    return result.Info().GetCount() != 0 ? result : Result(base);
}

// ---- ACL columns

Result CompareAcl(const FilesQueryComparator& comparator, const SyncFileEntry& entry, const BencEntity& value,
                  const Node& node, int32_t kind) {
    const SyncFilesController* controller = comparator.GetFilesController().get();
    const ShareContext* ctx = controller ? controller->GetShareContext().get() : nullptr;
    if (ctx == nullptr) return Result(false);
    // An absent value reads as an empty dictionary.
    static const BencDictMap kNoEntries;
    const BencDictMap& query = value.GetType() == BENC_DICT ? value.GetDictMap() : kNoEntries;
    const FSAclSet acls = SyncFileEntry::ResolveAcls(entry.GetAclIds(), *ctx);
    const auto found = acls.find(kind);
    if (found == acls.end() || !found->second) return Result(node.CheckResult(query.empty() ? 0 : 1));
    BencodedDict form;
    found->second->ToDict(form);
    for (const auto& [key, wanted] : query) {
        int c = 0;
        if (wanted.GetType() == BENC_STRING) {
            const BencEntity* have = form.Get(key.c_str());
            const std::string& text = have && have->GetType() == BENC_STRING ? have->GetString() : kBencEmptyString;
            const int r = text.compare(wanted.GetString());
            c = r < 0 ? -1 : (r == 0 ? 0 : 1);
        } else if (IsInteger(wanted)) {
            const BencEntity* have = form.Get(key.c_str());
            const int64_t number = have && IsInteger(*have) ? have->GetInt64(0) : 0;
            c = ThreeWay(number, wanted.GetInt64(0));
        } else {
            continue;
        }
        if (c != 0) return Result(node.CheckResult(c));
    }
    return Result(node.CheckResult(0));
}

Result CompareWindowsAcl(const Column&, const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                         const BencEntity& value, const Node& node) {
    return CompareAcl(comparator, entry, value, node, FSAclBase::kWindows);
}
Result ComparePosixAcl(const Column&, const FilesQueryComparator& comparator, const SyncFileEntry& entry,
                       const BencEntity& value, const Node& node) {
    return CompareAcl(comparator, entry, value, node, FSAclBase::kPosix);
}

// ---- the table

Column Numeric(bool (*valid)(const BencEntity&), int64_t (*read)(const SyncFileEntry&)) {
    Column c;
    c.isValidValue = valid;
    c.compare = &CompareNumber;
    c.read = read;
    return c;
}
Column Special(bool (*valid)(const BencEntity&), Column::CompareFn compare) {
    Column c;
    c.isValidValue = valid;
    c.compare = compare;
    return c;
}

using Table = std::unordered_map<std::string_view, Column>;

Table BuildTable() {
    using F = SyncFileEntry;
    Table t;
    t.reserve(64);
    auto count = [&t](std::string_view name, int64_t (*read)(const F&)) { t.emplace(name, Numeric(&IsCountValue, read)); };
    auto number = [&t](std::string_view name, int64_t (*read)(const F&)) { t.emplace(name, Numeric(&IsNumberValue, read)); };
    auto flag = [&t](std::string_view name, int64_t (*read)(const F&)) { t.emplace(name, Numeric(&IsFlagValue, read)); };

    count("totalPieces", [](const F& e) -> int64_t { return e.GetTotalPieces(); });
    count("havePieces", [](const F& e) -> int64_t { return e.GetHavePieces(); });
    count("size", [](const F& e) { return static_cast<int64_t>(e.GetSize()); });
    count("perm", [](const F& e) -> int64_t { return e.GetPerm(); });
    number("time", [](const F& e) { return e.GetTime(); });
    number("mtime", [](const F& e) { return e.GetMTime(); });
    number("ctime", [](const F& e) { return e.GetCTime(); });
    number("otime", [](const F& e) { return static_cast<int64_t>(e.GetOwnerTime()); });
    number("rmtime", [](const F& e) { return e.GetRMTime(); });
    number("rctime", [](const F& e) { return e.GetRCTime(); });
    count("type", [](const F& e) -> int64_t { return e.GetType(); });
    count("state", [](const F& e) -> int64_t { return e.GetState(true); });
    count("inode", [](const F& e) { return static_cast<int64_t>(e.GetInode()); });
    count("ownerId", [](const F& e) -> int64_t { return e.GetOwnerID(); });
    flag("forceIndex", [](const F& e) { return Flag(e, F::forceIndex); });
    flag("modified", [](const F& e) { return Flag(e, F::modified); });
    flag("alwaysSelectedForDownload", [](const F& e) -> int64_t { return e.IsAlwaysSelectedForDownload(false); });
    flag("pendingDiskOperation", [](const F& e) { return Flag(e, F::pendingDiskOperation); });
    flag("forceUpdate", [](const F& e) { return Flag(e, F::forceUpdate); });
    flag("streamInFile", [](const F& e) { return Flag(e, F::streamInFile); });
    flag("triedToDownload", [](const F& e) { return Flag(e, F::triedToDownload); });
    flag("hasRemoteCopy", [](const F& e) { return Flag(e, F::hasRemoteCopy); });
    flag("existsOnDisk", [](const F& e) -> int64_t { return e.ExistsOnDisk(true); });
    flag("folderScanCompleted", [](const F& e) -> int64_t { return e.IsScanCompleted(); });
    flag("isSystemPlaceholder", [](const F& e) { return Flag(e, F::systemPlaceholder); });
    flag("pendingFSEvent", [](const F& e) { return Flag(e, F::pendingFSEvent); });
    flag("torrentRecheckCompleted", [](const F& e) { return Flag(e, F::torrentRecheckCompleted); });
    flag("needToRecalcTreeHash", [](const F& e) { return Flag(e, F::needTreeHash); });
    flag("needToRecalcChildrenTreeHash", [](const F& e) { return Flag(e, F::needChildrenTreeHash); });
    flag("needToRecalcPiecesHash", [](const F& e) { return Flag(e, F::availabilityStale); });
    flag("isSystemPlaceholderPopulated", [](const F& e) { return Flag(e, F::placeholderPopulated); });
    flag("remoteEntryNotInserted", [](const F& e) { return 1 - Flag(e, F::remoteNotInserted); });
    flag("childrenModified", [](const F& e) { return Flag(e, F::childrenModified); });
    flag("directTorrentDownloadAttemptFailed", [](const F& e) { return Flag(e, F::directTorrentFailed); });
    flag("childrenHavePieces", [](const F& e) { return Flag(e, F::childrenHavePieces); });
    flag("pendingFolderScan", [](const F& e) { return Flag(e, F::pendingFolderScan); });
    flag("canWriteFileTimesState", [](const F& e) -> int64_t {
        const uint32_t bits = e.GetWriteTimes();
        return bits != 0 ? bits == 2 : !e.HasEtag();
    });

    filesquery::AddStateColumns([&t](std::string_view name, const Column& column) { t.emplace(name, column); });

    Column fsError = Special(&IsErrorStatusName, &CompareErrorStatus);
    fsError.prepareValue = &PrepareErrorStatus;
    t.emplace("fsError", fsError);
    t.emplace("owner", Special(&IsPeerValue, &CompareOwner));
    Column path = Special(&IsTextValue, &ComparePath);
    path.matchRegex = &MatchPath;
    path.prepareValue = &PreparePath;
    t.emplace("path", path);
    t.emplace("windowsAcl", Special(&IsWindowsAclValue, &CompareWindowsAcl));
    t.emplace("posixAcl", Special(&IsPosixAclValue, &ComparePosixAcl));
    Column feError = Special(&IsFileEntryErrorName, &CompareFileEntryError);
    feError.prepareValue = &PrepareFileEntryError;
    t.emplace("feError", feError);
    return t;
}

const Table& Columns() {
    static const Table table = BuildTable();
    return table;
}
// Built at start-up so that no query races the first use.
[[maybe_unused]] const Table& kColumnsAtStart = Columns();

// Column names are short: compared in place, word by word, without a call.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= a.size(); i += sizeof(uint64_t)) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a.data() + i, sizeof x);
        std::memcpy(&y, b.data() + i, sizeof y);
        if (x != y) return false;
    }
    for (; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A query asks for the same few names at every entry, from the same node
// strings: a hit is checked by content, so a reused address cannot mislead.
const Column* FindColumn(std::string_view name) {
    struct Slot {
        const char* data = nullptr;
        const Table::value_type* entry = nullptr;
    };
    constexpr size_t kSlots = 8;
    thread_local Slot slots[kSlots];
    Slot& slot = slots[(reinterpret_cast<uintptr_t>(name.data()) >> 4) % kSlots];
    if (slot.data == name.data() && slot.entry != nullptr && SameName(slot.entry->first, name)) return &slot.entry->second;
    const Table& table = Columns();
    const auto it = table.find(name);
    if (it == table.end()) return nullptr;
    slot = Slot{name.data(), &*it};
    return &it->second;
}

}  // namespace fq_cmp
}  // namespace

namespace filesquery {
int64_t QueryFlag(const BencEntity& v) {
    if (v.GetType() == BENC_BOOL) return v.GetBool(false) ? 1 : 0;
    if (fq_cmp::IsInteger(v)) return v.GetInt64(0) != 0 ? 1 : 0;
    return 0;
}
bool IsFlagKindValue(const BencEntity& v) { return fq_cmp::IsFlagValue(v); }
bool IsCountKindValue(const BencEntity& v) { return fq_cmp::IsCountValue(v); }
void AppendEntryPath(const SyncFileEntry& entry, char delimiter, std::string& out) {
    fq_cmp::AppendRelativePath(entry, delimiter, out);
}
size_t ColumnCount() { return fq_cmp::Columns().size(); }
}  // namespace filesquery

FilesQueryComparator::FilesQueryComparator(BaseTransfer* transfer, bool caseInsensitiveFlag)
    : controller_(transfer ? transfer->GetFilesController() : nullptr),
      transfer_(transfer),
      caseInsensitive(caseInsensitiveFlag) {}

FilesQueryComparator::~FilesQueryComparator() = default;

void FilesQueryComparator::PrepareValue(const std::string& op, const std::string& column, BencEntity& value) const {
    const fq_cmp::Column* c = fq_cmp::FindColumn(column);
    if (c != nullptr && c->prepareValue != nullptr) c->prepareValue(*this, op, value);
}

FilesQueryComparatorResult FilesQueryComparator::Compare(const SyncFileEntry& entry, const std::string& column,
                                                         const BencEntity& value, const Node& node) const {
    const fq_cmp::Column* c = fq_cmp::FindColumn(column);
    if (c == nullptr) return fq_cmp::Result(false);
    return c->compare(*c, *this, entry, value, node);
}

FilesQueryComparatorResult FilesQueryComparator::RegexMatch(const SyncFileEntry& entry, const std::string& column,
                                                            const EntityQuery::QueryRegex& regex, const Node&) const {
    const fq_cmp::Column* c = fq_cmp::FindColumn(column);
    if (c == nullptr || c->matchRegex == nullptr) return fq_cmp::Result(false);
    return FilesQueryComparatorResult(c->matchRegex(*this, entry, regex).IsMatched());
}

FilesQueryComparatorResult FilesQueryComparator::SubstringMatch(const SyncFileEntry&, const std::string&,
                                                                const BencEntity&, const Node&) const {
    return fq_cmp::Result(false);
}

bool FilesQueryComparator::IsValidValue(const std::string& column, const BencEntity& value) const {
    if (value.GetType() == BENC_EMPTY) return true;
    const fq_cmp::Column* c = fq_cmp::FindColumn(column);
    return c != nullptr && c->isValidValue(value);
}

bool FilesQueryComparator::AcceptsEmptyPattern(const std::string&) const { return true; }

void FilesQueryComparator::OnTransferAdded(BaseTransfer* transfer) { transfer_ = transfer; }

void FilesQueryComparator::OnTransferRemoved(BaseTransfer*) { transfer_ = nullptr; }

bool FilesQueryComparator::IsKnownColumn(std::string_view column) { return fq_cmp::FindColumn(column) != nullptr; }

std::string ConvertPathSeparators(std::string_view text, char delimiter) {
    std::string out(text);
    if (delimiter == '\\') {
        for (char& c : out)
            if (c == '/') c = '\\';
    } else {
        for (char& c : out)
            if (c == '\\') c = '/';
    }
    return out;
}

std::string ConvertPatternPathSeparators(std::string_view text, char delimiter) {
    std::string out;
    out.reserve(text.size() + 8);
    if (delimiter == '\\') {
        for (char c : text) {
            if (c == '/') out.append("\\\\");
            else out.push_back(c);
        }
        return out;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back('/');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}
