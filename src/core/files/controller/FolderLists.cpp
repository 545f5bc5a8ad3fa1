// The folder's ignore and stream lists (FolderLists.h). By thread: the core
// thread with the core lock, but for the console's request (any thread, the
// core lock taken here) and the feeds' refresh (any thread).

#include "core/files/controller/FolderLists.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoTask.h"
#include "core/base/CoreLock.h"
#include "core/patterns/PatternList.h"
#include "core/patterns/StreamWhiteList.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/controller/SyncFilesControllerTasks.h"
#include "core/patterns/SyncIgnoreList.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/util/Handle.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"
#include "errors/ErrorInfo.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kIgnoreListKey = "file_ignore_list";
constexpr const char* kStreamListKey = "stream_white_list";
// The walks give the core thread back every 8192 entries.
constexpr uint64_t kListsYieldMask = 8191;

}  // namespace

namespace fclists {

// A post-order walk (children before their folder, the root never yielded)
// that lets go of the tree while parked: it keeps the names and positions of
// the folders it is inside, finds them again from the root, and carries on
// after a folder that went away from the place that folder had.
class ListsPostOrderWalk {
public:
    explicit ListsPostOrderWalk(SyncFileEntry* root) {
        if (root != nullptr) frames_.push_back(Frame{root, 0});
    }

    // The next entry; null at the end.
    SyncFileEntry* Next() {
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            const FileEntryArray* children = top.folder->GetChildrenArray();
            if (children != nullptr && top.next < children->Size()) {
                SyncFileEntry* child = children->At(top.next++);
                const FileEntryArray* below = child->GetChildrenArray();
                if (below != nullptr && !below->IsEmpty()) {
                    frames_.push_back(Frame{child, 0});
                    continue;
                }
                return child;
            }
            SyncFileEntry* done = top.folder;
            frames_.pop_back();
            if (!frames_.empty()) return done;
        }
        return nullptr;
    }

    void Park() {
        names_.clear();
        nexts_.clear();
        sizes_.clear();
        for (size_t i = 0; i < frames_.size(); ++i) {
            if (i > 0) names_.emplace_back(frames_[i].folder->GetName());
            nexts_.push_back(frames_[i].next);
            const FileEntryArray* children = frames_[i].folder->GetChildrenArray();
            sizes_.push_back(children != nullptr ? children->Size() : 0);
        }
        parked_ = !frames_.empty();
        frames_.clear();
    }

    // Entries removed in a folder while parked move the rest towards its
    // front: the walk steps back by as many, so it may see an entry twice
    // but skips none.
    void Resume(SyncFileEntry* root) {
        frames_.clear();
        if (!parked_ || root == nullptr) return;
        frames_.push_back(Frame{root, 0});
        for (size_t depth = 0;; ++depth) {
            Frame& top = frames_.back();
            const FileEntryArray* children = top.folder->GetChildrenArray();
            const size_t size = children != nullptr ? children->Size() : 0;
            const size_t shrink = sizes_[depth] > size ? sizes_[depth] - size : 0;
            const auto steppedBack = [&](size_t position) {
                return std::min(position > shrink ? position - shrink : 0, size);
            };
            if (depth == names_.size()) {
                top.next = steppedBack(nexts_[depth]);
                return;
            }
            const FileEntryArray::Iterator found =
                children != nullptr ? children->FindPosition(names_[depth]) : FileEntryArray::end();
            if (found.IsEnd()) {
                // The folder went: whatever took its place comes next.
                top.next = steppedBack(nexts_[depth] > 0 ? nexts_[depth] - 1 : 0);
                return;
            }
            top.next = static_cast<size_t>(found.Index()) + 1;
            frames_.push_back(Frame{*found, 0});
        }
    }

private:
    struct Frame {
        SyncFileEntry* folder;
        size_t next;
    };
    std::vector<Frame> frames_;
    std::vector<std::string> names_;
    std::vector<size_t> nexts_;
    std::vector<size_t> sizes_;
    bool parked_ = false;
};

}  // namespace fclists

namespace {

// The dictionary under key, put in place when missing or of another type.
BencodedDict& ListsSubDict(BencodedDict& dict, const char* key) {
    BencEntity* value = dict.Get(key);
    if (value == nullptr) {
        value = &dict.Insert(key, BencodedDict());
    } else if (value->GetType() != BENC_DICT) {
        *value = BencodedDict();
    }
    return *static_cast<BencodedDict*>(value);
}

}  // namespace

FolderLists::FolderLists(SyncFilesController& fc) : fc_(fc) {}

FolderLists::~FolderLists() = default;

void FolderLists::Create(const std::string* transferPatterns) {
    ignoreList_ = std::make_unique<SyncIgnoreList>();
    if (transferPatterns != nullptr) ignoreList_->SetMCFeed(*transferPatterns);
    ignoreList_->SetListener(&fc_);
    streamList_ = std::make_unique<StreamWhiteList>();
    streamList_->SetListener(&fc_);
}

