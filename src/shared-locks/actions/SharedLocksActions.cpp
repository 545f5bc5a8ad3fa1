#include "shared-locks/actions/SharedLocksActions.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/CoreServices.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/SyncSecret.h"
#include "jqv/MCActionsHandler.h"
#include "shared-locks/SharedLocksRegistry.h"
#include "shared-locks/SharedLocksServer.h"
#include "shared-locks/actions/SharedLocksListing.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/time/CoreClock.h"

namespace {

constexpr int64_t kDefaultMaxEntries = 2147483647;

// Two hex digits a byte, either case; another character counts as 0 and a
// last odd digit is dropped.
ByteVector DecodeShareId(const std::string& text) {
    auto digit = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        return 0;
    };
    ByteVector out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    return out;
}

struct FolderServer {
    BaseTransfer* folder = nullptr;
    SharedLocksRegistry::Found server;
};

// The folder and its lock server, or the refusal already sent.
std::optional<FolderServer> FindFolderServer(MCActionsHandler& handler, const std::string& token,
                                             const BencodedDict& request) {
    FolderServer found;
    CoreServices* core = CoreServices::Get();
    if (core != nullptr) {
        found.folder = core->GetTransferByShareID(DecodeShareId(request.GetStringCopy("shareId")));
        if (found.folder == nullptr)
            found.folder = core->GetTransferByJobId(static_cast<uint64_t>(request.GetInt("jobId", 0)));
    }
    if (found.folder == nullptr) {
        handler.SendActionError(token, "Invalid shareId or jobId");
        return std::nullopt;
    }
    const std::shared_ptr<SyncSecret> secret = found.folder->GetSecret();
    if (secret != nullptr) found.server = SharedLocksRegistry::Find(secret->GetShareID());
    if (!found.server.server) {
        handler.SendActionError(token, "No lock server on this agent, check the configuration");
        return std::nullopt;
    }
    if (handler.GetPools().workers.expired()) {
        handler.SendActionError(token, "Can't acquire worker pool");
        return std::nullopt;
    }
    return found;
}

bool Flag(const BencodedDict& request, const char* key, bool def) {
    const BencEntity* value = request.Get(key);
    if (value == nullptr) return def;
    if (value->GetType() == BENC_BOOL) return value->GetBool(def);
    if (value->GetType() == BENC_INT || value->GetType() == BENC_BIGINT) return value->GetInt64(0) != 0;
    return def;
}

