// Puts a transfer job into an agent's sync.dat while the agent is stopped,
// as the console will once it exists: a core runs on the agent's storage
// folder, loads its state, takes the new job, and its own final save writes
// every record back.
//
//   test_job_writer <storage> master <secret> <known host> <source> <post script>
//   test_job_writer <storage> slave <secret> <known host> <destination> <pre-move script> [<post script>]
//
// The jobs sign their commit entries, find the other agent at the known host
// only, and the receiving job moves its files in from a staging folder and
// deletes what the job does not know. Exit 0 when the job was stored.

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/CoreLock.h"
#include "core/CoreStateFile.h"
#include "core/FileSync.h"
#include "core/ScriptLauncher.h"
#include "core/SettingsFile.h"
#include "core/SyncConfig/SyncConfig.h"
#include "core/SyncMessageThread.h"
#include "crypto/FolderKey.h"
#include "logging/DebugOptions.h"
#include "transfer/MasterTransferJob.h"
#include "transfer/SlaveTransferJob.h"
#include "transfer/TransferJob.h"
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8)
        return Fail("usage: <storage> master|slave <secret> <known host> <path> <script> [<post script>]");
    const std::string storage = argv[1];
    const std::string kind = argv[2];
    const std::string secret = argv[3];
    const std::string knownHost = argv[4];
    const std::string path = argv[5];
    const std::string script = argv[6];
    const std::string postScript = argc == 8 ? argv[7] : std::string();
    if (kind != "master" && kind != "slave") return Fail("the kind is master or slave");
    if (kind == "master" && argc == 8) return Fail("a post script is the receiving kind's");

    CreateDebugOptions();
    if (!SetStoragePath(storage)) return Fail("storage folder refused");
    GetDebugOptions()->SetStorageFolder(storage);
    LoadSettingsFile();
    SyncMessageThread::Get();
    SyncManager::Create();
    SyncManager* core = SyncManager::syncManager;
    if (!core->Init(std::make_shared<SyncConfig>())) return Fail("the core did not start");
    while (SyncMessageThread::Get().GetLoopThread() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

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
            RegisterMasterTransferJobKind();
            params.jobType = TransferJob::kMasterJob;
        } else {
            SlaveTransferJob::RegisterKind();
            params.jobType = TransferJob::kSlaveJob;
            params.path = path;
            params.extra = 1;  // receives into a staging folder, then moves
        }
        if (params.folderKey == nullptr) return Fail("no folder key from the secret");
        TransferJob* job = TransferJob::Create(params);
        if (job != nullptr) {
            core->AddLoadedJob(job);
            ErrorInfo error;
            if (kind == "master") {
                stored = job->SetCommand(ShellCommand(script), &error) && job->AddPath(path, "", false, &error);
                if (stored) job->Commit();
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
