#include "jqv/actions/DiskHashingSpeedTest.h"

#include "jqv/MCActionsHandler.h"

// The test runs in a private transfer made by the transfer job factory;
// until that factory makes one, no test can start.
bool StartHashingSpeedTest(MCActionsHandler& handler, const std::string& token, const BencodedDict& /*request*/) {
    handler.SendActionError(token, "Can't start test transfer");
    return false;
}
