#include "net/ConnectionOrder.h"

#include "util/print/LogPrint.h"

int GetConnectionOrder(TRANSPORT transport, bool local, bool preferUtp2Lan) {
    switch (transport) {
    case PROXY:
    case PROXY_UTP3:
        return 1;
    case TCP:
        return local ? 8 : 2;
    case uTP:
        return local ? 7 : 3;
    case uTP2:
        return local ? (preferUtp2Lan ? 9 : 6) : 4;
    case uTP3:
        return local ? 10 : 5;
    case INPROC:
        // In-process endpoints are always local.
        if (!local) AssertFailed(QS_ASSERT_SOURCE("net/ConnectionOrder"), 61, kAssertCode);
        return 11;
    default:
        return 0;
    }
}
