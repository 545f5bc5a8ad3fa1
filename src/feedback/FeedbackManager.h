#pragma once
// The reports the core is running, in creation order. A report unlists
// itself when it finishes. The web UI's "shutdown" cancels the active one
// and the console's upload actions start and cancel reports, each through
// the interface its library declares (gui's JsApiFeedbackManager, jqv's
// FeedbackUploads), so that neither includes this layer.
//
// Threads: every operation on the core thread with the core lock held (the
// FeedbackUploads calls take it themselves); the list is guarded by the core
// lock.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feedback/BaseFeedback.h"
#include "gui/webui/JsApiFeedback.h"
#include "jqv/FeedbackUploads.h"

class AgentErrorFilesListFeedback;
class AgentEventsLogsFeedback;
class AgentLogsFeedback;
class BencodedDict;
class SyncFeedback;
class SyncManager;

class FeedbackManager final : public JsApiFeedbackManager, public FeedbackUploads {
public:
    // owner null: the running core (SyncManager::syncManager) at each call.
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

    // An anonymous report leaves the email out.
    std::shared_ptr<SyncFeedback> CreateSyncFeedback(const std::string& email, const std::string& issue,
                                                     const std::string& text, bool sendLogs, bool anonymous,
                                                     std::vector<std::string> extraFiles);
    std::shared_ptr<AgentLogsFeedback> CreateAgentLogsFeedback(const std::string& url, const std::string& pingUrl,
                                                               const std::string& token, bool includeFileTree,
                                                               std::pair<int64_t, int64_t> interval,
                                                               bool includeDumps);
    std::shared_ptr<AgentEventsLogsFeedback> CreateAgentEventsLogsFeedback(const std::string& url,
                                                                           const std::string& token,
                                                                           std::vector<std::string> folders,
                                                                           const BencodedDict* rules, bool estimate);
    std::shared_ptr<AgentErrorFilesListFeedback> CreateAgentErrorFilesListFeedback(const std::string& url,
                                                                                   const std::string& token,
                                                                                   ByteVector csv);

    // Cancels and unlists every report whose token equals token (an empty
    // token: the reports without one).
    void CancelByToken(const std::string& token);
    // The first listed report neither finished nor cancelled; else null.
    std::shared_ptr<BaseFeedback> GetActiveFeedback() const;
    void Remove(BaseFeedback* report);
    // Core teardown: cancels every report and empties the list.
    void CancelAll();
    size_t Count() const { return reports_.size(); }
    // The listed reports, in creation order.
    const std::vector<std::shared_ptr<BaseFeedback>>& Reports() const { return reports_; }

    // JsApiFeedbackManager.
    void CancelActiveFeedback() override;
    void SendSyncFeedback(const std::string& email, const std::string& issue, const std::string& text, bool sendLogs,
                          bool anonymous) override;

    // FeedbackUploads.
    void StartLogsUpload(const std::string& server, const std::string& pingUrl, const std::string& token,
                         bool includeFileTree, std::pair<int64_t, int64_t> interval, bool includeDumps) override;
    void StartEventsLogsUpload(const std::string& server, const std::string& token,
                               const std::vector<std::string>& folders, std::shared_ptr<const BencodedDict> rules,
                               bool estimate) override;
    void StartErrorFilesListUpload(const std::string& url, const std::string& token, ByteVector csv) override;
    void CancelUploads(const std::string& token) override;

private:
    void Add(const std::shared_ptr<BaseFeedback>& report);
    SyncManager* Owner() const;
    std::shared_ptr<RunContext> GetRunContext() const;
    int32_t GetQueueId();

    SyncManager* owner_;
    SyncManager* queueOwner_ = nullptr;
    int32_t queueId_ = -1;
    std::vector<std::shared_ptr<BaseFeedback>> reports_;
};

namespace FeedbackReporting {
// The program's one manager: installed for the web UI and the console
// actions, the console route for console-requested reports, and every
// report cancelled when the core shuts down. Before the core starts.
void Install();
// After the core stopped.
void Uninstall();
// Null unless installed.
std::shared_ptr<FeedbackManager> Get();
}  // namespace FeedbackReporting
