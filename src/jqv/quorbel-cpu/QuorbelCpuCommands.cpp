// The command table of the remote-function component.

#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"
#include "jqv/quorbel-cpu/QuorbelCpuRunFunction.h"
#include "jqv/quorbel-cpu/SyncCmds.h"

namespace QuorbelCpu {

const CommandTable& Commands() {
    static const CommandTable table = {
        {"runfunction", &CtorCall<RunFunction>},
        {"recvfiles", &CtorCall<RecvFunction>},
        {"checkrecv", &CtorCall<CheckRecvFunction>},
        {"sendfiles", &CtorCall<SendFunction>},
        {"stopsending", &CtorCall<StopSendFunction>},
        {"cancel", &CtorCall<CancelRequestsFunction>},
    };
    return table;
}

}  // namespace QuorbelCpu
