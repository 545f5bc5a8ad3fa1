#include "cloud/gs/GSFileHandle.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "cloud/gs/GSFSMetaImpl.h"
#include "util/print/LogPrint.h"

GSFileHandle::GSFileHandle(const std::string& path, std::optional<CloudTransport> transport)
    : CloudPartUploadHandle(path, std::move(transport)) {}

uint64_t GSFileHandle::GetModificationTime(IOResult*) {
    AssertFailed(GSFileHandleTraits::kSource, __LINE__, kAssertCode);
}

bool GSFileHandle::DeleteStreams() { AssertFailed(GSFileHandleTraits::kSource, __LINE__, kAssertCode); }

bool GSFileHandle::PutObject(GSConnection& connection, ByteVector&& data, const std::optional<GSMetadata>& metadata,
                             ErrorInfo* out) {
    auto put = metadata ? std::make_shared<GSPutObjectRequest>(ObjectName(), std::move(data), *metadata)
                        : std::make_shared<GSPutObjectRequest>(ObjectName(), std::move(data));
    return Send(connection, put, out);
}

bool GSFileHandle::PutWhole(ByteVector&& data, const FSMeta& meta, ErrorInfo* out) {
    return PutObject(*ConnectionForCall(), std::move(data), GSRequestMetadataOf(meta), out);
}

bool GSFileHandle::CopyFrom(const std::string& sourcePath, FileType sourceType) {
    return CopyTo(sourcePath, sourceType, FSMeta(), 0);
}

bool GSFileHandle::CopyFromWithMeta(const std::string& sourcePath, FileType sourceType, const FSMeta& meta) {
    return CopyTo(sourcePath, sourceType, meta, 0);
}

bool GSFileHandle::CopyTo(const std::string& sourcePath, FileType, const FSMeta& meta, unsigned flags) {
    Lock lock(this);
    const CloudPathT<std::string> source(sourcePath, false);
    // The copy request names its source inside this bucket: an object of
    // another bucket would be read as this bucket's object of the same name.
    if (!source.IsValid() || source.GetRoot() != cloudPath.GetRoot() || source.GetPath().empty()) {
        LogPrintMasked(LOG_FILES, "GS_HANDLE[%p][%s]: copy refused: source %s is not in this bucket",
                       static_cast<void*>(this), path_.c_str(), sourcePath.c_str());
        SetError(ErrorInfo(EXDEV, "the copy source is not in this bucket"), nullptr);
        return false;
    }
    const std::string& sourceName = source.GetPath();
    const std::shared_ptr<GSConnection> connection = ConnectionForCall();
    const std::optional<GSMetadata> given = GSRequestMetadataOf(meta);
    if ((flags & kCopyThroughAgent) == 0) {
        auto copy = given ? std::make_shared<GSCopyObjectRequest>(ObjectName(), sourceName, *given)
                          : std::make_shared<GSCopyObjectRequest>(ObjectName(), sourceName);
        return Send(*connection, copy, nullptr);
    }

    auto head = std::make_shared<GSHeadObjectRequest>(sourceName);
    if (!Send(*connection, head, nullptr)) return false;
    // Without a record of its own the copy keeps the source's metadata, as
    // the service's copy does.
    const GSMetadata metadata =
        given ? *given : GSMetadata(head->response.metadata.begin(), head->response.metadata.end());
    return CopyThroughAgent(*connection, sourceName, head->response.size, metadata);
}

bool GSFileHandle::CopyThroughAgent(GSConnection& connection, const std::string& sourceName, uint64_t n,
                                    const GSMetadata& metadata) {
    if (n <= kCopyRange) {
        auto get = std::make_shared<GSGetObjectRequest>(sourceName, 0, n);
        // An empty object has no range to ask for.
        if (n != 0 && !Send(connection, get, nullptr)) return false;
        if (get->response.data.size() != n) {
            SetError(ErrorInfo(EIO, "the copy source changed while it was read"), nullptr);
            return false;
        }
        return PutObject(connection, std::move(get->response.data), metadata, nullptr);
    }

    // One range in memory at a time: each becomes the part of its number.
    auto init = std::make_shared<GSInitMultipartUploadRequest>(ObjectName());
    if (!Send(connection, init, nullptr)) return false;
    const std::string uploadId = init->response.uploadId;
    std::vector<GSPart> parts;
    bool ok = true;
    for (uint64_t offset = 0, number = 1; ok && offset < n; offset += kCopyRange, ++number) {
        const uint64_t length = std::min(kCopyRange, n - offset);
        auto get = std::make_shared<GSGetObjectRequest>(sourceName, offset, length);
        ok = Send(connection, get, nullptr);
        if (ok && get->response.data.size() != length) {
            SetError(ErrorInfo(EIO, "the copy source changed while it was read"), nullptr);
            ok = false;
        }
        if (!ok) break;
        auto part = std::make_shared<GSUploadPartRequest>(ObjectName(), static_cast<int32_t>(number), uploadId,
                                                          std::move(get->response.data));
        ok = Send(connection, part, nullptr);
        if (ok) parts.push_back(part->response.part);
    }
    if (ok)
        ok =
            Send(connection,
                 std::make_shared<GSCompleteMultipartUploadRequest>(ObjectName(), uploadId, std::move(parts)), nullptr);
    if (!ok) {
        // The failure stays the handle's error; the abort only tidies up.
        connection.Request(std::make_shared<GSAbortMultipartUploadRequest>(ObjectName(), uploadId));
        return false;
    }
    // An upload begins without metadata: the record goes on by a copy of
    // the object onto itself.
    if (metadata.empty()) return true;
    return Send(connection, std::make_shared<GSCopyObjectRequest>(ObjectName(), ObjectName(), metadata, -1), nullptr);
}

WriteFSMetaResult GSFileHandle::WriteFSMeta(const FSMeta& meta, uint64_t, uint64_t guardTime, ErrorInfo* out) {
    Lock lock(this);
    WriteFSMetaResult result;
    if (!meta.HasImpl()) {
        SetError(ErrorInfo(EINVAL, "no metadata record to write"), out);
        return result;
    }
    const std::shared_ptr<GSConnection> connection = ConnectionForCall();
    const int64_t guard = guardTime == UINT64_MAX ? -1 : static_cast<int64_t>(guardTime);
    auto copy = std::make_shared<GSCopyObjectRequest>(ObjectName(), ObjectName(), *GSRequestMetadataOf(meta), guard);
    if (!Send(*connection, copy, out)) return result;
    result.success = true;
    // The copy is the object's new version: its time is what a later scan
    // reads, so it is reported rather than looked up again.
    if (copy->response.lastModified != -1) {
        result.time = WriteFSMetaResult::Time::kChanged;
        result.mtime = copy->response.lastModified;
    }
    return result;
}