void FolderLists::CreateTasks() {
    if (!fc_.tasks) return;
    fc_.tasks->updateIgnoreList = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(
        [this](CoUtil::Scheduler& scheduler) { return UpdateIgnoreList(scheduler); },
        "SyncFilesController::UpdateIgnoreList", CoUtil::Scheduler{0, kListsYieldMask});
    fc_.tasks->updateStreamWhiteList = std::make_unique<ScheduledBaseCoTask<CoTask::LazyTask>>(
        [this](CoUtil::Scheduler& scheduler) { return UpdateStreamWhiteList(scheduler); },
        "SyncFilesController::UpdateStreamWhiteList", CoUtil::Scheduler{0, kListsYieldMask});
}

void FolderLists::OnPatternListUpdated(PatternList* list) {
    const bool ignore = list == ignoreList_.get();
    if (!ignore && list != streamList_.get()) {
        // Reported, never fatal: a stray list schedules nothing.
        ReportAssertFailure(QS_ASSERT_SOURCE("fs/SyncFilesController"), __LINE__, kAssertCode);
        return;
    }
    if (CoreLock::IsHeldByCurrentThread()) {
        ScheduleReapply(ignore);
        return;
    }
    // A list rebuilt on a disk thread (the mutex check) hears its change
    // under its own lock: the task is scheduled on the core thread, and the
    // core lock is never taken under the list's.
    SyncMessageThread::Get().PostTask([this, weak = fc_.weak_from_this(), ignore] {
        const std::shared_ptr<SyncFilesController> alive = weak.lock();
        if (!alive) return;
        CoreLockGuard lock;
        ScheduleReapply(ignore);
    });
}

void FolderLists::ScheduleReapply(bool ignore) {
    if (!fc_.tasks) return;
    if (ignore && fc_.tasks->updateIgnoreList) fc_.tasks->updateIgnoreList->Schedule("OnPatternListUpdated");
    if (!ignore && fc_.tasks->updateStreamWhiteList) fc_.tasks->updateStreamWhiteList->Schedule("OnPatternListUpdated");
}

void FolderLists::InitIgnoreList() {
    if (!ignoreList_) ignoreList_ = std::make_unique<SyncIgnoreList>();
    // Changes made while setting up schedule nothing.
    ignoreList_->SetListener(nullptr);
    const std::shared_ptr<TransferSettings>& settings = fc_.settings;
    ignoreList_->SetInternals(settings ? settings->Get<std::string>(tsid::low_level_ignorelist) : std::string());
    InitIgnoreListDefaults(settings ? settings->Get<bool>(tsid::create_ignorelist) : true);
    // A stored list loaded after the console asked brings back an older text.
    if (ApplyConsoleIgnoreText()) ignoreList_->MarkChanged();
    ignoreList_->Rebuild(true);
    ignoreList_->SetListener(&fc_);
    DumpPatternList(*ignoreList_);
}

void FolderLists::LoadIgnoreList(BencodedDict& dict) {
    if (!ignoreList_) ignoreList_ = std::make_unique<SyncIgnoreList>();
    ignoreList_->SetListener(nullptr);
    ignoreList_->LoadState(ListsSubDict(dict, kIgnoreListKey));
    InitIgnoreList();
    if (ignoreList_->IsChanged()) {
        const ByteVector name = fc_.LogName();
        LogPrintMasked(LOG_FILES, "FC[%R]: ignore list contents changed after restart", &name);
        DumpPatternList(*ignoreList_);
    }
}

void FolderLists::InitIgnoreListDefaults(bool ignoreDefaults) {
    std::string file;
    const bool cloud = fc_.shareContext->bridge && fc_.shareContext->bridge->IsCloud();
    if (!fc_.path.empty() && !cloud) {
        file = fc_.GetPrefsFolderPath();
        file.push_back(!file.empty() && file.front() == '\\' ? '\\' : '/');
        file.append("IgnoreList");
    }
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: init ignore list defaults, ignoreDefaults = %d, ignoreFilePath = %s", &name,
                   ignoreDefaults ? 1 : 0, file.c_str());
    if (!ignoreList_) ignoreList_ = std::make_unique<SyncIgnoreList>();
    ignoreList_->SetIgnoreListFile(ignoreDefaults, file);
}

void FolderLists::LoadStreamWhiteList(BencodedDict& dict) {
    if (!streamList_) streamList_ = std::make_unique<StreamWhiteList>();
    streamList_->SetListener(nullptr);
    streamList_->LoadState(ListsSubDict(dict, kStreamListKey));
    InitStreamWhiteListFile();
}

void FolderLists::InitStreamWhiteListFile() {
    if (!streamList_) streamList_ = std::make_unique<StreamWhiteList>();
    // Heard again only once bound to the local file.
    streamList_->SetListener(nullptr);
    const std::shared_ptr<FSBridgeImplBase>& bridge = fc_.shareContext->bridge;
    if (!bridge) return;
    if (streamList_->SetUp(*bridge, fc_.path.empty() ? std::string() : fc_.GetPrefsFolderPath()))
        streamList_->SetListener(&fc_);
}

void FolderLists::WriteIgnoreListState(BencodeWriter& out) const {
    out.WriteCString(kIgnoreListKey);
    out.WriteRaw("d");
    if (ignoreList_) ignoreList_->SaveState(out);
    out.WriteRaw("e");
}

