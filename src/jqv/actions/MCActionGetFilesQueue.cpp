// "getFilesQueue": which files of the named folders are being downloaded or
// uploaded right now, with their progress. Answered at once on the core
// thread, as JSON text in "info".

#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/base/CoreServices.h"
#include "core/files/controller/SyncFilesController.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "jqv/ActiveFiles.h"
#include "jqv/MCActionsHandler.h"
#include "torrent/TorrentController.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/memory/ByteVector.h"

namespace {
namespace files_queue {

constexpr int64_t kDefaultMaxFiles = 100;

// A string gives one id, a list one per element (a non-string element an
// empty id, which names no folder); anything else none.
std::set<std::string> CollectIds(const BencodedDict& request) {
    std::set<std::string> ids;
    const BencEntity* id = request.Get("id");
    if (id == nullptr) return ids;
    if (id->GetType() == BENC_STRING) {
        ids.insert(id->GetString());
    } else if (id->GetType() == BENC_LIST) {
        for (const BencEntity& element : static_cast<const BencodedList&>(*id))
            ids.insert(element.GetType() == BENC_STRING ? element.GetString() : std::string());
    }
    return ids;
}

}  // namespace files_queue
}  // namespace

bool MCActionsHandler::ActionGetFilesQueue(const std::string& token, const BencodedDict& request) {
    using namespace files_queue;
    const std::set<std::string> ids = CollectIds(request);
    if (ids.empty()) {
        SendActionError(token, "No transfers specified");
        return false;
    }
    const int64_t direction = request.GetInt64("direction", 0);
    if (direction != kActiveDownloads && direction != kActiveUploads && direction != kActiveBoth) {
        SendActionError(token, "Invalid direction");
        return false;
    }
    const int64_t maxFiles = request.GetInt64("maxFiles", kDefaultMaxFiles);
    const uint64_t limit = maxFiles != 0 ? static_cast<uint64_t>(maxFiles) : kActiveFilesNoLimit;
    std::map<ByteVector, BaseTransfer*> byFolderId;
    for (const std::string& id : ids) {
        BaseTransfer* transfer = LookupTransfer(id);
        if (transfer == nullptr) continue;
        const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
        const std::shared_ptr<FolderKey> key = transfer->GetFolderKey();
        if (!fc || !fc->IsInitialized() || !key || !key->secret) continue;
        byFolderId.emplace(key->secret->GetShareID(), transfer);
    }
    CoreServices* core = CoreServices::Get();
    if (byFolderId.empty() || core == nullptr) {
        SendActionError(token, "Can not find transfers with provided ids or all of them are in invalid state");
        return false;
    }
    BencodedDict result;
    ListActiveFiles(core->GetTorrentController(), result, static_cast<int32_t>(direction), limit, true,
                    [&](const ByteVector& folderId) -> BaseTransfer* {
                        const auto found = byFolderId.find(folderId);
                        return found != byFolderId.end() ? found->second : nullptr;
                    });
    SendActionInfo(token, BencToJson(result), "action", BencodedDict(), true);
    return true;
}
