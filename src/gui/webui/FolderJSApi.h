#pragma once
// The folder commands of the HTML user interface, on the command frame:
// adding a folder (also with another folder's key), choosing and checking
// paths, removing a folder while keeping its files and deleting those files
// later, secrets, per-folder preferences and known hosts, moving a folder,
// the per-peer queue, archived files by hash, selective-sync marks and
// rescans. The desktop set (SyncJSApi) registers them all; the agent's set
// (AgentJSApi) the ones its page offers a user.
//
// Threads: as the frame. Handlers that touch core objects hold the core lock
// for their whole run; the preserved-paths list is guarded by the frame's API
// mutex (lock order: the core lock, then the API mutex). The command table
// is written by the constructors only.

#include <cstdint>
#include <string>
#include <vector>

#include "gui/webui/BaseJSApi.h"

class BaseTransfer;

class FolderJSApi : public BaseJSApi {
public:
    ~FolderJSApi() override;

    // Folder lookup by "id": among the jobs when "isfolder" parses as false,
    // else among the active folders; null when nothing matches. Core lock held.
    static BaseTransfer* FindFolderForRequest(const BencodedDict& request);
    // Free bytes for a path: the nearest existing folder on its way to the
    // root; a cloud path has no limit.
    static int64_t GetAvailableSpace(const std::string& path);

    // A copy of the paths whose files removefolder kept.
    std::vector<std::string> PreservedPaths() const;

protected:
    FolderJSApi();

    // Every folder command.
    void RegisterFolderCommands();
    // What a user of the agent's page does with folders: add one (with a
    // new or a given secret), make a secret, read and change a folder's
    // preferences (pause and resume among them), remove one keeping its files.
    void RegisterPageFolderCommands();

private:
    uint32_t ApiAddSyncFolder(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetSuggestedPath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiCreateTempFolder(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetFoldersStoragePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetFoldersStoragePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiRemoveFolder(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSecret(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiFolderPref(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetFolderPref(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiKnownHosts(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetKnownHosts(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiUpdatePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiQueue(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiGetArchiveFilePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiDeletePath(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiSetFileMode(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);
    uint32_t ApiRescanFolder(const BencodedDict& request, BencodedDict& reply, SyncApiActionSource source);

    // Guarded by ApiMutex().
    std::vector<std::string> preservedPaths_;
};
