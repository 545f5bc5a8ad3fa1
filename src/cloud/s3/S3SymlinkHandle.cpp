/*
 * Stores a symbolic link as an S3 object whose body is the link target and whose user metadata
 * comes from the caller's FSMeta. Create is the case without metadata, and both ways of creating
 * end in a single put request. The open, read, write, seek, truncate and copy operations do not
 * apply to a link and end in an assertion instead of an error result.
 */
#include "cloud/s3/S3SymlinkHandle.h"

#include <memory>

#include "cloud/s3/S3DirectoryEnumImpl.h"
#include "cloud/s3/requests/S3ObjectRequests.h"
#include "core/errors/SyncErrors.h"
#include "fs/FSMeta.h"
#include "fs/FSMetaImplBase.h"
#include "util/print/LogPrint.h"

namespace {

constexpr const char* kS3SymlinkHandleSource = QS_ASSERT_SOURCE("cloud/s3/S3SymlinkHandle");

}  // namespace

bool S3SymlinkHandle::Create(const CreateArg& arg, ErrorInfo* out) { return CreateWithMeta(arg, FSMeta(), out); }

bool S3SymlinkHandle::CreateWithMeta(const CreateArg& arg, const FSMeta& meta, ErrorInfo* out) {
    const std::string& target = arg.linkTarget;
    // Checked before a connection is obtained, so a target that is too long fails without a
    // request; one of exactly kS3MaxLinkSize bytes still passes.
    if (target.size() > kS3MaxLinkSize) {
        SetError(ErrorInfo(SE_FS_INVALID_SYMLINK, kS3LinkTooLongText), out);
        return false;
    }
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    ByteVector body(target);
    std::shared_ptr<S3PutObjectRequest> put;
    // The record is reached through -> only behind this test. Its entries are copied into the
    // request's metadata.
    if (meta.HasImpl()) {
        const FSMetaImplBase::Map& map = meta->GetMap();
        put = std::make_shared<S3PutObjectRequest>(GetKey(), std::move(body), S3Metadata(map.begin(), map.end()));
    } else {
        put = std::make_shared<S3PutObjectRequest>(GetKey(), std::move(body));
    }
    return Send(*connection, put, out);
}

// No value is returned here or in the methods below, which relies on AssertFailed not coming back.
bool S3SymlinkHandle::Open(OpenMode, bool, int, int, bool) { AssertFailed(kS3SymlinkHandleSource, 30, kAssertCode); }

uint32_t S3SymlinkHandle::Read(void*, uint32_t) { AssertFailed(kS3SymlinkHandleSource, 32, kAssertCode); }

uint32_t S3SymlinkHandle::ReadAt(void*, uint32_t, uint64_t, IOResult*) {
    AssertFailed(kS3SymlinkHandleSource, 35, kAssertCode);
}

uint32_t S3SymlinkHandle::Write(const void*, uint32_t) { AssertFailed(kS3SymlinkHandleSource, 39, kAssertCode); }

uint32_t S3SymlinkHandle::WriteAt(const void*, uint32_t, uint64_t, IOResult*) {
    AssertFailed(kS3SymlinkHandleSource, 42, kAssertCode);
}

bool S3SymlinkHandle::Truncate(uint64_t, ErrorInfo*) { AssertFailed(kS3SymlinkHandleSource, 46, kAssertCode); }

bool S3SymlinkHandle::Seek(uint64_t) { AssertFailed(kS3SymlinkHandleSource, 48, kAssertCode); }

bool S3SymlinkHandle::CopyFrom(const std::string&, FileType) { AssertFailed(kS3SymlinkHandleSource, 50, kAssertCode); }
