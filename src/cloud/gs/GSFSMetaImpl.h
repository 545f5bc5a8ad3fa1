#pragma once
// The metadata record kept with a Google Storage object: one text map
// whose entries travel as user-metadata headers (the requests add and strip
// the prefix). It holds the POSIX mode, the times, the content hash and the
// owners of a synchronised file and converts them to and from the attribute
// record. The POSIX names other tools store ("goog-reserved-posix-mode" ...)
// are read as ours.
//
// Threads: no lock (CloudFSMetaImpl.h). The reserved-name table is
// read-only.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudFSMetaImpl.h"
#include "cloud/gs/GSRequest.h"
#include "fs/FSMeta.h"
#include "fs/FSMetaImplBase.h"

class GSFSMetaImpl final : public CloudFSMetaImpl {
public:
    // All entries together, each counted as key + value + 11.
    static constexpr size_t kMaxSize = 8192;
    static constexpr size_t kEntryOverhead = 11;

    GSFSMetaImpl();
    // The metadata list of a reply (names without the prefix): a reserved
    // name is read under its key, the first of a key wins, the size rule
    // does not apply, an empty name is skipped.
    explicit GSFSMetaImpl(const std::vector<std::pair<std::string, std::string>>& metadata);
    // "ctime", "mtime", "mode", "qvmhash" (upper-case hex), then the owners
    // of the ACL ids, each through Set: what the size rule refuses is left
    // out, later entries are still tried. An ACL that cannot travel is
    // skipped with a log line.
    GSFSMetaImpl(const Attributes& attributes, const ShareContext& ctx);

    // The entries as a request's metadata.
    GSMetadata GetRequestMetadata() const { return GSMetadata(map_.begin(), map_.end()); }

    // Stored name of other tools to the key of this record.
    static const std::map<std::string, std::string>& ReservedNames();
};

// The request metadata of the record an FSMeta holds; nothing when it holds
// none.
std::optional<GSMetadata> GSRequestMetadataOf(const FSMeta& meta);
