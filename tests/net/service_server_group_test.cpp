/*
 * Checks how lists of addresses become keyed groups and how a key, a pair of ids or a pair of
 * socket addresses picks one of them. The helpers build the input from text and recompute a choice
 * with OpenSSL's SHA1, so the selection is held against separate arithmetic. The selectors return
 * references, either into the groups passed in or to the shared empty group. The tests therefore
 * mostly compare pointers, and the groups have to outlive the result.
 */
#include "net/ServiceServerGroup.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "util/bencode/bencoding.h"

namespace {

// Keeps the order of the texts, which matters: the first address of a list becomes the key of its
// group.
std::vector<ConfigAddress> ServerGroupList(std::initializer_list<const char*> texts) {
    std::vector<ConfigAddress> list;
    for (const char* text : texts) list.emplace_back(std::string(text));
    return list;
}

// Returns the texts in stored order, so a comparison also checks how the group sorted its
// addresses.
std::vector<std::string> ServerGroupTexts(const ServiceServerGroup& group) {
    std::vector<std::string> texts;
    for (const ConfigAddress& a : group.addresses) texts.push_back(a.GetText());
    return texts;
}

// Reads the first four digest bytes as one number, high byte first: 01 02 03 04 gives 0x01020304.
// Widening before the shift keeps a high byte of 0x80 or more out of the sign bit of an int.
uint32_t ServerGroupPrefix(const unsigned char* digest) {
    return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
}

// The selection rules written out once more with the library's one-shot
// digest: nearest digest prefix, or lowest hash of key, address and port.
size_t ServerGroupReference(const ServiceServerGroups& groups, const std::string& key, bool consistent) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // Taken before the loop, which reuses the digest buffer for the groups. The signed 64-bit type
    // lets the subtraction below go negative instead of wrapping.
    const int64_t k = ServerGroupPrefix(digest);
    size_t best = 0;
    // Prefixes and their distances stay below 2^32, so the first group always replaces this start
    // value.
    int64_t bestValue = INT64_MAX;
    for (size_t i = 0; i < groups.size(); ++i) {
        int64_t value;
        if (consistent) {
            const uint32_t ip = groups[i].keyAddress;
            const unsigned char be[4] = {static_cast<unsigned char>(ip >> 24), static_cast<unsigned char>(ip >> 16),
                                         static_cast<unsigned char>(ip >> 8), static_cast<unsigned char>(ip)};
            SHA1(be, sizeof(be), digest);
            // A plain distance on a line, not around a ring: prefixes 0x00000010 and 0xFFFFFFF0
            // are 0xFFFFFFE0 apart, not 0x20.
            value = std::llabs(static_cast<int64_t>(ServerGroupPrefix(digest)) - k);
        } else {
            std::string data = key;
            const uint32_t ip = groups[i].keyAddress;
            for (int shift : {24, 16, 8, 0}) data.push_back(static_cast<char>(ip >> shift));
            data.push_back(static_cast<char>(groups[i].keyPort >> 8));
            data.push_back(static_cast<char>(groups[i].keyPort));
            SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
            value = ServerGroupPrefix(digest);
        }
        // Strictly less, so on a tie the group that comes first in the sorted order is kept.
        if (value < bestValue) {
            bestValue = value;
            best = i;
        }
    }
    return best;
}

const ServiceServerGroup* ServerGroupSelect(const ServiceServerGroups& groups, const std::string& key,
                                            bool consistent) {
    // Hands back the address of the chosen element, so callers can tell which group it is and not
    // merely whether it looks the same. The length is passed along, so the key may hold arbitrary
    // bytes.
    return &SelectServiceServerGroup(groups, reinterpret_cast<const uint8_t*>(key.data()), key.size(), consistent);
}

}  // namespace

