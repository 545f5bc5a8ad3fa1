/*
 * Gathers a report in two stages. The constructors run first and copy whatever needs the core
 * lock: the entry records of the folder trees and the finished report text. The preparation step
 * then works from those copies alone, turns them into archives and queues each one with AddFile. A
 * user's report puts its own text and extra files in the queue first and runs the log part after
 * them, only when logs were asked for.
 */
#include "feedback/LogFeedback.h"

#include <atomic>
#include <utility>

#include "core/base/CoreServices.h"
#include "core/state/SettingsFile.h"
#include "core/files/controller/SyncFilesController.h"
#include "settings/GlobalSettingsValues.h"
#include "feedback/FeedbackCommon.h"
#include "feedback/LogMasking.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileEntryIterators.h"
#include "fs/posix/LocalFS.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "core/transfer/BaseTransfer.h"
#include "util/SyncPlatformApi.h"
#include "util/archive/ZipArchive.h"
#include "util/posix/ChildProcess.h"
#include "util/print/LogPrint.h"
#include "util/process/Version.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

using namespace feedbackcommon;

// With archives at 10, 20, 30 and 40, limit 40 and the interval [15, 25], 10 is skipped, 20 is
// taken, and 30 is taken as the first one past 25 and ends the loop. An archive at exactly 25
// would not end it, so the next one would go too.
std::vector<std::string> SelectLogArchives(const std::vector<std::pair<int64_t, std::string>>& archives,
                                           int64_t limit, int64_t from, int64_t to) {
    std::vector<std::string> selected;
    for (const auto& [time, path] : archives) {
        // Both breaks rely on the ascending order of the times; in an unsorted list they would cut
        // off archives that still belong to the interval.
        if (time > limit) break;
        if (from != 0 && time < from) continue;
        selected.push_back(path);
        // Tested after the push, so that the archive which crosses the end is itself included.
        if (to != 0 && time > to) break;
    }
    return selected;
}

// ---- AllLogsFeedback

AllLogsFeedback::AllLogsFeedback(std::shared_ptr<RunContext> context, int32_t queue, std::string url,
                                 bool fileLists, std::pair<int64_t, int64_t> interval, std::string token)
    : BaseFeedback(std::move(context), queue, std::move(url), std::move(token)), interval_(interval) {
    CoreServices* core = CoreServices::Get();
    // The map then stays empty, so GetFilesCount counts no lists and PrepareFolderLists has
    // nothing to do.
    if (!fileLists || core == nullptr) return;
    // The tree belongs to the core thread: the records are copied out under
    // the caller's core lock; compressing and writing them is the worker's.
    const uint32_t now = static_cast<uint32_t>(CoreWallNow.load(std::memory_order_relaxed));
    for (BaseTransfer* transfer : core->GetTransfers()) {
        const std::shared_ptr<SyncFilesController> controller = transfer->GetFilesController();
        SyncFileEntry* root = controller ? controller->GetRootEntry() : nullptr;
        if (root == nullptr) continue;
        // The map entry is made before the walk, so a tree that yields no entries still gets its
        // list, with count 0. The reference stays valid because a std::map does not move its
        // elements.
        FolderList& list =
            folderLists_[StrFormat("%s/%Lu.%u.report", GetStoragePath(), transfer->GetId(), now)];
        // One buffer serves all entries of the folder. Its whole content is appended after each
        // WriteBinary, which relies on that call starting the buffer anew.
        ByteVector record;
        for (SyncFileEntry::d_iterator it(root); it != SyncFileEntry::d_end(); ++it) {
            (*it)->WriteBinary(record);
            list.records.insert(list.records.end(), record.begin(), record.end());
            ++list.count;
        }
    }
}

// Must match the Advance(1) calls of the preparation: one per folder list and a single one for all
// log archives together. Three folders and a log directory make 4, however many archives are
// selected.
uint64_t AllLogsFeedback::GetFilesCount() { return folderLists_.size() + (HasLogDirectory() ? 1 : 0); }

void AllLogsFeedback::PreparePartOfFeedback() {
    PrepareLogArchives();
    PrepareFolderLists();
}

void AllLogsFeedback::PrepareLogArchives() {
    if (!HasLogDirectory()) {
        LogPrint(kFeedbackLog, "FEEDBACK: log folder is not set");
        return;
    }
    // The time returned here bounds both the walk over the old files and the selection below.
    const int64_t limit = RotateLog(false);
    std::vector<std::pair<int64_t, std::string>> archives;
    WithOldLogFiles([&](int64_t time, const std::string& path) {
        archives.emplace_back(time, path);
        // The pair is stored before this test, so an archive past the limit can get into the list;
        // SelectLogArchives drops it again.
        return time <= limit;
    });
    for (const std::string& path : SelectLogArchives(archives, limit, interval_.first, interval_.second)) {
        // A masked copy goes, the archive itself stays as the log wrote it.
        const std::string copy = MakeStoragePath(StrFormat("%Lu.%s", GetReportId(), BaseNameOf(path).c_str()).c_str());
        if (RezipMaskedArchive(path, copy)) {
            AddFile(copy, true);
        } else {
            // The failure may have come before or during the write, so a partial copy is removed.
            // The loop goes on with the next archive.
            LocalFS::DeleteFile(copy.c_str());
            LogPrint(kFeedbackLog, "FEEDBACK: Failed to prepare log archive %s", path.c_str());
        }
    }
    GetProgress().Advance(1);
}

