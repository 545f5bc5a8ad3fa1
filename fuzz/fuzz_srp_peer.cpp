// A server-side SRP exchange fed whatever a peer may send: a public value of
// any length and a proof. Nothing may fault, and after a refused public value
// no proof is accepted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "srp/SrpContext.h"
#include "srp/SrpGroup.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

const uint8_t kText[] = "fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = SrpLibraryInit() == 0;
    Check(ready);
    const SrpGroup& group = *GetSrpGroup(kSrpHandshakeGroup);
    // The first byte splits the input into the peer's public value and its proof.
    const size_t split = size == 0 ? 0 : std::min<size_t>(data[0] * 2u, size - 1);
    std::span<const uint8_t> input(data, size);
    std::span<const uint8_t> peer = size == 0 ? input : input.subspan(1, split);
    std::span<const uint8_t> proof = size == 0 ? input : input.subspan(1 + split);

    SrpContext* server = SrpContext::Create(&SrpServerMethod6a);
    Check(server != nullptr);
    Check(server->SetUser(kText) == 0 && server->SetGroup(group.modulus, group.generator, kText) == 0);
    Check(server->SetPassword(kText) == 0);
    SrpBytes b, key, reply;
    Check(server->GeneratePublicValue(&b) == 0);
    if (server->ComputeSessionKey(&key, peer) == 0) {
        Check(key.size() == SrpContext::kKeySize);
        if (server->VerifyPeerProof(proof) == 0) Check(server->MakeProof(&reply) == 0 && reply.size() == 20);
    } else {
        Check(server->VerifyPeerProof(proof) == -1);
    }
    server->Destroy();
    return 0;
}
