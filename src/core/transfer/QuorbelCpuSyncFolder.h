#pragma once
// The synchronised folder that remote functions send files from and receive
// files into. Its requests read the folder's tree hash, which they may only
// trust while the folder is at rest: a folder still indexing refuses the
// send side, one still taking data from its peers the receive side. Stored
// in sync.dat as folder type 1 without the service-folder mark.
//
// Threads: core thread, like every transfer.

#include <list>
#include <memory>
#include <string>

#include "core/transfer/SyncFolder.h"
#include "util/memory/ByteVector.h"

class QuorbelCpuSyncFolder : public SyncFolder {
public:
    explicit QuorbelCpuSyncFolder(std::shared_ptr<RunContext> context);
    ~QuorbelCpuSyncFolder() override;

    // Full paths of the files and streams below the root with content and
    // pieces still missing, in walk order.
    std::list<std::string> GetIncompleteFiles() const;
    // The root's tree hash once nothing is left to receive; throws
    // std::runtime_error "busy receiving data" before.
    const ByteVector& GetTreeHashForReceive();
    // The root's tree hash once the folder is indexed; throws
    // std::runtime_error "busy indexing folder" before.
    const ByteVector& GetTreeHashForSend();
    // The hash last handed out.
    const ByteVector& GetCachedTreeHash() const { return treeHash; }

protected:
    bool IsServiceFolderRecord() const override { return false; }

private:
    const ByteVector& TakeTreeHash();
    bool IsReceivingData() const;
    bool IsIndexingData() const;

    ByteVector treeHash;
};
