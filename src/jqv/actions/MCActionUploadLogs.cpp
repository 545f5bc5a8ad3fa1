// "upload_logs", "upload_events_log" and "cancel_upload": the console has
// the agent upload its logs or its folders' events logs to a server it
// names, and cancels such uploads by the starting action's token. The
// uploads report to that server themselves; the actions send no reply
// unless they refuse a server.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/agent/FileSync.h"
#include "core/services/TransferEventsArchive.h"
#include "jqv/FeedbackUploads.h"
#include "jqv/MCActionsHandler.h"

namespace {
namespace upload_logs {

// The expanded URL, or empty after a refusal reply. An empty text passes
// when it may be empty.
bool ExpandUploadUrl(MCActionsHandler& handler, const std::string& token, const std::string& text, bool mayBeEmpty,
                     std::string* url) {
    *url = handler.ExpandManagementHost(text);
    if (url->empty() && mayBeEmpty) return true;
    const std::string refused = CheckUploadUrl(*url, handler.GetServerAddress());
    if (refused.empty()) return true;
    handler.SendActionError(token, refused);
    return false;
}

void StartEventsLogsUpload(const std::string& server, const std::string& token,
                           const std::vector<std::string>& folders, const std::shared_ptr<const BencodedDict>& rules,
                           bool estimate) {
    if (const std::shared_ptr<FeedbackUploads> uploads = Feedback::Get())
        uploads->StartEventsLogsUpload(server, token, folders, rules, estimate);
}

}  // namespace upload_logs
}  // namespace

bool MCActionsHandler::ActionUploadLogs(const std::string& token, const BencodedDict& request) {
    using namespace upload_logs;
    if (request.Get("server") == nullptr) return false;
    std::string server;
    std::string pingUrl;
    if (!ExpandUploadUrl(*this, token, request.GetStringCopy("server"), false, &server)) return false;
    if (!ExpandUploadUrl(*this, token, request.GetStringCopy("ping_url"), true, &pingUrl)) return false;
    const std::pair<int64_t, int64_t> interval{request.GetInt("logs_interval_from", 0),
                                               request.GetInt("logs_interval_to", 0)};
    const bool includeDumps = request.GetBool("include_dumps", false);
    const bool includeFileTree = request.GetBool("include_file_tree", false);
    const std::shared_ptr<FeedbackUploads> uploads = Feedback::Get();
    if (!uploads) return false;
    uploads->StartLogsUpload(server, pingUrl, token, includeFileTree, interval, includeDumps);
    return true;
}

bool MCActionsHandler::ActionUploadEventsLogs(const std::string& token, const BencodedDict& request) {
    using namespace upload_logs;
    if (request.Get("server") == nullptr || request.Get("folders") == nullptr) return false;
    std::string server;
    if (!ExpandUploadUrl(*this, token, request.GetStringCopy("server"), false, &server)) return false;
    std::vector<std::string> folders;
    const BencEntity* list = request.Get("folders");
    if (list->GetType() == BENC_LIST) {
        const auto& items = static_cast<const BencodedList&>(*list);
        for (size_t i = 0; i < items.GetCount(); ++i) {
            const BencEntity* item = items.At(i);
            folders.push_back(item != nullptr && item->GetType() == BENC_STRING ? item->GetString() : std::string());
        }
    }
    const bool estimate = request.GetBool("estimate", false);
    std::shared_ptr<const BencodedDict> rules;
    const BencEntity* given = request.Get("rules");
    if (given != nullptr && given->GetType() == BENC_DICT)
        rules = std::make_shared<const BencodedDict>(static_cast<const BencodedDict&>(*given));

    CoreLockGuard lock;
    const std::shared_ptr<TransferEventsArchiveController> archive =
        SyncManager::syncManager != nullptr ? SyncManager::syncManager->GetEventsArchive() : nullptr;
    if (!archive || archive->IsReady()) {
        StartEventsLogsUpload(server, token, folders, rules, estimate);
        return true;
    }
    // Runs at once when the archive turned ready in between.
    archive->WhenReady(token, [server, token, folders, rules, estimate] {
        CoreLockGuard held;
        StartEventsLogsUpload(server, token, folders, rules, estimate);
    });
    return true;
}

bool MCActionsHandler::ActionCancelUpload(const std::string& token, const BencodedDict& /*request*/) {
    if (SyncManager* core = SyncManager::syncManager)
        if (const std::shared_ptr<TransferEventsArchiveController>& archive = core->GetEventsArchive())
            archive->CancelWhenReady(token);
    if (const std::shared_ptr<FeedbackUploads> uploads = Feedback::Get()) uploads->CancelUploads(token);
    return true;
}
