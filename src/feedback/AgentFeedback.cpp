#include "feedback/AgentFeedback.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "core/services/TransferEventsArchive.h"
#include "settings/GlobalSettingsValues.h"
#include "feedback/FeedbackCommon.h"
#include "feedback/FeedbackSenders.h"
#include "feedback/LogMasking.h"
#include "fs/posix/LocalFS.h"
#include "jqv/TransferEventHandler.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/threads/ThreadTimer.h"
#include "util/time/CoreClock.h"

using namespace feedbackcommon;

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;




// The running folder whose events are archived under that name, or null.
BaseTransfer* RunningFolder(SyncManager& core, const std::string& name) {
    for (BaseTransfer* transfer : core.GetTransfers())
        if (transfer->GetKeyIdText() == name) return transfer;
    return nullptr;
}

std::string CurrentEventsLog(BaseTransfer* transfer) {
    if (transfer == nullptr) return std::string();
    const auto* log = dynamic_cast<const TransferEventHandler*>(transfer->GetEventsLog());
    return log != nullptr ? log->GetLogPath() : std::string();
}

template <class Fn>
void ForEachDict(const BencodedDict& rules, const char* key, Fn fn) {
    const BencEntity* value = rules.Get(key);
    if (value == nullptr || value->GetType() != BENC_LIST) return;
    const auto& list = static_cast<const BencodedList&>(*value);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencEntity* item = list.At(i);
        if (item != nullptr && item->GetType() == BENC_DICT) fn(static_cast<const BencodedDict&>(*item));
    }
}

}  // namespace

std::string WithToken(const std::string& url, const std::string& token) { return url + "&token=" + UrlEncode(token); }

// ---- AgentLogsFeedback

AgentLogsFeedback::AgentLogsFeedback(std::shared_ptr<RunContext> context, int32_t queue, std::string url,
                                     std::string pingUrl, std::string token, bool includeFileTree,
                                     std::pair<int64_t, int64_t> interval, bool includeDumps)
    : AllLogsFeedback(std::move(context), queue, std::move(url), includeFileTree, interval, std::move(token)),
      pingUrl_(std::move(pingUrl)),
      // The console cannot turn the dumps on: they may hold any memory of the agent.
      includeDumps_(includeDumps && g_coreSettings.send_crash_dumps != 0) {
    SetType(Type::AgentLogs);
}

AgentLogsFeedback::~AgentLogsFeedback() = default;

void AgentLogsFeedback::OnStart() {
    if (pingUrl_.empty()) return;
    std::weak_ptr<BaseFeedback> weak = weak_from_this();
    auto timer = std::make_shared<CoarseThreadTimer>(
        [weak] {
            if (const std::shared_ptr<BaseFeedback> self = weak.lock()) static_cast<AgentLogsFeedback&>(*self).PingTick();
        },
        kPingSeconds, kPingSeconds);
    CoreLockGuard lock;
    pingTimer_ = SyncMessageThread::Get().GetTimers().Add(std::move(timer));
}

void AgentLogsFeedback::OnCancel() { StopPing(); }

void AgentLogsFeedback::StopPing() {
    pingTimer_.reset();
    if (const std::shared_ptr<PingFeedbackSender> ping = std::move(pingSender_)) ping->Cancel();
}

int64_t AgentLogsFeedback::PingDue() const { return pingTimer_ ? pingTimer_->due : 0; }

void AgentLogsFeedback::PingTick() {
    if (!pingTimer_) return;
    const State state = GetState();
    if (IsCancelled() || state == State::Done || state == State::DoneWithErrors) {
        StopPing();
        return;
    }
    if (!pingSender_) pingSender_ = std::make_shared<PingFeedbackSender>(shared_from_this(), pingUrl_, GetToken());
    if (pingSender_->InFlight()) return;
    if (state == State::Preparing || state == State::Sending) pingSender_->Start();
}

uint64_t AgentLogsFeedback::GetFilesCount() { return AllLogsFeedback::GetFilesCount() + crashReports_.size(); }

void AgentLogsFeedback::PrepareFeedback() {
    if (includeDumps_) crashReports_ = CollectCrashReports();
    BaseFeedback::PrepareFeedback();
}

std::vector<CrashReportFile> AgentLogsFeedback::CollectCrashReports() {
    // Linux writes no system crash reports of its own: the storage folder's
    // dumps are all there is.
    std::vector<CrashReportFile> found;
    std::string folder = LocalFS::NormalizePath(GetStoragePath());
    if (folder.empty() || folder.back() != '/') folder += '/';
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        LogPrint(kFeedbackLog, "FEEDBACK: file %s err: %s", folder.c_str(), strerror(errno));
        return found;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!EndsWith(name, ".dmp")) continue;
        struct stat info {};
        if (LocalFS::Stat((folder + name).c_str(), &info, false) != 0 || !S_ISREG(info.st_mode)) continue;
        found.push_back({folder, name, static_cast<uint64_t>(info.st_mtime)});
    }
    closedir(dir);
    return found;
}

void AgentLogsFeedback::PreparePartOfFeedback() {
    AllLogsFeedback::PreparePartOfFeedback();
    for (const CrashReportFile& report : crashReports_) {
        AddZippedFileWithTime(report.folder + report.name, report.name, static_cast<int64_t>(report.modified));
        GetProgress().Advance(1);
    }
}

std::string AgentLogsFeedback::GetUrl() { return WithToken(BaseFeedback::GetUrl(), GetToken()); }

// ---- AgentEventsLogsFeedback

