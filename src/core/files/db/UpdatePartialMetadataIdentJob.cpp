#include "core/files/db/UpdatePartialMetadataIdentJob.h"

#include <utility>

#include "core/files/controller/SyncFilesController.h"
#include "fs/storage/SyncDb.h"

UpdatePartialMetadataIdentJob::UpdatePartialMetadataIdentJob(SyncFilesController* fc, ByteVector key,
                                                             ByteVector oldIdent, ByteVector newIdent)
    : BaseEntryJob(fc), oldIdent_(std::move(oldIdent)), newIdent_(std::move(newIdent)), key_(std::move(key)) {}

UpdatePartialMetadataIdentJob::~UpdatePartialMetadataIdentJob() = default;

bool UpdatePartialMetadataIdentJob::Perform(SyncFilesController* /*fc*/) {
    SyncDb* db = GetController()->Database().Get();
    if (db == nullptr) return true;
    // A change still waiting to be flushed is the newest value.
    auto [payload, notPending] = db->GetPendingPartialMeta(key_, oldIdent_);
    if (notPending) payload = db->GetPartialMeta(key_, oldIdent_);
    if (payload.empty()) return true;
    // A waiting change would overwrite a direct write when it is flushed:
    // it is replaced instead. Otherwise the write goes in now, or with the
    // next flush when the database cannot take it now.
    if (notPending && db->WritePartialMetaNow(key_, newIdent_, payload)) return true;
    db->SetPartialMeta(key_, newIdent_, payload);
    return true;
}