void AllLogsFeedback::PrepareFolderLists() {
    for (auto& [path, list] : folderLists_) {
        // Queued even when not written: its upload then fails and says so.
        ZipBuffer(list.records, "files.bin", path);
        // Drops the records as soon as they are zipped, so that not all folders' data is held to
        // the end. The paths and counts stay readable through GetFolderLists.
        list.records = ByteVector();
        AddFile(path, true);
        GetProgress().Advance(1);
    }
}

// ---- SyncFeedback

namespace {
// Atomic, as it may be installed on one thread and read on another; null means that no source is
// installed.
std::atomic<StatisticsParamsSource> statisticsParams{nullptr};
}  // namespace

void SetStatisticsParamsSource(StatisticsParamsSource source) { statisticsParams.store(source); }

// The report text is built here and not in the preparation, because the statistics source has to
// be called under the core lock. The interval {0, 0} is open at both ends, so only the rotation
// limit bounds the archives.
SyncFeedback::SyncFeedback(std::shared_ptr<RunContext> context, int32_t queue, const std::string& email,
                           const std::string& issue, const std::string& text, bool sendLogs,
                           std::vector<std::string> extraFiles)
    // The folder lists only when they go: they are the costly part.
    : AllLogsFeedback(std::move(context), queue, GetUpdateServerSetting() + "/feedback2.php", sendLogs, {0, 0},
                      std::string()),
      sendLogs_(sendLogs), reportText_(MakeReportText(email, issue, text, sendLogs)),
      extraFiles_(std::move(extraFiles)) {
    SetType(Type::Sync);
}

std::string SyncFeedback::MakeReportText(const std::string& email, const std::string& issue,
                                         const std::string& text, bool sendLogs) {
    const Version version = GetAppVersion();
    const OSInfo os;
    std::string out;
    out += StrFormat("Email: %s\r\n", email.c_str());
    out += StrFormat("Version: %d.%d.%d\r\n", version.major, version.minor, version.build);
    out += StrFormat("OS: %s %s %s %s\r\n", os.systemName.c_str(), os.release.c_str(), os.version.c_str(),
                     os.machine.c_str());
    out += StrFormat("Sendlog: %s\r\n", sendLogs ? "Yes" : "No");
    out += StrFormat("Anonimous: %s\r\n", email.empty() ? "Yes" : "No");
    out += StrFormat("Os Info: %s %s\r\n", PlatformApi::GetPlatformName().c_str(),
                     PlatformApi::GetOsVersionText().c_str());
    out += "Product: JQV\r\n";
    out += StrFormat("UI Version: %s\r\n", PlatformApi::GetVersionText().c_str());
    out += StrFormat("Device: %s\r\n", PlatformApi::GetComputerName().c_str());
    out += StrFormat("Issue: %s\r\n", issue.c_str());
    out += "\r\nParams:\r\n";
    if (g_coreSettings.send_statistics) {
        std::map<std::string, std::string> params;
        // Loaded once, so the pointer tested is also the one called, even if another is installed
        // meanwhile.
        if (const StatisticsParamsSource source = statisticsParams.load()) params = source();
        // Set after the source has filled the map, so these two values replace any the source gave
        // under the same keys. A null computer_id becomes an empty text, since a std::string must
        // not be built from null.
        params["cid"] = g_coreSettings.computer_id != nullptr ? g_coreSettings.computer_id : "";
        params["cc"] = StrFormat("%d", g_coreSettings.campaign_code);
        for (const auto& [key, value] : params) {
            // An anonymous report leaves out the "id" parameter; the other parameters are still
            // written.
            if (key == "id" && email.empty()) continue;
            out += StrFormat("%s = %s\r\n", key.c_str(), value.c_str());
        }
    } else {
        out += "\tsend_statistics = false\r\n";
    }
    out += "\r\nFeedback:\r\n" + text;
    return out;
}

void SyncFeedback::PreparePartOfFeedback() {
    if (!reportText_.empty()) {
        const std::string archive = MakeStoragePath(StrFormat("%Lu.fbc", GetReportId()).c_str());
        if (ZipBuffer(ByteVector(reportText_), "feedback.txt", archive)) AddFile(archive, true);
    }
    for (const std::string& path : extraFiles_) {
        // A file that has gone since the report was made is passed over, and the rest of the
        // report still goes.
        if (path.empty() || !LocalFS::Exists(path.c_str())) continue;
        // A ".zip" is queued as it is, with false where the archives made here pass true. Other
        // files are zipped first: "notes.txt" goes as "feedback_notes.txt.zip".
        if (EndsWith(path, ".zip"))
            AddFile(path, false);
        else
            AddZippedFile(path, StrFormat("feedback_%s.zip", BaseNameOf(path).c_str()));
    }
    if (sendLogs_) AllLogsFeedback::PreparePartOfFeedback();
}
