#pragma once
// The metadata record kept with an S3 object: one text map whose entries
// travel as "x-amz-meta-" headers (the requests add and strip the prefix).
// It holds the POSIX mode, the times, the content hash and the owners of a
// synchronised file and converts them to and from the attribute record.
//
// Threads: no lock (CloudFSMetaImpl.h). The alias table is read-only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudFSMetaImpl.h"
#include "cloud/s3/S3Request.h"
#include "fs/FSMeta.h"
#include "fs/FSMetaImplBase.h"

class S3FSMetaImpl final : public CloudFSMetaImpl {
public:
    // All entries together, each counted as key + value + "x-amz-meta-".
    static constexpr size_t kMaxSize = 2048;
    static constexpr size_t kEntryOverhead = kS3MetaPrefix.size();

    S3FSMetaImpl();
    // The metadata list of a response (names without the prefix). Names
    // other tools write ("file-owner" ...) are read as ours; a later
    // duplicate does not replace an earlier entry; the size rule does not
    // apply. An empty name is skipped.
    explicit S3FSMetaImpl(const std::vector<std::pair<std::string, std::string>>& metadata);
    // "ctime", "mtime", "mode", "qvmhash", then the owners of the ACL ids,
    // in that order, each through Set: what the size rule refuses is left
    // out. An ACL that cannot travel is skipped with a log line.
    S3FSMetaImpl(const Attributes& attributes, const ShareContext& ctx);

    // "qvmhash": lower-case hex, "-", the piece count (0 too).
    bool SetHash(const ByteVector& hash, uint32_t pieceCount) override;

    // The entries as a request's metadata.
    S3Metadata GetRequestMetadata() const { return S3Metadata(map_.begin(), map_.end()); }
};

// The request metadata of the record an FSMeta holds; nothing when it holds
// none.
std::optional<S3Metadata> S3RequestMetadataOf(const FSMeta& meta);
