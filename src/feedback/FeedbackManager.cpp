#include "feedback/FeedbackManager.h"

#include <algorithm>

#include "core/FileSync.h"

FeedbackManager::FeedbackManager(SyncManager* owner) : owner_(owner) {}

FeedbackManager::~FeedbackManager() { CancelAll(); }

std::shared_ptr<RunContext> FeedbackManager::GetRunContext() const {
    return owner_ != nullptr ? owner_->GetRunContext() : nullptr;
}

int32_t FeedbackManager::GetQueueId() {
    if (queueId_ == -1 && owner_ != nullptr) queueId_ = owner_->GetDiskIoQueueId();
    return queueId_;
}

void FeedbackManager::Add(const std::shared_ptr<BaseFeedback>& report) {
    // Listed before the start: a start that fails finishes and unlists it.
    reports_.push_back(report);
    report->SetManager(this);
    report->Start();
}

void FeedbackManager::CancelByToken(const std::string& token) {
    std::vector<std::shared_ptr<BaseFeedback>> matching;
    std::erase_if(reports_, [&](const std::shared_ptr<BaseFeedback>& report) {
        if (report->GetToken() != token) return false;
        matching.push_back(report);
        return true;
    });
    for (const std::shared_ptr<BaseFeedback>& report : matching) {
        report->SetManager(nullptr);
        report->Cancel();
    }
}

std::shared_ptr<BaseFeedback> FeedbackManager::GetActiveFeedback() const {
    for (const std::shared_ptr<BaseFeedback>& report : reports_) {
        const BaseFeedback::State state = report->GetState();
        if (state != BaseFeedback::State::Done && state != BaseFeedback::State::DoneWithErrors &&
            !report->IsCancelled())
            return report;
    }
    return nullptr;
}

void FeedbackManager::Remove(BaseFeedback* report) {
    std::erase_if(reports_, [&](const std::shared_ptr<BaseFeedback>& listed) {
        if (listed.get() != report) return false;
        listed->SetManager(nullptr);
        return true;
    });
}

void FeedbackManager::CancelAll() {
    std::vector<std::shared_ptr<BaseFeedback>> reports;
    reports.swap(reports_);
    for (const std::shared_ptr<BaseFeedback>& report : reports) {
        report->SetManager(nullptr);
        report->Cancel();
    }
}

void FeedbackManager::CancelActiveFeedback() {
    if (const std::shared_ptr<BaseFeedback> report = GetActiveFeedback()) report->Cancel();
}
