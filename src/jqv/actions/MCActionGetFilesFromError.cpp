// "getFilesFromError": the files behind one folder warning, answered at
// once with the folder's path, the number of files and up to "maxSize"
// of them (0: all).

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status/FolderState.h"
#include "core/status/TransferError.h"
#include "jqv/MCActionsHandler.h"
#include "jqv/actions/ErrorFilesList.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/print/LogPrint.h"

namespace {
namespace files_from_error {

// The warning types (and error scopes) whose entries list files.
constexpr std::array<int32_t, 28> kFilesListKinds = {2,  3,  5,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                                     20, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 33, 34};

int32_t KindOf(const BaseTransferError& entry) {
    if (const auto* warning = dynamic_cast<const TransferWarning*>(&entry)) return warning->warning_type;
    if (const auto* error = dynamic_cast<const TransferError*>(&entry)) return error->error_scope;
    return 0;
}

bool IsFilesListKind(const BaseTransferError& entry) {
    const int32_t kind = KindOf(entry);
    for (int32_t listed : kFilesListKinds)
        if (listed == kind) return true;
    return false;
}

}  // namespace files_from_error
}  // namespace

std::shared_ptr<BaseTransferError> FindFilesListError(MCActionsHandler& handler, const std::string& token,
                                                      const BencodedDict& request, BaseTransfer** transfer) {
    *transfer = handler.LookupTransfer(request.GetStringCopy("id"));
    FolderState* state = *transfer != nullptr ? (*transfer)->GetFolderState() : nullptr;
    if (state == nullptr) {
        handler.SendActionError(token, "Can't find a transfer with provided job id");
        return nullptr;
    }
    std::shared_ptr<BaseTransferError> entry = state->FindErrorById(uint64_t(request.GetInt64("errorId", 0)));
    if (!entry) {
        handler.SendActionError(token, "Can't find an error with provided id");
        return nullptr;
    }
    if (!files_from_error::IsFilesListKind(*entry)) {
        handler.SendActionError(token, "Unsupported error type");
        return nullptr;
    }
    return entry;
}

bool MCActionsHandler::ActionGetFilesFromError(const std::string& token, const BencodedDict& request) {
    BaseTransfer* transfer = nullptr;
    const std::shared_ptr<BaseTransferError> entry = FindFilesListError(*this, token, request, &transfer);
    if (!entry) return false;
    BencodedDict files;
    files.InsertInt64("size", int64_t(entry->GetSize()));
    const int64_t maxSize = request.GetInt64("maxSize", int64_t(BaseTransferError::kDefaultLimit));
    entry->SerializeData(files, transfer, uint64_t(maxSize < 0 ? 0 : maxSize));
    const BencEntity* list = files.Get("files");
    if (list == nullptr || list->GetType() != BENC_LIST || static_cast<const BencodedList&>(*list).GetCount() == 0) {
        ReportAssertFailure(QS_ASSERT_SOURCE("jqv/actions/MCActionGetFilesFromError"), __LINE__, kAssertCode);
        SendActionError(token, "Failed to serialize files");
        return false;
    }
    SendActionInfo(token, BencToJson(files), "action", BencodedDict(), true);
    return true;
}
