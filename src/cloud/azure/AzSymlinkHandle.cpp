/*
 * Creates a symbolic link as one blob whose contents are the link's target text, sent in a single
 * whole-blob write. Create is CreateWithMeta with a default FSMeta. Opening, reading, writing,
 * truncating, seeking and copying as on a file are no operations of a link here and end in a
 * failed assertion.
 */
#include "cloud/azure/AzSymlinkHandle.h"

#include <memory>

#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/requests/AzBlobRequests.h"
#include "core/errors/SyncErrors.h"
#include "fs/FSMeta.h"
#include "fs/FSMetaImplBase.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kAzSymlinkHandleSource = QS_ASSERT_SOURCE("cloud/azure/AzSymlinkHandle");

}  // namespace

bool AzSymlinkHandle::Create(const CreateArg& arg, ErrorInfo* out) { return CreateWithMeta(arg, FSMeta(), out); }

bool AzSymlinkHandle::CreateWithMeta(const CreateArg& arg, const FSMeta& meta, ErrorInfo* out) {
    const std::string& target = arg.linkTarget;
    // Checked before a connection is taken, so a target that is too long fails without a request.
    // A target of exactly kAzMaxLinkSize bytes is still accepted.
    if (target.size() > kAzMaxLinkSize) {
        SetError(ErrorInfo(SE_FS_INVALID_SYMLINK, kAzLinkTooLongText), out);
        return false;
    }
    const std::shared_ptr<AzConnection> connection = ConnectionForCall();
    // The metadata map is read only when the FSMeta has an implementation; otherwise the request's
    // default, an empty map, applies and no metadata header is set.
    auto put = meta.HasImpl() ? std::make_shared<AzPutBlobRequest>(GetBlobName(), ByteVector(target), meta->GetMap())
                              : std::make_shared<AzPutBlobRequest>(GetBlobName(), ByteVector(target));
    return Send(*connection, put, out);
}

bool AzSymlinkHandle::Open(OpenMode, bool, int, int, bool) { AssertFailed(kAzSymlinkHandleSource, 30, kAssertCode); }

uint32_t AzSymlinkHandle::Read(void*, uint32_t) { AssertFailed(kAzSymlinkHandleSource, 32, kAssertCode); }

uint32_t AzSymlinkHandle::ReadAt(void*, uint32_t, uint64_t, IOResult*) {
    AssertFailed(kAzSymlinkHandleSource, 35, kAssertCode);
}

uint32_t AzSymlinkHandle::Write(const void*, uint32_t) { AssertFailed(kAzSymlinkHandleSource, 39, kAssertCode); }

uint32_t AzSymlinkHandle::WriteAt(const void*, uint32_t, uint64_t, IOResult*) {
    AssertFailed(kAzSymlinkHandleSource, 42, kAssertCode);
}

bool AzSymlinkHandle::Truncate(uint64_t, ErrorInfo*) { AssertFailed(kAzSymlinkHandleSource, 46, kAssertCode); }

bool AzSymlinkHandle::Seek(uint64_t) { AssertFailed(kAzSymlinkHandleSource, 48, kAssertCode); }

bool AzSymlinkHandle::CopyFrom(const std::string&, FileType) { AssertFailed(kAzSymlinkHandleSource, 50, kAssertCode); }
