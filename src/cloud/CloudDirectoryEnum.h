#pragma once
// What the listings of an object store's folder share: the folder's prefix
// (its path and "/"; empty for the storage's root), the connection, the
// entries of the pages fetched so far, the continuation of the next page
// and the error a failed page leaves at the position. The provider fetches
// the pages.
//
// Entry: a listing entry with GetType(); kName is its full object name. The
// listing hands it out as the record of its DirectoryEntry; the bridge's
// lookups read it back through RecordOf.
//
// Threads: used by one thread at a time (its consumer's).

#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/CloudConnection.h"
#include "cloud/CloudHandle.h"
#include "errors/ErrorInfo.h"
#include "errors/SyncErrors.h"
#include "fs/util/FileInfo.h"
#include "util/path/CloudPath.h"

template <class Entry, class Connection, std::string Entry::*kName>
class CloudDirectoryEnum : public DirectoryEnumImplBase {
public:
    // The current entry, named by the part of its name after the last "/";
    // none while no entry is waiting (a failed page leaves its error at the
    // position instead).
    DirectoryEntry GetEntry() const override {
        if (entries_.empty()) return DirectoryEntry();
        const Entry& entry = entries_.front();
        const std::string_view name = entry.*kName;
        const size_t slash = name.rfind('/');
        return DirectoryEntry(slash == std::string_view::npos ? name : name.substr(slash + 1), entry.GetType(),
                              entry);
    }
    const ErrorInfo& GetError() const override { return error_; }
    // A page that fails leaves its error at the position, as a local
    // listing does: true, and GetError tells. Ending the listing there (the
    // shared owner drops a listing whose Next answers false) would make a
    // failed listing look complete.
    bool Next(bool first) override {
        if (error_.HasError()) return true;
        if (!entries_.empty()) {
            entries_.pop_front();
            if (!entries_.empty()) return true;
        }
        if (next_.empty() && !first) return IsValid();
        if (!FetchPage()) return true;
        for (size_t empty = 0; entries_.empty() && !next_.empty(); ++empty) {
            if (empty == kMaxEmptyPages) {
                Fail(ErrorInfo(SE_FS_CLOUD_ERROR, "The listing brought no entry in 100000 pages"));
                return true;
            }
            if (!FetchPage()) return true;
        }
        return IsValid();
    }
    // An entry waiting, a page to fetch, or an error.
    bool IsValid() const override { return !entries_.empty() || !next_.empty() || error_.HasError(); }

    // The provider's record of an entry of one of its listings; null for an
    // entry of another storage's listing.
    static const Entry* RecordOf(const DirectoryEntry& entry) { return entry.GetRecord<Entry>(); }
    const std::string& GetPrefix() const { return prefix_; }

protected:
    // Further pages that bring no entry, in one Next, before the listing
    // gives up.
    static constexpr size_t kMaxEmptyPages = 100000;

    // transport: null for the agent's (tests give theirs). The provider's
    // constructor fetches the first page (Next(true)).
    CloudDirectoryEnum(const std::string& path, uint32_t flags, const std::optional<CloudTransport>& transport)
        : flags_(flags) {
        const CloudPathT<std::string> cloudPath(path, false);
        prefix_ = cloudPath.GetPath();
        if (!prefix_.empty()) prefix_ += '/';
        connection_ = std::make_shared<Connection>(cloudPath, transport ? *transport : CloudTransport::Agent());
    }

    // One page after next_: its entries added, next_ the page after it
    // (empty at the end); false when it failed (through Fail).
    virtual bool FetchPage() = 0;
    // The error stays at the position; no further page is fetched.
    void Fail(const ErrorInfo& error) {
        error_.message = error.message;
        error_.code = error.code;
        error_.system_error = error.system_error;
        error_.http_status = error.http_status;
        next_.clear();
    }

    // The end of a detailed page: awaits every link read in flight (the
    // index of its entry in kept, the read of (name, 0, 0)), gives each
    // link its target, drops the links removed since the listing and adds
    // the rest. A failure, of the page's lookups or of a read, fails the
    // whole page: a page half looked up is not offered, its links would
    // pass for files. False when it failed (through Fail).
    template <class Read>
    bool KeepDetailedPage(std::vector<Entry>& kept,
                          std::vector<std::pair<size_t, std::future<std::shared_ptr<Read>>>>& reads,
                          std::optional<ErrorInfo> failure) {
        std::vector<bool> vanished(kept.size(), false);
        for (auto& [index, pending] : reads) {
            const std::shared_ptr<Read> read = pending.get();
            if (failure) continue;
            const auto& answer = read->response;
            if (answer.IsError()) {
                // Removed since the listing.
                if (answer.error.http_status == 404) vanished[index] = true;
                else failure = answer.error;
                continue;
            }
            const ByteVector& data = answer.data;
            // Rewritten since the listing into something longer than a link.
            if (data.size() > kCloudMaxLinkSize)
                kept[index].linkTooLong = true;
            else
                kept[index].linkTarget = std::string(data.begin(), data.end());
        }
        if (failure) {
            Fail(*failure);
            return false;
        }
        for (size_t i = 0; i < kept.size(); ++i)
            if (!vanished[i]) entries_.push_back(std::move(kept[i]));
        return true;
    }

    std::string prefix_;
    // The continuation of the next page; empty when none follows.
    std::string next_;
    std::list<Entry> entries_;
    ErrorInfo error_;
    std::shared_ptr<Connection> connection_;
    uint32_t flags_ = 0;
};
