#pragma once
// The requests of a report: each sender makes one POST (a file sender one
// per part of its file), retries a failed one 10 seconds later up to four
// tries in all, and tells its report when it is done.
//
// Threads: everything on the core thread, except FeedbackFileSender's
// LoadPart, which runs on a disk worker while its job is out; the body, the
// hash and the part counters are touched by the core thread again only in
// the job's completion.

#include <cstdint>
#include <memory>
#include <string>

#include "net/http/HttpOutgoingMessage.h"
#include "util/memory/ByteVector.h"
#include "util/memory/MemArena.h"

class BaseFeedback;
class BaseHash;
class CoarseThreadTimer;
class DiskIO;
class HttpClientConnection;

class BaseFeedbackSender : public std::enable_shared_from_this<BaseFeedbackSender> {
public:
    static constexpr int kReportTries = 4;
    static constexpr int64_t kRetrySeconds = 10;

    BaseFeedbackSender(const std::shared_ptr<BaseFeedback>& report, int tries);
    virtual ~BaseFeedbackSender();
    BaseFeedbackSender(const BaseFeedbackSender&) = delete;
    BaseFeedbackSender& operator=(const BaseFeedbackSender&) = delete;

    // Stops for good: no timer, no request in flight, OnFinished called.
    virtual void Cancel();
    // Begins (or begins again) the current request.
    void Start();
    void SendRequest();

    bool IsStopped() const { return stopped_; }
    // A request is out and not yet answered.
    bool InFlight() const { return connection_ != nullptr; }
    // When the armed retry fires, in milliseconds of the coarse timers'
    // clock; 0 when none is armed.
    int64_t RetryDue() const;

protected:
    virtual bool PrepareData() = 0;
    virtual std::string GetUrl() = 0;
    virtual void OnFinished() {}
    virtual void OnSendingCompleted(bool success);

    void OnResponse(HttpClientConnection& connection);

    std::weak_ptr<BaseFeedback> report_;
    ByteVector body_;
    // A file part's bytes, handed to the request as they are: a part is
    // never held twice.
    Memory::ArenaSpan part_;
    std::string token_;
    int triesLeft_;
    bool loadsAsynchronously_ = false;
    bool stopped_ = false;
    bool ready_ = true;
    ContentType contentType_ = CONTENT_TYPE_OCTET_STREAM;
    std::shared_ptr<CoarseThreadTimer> retryTimer_;
    std::shared_ptr<HttpClientConnection> connection_;
};

class FeedbackFileSender final : public BaseFeedbackSender {
public:
    static constexpr uint64_t kDefaultPartSize = 10485760;

    FeedbackFileSender(const std::shared_ptr<BaseFeedback>& report, std::string path, bool deleteAfterSend);
    ~FeedbackFileSender() override;

    void Cancel() override;
    // Disk worker: reads the current part into the body.
    void LoadPart();
    uint64_t GetPartSize() const { return partSize_; }

protected:
    bool PrepareData() override;
    std::string GetUrl() override;
    void OnFinished() override;
    void OnSendingCompleted(bool success) override;

private:
    std::shared_ptr<DiskIO> diskIo_;
    int32_t completionQueue_ = -1;
    std::string path_;
    bool deleteAfterSend_;
    uint64_t partSize_ = kDefaultPartSize;
    uint64_t totalParts_ = 1;
    uint64_t currentPart_ = 1;
    std::unique_ptr<BaseHash> hash_;
    std::string hashText_;
    bool hashPending_ = true;
};

// A note of what went wrong, as {"msg": message}.
class FeedbackErrorSender final : public BaseFeedbackSender {
public:
    FeedbackErrorSender(const std::shared_ptr<BaseFeedback>& report, std::string message);

protected:
    bool PrepareData() override;
    std::string GetUrl() override;

private:
    std::string message_;
};

// The size an upload would have, with an empty body.
class FeedbackEstimatedSizeSender final : public BaseFeedbackSender {
public:
    FeedbackEstimatedSizeSender(const std::shared_ptr<BaseFeedback>& report, uint64_t size);

protected:
    bool PrepareData() override { return true; }
    std::string GetUrl() override;

private:
    uint64_t size_;
};

// The progress ping of a console log upload: one try, never tells the report.
class PingFeedbackSender final : public BaseFeedbackSender {
public:
    PingFeedbackSender(const std::shared_ptr<BaseFeedback>& report, std::string pingUrl, std::string token);

protected:
    bool PrepareData() override { return true; }
    std::string GetUrl() override;
    void OnSendingCompleted(bool success) override;

private:
    std::string pingUrl_;
    std::weak_ptr<BaseFeedback> progressOf_;
};
