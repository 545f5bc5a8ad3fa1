#include "core/files/policy/FilePolicy.h"

#include <sys/statvfs.h>

#include <stdexcept>
#include <utility>

#include "core/peers/DownloadQueueSorting.h"
#include "core/base/CoreServices.h"
#include "core/services/FilesQueryComparator.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/services/SystemResources.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kPolicyLogMask = 2;
constexpr int32_t kMaxPercent = 100;

const BencodedDict* AsDict(const BencEntity* e) {
    return e != nullptr && e->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(e) : nullptr;
}

// Empty dictionaries count as absent.
bool IsEmptyDict(const BencodedDict* d) { return d == nullptr || d->GetDictMap().empty(); }

bool ParseConditions(const char* name, const BencodedDict& policy, char delimiter, FilePolicy::Conditions& out) {
    const BencEntity* value = policy.Get(name);
    if (value == nullptr) {
        LogPrintMasked(kPolicyLogMask, "FilePolicy[null]: no policy %S, dict=%s", name, BencToJson(policy).c_str());
        return false;
    }
    if (value->GetType() != BENC_LIST) {
        LogPrintMasked(kPolicyLogMask, "FilePolicy[null]: %S must be list, dict=%s", name,
                       BencToJson(policy).c_str());
        return false;
    }
    const bool caseless = policy.GetBool("caseInsensitive", true);
    const auto& list = static_cast<const BencodedList&>(*value);
    FilePolicy::Conditions conditions;
    conditions.reserve(list.GetCount());
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencEntity* element = list.At(i);
        const std::string& text = element != nullptr ? element->GetString() : std::string();
        if (text.empty()) {
            LogPrintMasked(kPolicyLogMask, "FilePolicy[null]: condition can't be empty, policy=%S, dict=%s", name,
                           BencToJson(policy).c_str());
            continue;
        }
        const std::string normalised = ConvertPatternPathSeparators(text, delimiter);
        auto pattern = std::make_shared<const Pcre2Regex::Pattern>(normalised.c_str(), caseless);
        if (pattern->GetError().HasError()) {
            LogPrintMasked(kPolicyLogMask, "FilePolicy[null]: invalid condition: %s, error: %O", normalised.c_str(),
                           &pattern->GetError());
            return false;
        }
        conditions.push_back(std::move(pattern));
    }
    out = std::move(conditions);
    return true;
}

// The limit in bytes; 0 refuses the policy.
uint64_t ParseSizeLimit(SyncFilesController& controller, const BencEntity* value, bool& percent) {
    percent = false;
    const BencodedDict* limit = AsDict(value);
    if (limit == nullptr) return 0;
    const std::string& type = limit->GetString("type");
    const int64_t amount = limit->GetInt64("value", 0);
    if (type == "absolute") return static_cast<uint64_t>(amount);
    if (type != "percent") return 0;
    percent = true;
    if (amount < 1 || amount > kMaxPercent) return 0;
    // An unknown capacity refuses the policy rather than lifting the limit.
    const std::optional<uint64_t> capacity = GetFolderDriveCapacity(controller);
    if (!capacity) return 0;
    return static_cast<uint64_t>(static_cast<double>(amount) * (static_cast<double>(*capacity) / 100.0));
}

// False refuses the policy; a null sorting forces none.
bool ParsePriority(const BencEntity* value, std::shared_ptr<const DownloadQueueSorting>& sorting) {
    sorting.reset();
    const BencodedDict* priority = AsDict(value);
    if (IsEmptyDict(priority)) return true;
    const std::string& type = priority->GetString("type");
    try {
        if (type == "download_priority") {
            const int64_t mode = priority->GetInt64("value", -1);
            if (mode == 0) return true;
            if (mode == DownloadQueueSortingByTime::kNewestFirst || mode == DownloadQueueSortingByTime::kOldestFirst) {
                sorting = std::make_shared<const DownloadQueueSortingByTime>(static_cast<int32_t>(mode));
                return true;
            }
        } else if (type == "file_download_priority") {
            const std::string& text = priority->GetString("value");
            if (text.empty()) return true;
            sorting = std::make_shared<const DownloadQueueSortingByFilename>(text);
            return true;
        }
    } catch (const std::runtime_error& error) {
        LogPrintMasked(kPolicyLogMask, "FilePolicy[null]: invalid priority %s: %S", BencToJson(*priority).c_str(),
                       error.what());
        return false;
    }
    LogPrintMasked(kPolicyLogMask, "FilePolicy[null]: invalid priority %s", BencToJson(*priority).c_str());
    return false;
}

