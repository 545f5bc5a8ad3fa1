#pragma once
// The alignment with one other cluster that serves the same folder: the
// other cluster's leader sends its member list over alignment connections,
// this leader answers each with its own, and every local member is given
// the remote members whose share of the line overlaps its own (a remote
// member on a boundary belongs to both neighbours). The owning cluster
// then hands the members their aligned peers.
//
// Cluster supplies GetLogFmt() (its log bytes, printed by "%R") and
// OnAlignmentChanged(const RemoteClusterID&).
//
// Threads: core message thread only (connections deliver there).

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/ClusterID.h"
#include "events/PeerID.h"
#include "net/PipeConnection.h"
#include "core/scale/AlignmentConnection.h"
#include "util/bencode/bencoding.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

class TunnelConnection;

namespace Scaleout {

template <class Cluster>
class ClusterAlignmentT : private PipeConnection<BencodedDictPkt>::ConnectionListener {
public:
    // Local member to the remote members aligned with it; both bytewise.
    using Alignment = std::map<PeerID, std::set<PeerID>>;

    ClusterAlignmentT(Cluster& cluster, const std::vector<PeerID>& localMembers, const RemoteClusterID& remote)
        : remote_(remote), cluster_(cluster), logFmt_(cluster.GetLogFmt()) {
        for (const PeerID& member : localMembers) alignment_.emplace(member, std::set<PeerID>());
    }
    // A connection still held elsewhere reports to nobody.
    ~ClusterAlignmentT() {
        for (const std::shared_ptr<AlignmentConnection>& connection : connections_)
            if (connection->GetListener() == this) connection->SetListener(nullptr);
    }
    // Connections point at it: it stays where it was made.
    ClusterAlignmentT(const ClusterAlignmentT&) = delete;
    ClusterAlignmentT& operator=(const ClusterAlignmentT&) = delete;

    // A connection from the other cluster's leader peer.
    void AcceptPeerAlignmentConnection(const PeerID& peer, std::shared_ptr<AlignmentConnection> connection) {
        AlignmentConnection* adopted = connection.get();
        connections_.push_back(std::move(connection));
        adopted->SetRemotePeer(peer);
        if (adopted->GetListener() == nullptr) adopted->Adopt(this);
    }

    // The other cluster's member list from sender.
    void ApplyClusterConfig(const PeerID& sender, const BencodedDict& dict) {
        LogPrint(LOG_GENERAL, "CL[%R] [%04X]: got member list from %s", &logFmt_, RemoteShortId(),
                 sender.ToShortString().c_str());
        const BencEntity* members = dict.Get("members");
        if (members == nullptr || members->GetType() != BENC_LIST) return;
        const auto& list = static_cast<const BencodedList&>(*members);
        std::vector<PeerID> received;
        received.reserve(list.GetCount());
        for (size_t i = 0; i < list.GetCount(); ++i) {
            const std::string_view bytes = list.At(i)->GetStringView();
            // Anything but 20 bytes is the zero id, aligned like any other.
            received.push_back(PeerID::FromBytes(bytes.data(), bytes.size()));
        }
        if (received == remoteMembers_) return;
        if (!alignment_.empty() && !received.empty()) {
            Rebuild(received);
        } else {
            // The local members stay keys, with nothing aligned, so that a
            // later list is spread over them again.
            for (auto& entry : alignment_) entry.second.clear();
        }
        remoteMembers_ = std::move(received);
        LogNewAlignment();
        cluster_.OnAlignmentChanged(remote_);
    }

    void LogNewAlignment() const {
        std::string text;
        for (const auto& [local, remotes] : alignment_) {
            if (!text.empty()) text += "; ";
            text += "{ " + local.ToShortString() + ": ";
            bool first = true;
            for (const PeerID& remote : remotes) {
                if (!first) text += ", ";
                first = false;
                text += remote.ToShortString();
            }
            text += " }";
        }
        LogPrint(LOG_GENERAL, "CL[%R] [%04X]: Updated alignment %s", &logFmt_, RemoteShortId(), text.c_str());
    }

    // This agent accepts alignments; it never opens one.
    void SendUpdateTo(const PeerID&, TunnelConnection*, const ByteVector&) {}

    const RemoteClusterID& remoteCluster() const { return remote_; }
    const Alignment& alignment() const { return alignment_; }
    const std::vector<PeerID>& remoteMembers() const { return remoteMembers_; }
    const std::vector<std::shared_ptr<AlignmentConnection>>& connections() const { return connections_; }

private:
    void OnStateChanged(DataPipe* pipe, DataPipe::State state, const DataPipeError&) override {
        auto found = std::find_if(connections_.begin(), connections_.end(),
                                  [pipe](const std::shared_ptr<AlignmentConnection>& c) { return c.get() == pipe; });
        if (found == connections_.end()) return;
        if (state < DataPipe::kError) {
            SendLocalMembers(**found);
        } else {
            connections_.erase(found);
        }
    }
    void OnData(DataPipe* pipe, BencodedDictPkt&& packet) override {
        for (const std::shared_ptr<AlignmentConnection>& connection : connections_) {
            if (connection.get() != pipe) continue;
            ApplyClusterConfig(connection->remotePeer(), packet.dict);
            return;
        }
    }

    void SendLocalMembers(AlignmentConnection& connection) const {
        BencodedDict dict;
        BencodedList& list = dict.InsertList("members");
        for (const auto& entry : alignment_) list.AppendString(entry.first.bytes.data(), PeerID::kSize);
        connection.SendDict(dict);
    }

    // N local members cover [i·M, (i+1)·M) and M remote members [j·N,
    // (j+1)·N) of one line: local i takes every j whose interval overlaps.
    void Rebuild(const std::vector<PeerID>& remotes) {
        const uint64_t n = alignment_.size();
        const uint64_t m = remotes.size();
        uint64_t i = 0;
        for (auto& entry : alignment_) {
            entry.second.clear();
            const uint64_t last = ((i + 1) * m - 1) / n;
            for (uint64_t j = i * m / n; j <= last; ++j) entry.second.insert(remotes[j]);
            ++i;
        }
    }

    // The remote id's last two bytes, big-endian.
    unsigned RemoteShortId() const {
        const size_t size = remote_.size();
        if (size < 2) return 0;
        return unsigned(static_cast<uint8_t>(remote_[size - 2])) << 8 | static_cast<uint8_t>(remote_[size - 1]);
    }

    RemoteClusterID remote_;
    std::vector<std::shared_ptr<AlignmentConnection>> connections_;
    Alignment alignment_;
    std::vector<PeerID> remoteMembers_;
    Cluster& cluster_;
    ByteVector logFmt_;
};

}  // namespace Scaleout
