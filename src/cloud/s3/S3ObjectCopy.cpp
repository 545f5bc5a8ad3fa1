/*
 * Copies S3 objects on the server, either with one request that puts an object onto itself under
 * new metadata, or as a multipart upload filled by part copies. The multipart path initiates the
 * upload, plans the parts, keeps a window of requests in flight, gathers the results in part order
 * and completes the upload. Once an upload id exists, a failed step has to go through Abort before
 * the function returns. Both paths report errors through the handle they are given.
 */
#include "cloud/s3/S3ObjectCopy.h"

#include <deque>
#include <future>
#include <utility>

#include "cloud/s3/requests/S3MultipartRequests.h"
#include "cloud/s3/requests/S3ObjectRequests.h"

namespace {

// (n - 1) / partSize + 1 rounds up without overflowing near the top of the range; n 0 is kept out
// because n - 1 would wrap. For 2 TiB from 128 MiB the first count is 16384 parts, so the size
// doubles once to 256 MiB, which makes 8192.
uint64_t DoubledPartSize(uint64_t n, uint64_t partSize) {
    while (n != 0 && (n - 1) / partSize + 1 > 10000) partSize *= 2;
    return partSize;
}

void Abort(S3Connection& connection, const std::string& key, const std::string& uploadId) {
    // Its outcome changes nothing: a failed abort leaves the upload on the
    // server, the copy has failed either way.
    connection.Request(std::make_shared<S3AbortMultipartUploadRequest>(key, uploadId));
}

}  // namespace

// At 5 GiB the small size makes 1024 parts, so doubling only ever happens in the 128 MiB branch,
// above 1250 GiB.
uint64_t S3PartSize(uint64_t n) { return DoubledPartSize(n, n <= kS3SingleCopyLimit ? 5ull << 20 : 128ull << 20); }

uint64_t S3MetaUpdatePartSize(uint64_t n) { return DoubledPartSize(n, 128ull << 20); }

std::vector<S3CopyPart> S3CopyPartPlan(uint64_t n, uint64_t partSize) {
    std::vector<S3CopyPart> plan;
    if (n == 0 || partSize == 0) return plan;
    plan.reserve(static_cast<size_t>((n - 1) / partSize + 1));
    // With n 12 and partSize 5 the parts are (1, 0, 5), (2, 5, 5) and (3, 10, 2) as number, offset
    // and length.
    for (uint64_t offset = 0, number = 1; offset < n; offset += partSize, ++number)
        plan.push_back({static_cast<int64_t>(number), offset, std::min(partSize, n - offset)});
    return plan;
}

std::shared_ptr<S3UploadPartCopyRequest> MakeS3PartCopy(const std::string& key, const std::string& uploadId,
                                                        const std::string& sourceKey, const S3CopyPart& part,
                                                        int64_t guardTime) {
    return std::make_shared<S3UploadPartCopyRequest>(key, part.number, uploadId, sourceKey, part.offset, part.length,
                                                     guardTime);
}

bool S3MultipartCopy(S3Connection& connection, CloudHandle& handle, const std::string& key,
                     const std::string& sourceKey, uint64_t n, uint64_t partSize,
                     const std::optional<S3Metadata>& metadata, int64_t guardTime, ErrorInfo* out) {
    auto init = metadata ? std::make_shared<S3InitMultipartUploadRequest>(key, *metadata)
                         : std::make_shared<S3InitMultipartUploadRequest>(key);
    connection.Request(init);
    // A failed initiation leaves no upload id to work with, so this return has nothing to abort.
    if (handle.SetErrorFromResponse(init->response, out)) return false;
    const std::string uploadId = init->response.uploadId;

    const std::vector<S3CopyPart> plan = S3CopyPartPlan(n, partSize);
    std::vector<S3Part> parts;
    parts.reserve(plan.size());
    std::deque<std::future<std::shared_ptr<S3UploadPartCopyRequest>>> inFlight;
    std::shared_ptr<S3UploadPartCopyRequest> failed;
    size_t next = 0;
    while (next < plan.size() || !inFlight.empty()) {
        // Refills the window before each wait; once a part has failed nothing new starts and the
        // loop only drains the queue.
        while (!failed && next < plan.size() && inFlight.size() < kS3CopyWindow)
            inFlight.push_back(connection.RequestAsync(MakeS3PartCopy(key, uploadId, sourceKey, plan[next++], guardTime)));
        // After a failure next may stay short of the plan's end, so the loop condition alone would
        // never turn false.
        if (inFlight.empty()) break;
        // Waits for the oldest request, not the first to finish, so parts grows by ascending
        // number, the order S3 demands in the completion.
        std::shared_ptr<S3UploadPartCopyRequest> copied = inFlight.front().get();
        inFlight.pop_front();
        // After a failure the parts still in flight are waited for, so that
        // none of them lands in the upload after its abort.
        if (failed) continue;
        if (copied->response.IsError()) failed = std::move(copied);
        else parts.push_back(copied->response.part);
    }
    if (failed) {
        Abort(connection, key, uploadId);
        handle.SetErrorFromResponse(failed->response, out);
        return false;
    }
    auto complete = std::make_shared<S3CompleteMultipartUploadRequest>(key, uploadId, std::move(parts));
    connection.Request(complete);
    if (complete->response.IsError()) {
        Abort(connection, key, uploadId);
        handle.SetErrorFromResponse(complete->response, out);
        return false;
    }
    return true;
}

WriteFSMetaResult S3CopyOntoItself(S3Connection& connection, CloudHandle& handle, const std::string& key,
                                   const S3Metadata& metadata, int64_t guardTime, ErrorInfo* out) {
    auto copy = std::make_shared<S3CopyObjectRequest>(key, key, metadata, guardTime);
    connection.Request(copy);
    WriteFSMetaResult result;
    if (handle.SetErrorFromResponse(copy->response, out)) return result;
    result.success = true;
    // A reply without a time still counts as success; time and mtime then keep their defaults.
    if (copy->response.lastModified != -1) {
        result.time = WriteFSMetaResult::Time::kChanged;
        result.mtime = copy->response.lastModified;
    }
    return result;
}
