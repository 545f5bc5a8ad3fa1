#pragma once
// The rank of a transport towards an address: tunnel checks that cannot beat
// the best tunnel are never opened, and tunnels are kept best first by it.
// Higher is better.

#include "util/net/Transport.h"

// `local`: the address is on the local network. INPROC towards an address
// that is not local is a programming error.
int GetConnectionOrder(TRANSPORT transport, bool local, bool preferUtp2Lan);
