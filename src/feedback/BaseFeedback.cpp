#include "feedback/BaseFeedback.h"

#include <cstdlib>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/state/CoreStateFile.h"
#include "core/base/CoreServices.h"
#include "core/transfer/BaseTransfer.h"
#include "core/base/RunContext.h"
#include "core/state/SettingsFile.h"
#include "core/base/SyncMessageThread.h"
#include "events/EventIdGenerator.h"
#include "feedback/FeedbackCommon.h"
#include "feedback/FeedbackManager.h"
#include "feedback/FeedbackSenders.h"
#include "fs/DiskIO.h"
#include "fs/Worker.h"
#include "util/archive/ZipArchive.h"
#include "util/process/Version.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

using namespace feedbackcommon;

namespace {

// The preparation on the disk pool; its completion starts the first sender.
class PrepareFeedbackJob final : public Worker::Job {
public:
    explicit PrepareFeedbackJob(std::shared_ptr<BaseFeedback> report) : report_(std::move(report)) {}
    ~PrepareFeedbackJob() override {
        // A stopped pool deletes its jobs unrun: the report must still end,
        // or it would stay active and hold up quitting.
        if (completed_ || !report_) return;
        RunInMessageThread([report = report_] { report->OnPreparationDropped(); });
    }

    // Disk worker.
    bool Perform() override {
        report_->PrepareFeedback();
        return true;
    }
    // Core thread.
    bool Complete() override {
        completed_ = true;
        report_->StartNextSender();
        return true;
    }
    const char* GetName() override { return "PrepareFeedbackJob"; }

private:
    std::shared_ptr<BaseFeedback> report_;
    bool completed_ = false;
};


}  // namespace

uint32_t BaseFeedback::PackedProgramVersion() {
    const Version version = GetAppVersion();
    return (static_cast<uint32_t>(version.major) << 24) + (static_cast<uint32_t>(version.minor) << 16) +
           static_cast<uint32_t>(version.build);
}

BaseFeedback::BaseFeedback(std::shared_ptr<RunContext> context, int32_t completionQueue, std::string url,
                           std::string token)
    : context_(std::move(context)), completionQueue_(completionQueue), url_(std::move(url)),
      token_(std::move(token)) {
    CoreLockGuard lock;
    reportId_ = GetNextEventID();
}

BaseFeedback::~BaseFeedback() = default;

// ---- Core thread: start and cancel

bool BaseFeedback::Start() {
    std::shared_ptr<DiskIO> diskIo =
        context_ ? std::dynamic_pointer_cast<DiskIO>(context_->diskIoPool.lock()) : nullptr;
    if (!diskIo) {
        // Left in Created, the report would count as active for good.
        failed_.store(true);
        Finish();
        return false;
    }
    state_.store(State::Preparing);
    OnStart();
    auto job = std::make_unique<PrepareFeedbackJob>(shared_from_this());
    job->SetCompletionQueue(completionQueue_);
    diskIo->QueueJob(std::move(job), DiskIO::kServicePoolId, true);
    return true;
}

void BaseFeedback::Cancel() {
    cancelled_.store(true);
    std::deque<std::shared_ptr<BaseFeedbackSender>> dropped;
    {
        std::lock_guard<std::mutex> hold(sendersMutex_);
        dropped.swap(senders_);
    }
    // Outside the lock: a sender's end may delete its file.
    for (const std::shared_ptr<BaseFeedbackSender>& sender : dropped) sender->Cancel();
    OnCancel();
}

// ---- Disk worker: preparation

void BaseFeedback::PrepareFeedback() {
    if (cancelled_.load()) return;
    state_.store(State::Preparing);
    const uint64_t total = GetFilesCount();
    progress_.Reset(0, total, [](unsigned) {});
    PreparePartOfFeedback();
    progress_.Complete();
}

void BaseFeedback::AddSender(std::shared_ptr<BaseFeedbackSender> sender) {
    {
        std::lock_guard<std::mutex> hold(sendersMutex_);
        if (!cancelled_.load()) {
            senders_.push_back(std::move(sender));
            return;
        }
    }
    // Cancelled meanwhile: nothing is sent, a temporary file still goes.
    sender->Cancel();
}

void BaseFeedback::AddFile(const std::string& path, bool deleteAfterSend) {
    AddSender(std::make_shared<FeedbackFileSender>(shared_from_this(), path, deleteAfterSend));
}

bool BaseFeedback::AddZippedFile(const std::string& sourcePath, const std::string& archiveName) {
    const std::string archivePath = MakeStoragePath(archiveName.c_str());
    if (!ZipFile(sourcePath, archivePath)) return false;
    AddFile(archivePath, true);
    return true;
}

bool BaseFeedback::AddZippedFileWithTime(const std::string& sourcePath, const std::string& name, int64_t time) {
    const uint64_t when = static_cast<uint64_t>(time == -1 ? CoreWallSeconds() : time);
    return AddZippedFile(sourcePath, StrFormat("%s.%Lu.zip", name.c_str(), when));
}

bool BaseFeedback::AddZippedBuffer(const ByteVector& bytes, const std::string& entryName) {
    // Two buffers zipped in one second differ by the random part.
    const std::string archiveName = StrFormat("%s.%Lu.%u.zip", entryName.c_str(),
                                              static_cast<uint64_t>(CoreWallSeconds()),
                                              static_cast<unsigned>(rand()));
    const std::string archivePath = MakeStoragePath(archiveName.c_str());
    if (!ZipBuffer(bytes, entryName, archivePath)) return false;
    AddFile(archivePath, true);
    return true;
}

// ---- Core thread: the senders one after another

size_t BaseFeedback::QueuedSenders() const {
    std::lock_guard<std::mutex> hold(sendersMutex_);
    return senders_.size();
}

std::shared_ptr<BaseFeedbackSender> BaseFeedback::FrontSender() const {
    std::lock_guard<std::mutex> hold(sendersMutex_);
    return senders_.empty() ? nullptr : senders_.front();
}

void BaseFeedback::StartNextSender() {
    std::shared_ptr<BaseFeedbackSender> front = cancelled_.load() ? nullptr : FrontSender();
    if (!front) {
        Finish();
        return;
    }
    const uint64_t queued = QueuedSenders();
    if (totalRequests_ == 0) totalRequests_ = queued;
    state_.store(State::Sending);
    progress_.Set(totalRequests_ - queued, totalRequests_);
    front->Start();
}

void BaseFeedback::OnSenderFinished(bool failed) {
    if (failed) failed_.store(true);
    {
        std::lock_guard<std::mutex> hold(sendersMutex_);
        if (!senders_.empty()) senders_.pop_front();
    }
    StartNextSender();
}

void BaseFeedback::OnPreparationDropped() {
    failed_.store(true);
    Finish();
}

void BaseFeedback::Finish() {
    state_.store(failed_.load() ? State::DoneWithErrors : State::Done);
    progress_.Complete();
    CoreLockGuard lock;
    if (manager_ != nullptr) manager_->Remove(this);
}

std::string BaseFeedback::GetUrl() {
    std::string peer;
    if (CoreServices::Get() != nullptr) peer = CoreServices::Get()->GetStateFile().GetPeerId().ToString();
    return StrFormat("%s?v=%d&peerid=%s&reportid=%Lu&last_query=%d&total_files=%Lu&type=%d", url_.c_str(),
                     static_cast<int>(PackedProgramVersion()), peer.c_str(), reportId_,
                     QueuedSenders() == 1 ? 1 : 0, totalRequests_, static_cast<int>(type_));
}
