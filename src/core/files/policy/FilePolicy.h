#pragma once
// A folder's file policy: which files are excluded, pinned or hydrated (three
// lists of regular expressions matched against the folder-relative path), the
// size limit of the local cache, and the folder-level effects a successful
// parse applies (forced download order, clean-up watermarks).
//
// Threads: Parse runs on the core thread. Matches may run on any thread: the
// compiled patterns are shared read-only and keep their search scratch per
// thread. Which copy of a record a thread may read, and under which lock, is
// the cache controller's business (FilePolicyCacheController.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/patterns/Pcre2Regex.h"

class BencodedDict;
class SyncFileEntry;
class SyncFilesController;

enum FilePolicyType : int32_t {
    FPT_INVALID = -1,
    FPT_SIMPLE = 0,
    FPT_IGNORE_LIST = 1,
    FPT_EXCLUSION = 2,
    FPT_PINNING = 4,
    FPT_HYDRATION = 8,
};

// The type's log name; any other value is a programming error (fatal).
const char* FilePolicyTypeName(FilePolicyType type);

// Capacity in bytes of the drive holding the folder: the resources
// monitor's figure for the folder's drive, else the folder path's file
// system's; empty when neither knows it.
std::optional<uint64_t> GetFolderDriveCapacity(const SyncFilesController& controller);

class FilePolicy {
public:
    using Condition = std::shared_ptr<const Pcre2Regex::Pattern>;
    using Conditions = std::vector<Condition>;

    // Replaces the record and applies the folder-level effects only when the
    // whole dictionary is valid; on failure nothing changes.
    bool Parse(SyncFilesController& controller, const BencodedDict& policy);

    // Whether one of the list's conditions finds a match in the path. A
    // pattern that failed, or whose search reached its limit, does not match.
    bool Matches(const Conditions& list, const char* path, size_t length) const;
    bool Matches(const Conditions& list, const SyncFileEntry& entry) const;

    const Conditions& GetPinning() const { return pinning_; }
    const Conditions& GetHydration() const { return hydration_; }
    const Conditions& GetExclusion() const { return exclusion_; }
    uint64_t GetSizeLimit() const { return sizeLimit_; }
    bool IsValid() const { return valid_; }

private:
    Conditions pinning_;
    Conditions hydration_;
    Conditions exclusion_;
    uint64_t sizeLimit_ = 0;
    bool valid_ = false;
};
