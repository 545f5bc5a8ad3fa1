/*
 * Sends whole-object PUTs, copies and metadata updates for one S3 object. The copy entry points
 * all lead to CopyTo, which learns the source's size with a HEAD and then picks a download and
 * PUT, a multipart copy or a single copy request. WriteFSMeta makes the same choice between one
 * copy and part copies, with the object as its own source. Failures are reported through the
 * handle's error and a false result.
 */
#include "cloud/s3/S3FileHandle.h"

#include <cerrno>
#include <utility>

#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/S3ObjectCopy.h"
#include "cloud/s3/requests/S3ObjectRequests.h"

namespace {

// Through the agent the whole object is held in memory.
constexpr uint64_t kMaxCopyThroughAgent = 1ull << 31;

}  // namespace

S3FileHandle::S3FileHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudPartUploadHandle(path, std::move(transport)) {}

bool S3FileHandle::PutObject(ByteVector&& data, const std::optional<S3Metadata>& metadata, ErrorInfo* out) {
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    // Without metadata the request is built without any, which is not the same as passing on an
    // empty set.
    auto put = metadata ? std::make_shared<S3PutObjectRequest>(GetKey(), std::move(data), *metadata)
                        : std::make_shared<S3PutObjectRequest>(GetKey(), std::move(data));
    return Send(*connection, put, out);
}

bool S3FileHandle::PutWhole(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) {
    return PutObject(std::move(data), S3RequestMetadataOf(meta), out);
}

bool S3FileHandle::CopyFrom(const std::string& sourcePath, FileType sourceType) {
    return CopyTo(sourcePath, sourceType, FSMeta(), 0);
}

bool S3FileHandle::CopyFromWithMeta(const std::string& sourcePath, FileType sourceType, const FSMeta& meta) {
    return CopyTo(sourcePath, sourceType, meta, 0);
}

bool S3FileHandle::CopyTo(const std::string& sourcePath, FileType, const FSMeta& meta, unsigned flags) {
    // Held across every request below, so a long copy keeps other users of this handle's lock
    // waiting.
    Lock lock(this);
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    const CloudPathT<std::string> source(sourcePath, false);
    const std::string& sourceKey = source.GetPath();
    // The copy requests name their source inside the connection's bucket:
    // an object of another storage is read through a connection of its own.
    const bool sameStorage = source.GetRoot() == cloudPath.GetRoot();
    // The HEAD and the GET go through reader, while the write goes through connection; they differ
    // only when the source has another root.
    const std::shared_ptr<S3Connection> reader = sameStorage ? connection : MakeConnection(source);
    if (!sameStorage) flags |= kCopyThroughAgent;

    auto head = std::make_shared<S3HeadObjectRequest>(sourceKey);
    if (!Send(*reader, head, nullptr)) return false;
    const uint64_t n = head->response.size;
    // Without a record of its own the copy keeps the source's metadata,
    // also where it is not one copy request (which keeps it by itself).
    const std::optional<S3Metadata> given = S3RequestMetadataOf(meta);
    // The PUT and the multipart copy create a new object and carry over no metadata by themselves,
    // so they need the source's set spelled out. The single copy request further down uses given
    // instead and lets S3 keep the metadata.
    const S3Metadata metadata =
        given ? *given : S3Metadata(head->response.metadata.begin(), head->response.metadata.end());

    if ((flags & kCopyThroughAgent) != 0) {
        // The limit itself is refused: 2147483648 bytes fail with EFBIG, one byte less is copied.
        // The test comes before the GET, so nothing is downloaded for an object that is too large.
        if (n >= kMaxCopyThroughAgent) {
            SetError(ErrorInfo(EFBIG, "too large to copy through the agent"), nullptr);
            return false;
        }
        auto get = std::make_shared<S3GetObjectRequest>(sourceKey);
        if (!Send(*reader, get, nullptr)) return false;
        return PutObject(std::move(get->response.data), metadata, nullptr);
    }
    // An empty object has no part to copy: one copy request serves.
    if (n != 0 && ((flags & kCopyMultipart) != 0 || n > kS3SingleCopyLimit))
        return S3MultipartCopy(*connection, *this, GetKey(), sourceKey, n, S3PartSize(n), metadata, -1, nullptr);
    auto copy = given ? std::make_shared<S3CopyObjectRequest>(GetKey(), sourceKey, *given)
                      : std::make_shared<S3CopyObjectRequest>(GetKey(), sourceKey);
    return Send(*connection, copy, nullptr);
}

WriteFSMetaResult S3FileHandle::WriteFSMeta(const FSMeta& meta, uint64_t size, uint64_t guardTime, ErrorInfo* out) {
    Lock lock(this);
    const std::optional<S3Metadata> metadata = S3RequestMetadataOf(meta);
    // Refused before any request is sent: there is no record to replace the object's metadata
    // with.
    if (!metadata) {
        SetError(ErrorInfo(EINVAL, "no metadata record to write"), out);
        return WriteFSMetaResult();
    }
    const std::shared_ptr<S3Connection> connection = ConnectionForCall();
    // A guardTime with all bits set becomes -1, the value CopyTo passes for a copy without a
    // guard.
    const int64_t guard = static_cast<int64_t>(guardTime);
    // The size is the caller's and no HEAD checks it here. An object of exactly kS3SingleCopyLimit
    // bytes still takes the single copy.
    if (size <= kS3SingleCopyLimit) return S3CopyOntoItself(*connection, *this, GetKey(), *metadata, guard, out);
    // On this path only success is filled in; the other fields keep their defaults.
    WriteFSMetaResult result;
    result.success = S3MultipartCopy(*connection, *this, GetKey(), GetKey(), size, S3MetaUpdatePartSize(size),
                                     metadata, guard, out);
    return result;
}
