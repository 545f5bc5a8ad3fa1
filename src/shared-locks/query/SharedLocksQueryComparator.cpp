#include "shared-locks/query/SharedLocksQueryComparator.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/transfer/BaseTransfer.h"
#include "query/EntityQueryOperations.h"
#include "shared-locks/LockEntry.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"
#include "util/string/CStrings.h"
#include "util/time/CoreClock.h"

namespace {

using SharedLocksResult = EntityQuery::ComparatorResult;
using SharedLocksNode = SharedLocksQueryColumn::Node;
using SharedLocksTree = SharedLocksQuery::Tree;

// A text column's reader: the lock's own text, or one it builds into `scratch`.
using SharedLocksTextReader = const std::string& (*)(const LockEntry& lock, std::string& scratch);
using SharedLocksNumberReader = std::function<int64_t(const LockEntry& lock)>;

// Access masks use bits 0 to 2 only.
constexpr int64_t kSharedLocksMaskRefusedBits = 0xFFFFFFF8;

bool SharedLocksIsInteger(const BencEntity& value) {
    return value.GetType() == BENC_INT || value.GetType() == BENC_BIGINT;
}

bool SharedLocksIsText(const BencEntity& value) { return value.GetType() == BENC_STRING; }

bool SharedLocksIsMask(const BencEntity& value) {
    if (!SharedLocksIsInteger(value)) return false;
    const int64_t mask = value.GetInt64(0);
    return mask >= 0 && (mask & kSharedLocksMaskRefusedBits) == 0;
}

bool SharedLocksIsCount(const BencEntity& value) { return SharedLocksIsInteger(value) && value.GetInt64(0) >= 0; }

int64_t SharedLocksValueNumber(const BencEntity& value) {
    if (value.GetType() == BENC_BOOL) return value.GetBool(false) ? 1 : 0;
    return SharedLocksIsInteger(value) ? value.GetInt64(0) : 0;
}

int SharedLocksSign(int r) { return r < 0 ? -1 : r > 0 ? 1 : 0; }

bool SharedLocksContainsNoCase(const std::string& text, const std::string& needle) {
    if (needle.empty()) return !text.empty();
    auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

SharedLocksQueryColumn SharedLocksTextColumn(SharedLocksTextReader read) {
    SharedLocksQueryColumn column;
    column.isValidValue = SharedLocksIsText;
    column.compare = [read](const SharedLocksQueryComparator& comparator, const LockEntry& lock,
                            const BencEntity& value, const SharedLocksNode& node) {
        std::string scratch;
        const std::string& text = read(lock, scratch);
        const std::string& wanted = value.GetString();  // empty unless a string
        const int r = comparator.IsCaseInsensitive() ? CompareUtf8NoCase(text.c_str(), wanted.c_str())
                                                     : std::strcmp(text.c_str(), wanted.c_str());
        return SharedLocksResult(node.CheckResult(SharedLocksSign(r)));
    };
    column.matchRegex = [read](const SharedLocksQueryComparator&, const LockEntry& lock,
                               const EntityQuery::QueryRegex& regex) {
        std::string scratch;
        return SharedLocksResult(regex.Search(read(lock, scratch)));
    };
    column.substring = [read](const SharedLocksQueryComparator& comparator, const LockEntry& lock,
                              const BencEntity& value) {
        std::string scratch;
        const std::string& text = read(lock, scratch);
        const std::string& needle = value.GetString();
        if (comparator.IsCaseInsensitive()) return SharedLocksResult(SharedLocksContainsNoCase(text, needle));
        return SharedLocksResult(text.find(needle) != std::string::npos);
    };
    return column;
}

SharedLocksQueryColumn SharedLocksNumberColumn(bool (*isValidValue)(const BencEntity&),
                                               SharedLocksNumberReader read) {
    SharedLocksQueryColumn column;
    column.isValidValue = isValidValue;
    column.compare = [read = std::move(read)](const SharedLocksQueryComparator&, const LockEntry& lock,
                                              const BencEntity& value, const SharedLocksNode& node) {
        const int64_t have = read(lock);
        const int64_t wanted = SharedLocksValueNumber(value);
        return SharedLocksResult(node.CheckResult(have < wanted ? -1 : have > wanted ? 1 : 0));
    };
    return column;
}

SharedLocksQueryComparator::ColumnTable BuildSharedLocksColumns() {
    SharedLocksQueryComparator::ColumnTable table;
    auto text = [&](const char* name, SharedLocksTextReader read) { table.emplace(name, SharedLocksTextColumn(read)); };
    text("fileName", [](const LockEntry& lock, std::string&) -> const std::string& { return lock.GetFileName(); });
    text("path", [](const LockEntry& lock, std::string&) -> const std::string& { return lock.GetPath(); });
    text("pathAndFileName", [](const LockEntry& lock, std::string& scratch) -> const std::string& {
        return scratch = lock.GetPathAndFileName();
    });
    text("userName", [](const LockEntry& lock, std::string& scratch) -> const std::string& {
        return scratch = lock.GetUserName();
    });
    text("processName",
         [](const LockEntry& lock, std::string&) -> const std::string& { return lock.GetProcessName(); });
    text("exclusiveOwner", [](const LockEntry& lock, std::string& scratch) -> const std::string& {
        return scratch = lock.GetExclusiveOwner();
    });
    text("exclusiveOwnerName",
         [](const LockEntry& lock, std::string&) -> const std::string& { return lock.GetExclusiveOwnerName(); });
    text("lockOwner", [](const LockEntry& lock, std::string& scratch) -> const std::string& {
        return scratch = lock.GetLockOwner();
    });
    text("lockOwnerName",
         [](const LockEntry& lock, std::string&) -> const std::string& { return lock.GetLockOwnerName(); });
    table.emplace("access", SharedLocksNumberColumn(SharedLocksIsMask, [](const LockEntry& lock) {
                      return static_cast<int64_t>(lock.GetAccess());
                  }));
    table.emplace("shareAccess", SharedLocksNumberColumn(SharedLocksIsMask, [](const LockEntry& lock) {
                      return static_cast<int64_t>(lock.GetShareAccess());
                  }));
    table.emplace("lockAquiryTime", SharedLocksNumberColumn(SharedLocksIsCount, [](const LockEntry& lock) {
                      return lock.GetLockAquiryTime();
                  }));
    return table;
}

// Built before main and only read afterwards.
const SharedLocksQueryComparator::ColumnTable kSharedLocksColumns = BuildSharedLocksColumns();

const char kSharedLocksComparatorSource[] =
    QS_ASSERT_SOURCE("core/entity-query/shared-locks/SharedLocksQueryComparator");

}  // namespace

SharedLocksQueryComparator::SharedLocksQueryComparator(BaseTransfer* transfer, bool caseInsensitive, int64_t now)
    : filesController_(transfer ? transfer->GetFilesController() : nullptr),
      transfer_(transfer),
      caseInsensitive_(caseInsensitive ? 1 : 0),
      now_(now) {
    // Reads now_ when it runs, so SetNow moves every later evaluation.
    columns_.emplace("duration", SharedLocksNumberColumn(SharedLocksIsCount, [this](const LockEntry& lock) {
                         return lock.GetDuration(now_);
                     }));
}

SharedLocksQueryComparator::~SharedLocksQueryComparator() = default;

const SharedLocksQueryColumn* SharedLocksQueryComparator::FindColumn(const std::string& column) const {
    if (auto it = kSharedLocksColumns.find(column); it != kSharedLocksColumns.end()) return &it->second;
    if (auto it = columns_.find(column); it != columns_.end()) return &it->second;
    return nullptr;
}

void SharedLocksQueryComparator::PrepareValue(const std::string&, const std::string& column, BencEntity& value) const {
    const SharedLocksQueryColumn* found = FindColumn(column);
    if (found && found->prepareValue) found->prepareValue(value);
}

SharedLocksQueryComparator::Result SharedLocksQueryComparator::Compare(const LockEntry& lock,
                                                                       const std::string& column,
                                                                       const BencEntity& value,
                                                                       const Node& node) const {
    const SharedLocksQueryColumn* found = FindColumn(column);
    if (!found) return Result(false);
    if (!found->compare) AssertFailed(kSharedLocksComparatorSource, 143, kAssertCode);
    return found->compare(*this, lock, value, node);
}

SharedLocksQueryComparator::Result SharedLocksQueryComparator::RegexMatch(const LockEntry& lock,
                                                                          const std::string& column,
                                                                          const EntityQuery::QueryRegex& regex,
                                                                          const Node&) const {
    const SharedLocksQueryColumn* found = FindColumn(column);
    if (!found || !found->matchRegex) return Result(false);
    return found->matchRegex(*this, lock, regex);
}

SharedLocksQueryComparator::Result SharedLocksQueryComparator::SubstringMatch(const LockEntry& lock,
                                                                              const std::string& column,
                                                                              const BencEntity& value,
                                                                              const Node&) const {
    const SharedLocksQueryColumn* found = FindColumn(column);
    if (!found || !found->substring) return Result(false);
    return found->substring(*this, lock, value);
}

bool SharedLocksQueryComparator::IsValidValue(const std::string& column, const BencEntity& value) const {
    if (value.GetType() == BENC_EMPTY) return true;
    const SharedLocksQueryColumn* found = FindColumn(column);
    if (!found) return false;
    if (!found->isValidValue) AssertFailed(kSharedLocksComparatorSource, 171, kAssertCode);
    return found->isValidValue(value);
}

void SharedLocksQueryComparator::OnTransferAdded(BaseTransfer* transfer) { transfer_ = transfer; }

void SharedLocksQueryComparator::OnTransferRemoved(BaseTransfer*) { transfer_ = nullptr; }

SharedLocksQuery SharedLocksQuery::Create(BaseTransfer* transfer, const BencodedDict* where, int64_t now,
                                          bool caseInsensitive) {
    auto comparator = std::make_shared<SharedLocksQueryComparator>(transfer, caseInsensitive, now);
    std::shared_ptr<Tree> tree;
    if (where && !where->GetDictMap().empty()) {
        tree = Tree::Deserialize(*where, comparator);
    } else {
        tree = std::make_shared<EntityQuery::NoOperation<LockEntry, EntityQuery::ComparatorResult>>();
    }
    return SharedLocksQuery(std::move(comparator), std::move(tree));
}

std::optional<SharedLocksQuery> SharedLocksQuery::CreateIfFiltered(BaseTransfer* transfer, const BencodedDict* where,
                                                                   int64_t now, bool caseInsensitive) {
    if (!where || where->GetDictMap().empty()) return std::nullopt;
    return Create(transfer, where, now, caseInsensitive);
}

SharedLocksQuery SharedLocksQuery::CreateMatchAll(BaseTransfer* transfer) {
    return Create(transfer, nullptr, CoreNow.load(std::memory_order_relaxed), true);
}

EntityQuery::ComparatorResult SharedLocksQuery::Execute(const LockEntry& lock) const {
    return tree_ ? tree_->Execute(lock) : EntityQuery::ComparatorResult(false);
}

bool SharedLocksQuery::IsValid() const { return tree_ && tree_->IsValid(); }
