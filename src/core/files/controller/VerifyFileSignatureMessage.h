#pragma once
// The check of a peer's batch of entries against the folder key, on a worker
// of the core's pool; the batch goes back to its controller on the core
// thread, where batches are taken in strictly in arrival order.
//
// Threads: Perform runs on a worker and reads only the batch's entries, the
// folder key and the folder context; it writes the batch's allValid,
// validBits and checked, which the core thread reads only once Complete (core
// thread) has set done. Everything else of a batch is core-thread state.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/files/controller/SyncFilesController.h"
#include "fs/PackedEntryBatch.h"
#include "fs/SyncFileEntry.h"
#include "fs/Worker.h"
#include "util/memory/ByteVector.h"

class FolderKey;
class ShareContext;
class SyncPeer;

struct RemoteIntake::VerifyFilesInfo {
    // The verification job has completed.
    bool done = false;
    // Every entry passed (or nothing needed a check).
    bool allValid = false;
    // The entries were really looked at: a job cancelled before it ran
    // leaves this clear, and the batch is verified again.
    bool checked = false;
    std::shared_ptr<SyncPeer> peer;
    // Packed: up to a thousand batches may wait.
    PackedEntryBatch files;
    // One bit per entry, 1 = valid; empty until an entry fails.
    std::vector<bool> validBits;
};

class VerifyFileSignatureMessage final : public Worker::Job {
public:
    // The job monitor's "merging_tree" activity.
    static constexpr int32_t kActivity = 3;

    // Verifies only when the folder signs entries now.
    VerifyFileSignatureMessage(SyncFilesController& fc, std::shared_ptr<SyncFilesController::VerifyFilesInfo> batch);

    bool Perform() override;
    // A cancelled job completes without Perform; its batch is verified again.
    bool Cancel() { return true; }
    bool Complete() override;
    std::string GetActivityInfo() const override { return "Verifying metadata signature"; }
    const char* GetName() override { return "VerifyFileSignatureMessage"; }

private:
    bool verify_;
    // Weak: a job still queued when the core stops may be deleted on a
    // worker, which must never be where a controller goes away.
    std::weak_ptr<SyncFilesController> controller_;
    std::shared_ptr<SyncFilesController::VerifyFilesInfo> batch_;
    std::shared_ptr<FolderKey> key_;
    std::shared_ptr<const ShareContext> context_;
    ByteVector logName_;
};
