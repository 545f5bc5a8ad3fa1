#pragma once
// How an APIv1 call names one folder or job: by "id", by "secret" or
// "share_id", or by "jid" with "jrid" (and an optional "path"), and the
// searches over the core's folder and job lists built on it.
//
// Threads: core thread (the searches read SyncManager's lists).

#include <cstdint>
#include <string>
#include <vector>

#include "util/memory/ByteVector.h"

class BaseTransfer;
class BencodedDict;

class TransferSelector {
public:
    enum class Kind { kNone, kById, kByShareId, kByJobIds };

    // The first of "id" (not 0), "secret", "share_id", "jid" with "jrid"
    // that is given decides the kind; the rest are not read.
    explicit TransferSelector(const BencodedDict& params);

    bool Matches(const BaseTransfer& transfer) const;
    Kind GetKind() const { return kind_; }
    uint64_t GetId() const { return id_; }
    const ByteVector& GetShareId() const { return shareId_; }
    uint64_t GetJobId() const { return jobId_; }
    uint64_t GetJobRunId() const { return jobRunId_; }
    const std::string& GetPath() const { return path_; }

    // Decimal digits from the start of text up to the first other
    // character; 0 without digits or when they overflow 64 bits. A leading
    // "-" reads the signed form the replies write (-1 is 2^64 - 1).
    static uint64_t ParseDecimal(const std::string& text);
    // The text after the last "/" once trailing "/" are dropped; the whole
    // text when it has none.
    static std::string LastComponent(const std::string& path);

private:
    Kind kind_ = Kind::kNone;
    uint64_t id_ = 0;
    ByteVector shareId_;
    uint64_t jobId_ = 0;
    uint64_t jobRunId_ = 0;
    std::string path_;
};

// The path a job's "path" is compared with: the folder path the files
// controller's strategy reports, else the transfer's own path.
std::string GetSelectorPath(const BaseTransfer& transfer);

// The first transfer of the list that the parameters' selector matches.
BaseTransfer* FindTransferIn(const std::vector<BaseTransfer*>& list, const BencodedDict& params);
// Over SyncManager's folder list; null without a core.
BaseTransfer* FindFolder(const BencodedDict& params);
// Over SyncManager's job list; null without a core.
BaseTransfer* FindJob(const BencodedDict& params);
// FindFolder, then the job list. code is set first: 2 when the parameters
// name nothing (kMissingParameter), else 3 (kInvalidParameter); the caller
// returns it when the result is null.
BaseTransfer* FindFolderOrJob(const BencodedDict& params, int& code);
