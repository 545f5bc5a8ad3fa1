#include "core/files/policy/FilePolicyTransferSize.h"

#include "core/files/folder/PeriodicScanResult.h"
#include "core/files/policy/FilePolicyCacheController.h"
#include "fs/SyncFileEntry.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

namespace {

using Counter = TransferSize::SizeAndFiles;

void Add(Counter& c, uint64_t size) {
    c.size += size;
    c.files += 1;
}

struct StoredKeys {
    const char* size;
    const char* files;
};

// In the stored order.
constexpr StoredKeys kStoredKeys[6] = {
    {"totalHydratedSize_size", "totalHydratedSize_files"},
    {"totalPinnedSize_size", "totalPinnedSize_files"},
    {"localHydratedSizeOnDisk_size", "localHydratedSizeOnDisk_files"},
    {"localPinnedSizeOnDisk_size", "localPinnedSizeOnDisk_files"},
    {"localExcludedSizeOnDisk_size", "localExcludedSizeOnDisk_files"},
    {"redownloadedSizeOnDisk_size", "redownloadedSizeOnDisk_files"},
};

}  // namespace

FilePolicyTransferSize::FilePolicyTransferSize(const BencodedDict& dict) : TransferSize(dict) {
    Counter* counters[6] = {&totalHydrated_, &totalPinned_,   &localHydrated_,
                            &localPinned_,   &localExcluded_, &redownloaded_};
    for (size_t i = 0; i < 6; ++i) {
        counters[i]->size = static_cast<uint64_t>(dict.GetInt64(kStoredKeys[i].size, 0));
        counters[i]->files = static_cast<uint32_t>(dict.GetInt64(kStoredKeys[i].files, 0));
    }
}

bool FilePolicyTransferSize::Save(BencodeWriter& writer) const {
    if (!TransferSize::Save(writer)) return false;
    writer.WriteCString("type");
    writer.WriteCString("filePolicy");
    const Counter* counters[6] = {&totalHydrated_, &totalPinned_,   &localHydrated_,
                                  &localPinned_,   &localExcluded_, &redownloaded_};
    for (size_t i = 0; i < 6; ++i) {
        writer.WriteCString(kStoredKeys[i].size);
        writer.WriteInt64(static_cast<int64_t>(counters[i]->size));
        writer.WriteCString(kStoredKeys[i].files);
        writer.WriteInt64(counters[i]->files);
    }
    return true;
}

void FilePolicyTransferSize::FillStats(BencodedDict& out) const {
    TransferSize::FillStats(out);
    BencEntity* existing = out.Get("filePolicy");
    if (existing == nullptr || existing->GetType() != BENC_DICT) out.Set("filePolicy", BencodedDict());
    auto& policy = static_cast<BencodedDict&>(*out.Get("filePolicy"));
    const bool limited = controller_ != nullptr && controller_->HasPolicy();
    // Inserting never overwrites: a value already there stays.
    policy.InsertInt64("cacheSizeLimitBytes",
                       limited ? static_cast<int64_t>(controller_->GetCorePolicy().GetSizeLimit()) : 0);
    const struct {
        const char* count;
        const char* bytes;
        const Counter& counter;
    } rows[] = {
        {"localExcludedFilesCount", "localExcludedFilesBytes", localExcluded_},
        {"totalPinnedFilesCount", "totalPinnedFilesBytes", totalPinned_},
        {"localPinnedFilesCount", "localPinnedFilesBytes", localPinned_},
        {"totalHydratedFilesCount", "totalHydratedFilesBytes", totalHydrated_},
        {"localHydratedFilesCount", "localHydratedFilesBytes", localHydrated_},
        {"redownloadedFilesCount", "redownloadedFilesBytes", redownloaded_},
    };
    for (const auto& row : rows) {
        policy.InsertInt64(row.count, row.counter.files);
        policy.InsertInt64(row.bytes, static_cast<int64_t>(row.counter.size));
    }
}

std::unique_ptr<TransferSize> FilePolicyTransferSize::CloneForRecount() const {
    auto clone = std::make_unique<FilePolicyTransferSize>(controller_);
    // The base keeps its trash counters; these two change through events.
    static_cast<TransferSize&>(*clone) = *TransferSize::CloneForRecount();
    clone->redownloaded_ = redownloaded_;
    clone->localExcluded_ = localExcluded_;
    return clone;
}

bool FilePolicyTransferSize::AddEntry(const SyncFileEntry* entry, bool sameSelection, bool countPolicy) {
    const bool counted = TransferSize::AddEntry(entry, sameSelection, countPolicy);
    if (!counted || !countPolicy || controller_ == nullptr || entry->HasFlag(SyncFileEntry::ignored))
        return counted;
    if (entry->IsAlwaysSelectedInherited()) {
        Add(totalPinned_, entry->GetSize());
        if (entry->ExistsOnDisk(true)) Add(localPinned_, entry->GetSize());
    } else if ((entry->IsSelected() || entry->IsDehydrated()) &&
               controller_->GetCorePolicy().Matches(controller_->GetCorePolicy().GetHydration(), *entry)) {
        Add(totalHydrated_, entry->GetSize());
        if (entry->ExistsOnDisk(true)) Add(localHydrated_, entry->GetSize());
    }
    return counted;
}

bool FilePolicyTransferSize::OnFileDownloaded(const SyncFileEntry* entry) {
    const bool created = TransferSize::OnFileDownloaded(entry);
    if (created && entry->IsDehydrated()) Add(redownloaded_, entry->GetSize());
    return created;
}

bool FilePolicyTransferSize::OnPeriodicScanFinished(const PeriodicScanResult* scan, const TrashSizesView* trash) {
    const bool accepted = TransferSize::OnPeriodicScanFinished(scan, trash);
    if (accepted && scan != nullptr) localExcluded_ = {scan->excludedSizeOnDisk, scan->excludedFilesOnDisk};
    return accepted;
}

bool FilePolicyTransferSize::DiffersInSizeOnDisk(const TransferSize* other) const {
    if (TransferSize::DiffersInSizeOnDisk(other)) return true;
    const auto* policy = dynamic_cast<const FilePolicyTransferSize*>(other);
    return policy != nullptr &&
           (policy->localHydrated_.size != localHydrated_.size || policy->localPinned_.size != localPinned_.size);
}

bool FilePolicyTransferSize::DiffersInFilesOnDisk(const TransferSize* other) const {
    if (TransferSize::DiffersInFilesOnDisk(other)) return true;
    const auto* policy = dynamic_cast<const FilePolicyTransferSize*>(other);
    return policy != nullptr &&
           (policy->localHydrated_.files != localHydrated_.files || policy->localPinned_.files != localPinned_.files);
}
