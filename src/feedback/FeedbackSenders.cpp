#include "feedback/FeedbackSenders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/BaseHash.h"
#include "crypto/Hashes.h"
#include "feedback/BaseFeedback.h"
#include "feedback/FeedbackCommon.h"
#include "feedback/FeedbackRoute.h"
#include "fs/DiskIO.h"
#include "fs/Worker.h"
#include "fs/posix/LocalFS.h"
#include "net/http/HttpClientConnection.h"
#include "util/bencode/BencRender.h"
#include "util/bencode/bencoding.h"
#include "util/codec/TextCodecs.h"
#include "util/memory/Memory.h"
#include "util/print/LogPrint.h"
#include "util/string/strfmt.h"
#include "util/threads/ThreadTimer.h"

using namespace feedbackcommon;

namespace {


// Reads one part on the disk pool; the completion sends it.
class LoadFileJob final : public Worker::Job {
public:
    explicit LoadFileJob(std::shared_ptr<FeedbackFileSender> sender) : sender_(std::move(sender)) {}
    bool Perform() override {
        sender_->LoadPart();
        return true;
    }
    bool Complete() override {
        sender_->SendRequest();
        return true;
    }
    const char* GetName() override { return "FeedbackFileSender::LoadFileJob"; }

private:
    std::shared_ptr<FeedbackFileSender> sender_;
};


}  // namespace

// ---- BaseFeedbackSender (core thread)

BaseFeedbackSender::BaseFeedbackSender(const std::shared_ptr<BaseFeedback>& report, int tries)
    : report_(report), token_(report ? report->GetToken() : std::string()), triesLeft_(tries) {}

BaseFeedbackSender::~BaseFeedbackSender() = default;

void BaseFeedbackSender::Start() {
    if (!body_.empty() || !part_.empty()) ReportAssertFailure("feedback/FeedbackSenders", 32, kAssertCode);
    retryTimer_.reset();
    ready_ = true;
    PrepareData();
    if (!loadsAsynchronously_) SendRequest();
}

void BaseFeedbackSender::SendRequest() {
    if (stopped_ || !ready_) {
        body_.clear();
        part_.Reset();
        OnSendingCompleted(false);
        return;
    }
    const std::string url = GetUrl() + StrFormat("&attempt=%d", kReportTries + 1 - triesLeft_);
    HttpRequest request(HTTP_POST, url);
    if (!part_.empty()) {
        request.SetBody(std::move(part_), contentType_);
    } else if (body_.empty()) {
        // The HTTP client writes no length for an empty body; a POST without
        // one leaves the server waiting for the end of the stream.
        request.SetHeader("Content-Length", "0");
        request.SetHeader("Content-Type", ContentTypeName(contentType_));
    } else {
        request.SetBody(std::move(body_), contentType_);
    }
    body_ = ByteVector();
    part_.Reset();
    std::weak_ptr<BaseFeedbackSender> weak = weak_from_this();
    connection_ = FeedbackRoutes::Send(
        std::move(request),
        [weak](HttpClientConnection& connection) {
            if (std::shared_ptr<BaseFeedbackSender> self = weak.lock()) self->OnResponse(connection);
        },
        token_);
    if (!connection_) {
        LogPrintMasked(kFeedbackLog, "FEEDBACK: Failed to create HTTP request with url %s", url.c_str());
        OnSendingCompleted(false);
    }
}

void BaseFeedbackSender::OnResponse(HttpClientConnection& connection) {
    const int status = connection.result().status;
    connection.ForceClose();
    // Held until the end of this call: the connection is the caller.
    std::shared_ptr<HttpClientConnection> held = std::move(connection_);
    const bool success = status == 200 || status == 302;
    if (!success) {
        LogPrint(kFeedbackLog, "FEEDBACK: failure - error: %d", status);
        if (status == 400) stopped_ = true;
    }
    OnSendingCompleted(success);
}

