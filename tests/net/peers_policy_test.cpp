#include "net/PeersPolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/bencode/bencoding.h"

namespace peers_policy_test {

PeerID Id(uint8_t first, uint8_t last) {
    PeerID id;
    id.bytes[0] = first;
    id.bytes[19] = last;
    return id;
}

// C sorts before B: priority peers come in id order, not by level.
const PeerID A = Id(0x20, 0xA);
const PeerID B = Id(0x20, 0xB);
const PeerID C = Id(0x10, 0xC);
const PeerID D = Id(0x20, 0xD);

std::string Text(const PeerID& id) { return id.ToString(); }
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

void AddText(BencodedList& list, const std::string& text) { list.AppendString(text.data(), text.size()); }

// {"connections": [...], "priority": [[...], ...]}; a null group is the
// text "x" in place of a list.
struct PolicyShape {
    std::vector<std::string> connections;
    bool hasPriority = true;
    std::vector<std::optional<std::vector<std::string>>> priority;
};

BencodedDict MakePolicy(const PolicyShape& shape) {
    BencodedDict dict;
    if (!shape.connections.empty()) {
        BencodedList& connections = dict.InsertList("connections");
        for (const std::string& text : shape.connections) AddText(connections, text);
    }
    if (shape.hasPriority) {
        BencodedList& priority = dict.InsertList("priority");
        for (const auto& group : shape.priority) {
            if (!group) {
                AddText(priority, "x");
                continue;
            }
            BencodedList& inner = priority.AppendList();
            for (const std::string& text : *group) AddText(inner, text);
        }
    }
    return dict;
}

constexpr int kAbsent = -2;    // not admitted at all
constexpr int kNoPolicy = -3;  // admitted and a priority peer, level -1

struct NetworkPolicyCase {
    const char* name;
    std::function<BencodedDict()> policy;
    bool changed;
    int levels[4];  // A, B, C, D
    bool hasPriorities;
    std::optional<std::vector<PeerID>> priorityPeers;
};

class PeersPolicyNetworkTest : public ::testing::TestWithParam<NetworkPolicyCase> {};

TEST_P(PeersPolicyNetworkTest, LevelsAndAnswers) {
    const NetworkPolicyCase& c = GetParam();
    PeersPolicy policy(nullptr);
    const BencodedDict dict = c.policy();
    EXPECT_EQ(policy.UpdateNetworkPolicy(&dict), c.changed);
    const PeerID peers[] = {A, B, C, D};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const int level = c.levels[i];
        EXPECT_EQ(policy.IsPeerAllowed(peers[i]), level != kAbsent);
        EXPECT_EQ(policy.IsPriorityPeer(peers[i]), level >= 0 || level == kNoPolicy);
        EXPECT_EQ(policy.GetPriority(peers[i]), level >= -1 ? level : -1);
    }
    EXPECT_EQ(policy.HasPriorities(), c.hasPriorities);
    EXPECT_EQ(policy.GetPriorityPeers(), c.priorityPeers);
}

