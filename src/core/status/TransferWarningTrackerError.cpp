/*
 * Collects failed tracker connections of a folder, as one list of failures per tracker key, and
 * renders them as text and as structured data. UpdateTracker and RemoveTracker change the map as
 * results come in, while Recheck drops what the folder's settings and configuration no longer use.
 * How Recheck prunes depends on the global tracker mode: with "ha" all configured trackers count,
 * otherwise just the one selected for the share. An empty map makes the warning invalid.
 */
#include "core/status/TransferWarningTrackerError.h"

#include <cstring>
#include <iterator>
#include <vector>

#include "core/transfer/BaseTransfer.h"
#include "core/state/FolderConfig.h"
#include "settings/GlobalSettingsValues.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "net/ServiceServerGroup.h"
#include "util/bencode/bencoding.h"
#include "util/string/strfmt.h"
#include "util/time/CoreClock.h"

namespace {

// The IPv4 endpoint serves protocols 0 and 3, the IPv6 one 1 and 2.
const SockAddr& TrackerEndpointOf(const TrackerKey& key, int32_t protocol) {
    return protocol == 0 || protocol == 3 ? key.v4 : key.v6;
}

// A configured server's endpoints: its last IPv4 and its last IPv6
// address; a host name leaves the family unspecified.
TrackerKey TrackerKeyOfServer(const FolderConfigServer& server) {
    const SockAddr wildcard = SockAddr::MakeAny(SockAddr::kIPv6Available);
    // Both families start unspecified, so one without an address still has a defined value to
    // compare. Two IPv4 addresses and a host name give the second IPv4 address and an unspecified
    // IPv6 one.
    TrackerKey key{SockAddr::MakeAny(false), SockAddr::MakeAny(true)};
    for (const ConfigAddress& address : server.addresses) {
        const SockAddr& a = address.GetSockAddr();
        if (a == wildcard) continue;  // a host name
        (a.IsIPv4() ? key.v4 : key.v6) = a;
    }
    return key;
}

// The one tracker a folder uses when the load is balanced: the server group
// chosen for its share id, as every agent of the folder chooses it.
const FolderConfigServer* SelectedTracker(const FolderConfigServerList& servers, const FolderKey* key) {
    // Without a key there is no share id to select by; Recheck treats the null result as no
    // tracker in use.
    if (key == nullptr || key->secret == nullptr) return nullptr;
    std::vector<std::vector<ConfigAddress>> lists;
    for (const FolderConfigServer& server : servers) lists.push_back(server.addresses);
    const ServiceServerGroups groups = BuildServiceServerGroups(lists);
    const ByteVector& shareId = key->secret->GetShareID();
    const ServiceServerGroup& chosen = SelectServiceServerGroup(groups, shareId.data(), shareId.size(), true);
    for (const FolderConfigServer& server : servers) {
        // The chosen group is matched back to its server by address count, then by the first
        // address's IPv4 value and port. The empty test has to precede front().
        if (server.addresses.empty() || server.addresses.size() != chosen.addresses.size()) continue;
        const SockAddr& first = server.addresses.front().GetSockAddr();
        // Points into the caller's list, so it is valid only while that configuration is held, as
        // Recheck does.
        if (first.GetIPv4() == chosen.keyAddress && first.port == chosen.keyPort) return &server;
    }
    return nullptr;
}

bool TrackerFailuresSame(const TrackerFailures& a, const TrackerFailures& b) {
    // The loop tests the end of a alone, so equal sizes are required first. Order matters: the
    // same failures in another order count as different.
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (!x->IsSame(*y)) return false;
    return true;
}

bool IsUnspecifiedAddress(const SockAddr& a) {
    // A mapped IPv4 address carries a non-zero prefix in its 16 bytes, so the byte comparison
    // below would never find it unspecified.
    if (a.IsIPv4() || a.IsV4Mapped()) return a.GetIPv4() == 0;
    static constexpr uint8_t kZero[16] = {};
    return std::memcmp(a.addr, kZero, sizeof(kZero)) == 0;
}

}  // namespace

size_t TrackerKeyHash::operator()(const TrackerKey& key) const {
    uint64_t a = 0;
    uint64_t b = 0;
    // Just the first eight bytes of each address are hashed; keys that differ elsewhere collide
    // and are told apart by equality.
    std::memcpy(&a, key.v4.addr, sizeof(a));
    std::memcpy(&b, key.v6.addr, sizeof(b));
    return static_cast<size_t>(a ^ b);
}

bool TrackerFailure::IsSame(const TrackerFailure& other) const {
    // The message is left out, so new wording alone is not a new failure.
    return protocol == other.protocol && error.code == other.error.code &&
           error.system_error == other.error.system_error && error.http_status == other.error.http_status;
}

TransferWarningTrackerError::TransferWarningTrackerError(const TrackerKey& key, TrackerFailures failures) {
    warning_type = kWarningType;
    active = false;
    delay = kActivationDelay;
    created = CoreNow.load();
    // An empty list is not stored, here or in UpdateTracker, so a tracker in the map has at least
    // one failure.
    if (!failures.empty()) trackers.emplace(key, std::move(failures));
}