void BaseFeedbackSender::OnSendingCompleted(bool success) {
    if (!success && !stopped_) {
        --triesLeft_;
        if (triesLeft_ > 0) {
            LogPrint(kFeedbackLog, "FEEDBACK: Retrying. Tries left - %d", triesLeft_);
            std::weak_ptr<BaseFeedbackSender> weak = weak_from_this();
            auto timer = std::make_shared<CoarseThreadTimer>(
                [weak] {
                    if (std::shared_ptr<BaseFeedbackSender> self = weak.lock()) self->Start();
                },
                kRetrySeconds, 0);
            CoreLockGuard lock;
            retryTimer_ = SyncMessageThread::Get().GetTimers().Add(std::move(timer));
            return;
        }
    }
    retryTimer_.reset();
    OnFinished();
    if (std::shared_ptr<BaseFeedback> report = report_.lock()) report->OnSenderFinished(!success);
}

int64_t BaseFeedbackSender::RetryDue() const { return retryTimer_ ? retryTimer_->due : 0; }

void BaseFeedbackSender::Cancel() {
    stopped_ = true;
    retryTimer_.reset();
    if (connection_) {
        std::shared_ptr<HttpClientConnection> connection = std::move(connection_);
        connection->ForceClose();
    }
    OnFinished();
}

// ---- FeedbackFileSender

FeedbackFileSender::FeedbackFileSender(const std::shared_ptr<BaseFeedback>& report, std::string path,
                                       bool deleteAfterSend)
    : BaseFeedbackSender(report, kReportTries), path_(std::move(path)), deleteAfterSend_(deleteAfterSend),
      hash_(Sha2Factory()) {
    loadsAsynchronously_ = true;
    completionQueue_ = report->GetCompletionQueue();
    if (const std::shared_ptr<RunContext>& context = report->GetRunContext()) {
        diskIo_ = std::dynamic_pointer_cast<DiskIO>(context->diskIoPool.lock());
        if (context->settings) {
            const int32_t size = context->settings->Get<int32_t>(tsid::mc_file_upload_part_size);
            if (size > 0) {
                partSize_ = static_cast<uint64_t>(size);
            } else {
                // A part size of 0 would divide by zero when the parts are counted.
                LogPrint(kFeedbackLog, "FEEDBACK: Ignored part size %d, using %Lu", size, kDefaultPartSize);
            }
        }
    }
}

FeedbackFileSender::~FeedbackFileSender() = default;

bool FeedbackFileSender::PrepareData() {
    if (!diskIo_) {
        loadsAsynchronously_ = false;
        return false;
    }
    auto job = std::make_unique<LoadFileJob>(std::static_pointer_cast<FeedbackFileSender>(shared_from_this()));
    job->SetCompletionQueue(completionQueue_);
    diskIo_->QueueJob(std::move(job), DiskIO::kServicePoolId, true);
    return true;
}

std::string FeedbackFileSender::GetUrl() {
    std::string url;
    if (std::shared_ptr<BaseFeedback> report = report_.lock()) url = report->GetUrl();
    url += StrFormat("&file_name=%s&part=%d&total_parts=%d", UrlEncode(BaseNameOf(path_)).c_str(),
                     static_cast<int>(currentPart_), static_cast<int>(totalParts_));
    if (!hashText_.empty()) url += StrFormat("&hash=%s", hashText_.c_str());
    return url;
}

void FeedbackFileSender::OnSendingCompleted(bool success) {
    if (success && !stopped_ && currentPart_ < totalParts_) {
        hashPending_ = true;
        triesLeft_ = kReportTries;
        ++currentPart_;
        Start();
        return;
    }
    BaseFeedbackSender::OnSendingCompleted(success);
}

void FeedbackFileSender::OnFinished() {
    if (deleteAfterSend_) LocalFS::DeleteFile(path_.c_str());
}

void FeedbackFileSender::Cancel() {
    BaseFeedbackSender::Cancel();
    diskIo_.reset();
}

// ---- FeedbackFileSender: disk worker

