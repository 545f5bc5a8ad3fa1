#pragma once
// How the machine reaches the network, worst to best: the values of the
// network state, in a header of their own so that the core object's
// interface can name them without the network state's machinery.

struct NetworkConnection {
    enum ConnectionType : int {
        NO_NETWORK = 0,
        MOBILE_NETWORK = 1,
        WIFI_NETWORK = 2,
        WIRED_NETWORK = 3,
    };
};
