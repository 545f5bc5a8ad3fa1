#pragma once
// A folder's table of distinct error texts: entries name an error by its id
// here, and the table lives in the folder database's "fs_error" table.
//
// Threads: the core thread and workers; the storage's mutex guards the table
// and the index for every call. SyncDb::SetValue takes the database's own
// mutex inside it. Records returned stay valid while their id is in the table.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors/ErrorInfo.h"

class SyncDb;

class ErrorStorage {
public:
    static constexpr uint32_t kNoId = 0xFFFFFFFF;

    // logName: the folder's short id, the first word of the log lines.
    explicit ErrorStorage(std::string logName);
    ~ErrorStorage();
    ErrorStorage(const ErrorStorage&) = delete;
    ErrorStorage& operator=(const ErrorStorage&) = delete;

    // Null: changes stay in memory only.
    void SetDb(SyncDb* db);

    // The id of the record's text, stored on first use. A record without an
    // error is not stored: kNoId and a shared empty record.
    std::pair<uint32_t, std::shared_ptr<const ErrorInfo>> Intern(const ErrorInfo& error);
    uint32_t Find(const ErrorInfo& error) const;
    // Null when the id is not in the table.
    std::shared_ptr<const ErrorInfo> Get(uint32_t id) const;
    size_t Size() const;

    // Reads "fs_error". Damaged rows are skipped and logged; ids above the
    // first missing one are dropped and their rows deleted at the next
    // flush. True when the database holds no error afterwards.
    bool Load();

private:
    using Digest = std::array<uint8_t, 20>;
    struct DigestHash {
        size_t operator()(const Digest& d) const;
    };
    struct Entry {
        uint32_t id = 0;
        std::shared_ptr<const ErrorInfo> error;
        Digest digest{};
    };

    static Digest DigestOf(const ByteVector& serial);

    std::string logName_;
    SyncDb* db_ = nullptr;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::unordered_map<Digest, std::shared_ptr<Entry>, DigestHash> index_;
    mutable std::mutex mutex_;
};
