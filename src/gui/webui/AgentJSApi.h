#pragma once
// The command table the core keeps for the web UI and the desktop page: the
// base commands, the folder commands a user of the page needs (add and
// remove a folder, make a secret, read and change a folder's preferences;
// FolderJSApi), plus those of a machine the management console runs (files
// moving now, the console connection, the policy's rights of the local user,
// the storage folder of new folders, and the console's jobs that wait for a
// local path). "settings", "getsyncfolders" and "getsyncjobs" run the base
// handler first and add to its reply.
//
// Threads: handlers run on the caller's thread (the core thread for the web
// UI over HTTP, the desktop caller's thread otherwise) and hold the core lock
// for their whole run; the two path checks perform on a disk thread without
// it and complete on the core thread. The command table is written by the
// constructor only.

#include <cstdint>
#include <memory>
#include <string>

#include "gui/webui/FolderJSApi.h"

class AgentJSApi final : public FolderJSApi {
public:
    AgentJSApi();
    ~AgentJSApi() override;

private:
    uint32_t ApiGetActiveFiles(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetManagedClientState(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSettings(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetSettings(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetServerAddr(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetFoldersStoragePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetFoldersStoragePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetScheduler(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetPendingJobs(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetPendingJobPath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetSyncFolders(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiDisconnectTransfer(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiChangePathOfSyncFolder(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetSyncJobs(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);

    // The base handlers the three overrides run first.
    Handler baseSettings_;
    Handler baseGetSyncFolders_;
    Handler baseGetSyncJobs_;
};

// The one command object of the core.
std::shared_ptr<BaseJSApi> MakeAgentJSApi();
