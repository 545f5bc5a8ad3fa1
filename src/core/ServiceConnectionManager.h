#pragma once
// stand-in until the connections layer exists: the server selection that
// picks one server of a list for a transfer.
//
// Threads: installed and asked on the core thread.

#include "core/FolderConfig.h"

class BaseTransfer;

class ServiceConnectionManager {
public:
    virtual ~ServiceConnectionManager() = default;
    // The server of the list the transfer uses; null when none is selected.
    virtual const FolderConfigServer* SelectServer(const BaseTransfer& transfer,
                                                   const FolderConfigServerList& servers) const = 0;

    // The process-wide selection; null while none is installed.
    static ServiceConnectionManager* Instance() { return instance_; }
    static void SetInstance(ServiceConnectionManager* manager) { instance_ = manager; }

private:
    static inline ServiceConnectionManager* instance_ = nullptr;
};
