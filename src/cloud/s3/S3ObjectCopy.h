#pragma once
// Server-side copies of S3 objects: the part-size rules, the plan of part
// copies, the multipart copy that runs them in a bounded window, and the
// copy of an object onto itself that replaces its metadata (file and
// folder handles alike).
//
// Threads: the caller's; the part copies run on the HTTP client's
// connections while the caller waits for them in part order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/CloudHandle.h"
#include "cloud/s3/S3Connection.h"
#include "cloud/s3/requests/S3PartRequests.h"

// Objects up to this size are copied with one request.
inline constexpr uint64_t kS3SingleCopyLimit = 5ull << 30;
// Part copies in flight at once.
inline constexpr size_t kS3CopyWindow = 16;

// Copies of n bytes: 5 MiB up to 5 GiB, else 128 MiB, doubled while that
// makes more than 10,000 parts.
uint64_t S3PartSize(uint64_t n);
// Metadata updates by part copies: from 128 MiB, doubled likewise.
uint64_t S3MetaUpdatePartSize(uint64_t n);

struct S3CopyPart {
    int64_t number = 0;  // from 1
    uint64_t offset = 0;
    uint64_t length = 0;
};
// Parts 1 .. ceil(n / partSize): part k from (k - 1) x partSize, the last
// one shorter. Empty for n 0.
std::vector<S3CopyPart> S3CopyPartPlan(uint64_t n, uint64_t partSize);
// The request that copies one part of sourceKey into the upload; guardTime
// -1: unconditional.
std::shared_ptr<S3UploadPartCopyRequest> MakeS3PartCopy(const std::string& key, const std::string& uploadId,
                                                        const std::string& sourceKey, const S3CopyPart& part,
                                                        int64_t guardTime);

// Initiates an upload of key (with the metadata when given), copies the n
// bytes of sourceKey into it in parts of partSize, at most kS3CopyWindow in
// flight, and completes it. A failed part stops new ones, waits for those
// in flight and aborts the upload; so does a failed completion. The failing
// response's error goes to the handle and out.
bool S3MultipartCopy(S3Connection& connection, CloudHandle& handle, const std::string& key,
                     const std::string& sourceKey, uint64_t n, uint64_t partSize,
                     const std::optional<S3Metadata>& metadata, int64_t guardTime, ErrorInfo* out);

// One copy request of key onto itself with the metadata replaced, while the
// object is unmodified since guardTime (-1: no guard). Written with the new
// modification time the reply gives, or failed with the error in the
// handle and out.
WriteFSMetaResult S3CopyOntoItself(S3Connection& connection, CloudHandle& handle, const std::string& key,
                                   const S3Metadata& metadata, int64_t guardTime, ErrorInfo* out);