bool TransferWarningTrackerError::IsValid() const { return TransferWarning::IsValid() && !trackers.empty(); }

int TransferWarningTrackerError::Recheck(BaseTransfer& transfer, bool) {
    // Also ensures that trackers.begin() can be dereferenced in the load-balancing branch below.
    if (!IsValid()) return 0;
    const std::shared_ptr<TransferSettings> settings = transfer.GetSettings();
    // Missing settings do not end the warning, but a missing configuration or an empty tracker
    // list does.
    if (settings && !settings->Get<bool>(tsid::folder_defaults_use_tracker)) return 0;
    const std::shared_ptr<FolderConfig> config = transfer.GetFolderConfig();
    if (!config || config->trackers.empty()) return 0;

    const char* mode = g_coreSettings.tracker_mode;
    // A null mode falls through to load balancing.
    if (mode != nullptr && std::strcmp(mode, "ha") == 0) {
        std::vector<TrackerKey> used;
        for (const FolderConfigServer& server : config->trackers) used.push_back(TrackerKeyOfServer(server));
        bool erased = false;
        for (auto it = trackers.begin(); it != trackers.end();) {
            bool listed = false;
            for (const TrackerKey& key : used) listed = listed || key == it->first;
            if (listed) {
                ++it;
                continue;
            }
            // erase returns the next element, so the iterator is not advanced here. With two
            // failing trackers, one leaving the configuration answers 2 and both leaving answers
            // 0.
            it = trackers.erase(it);
            last_updated = CoreWallNow.load();
            erased = true;
        }
        if (trackers.empty()) return 0;
        return erased ? 2 : 1;
    }

    // Load balancing: only the tracker in use is of interest.
    const FolderConfigServer* server = SelectedTracker(config->trackers, transfer.GetFolderKey().get());
    if (server == nullptr || !(TrackerKeyOfServer(*server) == trackers.begin()->first)) {
        trackers.clear();
        return 0;
    }
    return 1;
}

std::string TransferWarningTrackerError::GetDescription() const {
    std::string text;
    for (const auto& [key, failures] : trackers) {
        for (const TrackerFailure& failure : failures) {
            // The lead-in appears once, before the first failure of the first tracker; later ones,
            // across trackers too, are joined by " | ".
            text += text.empty() ? "Failed to connect to tracker: " : " | ";
            const SockAddr& endpoint = TrackerEndpointOf(key, failure.protocol);
            // Together with the endpoint choice: 0 is IPv4 over UTP, 1 IPv6 over UTP, 2 IPv6 over
            // TCP and 3 IPv4 over TCP.
            const char* transport = failure.protocol == 0 || failure.protocol == 1 ? "UTP" : "TCP";
            text += StrFormat("%A/%s code=%d error=%s", &endpoint, transport, failure.error.system_error,
                              failure.error.message.c_str());
        }
    }
    return text;
}

BencEntity TransferWarningTrackerError::GetExtraInfo() const {
    BencodedDict info;
    BencodedList& list = info.InsertList("trackers");
    for (const auto& [key, failures] : trackers) {
        BencodedDict& tracker = list.AppendDict();
        // An unspecified family is omitted, so a tracker known by IPv4 alone has no "ipv6" key.
        if (!IsUnspecifiedAddress(key.v4)) {
            const std::string text = StrFormat("%A", &key.v4);
            tracker.InsertString("ipv4", text.data(), static_cast<int64_t>(text.size()));
        }
        if (!IsUnspecifiedAddress(key.v6)) {
            const std::string text = StrFormat("%A", &key.v6);
            tracker.InsertString("ipv6", text.data(), static_cast<int64_t>(text.size()));
        }
        BencodedList& errors = tracker.InsertList("errors");
        for (const TrackerFailure& failure : failures) {
            BencodedDict& item = errors.AppendDict();
            const std::string name = failure.error.GetErrorName();
            item.InsertInt("protocol", failure.protocol);
            item.InsertString("code", name.data(), static_cast<int64_t>(name.size()));
            item.InsertString("str", failure.error.message.data(), static_cast<int64_t>(failure.error.message.size()));
        }
    }
    return info;
}

bool TransferWarningTrackerError::UpdateTracker(const TrackerKey& key, const TrackerFailures& failures) {
    const auto it = trackers.find(key);
    if (it != trackers.end()) {
        // An empty list means the tracker has no failures left, so its entry goes; for an unlisted
        // tracker it changes nothing and answers false.
        if (failures.empty()) {
            trackers.erase(it);
            last_updated = CoreWallNow.load();
            return true;
        }
        // Repeating the same failures keeps the stored list and last_updated, so retries do not
        // look like news.
        if (TrackerFailuresSame(it->second, failures)) return false;
    } else if (failures.empty()) {
        return false;
    }
    trackers[key] = failures;
    last_updated = CoreWallNow.load();
    return true;
}

void TransferWarningTrackerError::RemoveTracker(const TrackerKey& key) {
    if (trackers.erase(key) != 0) last_updated = CoreWallNow.load();
}