bool ParseClearCache(const BencEntity* value, int32_t& when, int32_t& until) {
    when = until = 0;
    const BencodedDict* clear = AsDict(value);
    if (IsEmptyDict(clear)) return true;
    when = clear->GetInt("when", 0);
    until = clear->GetInt("until", 0);
    return when >= 0 && when <= kMaxPercent && until >= 0 && until <= kMaxPercent && until <= when;
}

}  // namespace

const char* FilePolicyTypeName(FilePolicyType type) {
    switch (type) {
        case FPT_INVALID:
            return "Invalid";
        case FPT_SIMPLE:
            return "Simple";
        case FPT_IGNORE_LIST:
            return "IgnoreList";
        case FPT_EXCLUSION:
            return "Exclusion";
        case FPT_PINNING:
            return "Pinning";
        case FPT_HYDRATION:
            return "Hydration";
    }
    AssertFailed(QS_ASSERT_SOURCE("core/file-policy/FilePolicyCacheController"), 184, kAssertCode);
}

std::optional<uint64_t> GetFolderDriveCapacity(const SyncFilesController& controller) {
    CoreServices* core = CoreServices::Get();
    SystemResources* monitor = core != nullptr ? core->GetSystemResources() : nullptr;
    if (monitor != nullptr && controller.GetDriveId() != -1) {
        // A drive the monitor does not know answers all ones (and is
        // measured again): never a capacity.
        const uint64_t total = monitor->GetTotalSpace(static_cast<uint64_t>(controller.GetDriveId()));
        if (total != 0 && total != SystemResources::kNoDevice) return total;
    }
    // The folder's own file system answers for a drive the monitor lacks.
    const std::string path = controller.GetFolderPath();
    struct statvfs info {};
    if (path.empty() || statvfs(path.c_str(), &info) != 0) return std::nullopt;
    const uint64_t capacity = static_cast<uint64_t>(info.f_blocks) * static_cast<uint64_t>(info.f_frsize);
    if (capacity == 0) return std::nullopt;
    return capacity;
}

bool FilePolicy::Parse(SyncFilesController& controller, const BencodedDict& policy) {
    const char delimiter = controller.GetDelimiter();
    Conditions pinning;
    Conditions hydration;
    Conditions exclusion;
    if (!ParseConditions("pinning", policy, delimiter, pinning) ||
        !ParseConditions("hydration", policy, delimiter, hydration) ||
        !ParseConditions("exclusion", policy, delimiter, exclusion)) {
        return false;
    }
    bool percent = false;
    const uint64_t sizeLimit = ParseSizeLimit(controller, policy.Get("sizeLimit"), percent);
    if (sizeLimit == 0) {
        if (percent) {
            const std::string path = controller.GetFolderPath();
            LogPrintMasked(kPolicyLogMask, "FilePolicy[null]: null size limit, path: %s", path.c_str());
        } else {
            LogPrintMasked(kPolicyLogMask, "FilePolicy[null]: null size limit");
        }
        return false;
    }
    std::shared_ptr<const DownloadQueueSorting> sorting;
    if (!ParsePriority(policy.Get("priority"), sorting)) return false;
    int32_t when = 0;
    int32_t until = 0;
    if (!ParseClearCache(policy.Get("clearCache"), when, until)) return false;

    controller.ForceDownloadQueueSorting(std::move(sorting), "FilePolicy");
    controller.SetUnusedFilesWatermarks(when, until);
    pinning_ = std::move(pinning);
    hydration_ = std::move(hydration);
    exclusion_ = std::move(exclusion);
    sizeLimit_ = sizeLimit;
    valid_ = true;
    return true;
}

bool FilePolicy::Matches(const Conditions& list, const char* path, size_t length) const {
    if (!valid_) return false;
    for (const Condition& condition : list) {
        if (condition->Search(path, length)) return true;
    }
    return false;
}

bool FilePolicy::Matches(const Conditions& list, const SyncFileEntry& entry) const {
    if (!valid_) return false;
    const std::string path = entry.GetPath();
    return Matches(list, path.data(), path.size());
}
