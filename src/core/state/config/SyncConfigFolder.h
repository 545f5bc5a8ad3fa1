#pragma once
// What the configuration needs of one folder of the core: the synchronised
// folder implements it, so that sync.conf's "shared_folders" options reach
// its discovery, known hosts, archive and settings.

#include "errors/ErrorInfo.h"
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class SyncSecret;
class TransferSettings;

class BencodedDict;

class SyncConfigFolder {
public:
    // The folder's secret; null when it has none.
    virtual std::shared_ptr<SyncSecret> GetSecret() const = 0;
    virtual bool IsServiceFolder() const = 0;
    virtual bool IsDeletionPending() const = 0;
    // Discovery: search the local network.
    virtual void SetSearchLan(bool on) = 0;
    // The folder's own settings layer.
    virtual std::shared_ptr<TransferSettings> GetSettings() const = 0;
    virtual void SetUseTrash(bool on) = 0;
    virtual bool HasFilesController() const = 0;
    // Only with a files controller.
    virtual void SetTrashEnabled(bool on) = 0;
    virtual void SetOverwriteChanges(int32_t value) = 0;
    // Replaces the known-hosts list by the "host:port" entries, read as the
    // known_hosts setting is, and switches it on or off.
    virtual void SetKnownHosts(bool enabled, const std::vector<std::string>& entries) = 0;
    // A dictionary of folder settings, as the console pushes them.
    virtual ErrorInfo SetSettings(const BencodedDict& settings, uint32_t& changed) = 0;

protected:
    ~SyncConfigFolder() = default;
};
