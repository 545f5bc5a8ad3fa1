#include "net/ServiceServerGroup.h"

#include <algorithm>
#include <cstring>

#include "crypto/Sha1.h"
#include "util/bencode/bencoding.h"
#include "util/codec/ByteOrder.h"

namespace {

// The first four bytes of a SHA-1 digest of the parts, big-endian.
uint32_t HashPrefix(const uint8_t* key, size_t length, const uint8_t* tail, size_t tailLength) {
    Sha1 hash;
    hash.Update(key, length);
    if (tailLength != 0) hash.Update(tail, tailLength);
    uint8_t digest[Sha1::kDigestSize];
    hash.Final(digest, sizeof(digest));
    return ByteOrder::LoadBE32(digest);
}

// The IPv4 part, then the port (low byte first), then two zero bytes.
uint64_t AddressWord(const SockAddr& address) {
    uint64_t word = 0;
    for (int i = 0; i < 4; ++i) word |= static_cast<uint64_t>(address.addr[12 + i]) << (8 * i);
    word |= static_cast<uint64_t>(address.port) << 32;
    return word;
}

}  // namespace

const ServiceServerGroup& ServiceServerGroup::Empty() {
    static const ServiceServerGroup empty;
    return empty;
}

ServiceServerGroups BuildServiceServerGroups(const std::vector<std::vector<ConfigAddress>>& addressLists) {
    ServiceServerGroups groups;
    for (const std::vector<ConfigAddress>& list : addressLists) {
        if (list.empty()) continue;
        ServiceServerGroup group;
        // The key is the address as configured first, before sorting.
        const SockAddr& first = list.front().GetSockAddr();
        group.keyAddress = first.GetIPv4();
        group.keyPort = first.port;
        group.addresses = list;
        std::stable_sort(group.addresses.begin(), group.addresses.end(),
                         [](const ConfigAddress& a, const ConfigAddress& b) { return a.GetText() < b.GetText(); });
        uint8_t networkOrder[4];
        ByteOrder::StoreBE32(networkOrder, group.keyAddress);
        group.digest.resize(Sha1::kDigestSize);
        Sha1 hash;
        hash.Update(networkOrder, sizeof(networkOrder));
        hash.Final(group.digest.data(), group.digest.size());
        groups.push_back(std::move(group));
    }
    std::stable_sort(groups.begin(), groups.end(), [](const ServiceServerGroup& a, const ServiceServerGroup& b) {
        return a.keyAddress < b.keyAddress;
    });
    return groups;
}

const ServiceServerGroup& SelectServiceServerGroup(const ServiceServerGroups& groups, const uint8_t* key,
                                                   size_t length, bool consistent) {
    if (key == nullptr || length == 0 || groups.empty()) return ServiceServerGroup::Empty();
    if (groups.size() == 1) return groups.front();
    size_t chosen = 0;
    if (consistent) {
        const uint32_t k = HashPrefix(key, length, nullptr, 0);
        uint32_t best = UINT32_MAX;
        for (size_t i = 0; i < groups.size(); ++i) {
            const uint32_t d = ByteOrder::LoadBE32(groups[i].digest.data());
            const uint32_t distance = d > k ? d - k : k - d;
            // Strictly nearer: on a tie the earlier group stays.
            if (i == 0 || distance < best) {
                best = distance;
                chosen = i;
            }
        }
    } else {
        uint32_t best = UINT32_MAX;
        for (size_t i = 0; i < groups.size(); ++i) {
            uint8_t tail[6];
            ByteOrder::StoreBE32(tail, groups[i].keyAddress);
            ByteOrder::StoreBE16(tail + 4, groups[i].keyPort);
            const uint32_t value = HashPrefix(key, length, tail, sizeof(tail));
            if (i == 0 || value < best) {
                best = value;
                chosen = i;
            }
        }
    }
    return groups[chosen];
}

const ServiceServerGroup& SelectServiceServerGroupByXor(const ServiceServerGroups& groups, const uint8_t* a,
                                                        const uint8_t* b, size_t length, bool consistent) {
    if (a == nullptr || b == nullptr || length == 0 || groups.empty()) return ServiceServerGroup::Empty();
    std::vector<uint8_t> key(length);
    for (size_t i = 0; i < length; ++i) key[i] = a[i] ^ b[i];
    return SelectServiceServerGroup(groups, key.data(), key.size(), consistent);
}

const ServiceServerGroup& SelectServiceServerGroupByAddresses(const ServiceServerGroups& groups,
                                                              const SockAddr& address1, const SockAddr& address2) {
    if (groups.empty()) return ServiceServerGroup::Empty();
    if (groups.size() == 1) return groups.front();
    return groups[(AddressWord(address1) ^ AddressWord(address2)) % groups.size()];
}

bool ServiceServerGroupsContain(const ServiceServerGroups& groups, const SockAddr& address) {
    for (const ServiceServerGroup& group : groups)
        for (const ConfigAddress& held : group.addresses)
            if (held.GetSockAddr() == address) return true;
    return false;
}

void WriteServiceServerGroups(const ServiceServerGroups& groups, BencodedList& writer) {
    for (const ServiceServerGroup& group : groups) {
        BencodedDict& entry = writer.AppendDict();
        BencodedList& texts = entry.InsertList("addrs");
        for (const ConfigAddress& address : group.addresses) {
            const std::string& text = address.GetText();
            texts.AppendString(text.data(), text.size());
        }
    }
}
