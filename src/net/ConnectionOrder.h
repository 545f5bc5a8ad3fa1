#pragma once
// The rank of a transport towards an address, and the order of a peer's
// tunnels: tunnel checks that cannot beat the best tunnel are never opened,
// and a peer's tunnels are kept best first, the first being the active one.
//
// The tunnel order uses only values both ends of a tunnel hold alike (the
// rank, the summed interface priority, the initiator's peer id), so the two
// agents pick the same active tunnel. Remote addresses are left out: each end
// sees the other's listening port on one tunnel and an ephemeral port on the
// other, in opposite directions.
//
// Threads: the functions are pure. An OrderedTunnelList takes no lock; it is
// touched only on its owner's thread (discovery: the core thread).

#include <cstddef>
#include <list>
#include <memory>
#include <utility>

#include "util/net/Transport.h"

struct PeerID;

// Higher is better. `local`: the address is on the local network. INPROC
// towards an address that is not local is a programming error.
int GetConnectionOrder(TRANSPORT transport, bool local, bool preferUtp2Lan);

// What the tunnel order compares of one tunnel.
struct TunnelRank {
    int connectionOrder;
    // The sum of both sides' priorities of the connection: lower is better.
    int interfacePriority;
    // The peer id of the side that opened the connection.
    const PeerID* initiator;
};

// Negative when `a` goes before `b`, positive when after, 0 when they rank
// equal: higher connection order, then lower interface priority, then the
// greater initiator peer id (bytewise).
int CompareTunnelRank(const TunnelRank& a, const TunnelRank& b);

// T offers GetConnectionOrder(), GetInterfacePriority() and
// GetInitiatorPeerId() (a PeerID).
template <class T>
int CompareTunnels(const T& a, const T& b) {
    return CompareTunnelRank(TunnelRank{a.GetConnectionOrder(), a.GetInterfacePriority(), &a.GetInitiatorPeerId()},
                             TunnelRank{b.GetConnectionOrder(), b.GetInterfacePriority(), &b.GetInitiatorPeerId()});
}

// A peer's tunnels, best first; holds one reference to each. Elements are
// reached through const positions only, so the order cannot be broken from
// outside.
template <class T>
class OrderedTunnelList {
    using List = std::list<std::shared_ptr<T>>;

public:
    using value_type = std::shared_ptr<T>;
    using iterator = typename List::const_iterator;
    using const_iterator = iterator;

    // In front of the first tunnel that does not rank before it: a new
    // tunnel goes before the tunnels ranking equal to it. Null is refused.
    iterator insert(std::shared_ptr<T> tunnel) {
        if (!tunnel) return end();
        const iterator at = FirstNotBefore(*tunnel);
        return list_.insert(at, std::move(tunnel));
    }

    // The position of `tunnel`, or end() when it is not in the list.
    iterator find(const T* tunnel) const {
        if (tunnel == nullptr) return end();
        for (iterator it = FirstNotBefore(*tunnel); it != end() && CompareTunnels(**it, *tunnel) == 0; ++it)
            if (it->get() == tunnel) return it;
        // A rank that moved since insertion (the LAN test is evaluated anew)
        // would hide the tunnel from the bisection; a stale entry must still
        // be found so that it can be erased.
        for (iterator it = begin(); it != end(); ++it)
            if (it->get() == tunnel) return it;
        return end();
    }

    // Unlinks the element and drops its reference; returns the next position.
    iterator erase(iterator pos) { return list_.erase(pos); }
    void clear() { list_.clear(); }

    iterator begin() const { return list_.cbegin(); }
    iterator end() const { return list_.cend(); }
    // The best tunnel; the list must not be empty.
    const std::shared_ptr<T>& front() const { return list_.front(); }
    bool empty() const { return list_.empty(); }
    size_t size() const { return list_.size(); }

private:
    // Bisection over the positions: few comparisons, each of which asks the
    // tunnels for their rank.
    iterator FirstNotBefore(const T& tunnel) const {
        iterator first = begin();
        size_t count = list_.size();
        while (count > 0) {
            const size_t half = count / 2;
            iterator middle = first;
            for (size_t i = 0; i < half; ++i) ++middle;
            if (CompareTunnels(**middle, tunnel) < 0) {
                first = ++middle;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return first;
    }

    List list_;
};