using PeerList = std::vector<PeerID>;
const NetworkPolicyCase kNetworkPolicyCases[] = {
    // Only the all-zero id is in force: no real peer is admitted.
    {"EmptyPriorityAdmitsNoRealPeer", [] { return MakePolicy({{}, true, {}}); }, true,
     {kAbsent, kAbsent, kAbsent, kAbsent}, false, PeerList{}},
    {"ConnectionsFirstThenLevels",
     [] { return MakePolicy({{Text(A)}, true, {{{Text(A), Text(B)}}, {{Text(C)}}}}); }, true,
     {-1, 0, 1, kAbsent}, true, PeerList{C, B}},
    // "x" is no level: B is on level 1, not 2.
    {"NonListGroupDoesNotAdvanceTheLevel",
     [] { return MakePolicy({{}, true, {{{Text(A)}}, std::nullopt, {{Text(B)}}}}); }, true,
     {0, 1, kAbsent, kAbsent}, true, PeerList{A, B}},
    {"FirstOccurrenceWinsAndEmptyTextsAreSkipped",
     [] { return MakePolicy({{""}, true, {{{"", Text(A)}}, {{Text(A), Text(B)}}}}); }, true,
     {0, 1, kAbsent, kAbsent}, true, PeerList{A, B}},
    {"HexOfEitherCase", [] { return MakePolicy({{Lower(Text(C))}, true, {{{Lower(Text(A))}}}}); }, true,
     {0, kAbsent, -1, kAbsent}, false, PeerList{A}},
    {"NonTextMembersAreSkipped",
     [] {
         BencodedDict dict = MakePolicy({{}, true, {{{Text(B)}}}});
         static_cast<BencodedList*>(dict.Get("priority"))->GetList(0)->AppendInt(7);
         static_cast<BencodedList*>(dict.Get("priority"))->GetList(0)->AppendDict();
         return dict;
     },
     true, {kAbsent, 0, kAbsent, kAbsent}, false, PeerList{B}},
    // No "priority" list: nothing changes, so there is still no policy.
    {"MissingPriorityChangesNothing", [] { return MakePolicy({{Text(A)}, false, {}}); }, false,
     {kNoPolicy, kNoPolicy, kNoPolicy, kNoPolicy}, false, std::nullopt},
    {"PriorityNotAListChangesNothing",
     [] {
         BencodedDict dict;
         dict.InsertString("priority", "x");
         return dict;
     },
     false, {kNoPolicy, kNoPolicy, kNoPolicy, kNoPolicy}, false, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Policies, PeersPolicyNetworkTest, ::testing::ValuesIn(kNetworkPolicyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeersPolicyTest, RemovingANetworkPolicyThatDoesNotExistChangesNothing) {
    PeersPolicy policy(nullptr);
    EXPECT_FALSE(policy.UpdateNetworkPolicy(nullptr));
    EXPECT_TRUE(policy.SetAllowedPeers({Text(A)}));
    EXPECT_FALSE(policy.UpdateNetworkPolicy(nullptr));
    EXPECT_FALSE(policy.IsPeerAllowed(B));
}

class PeersPolicyRecorder : public PeersPolicyContextListener {
public:
    void OnContextsConflict() override { events.push_back("conflict"); }
    void OnContextsResolved() override { events.push_back("resolved"); }
    std::vector<std::string> Take() {
        std::vector<std::string> taken;
        taken.swap(events);
        return taken;
    }
    std::vector<std::string> events;
};

using Events = std::vector<std::string>;

TEST(PeersPolicyTest, NetworkPolicyWinsOverAllowedPeersAndConflictIsReported) {
    PeersPolicyRecorder recorder;
    PeersPolicy policy(&recorder);
    EXPECT_TRUE(policy.SetAllowedPeers({Text(A), Text(B)}));
    EXPECT_EQ(recorder.Take(), Events{});
    EXPECT_TRUE(policy.IsPeerAllowed(A));
    EXPECT_FALSE(policy.IsPeerAllowed(C));
    EXPECT_EQ(policy.GetPriority(B), 0);

    const BencodedDict network = MakePolicy({{Text(C)}, true, {}});
    EXPECT_TRUE(policy.UpdateNetworkPolicy(&network));
    EXPECT_EQ(recorder.Take(), Events{"conflict"});
    EXPECT_FALSE(policy.IsPeerAllowed(A));
    EXPECT_TRUE(policy.IsPeerAllowed(C));

    // A changed allowed-peers list while the network policy is in force.
    EXPECT_FALSE(policy.SetAllowedPeers({Text(D)}));
    EXPECT_EQ(recorder.Take(), Events{});
    EXPECT_FALSE(policy.IsPeerAllowed(D));

    EXPECT_TRUE(policy.UpdateNetworkPolicy(nullptr));
    EXPECT_EQ(recorder.Take(), Events{"resolved"});
    EXPECT_TRUE(policy.IsPeerAllowed(D));
    EXPECT_FALSE(policy.IsPeerAllowed(C));

    EXPECT_TRUE(policy.SetAllowedPeers({}));
    EXPECT_EQ(recorder.Take(), Events{});
    EXPECT_TRUE(policy.IsPeerAllowed(C));
    EXPECT_EQ(policy.GetPriorityPeers(), std::nullopt);
}

TEST(PeersPolicyTest, AllowedPeersSetLaterStayOutOfForce) {
    PeersPolicyRecorder recorder;
    PeersPolicy policy(&recorder);
    const BencodedDict network = MakePolicy({{}, true, {{{Text(A)}}}});
    EXPECT_TRUE(policy.UpdateNetworkPolicy(&network));
    EXPECT_FALSE(policy.SetAllowedPeers({Text(B)}));
    EXPECT_EQ(recorder.Take(), Events{"conflict"});
    EXPECT_FALSE(policy.IsPeerAllowed(B));
    EXPECT_TRUE(policy.SetAllowedPeers({}));
    EXPECT_EQ(recorder.Take(), Events{"resolved"});
    EXPECT_TRUE(policy.IsPeerAllowed(A));
    EXPECT_FALSE(policy.IsPeerAllowed(B));
}

TEST(PeersPolicyTest, OnlyAChangeOfThePolicyInForceCounts) {
    PeersPolicy policy(nullptr);
    const BencodedDict first = MakePolicy({{}, true, {{{Text(A)}}, {{Text(B)}}}});
    const BencodedDict levelsSwapped = MakePolicy({{}, true, {{{Text(B)}}, {{Text(A)}}}});
    EXPECT_TRUE(policy.UpdateNetworkPolicy(&first));
    EXPECT_FALSE(policy.UpdateNetworkPolicy(&first));
    EXPECT_TRUE(policy.UpdateNetworkPolicy(&levelsSwapped));
    EXPECT_TRUE(policy.UpdateNetworkPolicy(nullptr));
    EXPECT_FALSE(policy.UpdateNetworkPolicy(nullptr));
    // Two levels were seen once: that stays.
    EXPECT_TRUE(policy.HasPriorities());
}

void AddApiEntry(BencodedList& list, const std::string& peer, std::optional<int> prio) {
    BencodedDict& entry = list.AppendDict();
    entry.InsertString("peer", peer.data(), int64_t(peer.size()));
    if (prio) entry.InsertInt("prio", *prio);
}

std::string Raw(const PeerID& id) { return std::string(id.bytes.begin(), id.bytes.end()); }

TEST(PeersPolicyTest, LocalApiEntriesMergeIntoThePolicyInForceAndBadIdsAreSkipped) {
    PeersPolicyRecorder recorder;
    PeersPolicy policy(&recorder);
    EXPECT_TRUE(policy.SetAllowedPeers({Text(A), Text(B)}));

    BencodedDict api;
    BencodedList& entries = api.InsertList("peers_policy");
    AddApiEntry(entries, Raw(B), 3);         // replaces B's level
    AddApiEntry(entries, Raw(C), std::nullopt);  // level 0 by default
    // Neither a short nor a long "peer" becomes an id: not the short one
    // padded, not the first 20 bytes of the long one.
    const std::string longPeer = Raw(D) + "Z";
    AddApiEntry(entries, Raw(D).substr(0, 19), 1);
    AddApiEntry(entries, longPeer, 1);
    entries.AppendDict().InsertInt("prio", 2);  // no "peer"
    entries.AppendInt(5);                       // not an entry
    PeerID shortPadded = D;
    shortPadded.bytes[19] = 0;

    EXPECT_TRUE(policy.LoadPeersPolicy(api));
    EXPECT_EQ(recorder.Take(), Events{"conflict"});
    EXPECT_EQ(policy.GetPriority(A), 0);
    EXPECT_EQ(policy.GetPriority(B), 3);
    EXPECT_EQ(policy.GetPriority(C), 0);
    EXPECT_FALSE(policy.IsPeerAllowed(D));
    EXPECT_FALSE(policy.IsPeerAllowed(shortPadded));
    EXPECT_EQ(policy.GetPriorityPeers(), (PeerList{C, A, B}));
    // B was already present: its new level does not raise the max level.
    EXPECT_FALSE(policy.HasPriorities());

    // Without a list nothing changes.
    EXPECT_FALSE(policy.LoadPeersPolicy(BencodedDict()));
    EXPECT_EQ(policy.GetPriority(B), 3);
}

TEST(PeersPolicyTest, LocalApiLevelsOfNewPeersCountForPriorities) {
    PeersPolicy policy(nullptr);
    BencodedDict api;
    BencodedList& entries = api.InsertList("peers_policy");
    AddApiEntry(entries, Raw(A), 0);
    AddApiEntry(entries, Raw(B), 2);
    EXPECT_TRUE(policy.LoadPeersPolicy(api));
    EXPECT_TRUE(policy.HasPriorities());
    EXPECT_FALSE(policy.IsPeerAllowed(C));
    EXPECT_FALSE(policy.LoadPeersPolicy(api));
}

}  // namespace peers_policy_test
