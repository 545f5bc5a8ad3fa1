// The core object's script launcher: made at start-up, released at the
// teardown, and the one way the core's components run a script.

#include <memory>
#include <utility>

#include "core/transfer/ExecuteScriptJob.h"
#include "core/agent/FileSync.h"
#include "core/transfer/ScriptLauncher.h"
#include "logging/Log.h"

void SyncManager::CreateScriptLauncher() { scriptLauncher_ = std::make_shared<ScriptLauncher>(runContext_); }

void SyncManager::LaunchScript(std::unique_ptr<ExecuteScriptJob> job) {
    if (!scriptLauncher_) return;
    LogPrint(LOG_GENERAL, "SyncManager::LaunchScript executing script %s", job->GetJobName().c_str());
    scriptLauncher_->Launch(std::move(job));
}
