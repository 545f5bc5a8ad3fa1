#pragma once
// A folder's part in its high-availability group's same-storage check: the
// member's own probe file, and the check of another member's probe.
//
// Threads: core thread with the core lock held, like the controller that
// owns it. Each check is filled by one job on the folder's disk pool and
// taken back here in that job's completion (see SameStorageCheck.h).

#include <cstdint>
#include <memory>
#include <string>

#include "errors/ErrorInfo.h"

class SyncFilesController;
struct SameStorageCheck;
namespace Scaleout {
struct SameStorageCheckRequest;
}

class SameStorageProbe {
public:
    explicit SameStorageProbe(SyncFilesController& fc) : fc_(fc) {}
    SameStorageProbe(const SameStorageProbe&) = delete;
    SameStorageProbe& operator=(const SameStorageProbe&) = delete;

    // Fills out with this member's probe once it was made; false while it
    // is being made (the first call starts that), or without a disk path.
    bool GetOwn(Scaleout::SameStorageCheckRequest& out);
    // 0 while no answer exists (a check for the request is started), else
    // 0x100 | 1 for the same storage, 0x100 for another.
    uint16_t Check(const Scaleout::SameStorageCheckRequest& request);
    // Removes this member's probe file; a check of another member's probe
    // is left alone.
    void Finish(bool atShutdown);
    // The last check: the own probe, or the one of another member examined.
    const std::shared_ptr<SameStorageCheck>& Current() const { return check_; }
    // The last check found another storage: the folder must not start.
    bool Failed() const;

private:
    // Reports a same-storage outcome (code 0: fine again), forced.
    void ReportError(SYNC_ERROR code, const std::string& text) const;
    void OnOwnMade(const std::shared_ptr<SameStorageCheck>& check);
    void OnChecked(const std::shared_ptr<SameStorageCheck>& check);

    SyncFilesController& fc_;
    std::shared_ptr<SameStorageCheck> check_;
    // The own probe being made: one at a time, as each creation replaces
    // the file a removal may just have deleted.
    std::weak_ptr<SameStorageCheck> pendingOwn_;
};
