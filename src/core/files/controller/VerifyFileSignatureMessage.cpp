// Signature checks of a peer's batch on a worker of the core's pool.

#include "core/files/controller/VerifyFileSignatureMessage.h"

#include <utility>

#include "crypto/FolderKey.h"
#include "fs/ShareContext.h"
#include "util/print/LogPrint.h"

VerifyFileSignatureMessage::VerifyFileSignatureMessage(SyncFilesController& fc,
                                                       std::shared_ptr<SyncFilesController::VerifyFilesInfo> batch)
    : controller_(fc.weak_from_this()), batch_(std::move(batch)), context_(fc.GetShareContextShared()),
      logName_(fc.LogName()) {
    verify_ = context_ && context_->signFilesMode != 0;
    if (context_) key_ = context_->folderKey;
}

bool VerifyFileSignatureMessage::Perform() {
    SyncFilesController::VerifyFilesInfo& batch = *batch_;
    batch.allValid = true;
    batch.validBits.clear();
    if (verify_) {
        const size_t count = batch.files.Size();
        SyncFileEntry entry;
        for (size_t i = 0; i < count; ++i) {
            batch.files.Get(i, entry);
            if (key_ && key_->VerifyEntrySignature(entry, *context_)) continue;
            const auto text = entry.GetFullPathFmt();
            LogPrintMasked(LOG_FILES, "FC[%R]: failed to verify signature of remote file \"%O\"", &logName_,
                           text.get());
            if (batch.validBits.empty()) batch.validBits.assign(count, true);
            batch.validBits[i] = false;
            batch.allValid = false;
        }
    }
    batch.checked = true;
    return true;
}

bool VerifyFileSignatureMessage::Complete() {
    batch_->done = true;
    if (std::shared_ptr<SyncFilesController> fc = controller_.lock()) fc->Intake().CheckPendingVerifiedFiles();
    return true;
}
