#include "jqv/ConsoleEvents.h"

#include <utility>

#include "core/files/folder/FCJobTypes.h"
#include "core/files/controller/SyncFilesController.h"
#include "jqv/PolicyJobs.h"
#include "core/transfer/BaseTransfer.h"
#include "core/transfer/TransferJob.h"
#include "util/bencode/bencoding.h"
#include "util/path/Paths.h"
#include "util/posix/PosixFiles.h"
#include "util/print/LogPrint.h"

namespace {

constexpr uint32_t kConsoleEventsLog = 0x10200000;

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

ConsoleEvents::ConsoleEvents(PolicyJobs& jobs, Links links) : jobs_(jobs), links_(std::move(links)) {}

std::optional<std::string> ConsoleEvents::PathInFolder(const std::string& root, const std::string& path) {
    if (path.empty()) return std::string();
    const std::string base = WithoutTrailingSlash(NormalizePath(root));
    if (base.empty()) return std::nullopt;
    const std::string full =
        WithoutTrailingSlash(NormalizePath(IsAbsolutePath(path.c_str()) ? path : JoinPath(base.data(), base.size(), path)));
    if (full == base) return std::string();
    if (!IsStrictParentPath(base, full)) return std::nullopt;
    return full.substr(base.size() + 1);
}

int ConsoleEvents::Process(const BencodedDict& event) {
    const std::string name = event.GetStringCopy("event");
    const std::string id = event.GetStringCopy("id");
    if (name == "transfer_completed") return TransferCompleted(id);
    if (name == "scanTransferPath") return ScanTransferPath(id, event.GetStringCopy("path"));
    LogPrintMasked(kConsoleEventsLog, "JQV: console event \"%s\" ignored", name.c_str());
    return 0;
}

// ---- "transfer_completed"

int ConsoleEvents::TransferCompleted(const std::string& id) {
    const auto found = jobs_.jobMap.find(id);
    if (found == jobs_.jobMap.end() || found->second->GetTransferKind() != BaseTransfer::kTransferJobKind) {
        LogPrintMasked(kConsoleEventsLog, "JQV: \"transfer_completed\" for \"%s\" ignored: no transfer job", id.c_str());
        return 0;
    }
    if (const std::shared_ptr<SyncFilesController> controller = found->second->GetFilesController())
        controller->QueueMessage(
            [weak = weak_from_this(), id] {
                if (const std::shared_ptr<ConsoleEvents> self = weak.lock()) self->CompleteTransfer(id);
            },
            FCPriority::Normal, false);
    return 1;
}

// Files controller message, core thread.
void ConsoleEvents::CompleteTransfer(const std::string& id) {
    const auto found = jobs_.jobMap.find(id);
    if (found == jobs_.jobMap.end()) return;
    auto* job = dynamic_cast<TransferJob*>(found->second);
    if (job == nullptr) return;
    // The console hears of the cleared file errors before the job moves on.
    if (job->ClearErrorScope8() && links_.sendTransferStatus) links_.sendTransferStatus(job);
    job->Complete();
}

// ---- "scanTransferPath"

int ConsoleEvents::ScanTransferPath(const std::string& id, const std::string& path) {
    const auto found = jobs_.jobMap.find(id);
    if (found == jobs_.jobMap.end() || found->second->GetTransferKind() != BaseTransfer::kSyncFolderKind) {
        LogPrintMasked(kConsoleEventsLog, "JQV: \"scanTransferPath\" for \"%s\" ignored: no synchronised folder",
                       id.c_str());
        return 0;
    }
    const std::shared_ptr<SyncFilesController> controller = found->second->GetFilesController();
    if (controller == nullptr) return 0;
    // The console names a path: it must not lead the scan out of the folder.
    const std::optional<std::string> relative = PathInFolder(controller->GetPath(), path);
    if (!relative) {
        LogPrintMasked(kConsoleEventsLog, "JQV: \"scanTransferPath\" for \"%s\" ignored: \"%s\" is outside the folder",
                       id.c_str(), path.c_str());
        return 0;
    }
    controller->ForceScan(*relative, kScanReason);
    controller->QueueMessage(
        [weak = weak_from_this()] {
            const std::shared_ptr<ConsoleEvents> self = weak.lock();
            if (self && self->links_.sendFolderScanStatsNow) self->links_.sendFolderScanStatsNow();
        },
        relative->empty() ? FCPriority::Normal : FCPriority::Urgent, false);
    return 1;
}
