#include "core/files/db/LoadMetadataJob.h"

#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "util/print/LogPrint.h"

LoadMetadataJob::LoadMetadataJob(SyncFilesController* fc, std::shared_ptr<const void> requester,
                                 ByteVector metadataKey, ByteVector partialKey, ByteVector partialIdent,
                                 std::vector<uint32_t> pieces, bool partialOnly, std::shared_ptr<Result> result,
                                 Callback callback)
    : BaseEntryJob(fc),
      requester_(std::move(requester)),
      metadataKey_(std::move(metadataKey)),
      partialKey_(std::move(partialKey)),
      partialIdent_(std::move(partialIdent)),
      pieces_(std::move(pieces)),
      partialOnly_(partialOnly),
      result_(std::move(result)),
      callback_(std::move(callback)) {
    if (!callback_ || !result_) AssertFailed(QS_ASSERT_SOURCE("fs/jobs/LoadMetadataJob"), __LINE__, kAssertCode);
}

LoadMetadataJob::~LoadMetadataJob() = default;

bool LoadMetadataJob::Perform(SyncFilesController* /*fc*/) {
    SyncDb* db = GetController()->Database().Get();
    if (db == nullptr) return true;
    if (!partialOnly_) result_->data = db->GetValue(metadataKey_);
    if (result_->data.empty()) {
        result_->data = db->GetPartialMeta(partialKey_, partialIdent_);
        result_->partial = !result_->data.empty();
    }
    // Either record counts: a full record found is found.
    found_ = !result_->data.empty();
    return true;
}

bool LoadMetadataJob::Complete(SyncFilesController* /*fc*/) {
    callback_(found_);
    return true;
}
