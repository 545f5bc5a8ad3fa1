#pragma once
// The reports the core is running, in creation order. A report unlists
// itself when it finishes; the web UI's "shutdown" cancels the active one
// through the interface the command set declares.
//
// Threads: every operation on the core thread with the core lock held; the
// list is guarded by the core lock.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feedback/BaseFeedback.h"
#include "gui/webui/JsApiFeedback.h"

class SyncManager;

class FeedbackManager final : public JsApiFeedbackManager {
public:
    explicit FeedbackManager(SyncManager* owner);
    ~FeedbackManager() override;
    FeedbackManager(const FeedbackManager&) = delete;
    FeedbackManager& operator=(const FeedbackManager&) = delete;

    // Makes a report of the variant from the core's run context and the
    // completion queue, starts it and lists it unless it already finished.
    template <class Report, class... Args>
    std::shared_ptr<Report> Create(Args&&... args) {
        auto report = std::make_shared<Report>(GetRunContext(), GetQueueId(), std::forward<Args>(args)...);
        Add(report);
        return report;
    }

    // Cancels and unlists every report whose token equals token (an empty
    // token: the reports without one).
    void CancelByToken(const std::string& token);
    // The first listed report neither finished nor cancelled; else null.
    std::shared_ptr<BaseFeedback> GetActiveFeedback() const;
    void Remove(BaseFeedback* report);
    // Core teardown: cancels every report and empties the list.
    void CancelAll();
    size_t Count() const { return reports_.size(); }

    // JsApiFeedbackManager.
    void CancelActiveFeedback() override;

private:
    void Add(const std::shared_ptr<BaseFeedback>& report);
    std::shared_ptr<RunContext> GetRunContext() const;
    int32_t GetQueueId();

    SyncManager* owner_;
    int32_t queueId_ = -1;
    std::vector<std::shared_ptr<BaseFeedback>> reports_;
};