void FeedbackFileSender::LoadPart() {
    const auto fail = [&](const std::string& line) {
        LogPrint(kFeedbackLog, "%s", line.c_str());
        part_.Reset();
        ready_ = false;
    };
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(StrFormat("FEEDBACK: Failed to open file \"%s\", error %s", path_.c_str(), strerror(errno)));
        return;
    }
    struct stat info {};
    const uint64_t size = fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    if (size == 0) {
        close(fd);
        fail(StrFormat("FEEDBACK: File \"%s\" is empty", path_.c_str()));
        return;
    }
    const uint64_t parts = (size + partSize_ - 1) / partSize_;
    const uint64_t offset = partSize_ * (currentPart_ - 1);
    if (currentPart_ == 1) {
        totalParts_ = parts;
    } else if (totalParts_ != parts) {
        close(fd);
        fail(StrFormat("FEEDBACK: File size has changed since last read, \"%s\"", path_.c_str()));
        return;
    }
    const uint64_t length = std::min(partSize_, size - offset);
    void* block = MemAlloc(static_cast<size_t>(length));
    if (block == nullptr) {
        close(fd);
        fail(StrFormat("FEEDBACK: Failed to read file \"%s\", error %s", path_.c_str(), strerror(ENOMEM)));
        return;
    }
    part_ = Memory::ArenaSpan(static_cast<uint8_t*>(block), length, Memory::Arena::Ptr::Heap(block, length));
    uint64_t read = 0;
    while (read < length) {
        const ssize_t n = pread(fd, part_.data + read, static_cast<size_t>(length - read),
                                static_cast<off_t>(offset + read));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            fail(StrFormat("FEEDBACK: Failed to read file \"%s\", error %s", path_.c_str(), strerror(error)));
            return;
        }
        if (n == 0) break;
        read += static_cast<uint64_t>(n);
    }
    close(fd);
    if (read < length) {
        fail(StrFormat("FEEDBACK: Read from file \"%s\" less than expected (%Lu < %Lu)", path_.c_str(), read,
                       size));
        return;
    }
    if (hashPending_) {
        // Once per part however often it is retried: the hash covers each byte once.
        hash_->Update(part_.data, static_cast<size_t>(part_.length));
        hashPending_ = false;
        if (currentPart_ == totalParts_) {
            uint8_t digest[32];
            hash_->Final(digest, sizeof digest);
            hashText_ = HexEncode(digest, sizeof digest);
        }
    }
}

// ---- FeedbackErrorSender, FeedbackEstimatedSizeSender, PingFeedbackSender

FeedbackErrorSender::FeedbackErrorSender(const std::shared_ptr<BaseFeedback>& report, std::string message)
    : BaseFeedbackSender(report, kReportTries), message_(std::move(message)) {
    contentType_ = CONTENT_TYPE_JSON;
}

bool FeedbackErrorSender::PrepareData() {
    BencodedDict note;
    note.InsertString("msg", message_.c_str(), static_cast<int64_t>(message_.size()));
    const std::string json = BencToJson(note);
    body_ = ByteVector(json);
    return true;
}

std::string FeedbackErrorSender::GetUrl() {
    const std::shared_ptr<BaseFeedback> report = report_.lock();
    return (report ? report->GetUrl() : std::string()) + "&error=1";
}

FeedbackEstimatedSizeSender::FeedbackEstimatedSizeSender(const std::shared_ptr<BaseFeedback>& report, uint64_t size)
    : BaseFeedbackSender(report, kReportTries), size_(size) {}

std::string FeedbackEstimatedSizeSender::GetUrl() {
    const std::shared_ptr<BaseFeedback> report = report_.lock();
    return (report ? report->GetUrl() : std::string()) + StrFormat("&size=%Lu", size_);
}

PingFeedbackSender::PingFeedbackSender(const std::shared_ptr<BaseFeedback>& report, std::string pingUrl,
                                       std::string token)
    : BaseFeedbackSender(nullptr, 1), pingUrl_(std::move(pingUrl)), progressOf_(report) {
    token_ = std::move(token);
}

std::string PingFeedbackSender::GetUrl() {
    std::string url = pingUrl_ + "?token=" + UrlEncode(token_);
    if (const std::shared_ptr<BaseFeedback> report = progressOf_.lock())
        url += StrFormat("&progress=%d", static_cast<int>(report->GetPercent()));
    return url;
}

void PingFeedbackSender::OnSendingCompleted(bool success) {
    triesLeft_ = 1;
    BaseFeedbackSender::OnSendingCompleted(success);
}
