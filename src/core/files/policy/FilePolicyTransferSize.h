#pragma once
// The size counters of a folder under a file policy: the base counters plus
// what the console shows about the policy (pinned and hydrated in total and
// on disk, downloaded again after dehydration, excluded on disk) and the
// cache size limit.
//
// Threads: as TransferSize: owned by the transfer and used on the core
// thread only, where the controller it reads is used too; no lock.

#include <cstdint>
#include <memory>

#include "core/files/folder/TransferSize.h"

class FilePolicyCacheController;

class FilePolicyTransferSize : public TransferSize {
public:
    explicit FilePolicyTransferSize(FilePolicyCacheController* controller) : controller_(controller) {}
    // The stored form; no controller until SetController.
    explicit FilePolicyTransferSize(const BencodedDict& dict);

    void SetController(FilePolicyCacheController* controller) { controller_ = controller; }
    FilePolicyCacheController* GetController() const { return controller_; }

    bool Save(BencodeWriter& writer) const override;
    void FillStats(BencodedDict& out) const override;
    std::unique_ptr<TransferSize> CloneForRecount() const override;
    // countPolicy: the caller counts the policy figures too.
    bool AddEntry(const SyncFileEntry* entry, bool sameSelection, bool countPolicy) override;
    bool OnFileDownloaded(const SyncFileEntry* entry) override;
    bool OnPeriodicScanFinished(const PeriodicScanResult* scan, const TrashSizesView* trash) override;
    bool DiffersInSizeOnDisk(const TransferSize* other) const override;
    bool DiffersInFilesOnDisk(const TransferSize* other) const override;

    const SizeAndFiles& GetTotalHydrated() const { return totalHydrated_; }
    const SizeAndFiles& GetTotalPinned() const { return totalPinned_; }
    const SizeAndFiles& GetLocalHydrated() const { return localHydrated_; }
    const SizeAndFiles& GetLocalPinned() const { return localPinned_; }
    const SizeAndFiles& GetRedownloaded() const { return redownloaded_; }
    const SizeAndFiles& GetLocalExcluded() const { return localExcluded_; }

private:
    FilePolicyCacheController* controller_ = nullptr;
    SizeAndFiles totalHydrated_;
    SizeAndFiles totalPinned_;
    SizeAndFiles localHydrated_;
    SizeAndFiles localPinned_;
    SizeAndFiles redownloaded_;
    SizeAndFiles localExcluded_;
};