AgentEventsLogsFeedback::AgentEventsLogsFeedback(std::shared_ptr<RunContext> context, int32_t queue,
                                                 std::string url, std::string token, std::vector<std::string> folders,
                                                 const BencodedDict* rules, bool estimateOnly)
    : BaseFeedback(std::move(context), queue, std::move(url), std::move(token)), folders_(std::move(folders)),
      estimateOnly_(estimateOnly) {
    SetType(Type::AgentEventsLogs);
    struct Range {
        int64_t start, end;
    };
    struct Mask {
        int64_t day;
        uint32_t mask;
    };
    std::vector<Range> ranges;
    std::vector<Mask> masks;
    if (rules != nullptr) {
        ForEachDict(*rules, "ranges", [&](const BencodedDict& range) {
            const int64_t start = range.GetInt64("start", 0);
            const int64_t end = range.GetInt64("end", 0);
            if (start != 0 && end != 0) ranges.push_back({start, end});
        });
        ForEachDict(*rules, "masks", [&](const BencodedDict& mask) {
            const int64_t day = mask.GetInt64("day", 0);
            const uint32_t bits = static_cast<uint32_t>(mask.GetInt("mask", 0));
            if (day != 0 && bits != 0) masks.push_back({day, bits});
        });
    }
    CoreLockGuard lock;
    SyncManager* core = SyncManager::syncManager;
    const std::shared_ptr<TransferEventsArchiveController> archive = core ? core->GetEventsArchive() : nullptr;
    const int64_t now = CoreWallSeconds();
    const int64_t day = now - now % kDay;
    const int64_t hour = now - now % kHour;
    const uint32_t hourBit = 1u << ((hour - day) / kHour);
    const auto addArchives = [&](const std::vector<std::string>& paths) {
        archivedLogs_.insert(archivedLogs_.end(), paths.begin(), paths.end());
    };
    for (const std::string& name : folders_) {
        const std::string current = core ? CurrentEventsLog(RunningFolder(*core, name)) : std::string();
        for (const Range& range : ranges) {
            // A reversed range selects nothing.
            if (range.end < range.start) continue;
            if (archive) addArchives(archive->GetArchives(name, range.start, range.end));
            if (!current.empty() && range.start <= hour && hour <= range.end) currentLogs_.push_back(current);
        }
        for (const Mask& mask : masks) {
            if (archive) addArchives(archive->GetArchivesByHours(name, mask.day, mask.mask));
            if (!current.empty() && mask.day == day && (mask.mask & hourBit) != 0) currentLogs_.push_back(current);
        }
        if (ranges.empty() && masks.empty()) {
            if (archive) addArchives(archive->GetAllArchives(name));
            if (!current.empty()) currentLogs_.push_back(current);
        }
    }
}

void AgentEventsLogsFeedback::PreparePartOfFeedback() {
    uint64_t total = 0;
    for (const std::string& path : currentLogs_) {
        const int64_t size = LocalFS::GetFileSize(path.c_str());
        if (size < 0) {
            LogPrint(kFeedbackLog, "FEEDBACK: Events log not found: %s", path.c_str());
        } else if (estimateOnly_) {
            total += static_cast<uint64_t>(size) / 10;
        } else {
            const std::string archive = MakeStoragePath(
                StrFormat("%s.%Lu.part.zip", BaseNameOf(path).c_str(), static_cast<uint64_t>(CoreWallSeconds()))
                    .c_str());
            if (ZipMaskedFile(path, BaseNameOf(path), archive))
                AddFile(archive, true);
            else
                LocalFS::DeleteFile(archive.c_str());
        }
    }
    for (const std::string& path : archivedLogs_) {
        const int64_t size = LocalFS::GetFileSize(path.c_str());
        if (size < 0) {
            LogPrint(kFeedbackLog, "FEEDBACK: Archived events log not found: %s", path.c_str());
        } else if (estimateOnly_) {
            total += static_cast<uint64_t>(size);
        } else {
            // A masked copy goes; the archive stays as it was.
            const std::string copy =
                MakeStoragePath(StrFormat("%Lu.%s", GetReportId(), BaseNameOf(path).c_str()).c_str());
            if (RezipMaskedArchive(path, copy))
                AddFile(copy, true);
            else
                LocalFS::DeleteFile(copy.c_str());
        }
    }
    if (total != 0) AddSender(std::make_shared<FeedbackEstimatedSizeSender>(shared_from_this(), total));
    if (QueuedSenders() == 0 && !folders_.empty() && !IsCancelled()) {
        LogPrint(kFeedbackLog, "FEEDBACK: Failed to send events logs");
        AddSender(std::make_shared<FeedbackErrorSender>(shared_from_this(), "Files not found"));
        SetFailed();
    }
}

std::string AgentEventsLogsFeedback::GetUrl() { return WithToken(BaseFeedback::GetUrl(), GetToken()); }

// ---- AgentErrorFilesListFeedback

AgentErrorFilesListFeedback::AgentErrorFilesListFeedback(std::shared_ptr<RunContext> context, int32_t queue,
                                                         std::string url, std::string token, ByteVector csv)
    : BaseFeedback(std::move(context), queue, std::move(url), std::move(token)), csv_(std::move(csv)) {
    if (csv_.empty()) ReportAssertFailure("feedback/SyncFeedback", 551, kAssertCode);
}

void AgentErrorFilesListFeedback::PreparePartOfFeedback() {
    AddZippedBuffer(csv_, "files.csv");
    csv_ = ByteVector();
    if (QueuedSenders() == 0 && !IsCancelled()) {
        LogPrint(kFeedbackLog, "FEEDBACK: Failed to send files list exported from error");
        AddSender(std::make_shared<FeedbackErrorSender>(shared_from_this(), "Failed to prepare archive for sending"));
        SetFailed();
    }
}

std::string AgentErrorFilesListFeedback::GetUrl() { return WithToken(BaseFeedback::GetUrl(), GetToken()); }