TEST(ServiceServerGroupTest, GroupsAreKeyedByTheirFirstAddressAndOrderedByIt) {
    // B's first address sorts after its second by text, and after A's by value.
    const ServiceServerGroups groups = BuildServiceServerGroups({
        ServerGroupList({"10.0.0.9:4000", "10.0.0.10:4001"}),
        {},
        ServerGroupList({"10.0.0.5:3000"}),
        ServerGroupList({"tracker.example:80", "10.0.0.7:5000"}),
    });
    // Four lists give three groups, because the empty list produces none.
    ASSERT_EQ(groups.size(), 3u);
    // A host name first: the key is the empty address, which sorts lowest.
    EXPECT_EQ(groups[0].keyAddress, 0u);
    EXPECT_EQ(groups[0].keyPort, 0);
    EXPECT_EQ(ServerGroupTexts(groups[0]), (std::vector<std::string>{"10.0.0.7:5000", "tracker.example:80"}));
    EXPECT_EQ(groups[1].keyAddress, 0x0A000005u);
    EXPECT_EQ(groups[2].keyAddress, 0x0A000009u);
    EXPECT_EQ(groups[2].keyPort, 4000);
    EXPECT_EQ(ServerGroupTexts(groups[2]), (std::vector<std::string>{"10.0.0.10:4001", "10.0.0.9:4000"}));
    for (const ServiceServerGroup& g : groups) {
        EXPECT_EQ(g.word, 0u);
        ASSERT_EQ(g.digest.size(), 20u);
        // The stored digest covers only the four bytes of the key address. Neither the port nor
        // the other addresses of the group change it.
        const unsigned char be[4] = {static_cast<unsigned char>(g.keyAddress >> 24),
                                     static_cast<unsigned char>(g.keyAddress >> 16),
                                     static_cast<unsigned char>(g.keyAddress >> 8),
                                     static_cast<unsigned char>(g.keyAddress)};
        unsigned char expected[SHA_DIGEST_LENGTH];
        SHA1(be, sizeof(be), expected);
        EXPECT_EQ(ByteVector(expected, sizeof(expected)), g.digest);
    }
}

TEST(ServiceServerGroupTest, SelectionFollowsTheRulesAndIsStablePerKey) {
    const ServiceServerGroups three = BuildServiceServerGroups({ServerGroupList({"10.1.0.1:3000"}),
                                                                ServerGroupList({"10.2.0.1:3000"}),
                                                                ServerGroupList({"10.3.0.1:3001"})});
    // Same servers listed in another order: same groups, same choices.
    const ServiceServerGroups reordered = BuildServiceServerGroups({ServerGroupList({"10.3.0.1:3001"}),
                                                                    ServerGroupList({"10.1.0.1:3000"}),
                                                                    ServerGroupList({"10.2.0.1:3000"})});
    const ServiceServerGroups four = BuildServiceServerGroups(
        {ServerGroupList({"10.1.0.1:3000"}), ServerGroupList({"10.2.0.1:3000"}), ServerGroupList({"10.3.0.1:3001"}),
         ServerGroupList({"10.4.0.1:3000"})});
    // One flag per group; in the end the 300 keys must have reached all three, so a selector stuck
    // on one group would fail.
    std::vector<bool> used(3, false);
    bool moved = false;
    for (int i = 0; i < 300; ++i) {
        const std::string key = "share-" + std::to_string(i);
        for (bool consistent : {true, false}) {
            const ServiceServerGroup* chosen = ServerGroupSelect(three, key, consistent);
            EXPECT_EQ(chosen, &three[ServerGroupReference(three, key, consistent)]) << key;
            EXPECT_EQ(chosen, ServerGroupSelect(three, key, consistent)) << key;
            // The reordered groups are separate objects, so the key addresses are compared here
            // instead of pointers.
            EXPECT_EQ(chosen->keyAddress, ServerGroupSelect(reordered, key, consistent)->keyAddress) << key;
        }
        const ServiceServerGroup* before = ServerGroupSelect(three, key, true);
        const ServiceServerGroup* after = ServerGroupSelect(four, key, true);
        // The distance from the start of the vector is the group's index. This holds because the
        // selector returns an element of the very vector it was given.
        used[static_cast<size_t>(before - three.data())] = true;
        // A new group takes over only keys that are nearest to it.
        if (after->keyAddress != before->keyAddress) {
            EXPECT_EQ(after->keyAddress, 0x0A040001u) << key;
            moved = true;
        }
    }
    // Without a single moved key the check inside the loop would never have run.
    EXPECT_TRUE(moved);
    EXPECT_EQ(used, std::vector<bool>(3, true));
}

TEST(ServiceServerGroupTest, EmptyListsAndMissingKeysGiveTheEmptyGroup) {
    const ServiceServerGroups none;
    const ServiceServerGroups one = BuildServiceServerGroups({ServerGroupList({"10.0.0.1:1"})});
    const ServiceServerGroups two =
        BuildServiceServerGroups({ServerGroupList({"10.0.0.1:1"}), ServerGroupList({"10.0.0.2:1"})});
    const uint8_t key[] = {1, 2, 3};
    const SockAddr a = ConfigAddress("10.0.0.1:1").GetSockAddr();
    // The address of the shared empty group. Rows compare against it by identity, so a different
    // group that merely has no addresses would not pass.
    const ServiceServerGroup* empty = &ServiceServerGroup::Empty();
    EXPECT_TRUE(empty->IsEmpty());
    const struct {
        const char* name;
        // A null key with a length and a valid key of length 0 both count as missing. With one
        // group and a usable key there is nothing to choose, so that group is returned.
        const ServiceServerGroup* got;
        const ServiceServerGroup* expected;
    } rows[] = {
        {"no groups", &SelectServiceServerGroup(none, key, 3, true), empty},
        {"no key", &SelectServiceServerGroup(two, nullptr, 3, true), empty},
        {"empty key", &SelectServiceServerGroup(two, key, 0, false), empty},
        {"one group", &SelectServiceServerGroup(one, key, 3, false), &one[0]},
        {"xor without groups", &SelectServiceServerGroupByXor(none, key, key, 3, true), empty},
        {"xor without bytes", &SelectServiceServerGroupByXor(two, key, nullptr, 3, true), empty},
        {"xor of one group", &SelectServiceServerGroupByXor(one, key, key, 3, true), &one[0]},
        {"addresses without groups", &SelectServiceServerGroupByAddresses(none, a, a), empty},
        {"addresses of one group", &SelectServiceServerGroupByAddresses(one, a, a), &one[0]},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.expected) << r.name;
}

