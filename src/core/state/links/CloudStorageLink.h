#pragma once
// What the core asks of the cloud storage registry, which lives in a library
// above it: the program hands the registry in at start
// (SetCloudStorageLink); the core gives it the run context, makes it the
// owner of the state file's "cloud" entry, hands it the configuration file's
// storages once the state is read, ticks it every second and shuts it down.
// A folder's start asks it for the uploads it records under the folder.
// Without one the "cloud" entry is kept as read.
//
// Threads: set before the core starts; the calls run on the core thread.

#include <memory>
#include <string>
#include <vector>

#include "core/state/CoreStateFile.h"
#include "crypto/Secrets.h"

struct RunContext;

class CloudStorageLink : public CoreStateSection {
public:
    ~CloudStorageLink() override = default;
    virtual void Init(const std::shared_ptr<RunContext>& context) = 0;
    // Entries in the console's form, stored as kept credentials.
    virtual void StoreStorages(const std::vector<std::shared_ptr<Secrets::BencodedDictWipe>>& storages) = 0;
    // True when the registry changed what the "cloud" entry holds in a way
    // a restart must find (an upload begun or ended): the state is then
    // saved at once, not at the next interval.
    virtual bool SecondsTick() = 0;
    // The keys (objects' cloud paths) of the unfinished uploads recorded
    // under prefix, in key order.
    virtual std::vector<std::string> UploadsUnder(const std::string& prefix) const = 0;
    virtual void Shutdown() = 0;
};

// Null leaves the core without a registry.
void SetCloudStorageLink(CloudStorageLink* link);
CloudStorageLink* GetCloudStorageLink();
