#include "scale/Raft.h"

#include "core/SyncMessageThread.h"
#include "util/bencode/bencserial.h"

namespace Scaleout {

std::string TermText(const FullRaftTerm& term) { return std::to_string(term.clv) + ":" + std::to_string(term.elv); }

std::vector<PeerID> PeerIdsOfPayload(std::span<const uint8_t> payload) {
    std::vector<PeerID> ids;
    ids.reserve(payload.size() / PeerID::kSize);
    for (size_t at = 0; at + PeerID::kSize <= payload.size(); at += PeerID::kSize)
        ids.push_back(PeerID::FromBytes(payload.data() + at, PeerID::kSize));
    return ids;
}

bool DecodeConfigPayload(std::span<const uint8_t> payload, BencodedDict& out) {
    BencEntity value;
    if (!Bencoding::DecodeAll(payload.data(), payload.size(), value) || value.GetType() != BENC_DICT) return false;
    out = std::move(static_cast<BencodedDict&>(value));
    return true;
}

std::shared_ptr<CoarseThreadTimer> AddElectionTimer(int64_t delaySeconds, int64_t periodSeconds,
                                                    std::function<void()> fire) {
    return SyncMessageThread::Get().GetTimers().Add(
        std::make_shared<CoarseThreadTimer>(std::move(fire), delaySeconds, periodSeconds));
}

}  // namespace Scaleout
