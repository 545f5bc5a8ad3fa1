#pragma once
// A feedback report: files (logs, archives, lists) uploaded one request at a
// time by the senders of its queue, after a preparation on the disk pool
// that fills the queue. Variants say what they prepare.
//
// Threads: made, started, cancelled and finished on the core thread under
// the core lock. PrepareFeedback and what it calls (AddFile, the ZIP
// helpers) run on a disk worker. sendersMutex_ guards the senders queue:
// the worker fills it while the core thread may cancel, and the two never
// change it at once. State, cancelled and failed are atomics, read and
// written by both threads. The progress has its own lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "feedback/FeedbackProgress.h"
#include "util/memory/ByteVector.h"

class BaseFeedbackSender;
class FeedbackManager;
struct RunContext;

class BaseFeedback : public std::enable_shared_from_this<BaseFeedback> {
public:
    enum class State : int { Created = 0, Preparing = 1, Sending = 2, Done = 3, DoneWithErrors = 4 };
    enum class Type : int { AllLogs = 0, Sync = 1, AgentLogs = 2, AgentEventsLogs = 3 };

    // The packed program version sent as "v": major * 2^24 + minor * 2^16 + patch.
    static uint32_t PackedProgramVersion();

    // Takes the report id under the core lock.
    BaseFeedback(std::shared_ptr<RunContext> context, int32_t completionQueue, std::string url,
                 std::string token = std::string());
    virtual ~BaseFeedback();
    BaseFeedback(const BaseFeedback&) = delete;
    BaseFeedback& operator=(const BaseFeedback&) = delete;

    // Preparation steps, the progress total while preparing.
    virtual uint64_t GetFilesCount() { return 0; }
    // Disk worker.
    virtual void PrepareFeedback();
    // Disk worker: queues the report's requests.
    virtual void PreparePartOfFeedback() = 0;
    // One request's URL before the sender's own keys.
    virtual std::string GetUrl();

    // Core thread: queues the preparation. False when it was not queued (no
    // disk pool any more); the report has then finished, with errors.
    bool Start();
    // Core thread: stops every queued sender; no request follows. The state
    // stays as it is.
    void Cancel();

    // Disk worker during preparation (or the core thread before Start).
    void AddFile(const std::string& path, bool deleteAfterSend);
    // Archives in the storage folder, queued deleted after sending; false,
    // and nothing queued, when the archive was not written.
    bool AddZippedFile(const std::string& sourcePath, const std::string& archiveName);
    // time: Unix seconds, -1 for the core's current time.
    bool AddZippedFileWithTime(const std::string& sourcePath, const std::string& name, int64_t time);
    bool AddZippedBuffer(const ByteVector& bytes, const std::string& entryName);

    // Core thread: the front sender is done.
    void OnSenderFinished(bool failed);
    // Core thread: the preparation job ended.
    void StartNextSender();
    // Core thread: the preparation job was dropped unrun.
    void OnPreparationDropped();

    State GetState() const { return state_.load(); }
    bool IsCancelled() const { return cancelled_.load(); }
    bool IsFailed() const { return failed_.load(); }
    void SetFailed() { failed_.store(true); }
    unsigned GetPercent() const { return progress_.GetPercent(); }
    FeedbackProgress& GetProgress() { return progress_; }
    uint64_t GetReportId() const { return reportId_; }
    uint64_t GetTotalRequests() const { return totalRequests_; }
    size_t QueuedSenders() const;
    // The sender that runs now, or null.
    std::shared_ptr<BaseFeedbackSender> FrontSender() const;
    Type GetType() const { return type_; }
    const std::string& GetToken() const { return token_; }
    const std::string& GetBaseUrl() const { return url_; }
    int32_t GetCompletionQueue() const { return completionQueue_; }
    const std::shared_ptr<RunContext>& GetRunContext() const { return context_; }

    // Core lock held: the manager that lists the report (null: none).
    void SetManager(FeedbackManager* manager) { manager_ = manager; }

protected:
    // Core thread: the preparation is about to be queued.
    virtual void OnStart() {}
    // Core thread: Cancel has stopped the queued senders.
    virtual void OnCancel() {}
    void SetType(Type type) { type_ = type; }
    // Appends a sender made by a variant.
    void AddSender(std::shared_ptr<BaseFeedbackSender> sender);

private:
    void Finish();

    std::shared_ptr<RunContext> context_;
    int32_t completionQueue_;
    std::string url_;
    uint64_t reportId_ = 0;
    Type type_ = Type::AllLogs;
    FeedbackProgress progress_;
    std::atomic<bool> failed_{false};
    std::atomic<State> state_{State::Created};
    std::atomic<bool> cancelled_{false};
    mutable std::mutex sendersMutex_;
    std::deque<std::shared_ptr<BaseFeedbackSender>> senders_;
    // Core thread.
    uint64_t totalRequests_ = 0;
    std::string token_;
    FeedbackManager* manager_ = nullptr;
};
