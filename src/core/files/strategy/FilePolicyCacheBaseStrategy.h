#pragma once
// An on-demand folder under a file policy: the policy decides which files
// stay on the local disk, and the folder acts as a gateway cache with its own
// size limit. T is one of the on-demand classes.
//
// Threads: core thread with the core lock held, like every strategy. The
// policy state is made at Init, replaced by the next Init and handed to the
// next strategy on an access change or a rebuild of the same access.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "core/files/strategy/FolderStrategyListener.h"
#include "core/files/folder/TransferSize.h"
#include "core/files/policy/FilePolicyCacheController.h"
#include "core/files/policy/FilePolicyTransferSize.h"
#include "core/files/strategy/FuseSelectiveStrategy.h"
#include "util/bencode/bencoding.h"

template <class T>
class FilePolicyCacheBaseStrategy : public T {
public:
    FilePolicyCacheBaseStrategy(SyncFilesController* fc, const BencodedDict& policy, std::shared_ptr<FuseVolume> volume)
        : T(fc, std::move(volume)), policy_(policy) {}
    ~FilePolicyCacheBaseStrategy() override { state_.reset(); }

    void Init() override {
        SyncFilesController* fc = this->GetController();
        state_ = std::make_unique<FilePolicyCacheController>(fc->shared_from_this(), policy_);
        TransferSize* counters = fc->Database().GetTransferSizeForUpdate();
        // Before the database is read there are no counters yet; the load
        // makes them through CreateTransferSize, bound to this state.
        auto* size = dynamic_cast<FilePolicyTransferSize*>(counters);
        if (counters != nullptr && size == nullptr) {
            const ByteVector name = this->LogId();
            LogPrintMasked(LOG_FILES, "FilePolicy[%R]: transfer size created incorrectly", &name);
            AssertFailed(QS_ASSERT_SOURCE("fs/strategy/FilePolicyCacheBaseStrategy"), kLineWrongTransferSize,
                         kAssertCode);
        }
        if (size != nullptr) size->SetController(state_.get());
        T::Init();
    }
    SyncFileEntry* OnFileUpdated(NewEntryJobContext& context) override {
        SyncFileEntry* entry = T::OnFileUpdated(context);
        if (entry != nullptr && state_) state_->ApplyToEntry(entry, false, false);
        return entry;
    }
    void RemoveEntry(SyncFileEntry* entry, bool flag) override {
        if (!flag) entry->SetDehydrated(true);
        T::RemoveEntry(entry, flag);
    }
    void OnInsertedFileFromRemote(SyncFileEntry* entry, bool a, bool b) override {
        T::OnInsertedFileFromRemote(entry, a, b);
        if (!b && state_) state_->ApplyToEntry(entry, true, false);
    }
    void OnProcessEntryCompleted(SyncFileEntry* entry, bool a, bool b) override {
        if (!a && !b && state_) state_->ApplyToEntry(entry, false, false);
    }
    bool ShouldDownloadFileUpdates() const override {
        if (T::ShouldDownloadFileUpdates()) return true;
        const auto& settings = this->GetController()->GetSettings();
        return !settings || !settings->HasOwnValue(tsid::tss_download_file_updates);
    }
    void OnTorrentUnloaded(SyncFileEntry* entry) override {
        if (state_) state_->OnEntryHasRemoteCopy(entry);
        T::OnTorrentUnloaded(entry);
    }
    void OnEntryHasRemoteCopy(SyncFileEntry* entry) override {
        if (state_) state_->OnEntryHasRemoteCopy(entry);
        T::OnEntryHasRemoteCopy(entry);
    }
    void ApplyFilePolicy(const BencodedDict& policy) override {
        // Before Init the dictionary waits for the state that Init makes.
        if (state_ && state_->SetPolicy(this->GetController()->shared_from_this(), policy) ==
                          FilePolicySetResult::kRejected)
            return;
        policy_ = policy;
    }
    void ReapplyFilePolicy() override {
        if (state_) state_->Reapply();
    }
    const BencodedDict& GetAppliedFilePolicy() const override { return state_ ? state_->GetPolicyDict() : policy_; }
    bool IsFileIgnored(SyncFileEntry* entry) const override {
        return state_ && entry != nullptr && state_->IsFileIgnored(*entry);
    }
    bool IsFileIgnored(std::string_view path) const override {
        return state_ && state_->IsExcluded(path.data(), path.size());
    }
    bool IsGatewayCache() const override { return true; }
    uint64_t GetTotalDiskSpace() const override {
        return state_ ? state_->GetCorePolicy().GetSizeLimit() : ~uint64_t{0};
    }
    uint64_t GetFreeDiskSpace() const override {
        SyncFilesController* fc = this->GetController();
        uint64_t onDisk = 0;
        if (FolderStrategyListener* listener = fc->GetListener())
            onDisk = listener->GetTransferSize().GetCurrentSizeOnDisk().GetSize();
        const uint64_t used = fc->GetUsedCacheSize(onDisk);
        const uint64_t total = GetTotalDiskSpace();
        // A cache over its limit has nothing free, never a wrapped-around figure.
        return used > total ? 0 : total - used;
    }
    bool HasAvailableDiskSpace(uint64_t bytes) const override {
        return state_ && state_->HasPolicy() && bytes < GetFreeDiskSpace();
    }
    std::unique_ptr<TransferSize> CreateTransferSize() const override {
        return std::make_unique<FilePolicyTransferSize>(state_.get());
    }

    using T::ApplyFilePolicy;
    // The policy for one entry, applied at once or not.
    void ApplyFilePolicy(SyncFileEntry* entry, bool immediate) {
        if (state_) state_->ApplyToEntry(entry, immediate, false);
    }
    FilePolicyCacheController* GetPolicyState() const { return state_.get(); }
    // Hands the state over; this strategy keeps none.
    std::unique_ptr<FilePolicyCacheController> ReleasePolicyState() { return std::move(state_); }

protected:
    static constexpr int kLineWrongTransferSize = 79;

    // The state of the replaced strategy moves here; this one's is destroyed.
    void TakePolicyState(std::unique_ptr<FilePolicyCacheController> state) { state_ = std::move(state); }
    // Wraps a rename callback so that every new entry gets the policy first.
    FilesControllerStrategy::RenameCallback WithPolicy(const FilesControllerStrategy::RenameCallback& callback) {
        return [this, callback](SyncFileEntry* from, SyncFileEntry* to) {
            if (to != nullptr) ApplyFilePolicy(to, false);
            if (callback) callback(from, to);
        };
    }

private:
    BencodedDict policy_;
    std::unique_ptr<FilePolicyCacheController> state_;
};
