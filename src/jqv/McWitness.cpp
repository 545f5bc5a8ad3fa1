#include "jqv/McWitness.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/CoreServices.h"
#include "jqv/ManagementClient.h"
#include "util/bencode/bencoding.h"
#include "util/time/CachedClock.h"

namespace {

struct WitnessEntry {
    uint8_t kind = 0;
    std::weak_ptr<McWitness> witness;
};

// By cluster id text, byte-wise ordered.
std::map<std::string, WitnessEntry>& WitnessRegistry() {
    static std::map<std::string, WitnessEntry> registry;
    return registry;
}

// The core's management client, when it has one.
std::shared_ptr<ManagedClient> CoreManagedClient() {
    CoreServices* core = CoreServices::Get();
    auto* client = core != nullptr ? dynamic_cast<ManagedClient*>(core->GetConsoleClient()) : nullptr;
    return client != nullptr ? client->weak_from_this().lock() : nullptr;
}

const BencodedDict* WitnessDict(const BencEntity* value) {
    return value != nullptr && value->GetType() == BENC_DICT ? static_cast<const BencodedDict*>(value) : nullptr;
}

}  // namespace

std::shared_ptr<Scaleout::ElectionWitness> McWitness::Get(const Scaleout::ClusterID& id) {
    WitnessEntry& entry =
        WitnessRegistry().try_emplace(id.GetTextId(), WitnessEntry{id.GetKind(), {}}).first->second;
    if (std::shared_ptr<McWitness> live = entry.witness.lock()) return live;
    auto witness = std::make_shared<McWitness>(id.GetTextId(), id.GetKind(), Scaleout::RemoteClusterID(id));
    entry.witness = witness;
    return witness;
}

std::shared_ptr<McWitness> McWitness::Find(const std::string& clusterId) {
    auto& registry = WitnessRegistry();
    const auto found = registry.find(clusterId);
    return found != registry.end() ? found->second.witness.lock() : nullptr;
}

McWitness::McWitness(std::string clusterId, uint8_t kind, Scaleout::RemoteClusterID remoteClusterId)
    : clusterId_(std::move(clusterId)), kind_(kind), remoteClusterId_(std::move(remoteClusterId)) {}

McWitness::~McWitness() {
    auto& registry = WitnessRegistry();
    const auto found = registry.find(clusterId_);
    // A later witness of the same id keeps its entry.
    if (found != registry.end() && found->second.witness.expired()) registry.erase(found);
}

void McWitness::RequestElection(uint64_t clv, uint32_t elv, uint32_t lifetime) {
    std::shared_ptr<ManagedClient> client = client_.lock();
    if (!client) {
        client = CoreManagedClient();
        if (!client) return;
        client_ = client;
    }
    client->SendElectClusterLeader(clusterId_, elv, clv, lifetime);
}

void McWitness::SetCallback(Callback callback) { callback_ = std::move(callback); }

void McWitness::ProcessAnswer(const BencodedDict& answer) {
    const std::optional<std::string> clid = Scaleout::ClusterID::FindInDict(answer);
    if (!clid || clid->empty()) return;
    const std::shared_ptr<McWitness> witness = Find(*clid);
    if (!witness) return;

    std::vector<PeerID> peers;
    if (const BencodedDict* prev = WitnessDict(answer.Get("prev"))) {
        const BencEntity* listValue = prev->Get("list");
        const BencodedDict* known = WitnessDict(prev->Get("peers"));
        if (listValue != nullptr && listValue->GetType() == BENC_LIST) {
            const auto& list = static_cast<const BencodedList&>(*listValue);
            for (size_t i = 0; i < list.GetCount(); ++i) {
                const int64_t index = list.GetInt64(i, 0);
                const std::string text = known != nullptr ? known->GetStringCopy(std::to_string(index).c_str())
                                                          : std::string();
                peers.push_back(
                    PeerID::CreateClusterPeerID(witness->remoteClusterId_.View(), PeerID::FromString(text)));
            }
        }
    }
    const Scaleout::FullRaftTerm term{static_cast<uint64_t>(answer.GetInt64("clv", 0)),
                                      static_cast<uint32_t>(answer.GetInt64("elv", 0))};
    if (witness->callback_) witness->callback_(term, std::move(peers));
}

// ---- the management client's side

void ManagedClient::SendElectClusterLeader(const std::string& clusterId, uint32_t elv, uint64_t clv,
                                           uint32_t lifetime) {
    if (state_ != CONNECTED) return;
    BencodedDict message;
    message.InsertCString("m", "electClusterLeader");
    message.InsertStringChecked("clid", clusterId);
    message.InsertInt64("clv", static_cast<int64_t>(clv));
    message.InsertInt64("elv", elv);
    message.InsertInt64("lifetime", lifetime);
    message.InsertInt64("mcTs", GetConsoleTime());
    SendMessage(std::move(message), false);
}

int64_t ManagedClient::GetConsoleTime() const {
    // Before the first policy the console's clock is unknown; the steady
    // clock would give a date near 2000.
    if (consoleTs_ == 0 && consoleTsTime_ == 0) return CachedWallClock.load(std::memory_order_relaxed);
    return consoleTs_ + (Now() - consoleTsTime_);
}

void ManagedClient::ProcessElectedClusterLeader(const BencodedDict& action) { McWitness::ProcessAnswer(action); }
