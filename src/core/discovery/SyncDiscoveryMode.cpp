/*
 * Decides, for each cluster role, which peers a folder discovery admits, which keys its tunnel
 * handshakes carry and which mode follows a role change. The plain Mode admits everyone and writes
 * nothing; the cluster modes override what differs. The "cf" that WriteModeKeys sends on one side
 * is what the other side's IsConnectionAllowed receives as flags. SwitchRole only builds the
 * successor, so the caller has to put it in place of the old mode.
 */
#include <algorithm>
#include <string>

#include "core/discovery/SyncDiscoveryMode.h"
#include "core/discovery/SyncDiscoveryModeHost.h"
#include "util/bencode/bencoding.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kDiscoveryLogMask = LOG_DISCOVERY;
constexpr const char* kModeSource = QS_ASSERT_SOURCE("net/SyncDiscovery");
constexpr int kLineExternalLeaderRole = 1273;
constexpr int kLineExternalFollowerRole = 1309;
constexpr int kLineInternalLeaderRole = 1341;
constexpr int kLineInternalFollowerRole = 1352;

// The last two bytes read big-endian; 0 for a shorter id.
unsigned ClusterShortId(const Scaleout::RemoteClusterID& id) {
    // Without this check size() - 2 would wrap around for an id of zero or one byte and index far
    // outside it.
    if (id.size() < 2) return 0;
    // An id ending in the bytes 0x12 0xAB gives 0x12AB, which the "%04X" of the log line prints as
    // 12AB.
    return unsigned(id[id.size() - 2]) << 8 | id.back();
}

std::string JoinShortIds(const std::vector<PeerID>& ids) {
    std::string text;
    for (const PeerID& id : ids) {
        if (!text.empty()) text += ", ";
        text += id.ToShortString();
    }
    return text;
}

void WriteClusterId(BencodedDict& message, const Scaleout::RemoteClusterID& id) {
    message.InsertString("cm", reinterpret_cast<const char*>(id.data()), static_cast<int64_t>(id.size()));
}

}  // namespace

bool SyncDiscoveryModes::Mode::IsConnectionAllowed(int, const PeerID&) const { return true; }
bool SyncDiscoveryModes::Mode::IsPeerAllowed(const PeerID&) const { return true; }
int SyncDiscoveryModes::Mode::GetRole() const { return kRolePlain; }
void SyncDiscoveryModes::Mode::WriteModeKeys(BencodedDict&) const {}
void SyncDiscoveryModes::Mode::SetApprovedLeaders(std::vector<PeerID>, SyncDiscoveryModeHost&) {}
Scaleout::RemoteClusterID SyncDiscoveryModes::Mode::GetRemoteClusterID() const { return {}; }
// Outside a cluster and in the base cluster modes there is no other role.
std::unique_ptr<SyncDiscoveryModes::Mode> SyncDiscoveryModes::Mode::SwitchRole(int) { return nullptr; }

bool SyncDiscoveryModes::ClusterMode::IsMember(const PeerID& id) const { return id.IsMemberOfCluster(clusterId_.View()); }

bool SyncDiscoveryModes::ClusterInternal::IsConnectionAllowed(int, const PeerID& remote) const { return IsMember(remote); }
bool SyncDiscoveryModes::ClusterInternal::IsPeerAllowed(const PeerID& id) const { return IsMember(id); }

void SyncDiscoveryModes::ClusterInternalLeader::WriteModeKeys(BencodedDict& message) const {
    // Only the flag goes out here, without the "cm" the external modes add; the internal follower
    // inherits the empty writer and sends neither.
    message.InsertInt("cf", kLeaderFlag);
}

std::unique_ptr<SyncDiscoveryModes::Mode> SyncDiscoveryModes::ClusterInternalLeader::SwitchRole(int role) {
    // The two internal modes turn only into each other, so even asking a leader for the role it
    // already has ends in the fatal assertion.
    if (role != kRoleInternalFollower) AssertFailed(kModeSource, kLineInternalLeaderRole, kAssertCode);
    return std::make_unique<ClusterInternalFollower>(clusterId_);
}

std::unique_ptr<SyncDiscoveryModes::Mode> SyncDiscoveryModes::ClusterInternalFollower::SwitchRole(int role) {
    if (role != kRoleInternalLeader) AssertFailed(kModeSource, kLineInternalFollowerRole, kAssertCode);
    return std::make_unique<ClusterInternalLeader>(clusterId_);
}

void SyncDiscoveryModes::ClusterExternalMode::SetApprovedLeaders(std::vector<PeerID> leaders,
                                                            SyncDiscoveryModeHost& discovery) {
    // The new list must be in place before the pruning below, because ExpirePeersRefusedBy asks
    // this same object's IsConnectionAllowed, which in the leader reads approvedLeaders_. The list
    // replaces the old one rather than extending it. In a follower the pruning drops every peer,
    // since that mode refuses all connections.
    approvedLeaders_ = std::move(leaders);
    LogPrint(kDiscoveryLogMask, "SD[%R]: leader approved in cluster %04X: %s", discovery.LogRef(),
             ClusterShortId(clusterId_), JoinShortIds(approvedLeaders_).c_str());
    discovery.ExpirePeersRefusedBy(*this);
    discovery.RestartAnnouncing();
}

bool SyncDiscoveryModes::ClusterExternalLeader::IsConnectionAllowed(int flags, const PeerID& remote) const {
    if (!remote.IsClusterMemberKind()) return true;
    // Only bit 4 of the flags counts: 5 passes as a leader, 3 does not. A member of another
    // cluster without that bit gets through only by being in the approved list.
    if (IsMember(remote) || (flags & kLeaderFlag) != 0) return true;
    return std::find(approvedLeaders_.begin(), approvedLeaders_.end(), remote) != approvedLeaders_.end();
}

// Stricter than the connection check in one respect: members of the own cluster may connect but
// are not kept as peers of the outside discovery.
bool SyncDiscoveryModes::ClusterExternalLeader::IsPeerAllowed(const PeerID& id) const { return !IsMember(id); }

void SyncDiscoveryModes::ClusterExternalLeader::WriteModeKeys(BencodedDict& message) const {
    WriteClusterId(message, clusterId_);
    message.InsertInt("cf", kLeaderFlag);
}

std::unique_ptr<SyncDiscoveryModes::Mode> SyncDiscoveryModes::ClusterExternalLeader::SwitchRole(int role) {
    if (role != kRoleExternalFollower) AssertFailed(kModeSource, kLineExternalLeaderRole, kAssertCode);
    // The approved leaders are moved out, so this mode has lost its list afterwards and must not
    // go on deciding about peers. The cluster id is copied.
    return std::make_unique<ClusterExternalFollower>(clusterId_, std::move(approvedLeaders_));
}

void SyncDiscoveryModes::ClusterExternalFollower::WriteModeKeys(BencodedDict& message) const {
    // Names the cluster but leaves out "cf", so the remote does not take this side for a leader.
    WriteClusterId(message, clusterId_);
}

std::unique_ptr<SyncDiscoveryModes::Mode> SyncDiscoveryModes::ClusterExternalFollower::SwitchRole(int role) {
    if (role != kRoleExternalLeader) AssertFailed(kModeSource, kLineExternalFollowerRole, kAssertCode);
    return std::make_unique<ClusterExternalLeader>(clusterId_, std::move(approvedLeaders_));
}
