#pragma once
// A folder's shared-locks server as the transfer holds it. The server lives in
// a library above core, so the program installs a maker at start
// (SetSharedLocksMaker); without one no folder serves shared locks and "sl"
// messages go the way of merge messages.
//
// The made server hears the folder's file events itself: it registers as a
// core listener of its transfer when made and leaves the list in Stop.
//
// Threads: the maker is set before the core starts (a test sets it on its
// core thread); the transfer makes, calls, stops and drops the server on the
// core thread. GetRootHash and GetLocks may be called on any thread.

#include <functional>
#include <memory>

#include "util/memory/ByteVector.h"

class BaseTransfer;
class BencodedDict;
class PeerMessageConnection;

class SharedLocksLink {
public:
    virtual ~SharedLocksLink() = default;

    // One "sl" message of the connection's peer; the reply, when there is
    // one, goes back on the same connection.
    virtual void OnPeerMessage(PeerMessageConnection& connection, const BencodedDict& message) = 0;
    // Once a second: expires the locks their peers stopped stating.
    virtual void OnPeriodicCheck() = 0;
    // Before the transfer drops it: no more file events, posted work does
    // nothing.
    virtual void Stop() = 0;

    // The lock tree's root hash and every locked node (under "locks"), for
    // the local API.
    virtual ByteVector GetRootHash() = 0;
    virtual void GetLocks(BencodedDict& dict) = 0;
};

// Makes the server of the folder; null when it cannot serve one.
using SharedLocksMaker = std::function<std::shared_ptr<SharedLocksLink>(BaseTransfer&)>;

// An empty maker leaves every folder without a server.
void SetSharedLocksMaker(SharedLocksMaker maker);
const SharedLocksMaker& GetSharedLocksMaker();
