// The command table of the remote-function component.

#include "jqv/quorbel-cpu/QuorbelCpuRequest.h"
#include "jqv/quorbel-cpu/QuorbelCpuRunFunction.h"

namespace QuorbelCpu {

namespace {

// Until the sync commands are part of the agent.
RequestFactory UnavailableCommand(const std::string& name) {
    return [name](const BencodedDict&, ITaskCallback*) -> std::shared_ptr<AbstractRequest> {
        throw std::runtime_error("command `" + name + "` is not available");
    };
}

}  // namespace

const CommandTable& Commands() {
    static const CommandTable table = {
        {"runfunction", &CtorCall<RunFunction>},
        {"recvfiles", UnavailableCommand("recvfiles")},
        {"checkrecv", UnavailableCommand("checkrecv")},
        {"sendfiles", UnavailableCommand("sendfiles")},
        {"stopsending", UnavailableCommand("stopsending")},
        {"cancel", &CtorCall<CancelRequestsFunction>},
    };
    return table;
}

}  // namespace QuorbelCpu
