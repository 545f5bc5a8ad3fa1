#pragma once
// The metadata record kept with a blob: one text map whose entries travel
// as "x-ms-meta-" headers (the requests add and strip the prefix). It holds
// the POSIX mode, the times, the content hash and the owners of a
// synchronised file and converts them to and from the attribute record.
//
// Threads: no lock (CloudFSMetaImpl.h).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudFSMetaImpl.h"

class AzFSMetaImpl final : public CloudFSMetaImpl {
public:
    // All entries together, each counted as key + value + "x-ms-meta-".
    static constexpr size_t kMaxSize = 8192;
    static constexpr size_t kEntryOverhead = 10;

    AzFSMetaImpl();
    // The metadata list of a reply (names without the prefix): a later
    // duplicate does not replace an earlier entry, the size rule does not
    // apply, an empty name is skipped.
    explicit AzFSMetaImpl(const std::vector<std::pair<std::string, std::string>>& metadata);
    // "ctime", "mtime", "mode", "qvmhash" (upper-case hex), then the owners
    // of the ACL ids, each through Set: what the size rule refuses is left
    // out, later entries are still tried. An ACL that cannot travel is
    // skipped with a log line.
    AzFSMetaImpl(const Attributes& attributes, const ShareContext& ctx);
};