const BencodedDict* DictOrNull(const BencodedDict& request, const char* key) {
    const BencEntity* value = request.Get(key);
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

// ---------------------------------------------------------------- listing

// The error text, or none with the stage added.
std::optional<std::string> ParseSortEntry(const BencodedDict& entry, SortList& list) {
    const std::string column = entry.GetStringCopy("column");
    std::shared_ptr<const sorters::SorterStage> stage = sorters::FindSorter(column);
    if (!stage) return "Invalid sort column " + column;
    list.push_back({std::move(stage), entry.GetStringCopy("order") == "desc"});
    return std::nullopt;
}

std::optional<std::string> ParseSort(const BencodedDict& request, SortList& list) {
    const BencEntity* sort = request.Get("sort");
    if (sort == nullptr) {
        for (const char* column : {"lockAquiryTime", "path", "fileName"})
            list.push_back({sorters::FindSorter(column), false});
        return std::nullopt;
    }
    if (sort->GetType() == BENC_DICT) return ParseSortEntry(static_cast<const BencodedDict&>(*sort), list);
    if (sort->GetType() != BENC_LIST) return "Invalid sort entry";
    const auto& entries = static_cast<const BencodedList&>(*sort);
    for (size_t i = 0; i < entries.GetCount(); ++i) {
        const BencEntity* entry = entries.At(i);
        if (entry == nullptr || entry->GetType() != BENC_DICT) return "Invalid sort entry";
        if (auto error = ParseSortEntry(static_cast<const BencodedDict&>(*entry), list)) return error;
    }
    return std::nullopt;
}

class GetLocksJob final : public MCActionsHandler::BaseMCActionJob {
public:
    GetLocksJob(const std::shared_ptr<MCActionsHandler>& handler, const std::string& token,
                std::string continuationToken, bool csv, bool noToken, LockListingRequest request)
        : BaseMCActionJob(handler, token, "action"),
          continuationToken_(std::move(continuationToken)),
          csv_(csv),
          noToken_(noToken) {
        // A continued listing keeps its first request's query, order and
        // limits; a token spent or discarded since the check starts anew.
        if (!continuationToken_.empty()) generator_ = LockListingTokens::Take(continuationToken_);
        if (!generator_) generator_ = std::make_shared<LockListingGenerator>(std::move(request));
    }

    bool Perform() override {
        if (generator_->Done()) return true;
        LockPage page = generator_->Next();
        if (page.more && !noToken_) {
            continuationToken_ = LockListingTokens::NewToken();
            page.page.InsertStringChecked("continuationToken", continuationToken_);
            LockListingTokens::File(continuationToken_, generator_);
        }
        if (!page.error.empty()) {
            SetError("list locks", page.error);
            return true;
        }
        info_ = csv_ ? LockRowsToCsv(page.page.Get("lockedFiles")) : BencToJson(page.page);
        return true;
    }

    void Cancel() override {
        BaseMCActionJob::Cancel();
        generator_->Cancel();
    }

private:
    std::shared_ptr<LockListingGenerator> generator_;
    std::string continuationToken_;
    bool csv_;
    bool noToken_;
};

// ---------------------------------------------------------------- revocation

class RevokeLocksJob final : public MCActionsHandler::BaseMCActionJob {
public:
    RevokeLocksJob(const std::shared_ptr<MCActionsHandler>& handler, const std::string& token, BencodedDict result,
                   SharedLocksQuery query, std::weak_ptr<SharedLocksServer> server, int64_t maxEntries)
        : BaseMCActionJob(handler, token, "action"),
          reply_(std::move(result)),
          query_(std::move(query)),
          server_(std::move(server)),
          maxEntries_(static_cast<uint64_t>(maxEntries)) {}

    bool Perform() override {
        std::vector<LockEntry> rows;
        if (const std::shared_ptr<SharedLocksServer> server = server_.lock()) RevokeMatching(*server, rows);
        BencodedList& listed = reply_.InsertList("revokedWithFilter");
        const int64_t now = CoreNow.load(std::memory_order_relaxed);
        for (size_t i = 0; i < rows.size() && i < maxEntries_; ++i) rows[i].ToDict(listed.AppendDict(), now);
        reply_.InsertInt64("numberOfLocks", static_cast<int64_t>(rows.size()));
        info_ = BencToJson(reply_);
        return true;
    }

private:
    // Every handle whatever its peer and access, and every node without a
    // handle as the placeholder's row, matched against the clause; the
    // matches closed without a revoke report, in the same exclusive pass.
    void RevokeMatching(SharedLocksServer& server, std::vector<LockEntry>& rows) {
        server.ForceCloseGathered([&](const SLTree& tree) {
            std::vector<SharedLocksServer::RevokeItem> items;
            tree.ForEachNode([&](const SLNode& node) {
                auto match = [&](const SLClientLock& lock) {
                    LockEntry row = LockEntry::FromLock(node, lock, server);
                    if (!query_.Execute(row).IsMatched()) return;
                    items.push_back({node.GetPath(), lock.peerKey});
                    rows.push_back(std::move(row));
                };
                if (node.Locks().empty()) {
                    match(SLClientLock::Placeholder());
                    return;
                }
                for (const SLClientLock& lock : node.Locks()) match(lock);
            });
            return items;
        });
    }

    // "failedToRevoke" of the named locks, then what the filter revoked.
    BencodedDict reply_;
    SharedLocksQuery query_;
    std::weak_ptr<SharedLocksServer> server_;
    uint64_t maxEntries_;
};

// The named locks, each revoked at once; false when an element is no
// dictionary (the refusal is then the caller's).
bool RevokeNamedLocks(SharedLocksServer& server, const BencodedList& named, BencodedList& failed) {
    for (size_t i = 0; i < named.GetCount(); ++i) {
        const BencEntity* element = named.At(i);
        if (element == nullptr || element->GetType() != BENC_DICT) return false;
        const auto& lock = static_cast<const BencodedDict&>(*element);
        if (lock.Get("path") == nullptr || lock.Get("fileName") == nullptr) {
            failed.Append(BencEntity(lock));
            continue;
        }
        uint64_t key = 0;
        if (lock.Get("lockOwner") != nullptr) key = SLPeerKey(PeerID::FromString(lock.GetString("lockOwner")));
        std::vector<std::string> path;
        for (std::string_view part : SLTree::Split(lock.GetString("path"))) path.emplace_back(part);
        path.push_back(lock.GetStringCopy("fileName"));
        const int32_t result = server.RevokeLocks(path, key);
        if (result == SharedLocksServer::kRevokeOk) continue;
        BencEntity& copy = failed.Append(BencEntity(lock));
        static_cast<BencodedDict&>(copy).InsertCString("reason", SharedLocksServer::RevokeResultName(result));
    }
    return true;
}

}  // namespace