void FolderLists::WriteStreamWhiteListState(BencodeWriter& out) const {
    out.WriteCString(kStreamListKey);
    out.WriteRaw("d");
    if (streamList_) streamList_->SaveState(out);
    out.WriteRaw("e");
}

void FolderLists::UpdateIgnoreListMC(const std::string& patterns) {
    CoreLockGuard lock;
    // The console sends its whole policy again and again: an unchanged text
    // is already asked for, and reaches the list whenever it is ready.
    if (consoleIgnoreAsked_ && consoleIgnoreText_ == patterns) return;
    consoleIgnoreText_ = patterns;
    consoleIgnoreAsked_ = true;
    fc_.QueueMessage(
        [this] {
            // The latest text asked for, whichever message runs first.
            if (!ApplyConsoleIgnoreText()) return;
            if (fc_.tasks && fc_.tasks->updateIgnoreList) fc_.tasks->updateIgnoreList->Schedule("UpdateIgnoreListMC");
        },
        FCPriority::Normal, true);
}

bool FolderLists::ApplyConsoleIgnoreText() {
    CoreLockGuard lock;
    return consoleIgnoreAsked_ && ignoreList_ && ignoreList_->SetMCFeed(consoleIgnoreText_);
}

void FolderLists::InitStreamsStorage() {
    if (streamsFolderReady_) return;
    std::string folder = fc_.GetPrefsFolderPath();
    folder.push_back(!folder.empty() && folder.front() == '\\' ? '\\' : '/');
    folder.append("Streams");
    ErrorInfo error;
    if (const std::shared_ptr<FSBridgeImplBase>& bridge = fc_.shareContext->bridge) {
        // A file of that name is no folder: it counts as a failure.
        if (bridge->OpenHandle(folder, FT_DIRECTORY)->Create(CreateArg(), &error)) {
            if (bridge->IsDirectory(folder)) {
                streamsFolderReady_ = true;
                return;
            }
            error = ErrorInfo(int32_t{ENOTDIR});
        }
    }
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: Unable to initialize Streams storage, error = %O", &name, &error);
}

CoTask::LazyTask FolderLists::UpdateIgnoreList(CoUtil::Scheduler& scheduler) {
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: ignore list contents changed", &name);
    DumpPatternList(*ignoreList_);
    if (fc_.strategy && fc_.strategy->IsGatewayCache()) {
        fc_.strategy->ReapplyFilePolicy();
        LogPrintMasked(LOG_FILES, "FC[%R]: updated ignore list", &name);
        co_return;
    }
    fclists::ListsPostOrderWalk walk(fc_.GetRootEntry());
    while (SyncFileEntry* entry = walk.Next()) {
        if (entry->GetType() != FT_STREAM) fc_.SetEntryIgnored(entry, ignoreList_->MatchPath(entry->GetPathVector()));
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) walk.Park();
        co_await scheduler.Yield();
        if (yields) walk.Resume(fc_.GetRootEntry());
    }
    if (fc_.tasks && fc_.tasks->fixFSErrors) fc_.tasks->fixFSErrors->GetTask()->Schedule("updated ignore list");
    fc_.scans.SetPendingReason("IgnoreList change");
    LogPrintMasked(LOG_FILES, "FC[%R]: updated ignore list", &name);
}

CoTask::LazyTask FolderLists::UpdateStreamWhiteList(CoUtil::Scheduler& scheduler) {
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: stream white list contents changed", &name);
    DumpPatternList(*streamList_);
    fclists::ListsPostOrderWalk walk(fc_.GetRootEntry());
    while (SyncFileEntry* entry = walk.Next()) {
        if (entry->GetType() == FT_STREAM) {
            const SyncFileEntry* file = entry->GetParent();
            const bool ignored = streamList_->IsMatched(entry->GetName())
                                     ? file != nullptr && file->HasFlag(SyncFileEntry::ignored)
                                     : true;
            fc_.SetEntryIgnored(entry, ignored);
        }
        const bool yields = ((scheduler.counter + 1) & scheduler.mask) == 0;
        if (yields) walk.Park();
        co_await scheduler.Yield();
        if (yields) walk.Resume(fc_.GetRootEntry());
    }
    LogPrintMasked(LOG_FILES, "FC[%R]: updated stream white list", &name);
    if (fc_.tasks && fc_.tasks->fixFSErrors) fc_.tasks->fixFSErrors->GetTask()->Schedule("updated stream white list");
    fc_.scans.SetPendingReason("StreamsList change");
}

void FolderLists::RefreshListFeeds() {
    if (ignoreList_) ignoreList_->Rebuild(false);
    if (streamList_) streamList_->Rebuild(false);
}

void FolderLists::DumpPatternList(const PatternList& list) const {
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: ++++++++++++++++++++++++++++", &name);
    for (const std::string& text : list.GetPatternTexts())
        LogPrintMasked(LOG_FILES, "FC[%R]: \"%s\"", &name, text.c_str());
    LogPrintMasked(LOG_FILES, "FC[%R]: ++++++++++++++++++++++++++++", &name);
}