TEST(ServiceServerGroupTest, XorAndAddressSelection) {
    const ServiceServerGroups three = BuildServiceServerGroups(
        {ServerGroupList({"10.1.0.1:1"}), ServerGroupList({"10.2.0.1:1"}), ServerGroupList({"10.3.0.1:1"})});
    // The XOR of the two ids is the key.
    const std::string a = "abcdefgh";
    const std::string b = "12345678";
    std::string x;
    // Builds the key by hand: 'a' ^ '1' is 0x61 ^ 0x31 = 0x50, and the other seven pairs give the
    // same, so x is eight times 'P'.
    for (size_t i = 0; i < a.size(); ++i) x.push_back(static_cast<char>(a[i] ^ b[i]));
    for (bool consistent : {true, false})
        EXPECT_EQ(&SelectServiceServerGroupByXor(three, reinterpret_cast<const uint8_t*>(a.data()),
                                                 reinterpret_cast<const uint8_t*>(b.data()), a.size(), consistent),
                  ServerGroupSelect(three, x, consistent));

    // (IPv4 part, then port) of each address, XORed, modulo the count.
    const struct {
        const char* first;
        const char* second;
        // The XOR works on bits, so equal addresses cancel to 0 and pick the first group. For the
        // third row 8 ^ 10 = 2, and 2 mod 3 = 2.
        size_t index;
    } rows[] = {
        {"10.0.0.1:7", "10.0.0.1:7", 0},  // equal: 0
        {"10.0.0.1:0", "11.0.0.1:0", 1},  // first byte differs by 1
        {"8.0.0.1:0", "10.0.0.1:0", 2},   // by 2
        {"10.0.0.1:0", "10.0.0.1:1", 1},  // port bit 0 is bit 32: 2^32 mod 3 = 1
        {"10.0.0.1:0", "10.0.0.1:2", 2},  // 2^33 mod 3 = 2
    };
    for (const auto& r : rows)
        EXPECT_EQ(&SelectServiceServerGroupByAddresses(three, ConfigAddress(std::string(r.first)).GetSockAddr(),
                                                       ConfigAddress(std::string(r.second)).GetSockAddr()),
                  &three[r.index])
            << r.first << " " << r.second;
}

TEST(ServiceServerGroupTest, ContainAndWrite) {
    const ServiceServerGroups groups = BuildServiceServerGroups(
        {ServerGroupList({"10.0.0.9:4000", "[2001:db8::1]:4000"}), ServerGroupList({"10.0.0.5:3000"})});
    const struct {
        const char* address;
        bool contained;
    } rows[] = {
        {"10.0.0.9:4000", true},
        {"[2001:db8::1]:4000", true},
        {"10.0.0.5:3000", true},
        {"10.0.0.5:3001", false},
        {"10.0.0.6:3000", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ServiceServerGroupsContain(groups, ConfigAddress(std::string(r.address)).GetSockAddr()), r.contained)
            << r.address;

    BencodedList written;
    WriteServiceServerGroups(groups, written);
    std::vector<std::vector<std::string>> texts;
    for (size_t i = 0; i < written.GetCount(); ++i) {
        const BencodedDict* dict = written.GetDict(i);
        ASSERT_NE(dict, nullptr);
        const auto* addrs = static_cast<const BencodedList*>(dict->Get("addrs"));
        ASSERT_NE(addrs, nullptr);
        // One inner list per written dictionary, so the comparison also sees where one group ends
        // and the next begins.
        texts.emplace_back();
        for (size_t j = 0; j < addrs->GetCount(); ++j) texts.back().push_back(addrs->GetStringCopy(j));
    }
    EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{{"10.0.0.5:3000"}, {"10.0.0.9:4000", "[2001:db8::1]:4000"}}));
}
