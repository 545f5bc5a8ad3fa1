// "recheckLockedFiles": a folder retries its locked files now instead of at
// its periodic recheck.

#include <memory>
#include <string>

#include "core/files/controller/SyncFilesController.h"
#include "jqv/MCActionsHandler.h"
#include "core/transfer/BaseTransfer.h"

bool MCActionsHandler::ActionRecheckLockedFiles(const std::string& token, const BencodedDict& request) {
    BaseTransfer* transfer = LookupTransfer(request.GetStringCopy("id"));
    if (transfer == nullptr) {
        SendActionError(token, "Can't find a transfer with provided job id");
        return false;
    }
    const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    if (!fc || !fc->IsInitialized()) {
        SendActionError(token, "Transfer is in invalid state");
        return false;
    }
    fc->Errors().ScheduleRecheckLockedFiles("Recheck locked files");
    SendActionInfo(token, "Recheck has been scheduled", "action", BencodedDict(), true);
    return true;
}
