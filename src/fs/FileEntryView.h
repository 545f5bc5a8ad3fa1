#pragma once
// What event listeners read of a file entry: a standalone copy taken when
// the event is raised, so that the listeners' worker never reads the tree.
//
// Threads: built on the core thread; afterwards read by one listener
// thread at a time. The copy is the view's own; the share context's tables
// lock themselves.

#include <string>
#include <string_view>

#include "core/events/AsyncCoreListeners.h"
#include "fs/SyncFileEntry.h"

class FileEntryView final : public SyncFileEntryView {
public:
    explicit FileEntryView(const SyncFileEntry& entry) : entry_(entry) {}

    std::string GetPath() const override { return entry_.GetPath(); }
    std::string_view GetName() const override { return entry_.GetName(); }
    std::string_view GetNameOnDisk() const override { return entry_.GetNameOnDiskOrNameView(); }
    // The empty peer id without a share or for an owner the table lacks.
    PeerID GetOwner(const ShareContext* share) const override;
    int64_t GetTime() const override { return entry_.GetTime(); }
    bool HasErrorStatus(uint32_t code) const override { return entry_.HasErrorStatus(code); }
    // Nothing to check against without a share.
    bool CheckConsistency(const ShareContext* share) const override;
    // Empty without a share.
    std::string GetAllFmt(const ShareContext* share) const override;
    bool IsFile() const override { return entry_.GetType() == FT_FILE; }

    const SyncFileEntry& Entry() const { return entry_; }

private:
    const SyncFileEntry entry_;
};
