// Puts a transfer job into an agent's sync.dat while the agent is stopped,
// as the console will once it exists: a core runs on the agent's storage
// folder, loads its state, takes the new job, and its own final save writes
// every record back.
//
//   test_job_writer <storage> master <secret> <known host> <source> <post script> [<reference peers>]
//   test_job_writer <storage> continuous <secret> <known host> <source folder> <post script>
//   test_job_writer <storage> slave <secret> <known host> <destination> <pre-move script> [<post script>]
//   test_job_writer <storage> complete
//
// The jobs sign their commit entries, find the other agent at the known host
// only, and the receiving job moves its files in from a staging folder and
// deletes what the job does not know; with an empty pre-move script it
// receives straight into its destination. A continuous master distributes
// its source folder as it changes and needs no commit. A master given reference peers (the
// text of "transfer_priority_peers", possibly empty) deletes its synced
// files. The slave kind prints the agent's peer id ("peer id: " and 40 hex
// digits). "complete" completes every seeding master as the console does,
// stored as when the agent stops while the complete script runs: the agent
// runs it again at its next start. Exit 0 when the job was stored.

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/base/CoreLock.h"
#include "core/state/CoreStateFile.h"
#include "core/agent/FileSync.h"
#include "core/transfer/ScriptLauncher.h"
#include "core/state/SettingsFile.h"
#include "core/state/config/SyncConfig.h"
#include "core/base/SyncMessageThread.h"
#include "crypto/FolderKey.h"
#include "logging/DebugOptions.h"
#include "core/transfer/MasterTransferJob.h"
#include "core/transfer/SlaveTransferJob.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/bencoding.h"

namespace {

BencodedDict ShellCommand(const std::string& script) {
    BencodedDict command;
    BencodedDict& linux = command.InsertDict("linux");
    linux.InsertString("shell", "/bin/sh");
    linux.InsertString("ext", "sh");
    linux.InsertString("script", script.data(), static_cast<int64_t>(script.size()));
    return command;
}

int Fail(const char* what) {
    std::fprintf(stderr, "job writer: %s\n", what);
    return 1;
}

// Every seeding master stops in its complete script.
bool CompleteMasters(SyncManager& core) {
    bool any = false;
    CoreLockGuard lock;
    for (BaseTransfer* transfer : core.GetTransfers()) {
        auto* job = dynamic_cast<MasterTransferJob*>(transfer);
        if (job == nullptr || job->GetJobStateValue() != JobState::SEEDING) continue;
        job->EndTransfer(JobState::EXECUTING_COMPLETE_SCRIPT);
        any = true;
    }
    return any;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 2 ? argv[2] : std::string();
    if ((argc != 7 && argc != 8) && !(argc == 3 && kind == "complete"))
        return Fail("usage: <storage> master|slave <secret> <known host> <path> <script> [<post script>|<peers>]"
                    " or <storage> complete");
    const std::string storage = argv[1];
    const std::string secret = argc > 3 ? argv[3] : std::string();
    const std::string knownHost = argc > 4 ? argv[4] : std::string();
    const std::string path = argc > 5 ? argv[5] : std::string();
    const std::string script = argc > 6 ? argv[6] : std::string();
    const std::string postScript = argc == 8 && kind == "slave" ? argv[7] : std::string();
    const bool deletesSynced = argc == 8 && kind == "master";
    const std::string referencePeers = deletesSynced ? argv[7] : std::string();
    if (kind != "master" && kind != "continuous" && kind != "slave" && kind != "complete")
        return Fail("the kind is master, continuous, slave or complete");
    if (kind == "continuous" && argc != 7) return Fail("a continuous master takes no eighth argument");

    CreateDebugOptions();
    if (!SetStoragePath(storage)) return Fail("storage folder refused");
    GetDebugOptions()->SetStorageFolder(storage);
    LoadSettingsFile();
    SyncMessageThread::Get();
    SyncManager::Create();
    SyncManager* core = SyncManager::syncManager;
    if (!core->Init(std::make_shared<SyncConfig>())) return Fail("the core did not start");
    while (SyncMessageThread::Get().GetLoopThread() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (kind == "complete") {
        const bool completed = CompleteMasters(*core);
        core->Shutdown();
        const bool saved = !core->StateSaveFailedAtShutdown();
        SyncManager::Destroy();
        if (!completed) return Fail("no seeding master");
        if (!saved) return Fail("sync.dat was not written");
        return 0;
    }

    bool stored = false;
    {
        CoreLockGuard lock;
        auto settings = std::make_shared<BencodedDict>();
        // Signed commit entries, checked by the receiver; both ends must agree.
        settings->InsertInt64("transfer_job_sign_files", 1);
        settings->InsertString("folder_defaults.known_hosts", knownHost.c_str());
        settings->InsertInt64("folder_defaults.use_tracker", 0);
        settings->InsertInt64("folder_defaults.use_relay", 0);
        settings->InsertInt64("folder_defaults.lan_discovery_mode", 0);
        if (kind == "slave") settings->InsertInt64("folder_defaults.delete_unknown_files", 1);
        if (deletesSynced) {
            settings->InsertInt64("delete_synced_files", 1);
            settings->InsertString("transfer_priority_peers", referencePeers.c_str());
        }
        if (kind == "slave") std::printf("peer id: %s\n", core->GetStateFile().GetPeerId().ToString().c_str());

        JobCreationParams params;
        params.runContext = core->GetRunContext();
        params.folderKey = FolderKey::Create(secret, 2);
        // Receivers hold the read-only form of the secret, as the console
        // hands it to them: they fetch files, they never write any.
        if (params.folderKey && kind == "slave") params.folderKey = params.folderKey->CreateReadOnlyCopy();
        // The job's identity among its peers is the agent's own.
        if (params.folderKey) params.folderKey->FormatShortPeerId(core->GetStateFile().GetPeerId());
        params.settings = settings;
        params.scriptLauncher = core->GetScriptLauncher();
        BaseTransfer::MCInfo info;
        info.jid = 1;
        info.jrid = 1;
        params.mcInfo = &info;
        if (kind == "master") {
            params.jobType = TransferJob::kMasterJob;
        } else if (kind == "continuous") {
            params.jobType = TransferJob::kContinuousMasterJob;
            params.path = path;
        } else {
            params.jobType = TransferJob::kSlaveJob;
            params.path = path;
            // Receives into a staging folder and moves after the pre-move script.
            params.extra = script.empty() ? 0 : 1;
        }
        if (params.folderKey == nullptr) return Fail("no folder key from the secret");
        TransferJob* job = TransferJob::Create(params);
        if (job != nullptr) {
            core->AddLoadedJob(job);
            ErrorInfo error;
            if (kind == "master") {
                stored = job->SetCommand(ShellCommand(script), &error) && job->AddPath(path, "", false, &error);
                if (stored) job->Commit();
            } else if (kind == "continuous") {
                stored = job->SetCommand(ShellCommand(script), &error);
            } else if (script.empty()) {
                stored = postScript.empty() || job->SetCommand(ShellCommand(postScript), &error);
            } else {
                stored = static_cast<SlaveTransferJob*>(job)->SetPreMoveCommand(ShellCommand(script), &error);
                if (stored && !postScript.empty()) stored = job->SetCommand(ShellCommand(postScript), &error);
            }
        }
    }
    core->Shutdown();
    const bool saved = !core->StateSaveFailedAtShutdown();
    SyncManager::Destroy();
    if (!stored) return Fail("the job was refused");
    if (!saved) return Fail("sync.dat was not written");
    return 0;
}