bool SharedLocksActions::GetSharedLocksList(MCActionsHandler& handler, const std::string& token,
                                            const BencodedDict& request) {
    std::optional<FolderServer> found = FindFolderServer(handler, token, request);
    if (!found) return true;
    const int64_t maxEntries = request.GetInt64("maxEntries", kDefaultMaxEntries);
    const std::string continuationToken = request.GetStringCopy("continuationToken");
    int64_t maxCacheAge = 0;
    if (const std::shared_ptr<TransferSettings> settings = found->folder->GetSettings())
        maxCacheAge = settings->Get<int>(tsid::shared_locks_mc_listing_action_max_cache_age);
    maxCacheAge = request.GetInt64("maxCacheAge", maxCacheAge);
    if (request.Get("sortBy") != nullptr || request.Get("filterAND") != nullptr || request.Get("filterOR") != nullptr) {
        handler.SendActionError(token,
                                "You're using old version of sorting and filtering, upgrade Management Console");
        return true;
    }
    if (!continuationToken.empty() && !LockListingTokens::Contains(continuationToken)) {
        handler.SendActionError(token, "This continuation token was invalidated, send full request again");
        return true;
    }
    LockListingRequest listing;
    if (std::optional<std::string> error = ParseSort(request, listing.sort)) {
        handler.SendActionError(token, *error);
        return true;
    }
    listing.query = SharedLocksQuery::Create(found->folder, DictOrNull(request, "where"),
                                             CoreNow.load(std::memory_order_relaxed),
                                             Flag(request, "caseInsensitive", true));
    if (!listing.query->IsValid()) {
        handler.SendActionError(token, "Invalid where clause");
        return true;
    }
    const BencEntity* startFrom = request.Get("startFrom");
    listing.startFromGiven = startFrom != nullptr;
    listing.startFrom = startFrom != nullptr ? startFrom->GetInt64(0) : 0;
    listing.server = found->server.server;
    listing.key = {found->folder->GetSecret()->GetShareID(), found->server.instance};
    listing.maxCacheAge = maxCacheAge;
    listing.maxEntries = static_cast<uint64_t>(maxEntries);
    auto job = std::make_unique<GetLocksJob>(handler.shared_from_this(), token, continuationToken,
                                             request.GetString("responseFormat") == "csv",
                                             Flag(request, "noToken", false), std::move(listing));
    // A job the pool refuses is answered, never left without a reply.
    if (!handler.QueueOnWorkers(std::move(job))) handler.SendActionError(token, "Can't acquire worker pool");
    return true;
}

bool SharedLocksActions::ForceRevokeSharedLocks(MCActionsHandler& handler, const std::string& token,
                                                const BencodedDict& request) {
    std::optional<FolderServer> found = FindFolderServer(handler, token, request);
    if (!found) return true;
    if (request.Get("filterAND") != nullptr || request.Get("filterOR") != nullptr) {
        handler.SendActionError(token, "You're using old version of filtering, upgrade Management Console");
        return true;
    }
    BencodedDict result;
    const BencEntity* named = request.Get("locksToRevoke");
    if (named != nullptr && named->GetType() == BENC_LIST) {
        BencodedList& failed = result.InsertList("failedToRevoke");
        if (!RevokeNamedLocks(*found->server.server, static_cast<const BencodedList&>(*named), failed)) {
            handler.SendActionError(token, "Invalid lock entry in locks to revoke");
            return true;
        }
    }
    const bool caseInsensitive = Flag(request, "caseInsensitive", true);
    std::optional<SharedLocksQuery> query;
    if (Flag(request, "revokeAllLocks", false))
        query = SharedLocksQuery::CreateMatchAll(found->folder);
    else
        query = SharedLocksQuery::CreateIfFiltered(found->folder, DictOrNull(request, "where"),
                                                   CoreNow.load(std::memory_order_relaxed), caseInsensitive);
    if (!query) {
        handler.SendActionInfo(token, BencToJson(result), "action", BencodedDict(), true);
        return true;
    }
    if (!query->IsValid()) {
        handler.SendActionError(token, "Invalid where clause");
        return true;
    }
    auto job = std::make_unique<RevokeLocksJob>(handler.shared_from_this(), token, std::move(result),
                                                std::move(*query), found->server.server,
                                                request.GetInt64("maxEntries", kDefaultMaxEntries));
    if (!handler.QueueOnWorkers(std::move(job))) handler.SendActionError(token, "Can't acquire worker pool");
    return true;
}

void SharedLocksActions::Install() {
    MCActionsHandler::RegisterSharedLockActions(&GetSharedLocksList, &ForceRevokeSharedLocks);
}
