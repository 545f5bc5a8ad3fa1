#include "feedback/FeedbackManager.h"

#include <algorithm>
#include <mutex>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "events/SyncCoreListener.h"
#include "feedback/AgentFeedback.h"
#include "feedback/FeedbackRoute.h"
#include "feedback/LogFeedback.h"
#include "util/bencode/bencoding.h"

FeedbackManager::FeedbackManager(SyncManager* owner) : owner_(owner) {}

FeedbackManager::~FeedbackManager() { CancelAll(); }

SyncManager* FeedbackManager::Owner() const { return owner_ != nullptr ? owner_ : SyncManager::syncManager; }

std::shared_ptr<RunContext> FeedbackManager::GetRunContext() const {
    SyncManager* owner = Owner();
    return owner != nullptr ? owner->GetRunContext() : nullptr;
}

int32_t FeedbackManager::GetQueueId() {
    SyncManager* owner = Owner();
    if (owner != queueOwner_) {
        queueOwner_ = owner;
        queueId_ = -1;
    }
    if (queueId_ == -1 && owner != nullptr) queueId_ = owner->GetDiskIoQueueId();
    return queueId_;
}

void FeedbackManager::Add(const std::shared_ptr<BaseFeedback>& report) {
    // Listed before the start: a start that fails finishes and unlists it.
    reports_.push_back(report);
    report->SetManager(this);
    report->Start();
}

std::shared_ptr<SyncFeedback> FeedbackManager::CreateSyncFeedback(const std::string& email, const std::string& issue,
                                                                  const std::string& text, bool sendLogs,
                                                                  bool anonymous, std::vector<std::string> extraFiles) {
    return Create<SyncFeedback>(anonymous ? std::string() : email, issue, text, sendLogs, std::move(extraFiles));
}

std::shared_ptr<AgentLogsFeedback> FeedbackManager::CreateAgentLogsFeedback(
    const std::string& url, const std::string& pingUrl, const std::string& token, bool includeFileTree,
    std::pair<int64_t, int64_t> interval, bool includeDumps) {
    return Create<AgentLogsFeedback>(url, pingUrl, token, includeFileTree, interval, includeDumps);
}

std::shared_ptr<AgentEventsLogsFeedback> FeedbackManager::CreateAgentEventsLogsFeedback(
    const std::string& url, const std::string& token, std::vector<std::string> folders, const BencodedDict* rules,
    bool estimate) {
    return Create<AgentEventsLogsFeedback>(url, token, std::move(folders), rules, estimate);
}

std::shared_ptr<AgentErrorFilesListFeedback> FeedbackManager::CreateAgentErrorFilesListFeedback(
    const std::string& url, const std::string& token, ByteVector csv) {
    return Create<AgentErrorFilesListFeedback>(url, token, std::move(csv));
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

void FeedbackManager::SendSyncFeedback(const std::string& email, const std::string& issue, const std::string& text,
                                       bool sendLogs, bool anonymous) {
    CreateSyncFeedback(email, issue, text, sendLogs, anonymous, {});
}

// ---- FeedbackUploads

void FeedbackManager::StartLogsUpload(const std::string& server, const std::string& pingUrl,
                                      const std::string& token, bool includeFileTree,
                                      std::pair<int64_t, int64_t> interval, bool includeDumps) {
    CoreLockGuard lock;
    CreateAgentLogsFeedback(server, pingUrl, token, includeFileTree, interval, includeDumps);
}

void FeedbackManager::StartEventsLogsUpload(const std::string& server, const std::string& token,
                                            const std::vector<std::string>& folders,
                                            std::shared_ptr<const BencodedDict> rules, bool estimate) {
    CoreLockGuard lock;
    CreateAgentEventsLogsFeedback(server, token, folders, rules.get(), estimate);
}

void FeedbackManager::StartErrorFilesListUpload(const std::string& url, const std::string& token, ByteVector csv) {
    CoreLockGuard lock;
    CreateAgentErrorFilesListFeedback(url, token, std::move(csv));
}

void FeedbackManager::CancelUploads(const std::string& token) {
    CoreLockGuard lock;
    CancelByToken(token);
}

// ---- the program's manager

namespace {

// Every report ends with the core: cancelled while the core thread and the
// disk pools still run their completions.
class FeedbackShutdownListener final : public SyncCoreListener {
public:
    void OnShuttingDown() override {
        if (const std::shared_ptr<FeedbackManager> manager = FeedbackReporting::Get()) manager->CancelAll();
    }
};

std::mutex g_managerLock;
std::shared_ptr<FeedbackManager> g_manager;
FeedbackShutdownListener g_shutdownListener;

}  // namespace

namespace FeedbackReporting {

void Install() {
    auto manager = std::make_shared<FeedbackManager>(nullptr);
    {
        std::lock_guard<std::mutex> hold(g_managerLock);
        g_manager = manager;
    }
    SyncManager::AddListener(CoreListener{&g_shutdownListener, "FeedbackShutdown"});
    SetJsApiFeedbackManager(manager.get());
    Feedback::Install(manager);
    FeedbackRoutes::InstallConsoleRoute();
}

void Uninstall() {
    FeedbackRoutes::Install(nullptr);
    Feedback::Install(nullptr);
    SetJsApiFeedbackManager(nullptr);
    SyncManager::RemoveListener(&g_shutdownListener);
    std::shared_ptr<FeedbackManager> manager;
    {
        std::lock_guard<std::mutex> hold(g_managerLock);
        manager.swap(g_manager);
    }
    if (manager) {
        CoreLockGuard lock;
        manager->CancelAll();
    }
}

std::shared_ptr<FeedbackManager> Get() {
    std::lock_guard<std::mutex> hold(g_managerLock);
    return g_manager;
}

}  // namespace FeedbackReporting
