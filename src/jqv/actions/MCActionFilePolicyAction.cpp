// "filePolicyAction": the console pins, hydrates or dehydrates items of a
// file-policy folder. The handler checks the folder and the request; a job
// of the folder's files controller classifies the items, answers once with
// the classification and then applies the command entry by entry, giving
// the core thread back at the scheduler's interval and while the folder's
// queue is long. Across those suspensions other jobs of the folder run and
// may remove entries: the job keeps paths and finds each entry again.

#include <coroutine>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/folder/BaseEntryJob.h"
#include "core/services/FilesQueryComparator.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/strategy/FilesControllerStrategy.h"
#include "fs/SyncFileEntry.h"
#include "jqv/MCActionsHandler.h"
#include "core/transfer/BaseTransfer.h"
#include "util/bencode/BencRender.h"
#include "util/print/LogPrint.h"

namespace {
namespace file_policy_action {

enum FilePolicyCommand : int32_t { kPin = 0, kHydrate = 1, kDehydrate = 2 };

struct CommandRow {
    std::string_view name;
    FilePolicyCommand command;
};
constexpr CommandRow kCommands[] = {{"pin", kPin}, {"hydrate", kHydrate}, {"dehydrate", kDehydrate}};

// Jobs of the folder's queue above which applying waits.
constexpr size_t kQueueLimit = 9999;
constexpr int kNoControllerLine = 1;

bool FindCommand(std::string_view name, FilePolicyCommand& out) {
    for (const CommandRow& row : kCommands) {
        if (row.name != name) continue;
        out = row.command;
        return true;
    }
    return false;
}

class MCFilePolicyActionJob final : public BaseEntryCoJob {
public:
    MCFilePolicyActionJob(SyncFilesController* fc, FilePolicyCommand command, BencodedList items, std::string token,
                          std::shared_ptr<MCActionsHandler> handler)
        : BaseEntryCoJob(fc),
          command_(command),
          items_(std::move(items)),
          token_(std::move(token)),
          handler_(std::move(handler)) {}

    const char* GetName() override { return "MCFilePolicyActionJob"; }

protected:
    // The worker step, then the completion step.
    EntryJobState CoPrepare(SyncFilesController* /*fc*/) override { return EntryJobState::Perform; }

    CoTask::EagerTask CoPerform(SyncFilesController* fc, CoUtil::Scheduler& /*scheduler*/) override {
        if (fc == nullptr)
            ReportAssertFailure(QS_ASSERT_SOURCE("jqv/actions/MCActionFilePolicyAction"), kNoControllerLine,
                                kAssertCode);
        co_return;
    }

    CoTask::EagerTask CoComplete(SyncFilesController* fc, CoUtil::Scheduler& scheduler) override {
        if (fc == nullptr) co_return;
        BencodedList notFound;
        BencodedList deleted;
        BencodedList ignored;
        uint64_t unaccounted = items_.GetCount();
        // Folder-relative paths with the folder's delimiter.
        std::vector<std::string> work;
        for (size_t i = 0; i < items_.GetCount(); ++i) {
            const BencEntity* item = items_.At(i);
            const std::string text =
                item != nullptr && item->GetType() == BENC_STRING ? item->GetString() : std::string();
            std::string path = ConvertPathSeparators(text, fc->GetDelimiter());
            if (path.empty()) continue;
            SyncFileEntry* entry = fc->FindEntryByName(path);
            if (entry == nullptr) {
                notFound.AppendString(text.data(), text.size());
                --unaccounted;
            } else if (!entry->IsCreated(true)) {
                if (command_ != kDehydrate) {
                    deleted.AppendString(text.data(), text.size());
                    --unaccounted;
                }
            } else if (entry->HasFlag(SyncFileEntry::ignored)) {
                ignored.AppendString(text.data(), text.size());
                --unaccounted;
            } else if (NeedsCommand(*entry)) {
                work.push_back(std::move(path));
                --unaccounted;
            }
            co_await scheduler.Yield();
        }

        BencodedDict result;
        if (notFound.GetCount() != 0) result.Insert("notFound", notFound);
        if (deleted.GetCount() != 0) result.Insert("deleted", deleted);
        if (ignored.GetCount() != 0) result.Insert("ignored", ignored);
        result.InsertInt64("willBeProcessedCount", static_cast<int64_t>(work.size()));
        if (unaccounted != 0) result.InsertInt64("inCorrectStateCount", static_cast<int64_t>(unaccounted));
        handler_->SendActionInfo(token_, BencToJson(result), "action", BencodedDict(), true);

        const int32_t ownQueue = static_cast<int32_t>(GetPriority());
        for (const std::string& path : work) {
            if (fc->GetQueueCounter(ownQueue) > kQueueLimit) co_await std::suspend_always{};
            // Found again: the entry may have gone while the job waited.
            SyncFileEntry* entry = fc->FindEntryByName(path);
            if (entry != nullptr && entry->IsCreated(true)) ApplyCommand(*fc, entry);
            co_await scheduler.Yield();
        }
    }

private:
    bool NeedsCommand(const SyncFileEntry& entry) const {
        switch (command_) {
            case kPin: return !entry.IsAlwaysSelectedForDownload(false);
            case kHydrate: return !entry.ExistsOnDisk(false) || entry.IsFolder();
            case kDehydrate: return entry.ExistsOnDisk(false) || entry.IsSelected();
        }
        return false;
    }

    void ApplyCommand(SyncFilesController& fc, SyncFileEntry* entry) const {
        const std::shared_ptr<FilesControllerStrategy>& strategy = fc.GetStrategy();
        if (!strategy) return;
        if (command_ == kDehydrate)
            strategy->RemovePath(entry, false);
        else
            strategy->OnEntrySelectedForDownload(entry, command_ == kPin);
    }

    FilePolicyCommand command_;
    BencodedList items_;
    std::string token_;
    // Kept alive until the job ends: the reply goes through it.
    std::shared_ptr<MCActionsHandler> handler_;
};

}  // namespace file_policy_action
}  // namespace

bool MCActionsHandler::ActionFilePolicyAction(const std::string& token, const BencodedDict& request) {
    using namespace file_policy_action;
    BaseTransfer* transfer = LookupTransfer(request.GetStringCopy("folderId"));
    if (transfer == nullptr) {
        SendActionError(token, "Job not found");
        return false;
    }
    const std::shared_ptr<SyncFilesController> fc = transfer->GetFilesController();
    if (transfer->GetTransferKind() != BaseTransfer::kSyncFolderKind || !fc || !fc->GetStrategy() ||
        !fc->GetStrategy()->IsGatewayCache()) {
        SendActionError(token, "Unsupported job type");
        return false;
    }
    if (!fc->AreFilesLoaded()) {
        SendActionError(token, "Files not loaded");
        return false;
    }
    FilePolicyCommand command = kPin;
    const BencEntity* name = request.Get("command");
    if (name == nullptr || name->GetType() != BENC_STRING || !FindCommand(name->GetString(), command)) {
        SendActionError(token, "Unknown command");
        return false;
    }
    const BencEntity* items = request.Get("items");
    if (items == nullptr || items->GetType() != BENC_LIST || static_cast<const BencodedList&>(*items).GetCount() == 0) {
        SendActionError(token, "No items");
        return false;
    }
    fc->QueueDefaultJob(std::make_unique<MCFilePolicyActionJob>(
                            fc.get(), command, static_cast<const BencodedList&>(*items), token, shared_from_this()),
                        QueueJobParams());
    return true;
}
