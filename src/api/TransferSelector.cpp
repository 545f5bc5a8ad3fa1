// Finding the folder or job an APIv1 call names.

#include "api/TransferSelector.h"

#include <charconv>

#include "api/SyncApi.h"
#include "core/base/CoreServices.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "crypto/FolderKey.h"
#include "crypto/SyncSecret.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/bencoding.h"
#include "util/codec/Base64.h"

namespace {

const std::string& SelectorText(const BencodedDict& params, const char* key) { return params.GetString(key); }

}  // namespace

uint64_t TransferSelector::ParseDecimal(const std::string& text) {
    // Replies write ids as signed numbers: "-n" names the id whose signed
    // form it is.
    const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    uint64_t value = 0;
    const auto result = std::from_chars(text.data() + start, text.data() + end, value);
    if (result.ec != std::errc()) return 0;
    if (start == 0) return value;
    // Beyond the most negative signed number no id has that form.
    if (value > (uint64_t(1) << 63)) return 0;
    return uint64_t(0) - value;
}

std::string TransferSelector::LastComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t slash = path.rfind('/', end - (end > 0 ? 1 : 0));
    if (slash == std::string::npos || end == 0) return path.substr(0, end);
    return path.substr(slash + 1, end - slash - 1);
}

TransferSelector::TransferSelector(const BencodedDict& params) {
    if (params.Get("id") != nullptr) {
        id_ = ParseDecimal(SelectorText(params, "id"));
        if (id_ != 0) {
            kind_ = Kind::kById;
            return;
        }
    }
    if (params.Get("secret") != nullptr && !SelectorText(params, "secret").empty()) {
        // Not a folder secret: no key, and the selector names nothing.
        kind_ = Kind::kByShareId;
        const std::shared_ptr<FolderKey> key = FolderKey::Create(SelectorText(params, "secret"), 1);
        if (key && key->secret) shareId_ = key->secret->GetShareID();
        return;
    }
    if (params.Get("share_id") != nullptr && !SelectorText(params, "share_id").empty()) {
        kind_ = Kind::kByShareId;
        shareId_ = Base32Decode(SelectorText(params, "share_id"));
        return;
    }
    if (params.Get("jid") != nullptr && params.Get("jrid") != nullptr) {
        kind_ = Kind::kByJobIds;
        jobId_ = ParseDecimal(SelectorText(params, "jid"));
        jobRunId_ = ParseDecimal(SelectorText(params, "jrid"));
        if (params.Get("path") != nullptr) path_ = SelectorText(params, "path");
    }
}

std::string GetSelectorPath(const BaseTransfer& transfer) {
    if (const std::shared_ptr<SyncFilesController> fc = transfer.GetFilesController()) {
        if (const std::shared_ptr<FilesControllerStrategy>& strategy = fc->GetStrategy()) return strategy->GetFolderPath();
    }
    return transfer.GetPath();
}

bool TransferSelector::Matches(const BaseTransfer& transfer) const {
    switch (kind_) {
        case Kind::kById: return transfer.GetKey() == id_;
        case Kind::kByShareId: {
            if (shareId_.empty()) return false;
            const std::shared_ptr<FolderKey> key = transfer.GetFolderKey();
            return key && key->secret && key->secret->GetShareID() == shareId_;
        }
        case Kind::kByJobIds:
            if (transfer.GetJobId() != jobId_ || transfer.GetJobRunId() != jobRunId_) return false;
            // The whole last component must be the same: "/data/Reports"
            // names a job in "Reports", never one in "ports".
            return path_.empty() || LastComponent(path_) == LastComponent(GetSelectorPath(transfer));
        case Kind::kNone: break;
    }
    return false;
}

BaseTransfer* FindTransferIn(const std::vector<BaseTransfer*>& list, const BencodedDict& params) {
    const TransferSelector selector(params);
    if (selector.GetKind() == TransferSelector::Kind::kNone) return nullptr;
    for (BaseTransfer* transfer : list) {
        if (transfer != nullptr && selector.Matches(*transfer)) return transfer;
    }
    return nullptr;
}

BaseTransfer* FindFolder(const BencodedDict& params) {
    const CoreServices* core = CoreServices::Get();
    return core ? FindTransferIn(core->GetFolders(), params) : nullptr;
}

BaseTransfer* FindJob(const BencodedDict& params) {
    const CoreServices* core = CoreServices::Get();
    return core ? FindTransferIn(core->GetJobs(), params) : nullptr;
}

BaseTransfer* FindFolderOrJob(const BencodedDict& params, int& code) {
    code = TransferSelector(params).GetKind() == TransferSelector::Kind::kNone ? SyncApi::kMissingParameter
                                                                                : SyncApi::kInvalidParameter;
    if (BaseTransfer* folder = FindFolder(params)) return folder;
    return FindJob(params);
}
