#pragma once
// Records every events-log archive the core announces, from any thread.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/SyncCoreListener.h"

namespace testsupport {

class EventsArchiveRecorder : public SyncCoreListener {
public:
    void OnTransferEventLogArchived(const std::string& shareId, const std::string& archivePath) override {
        std::lock_guard<std::mutex> lock(mutex_);
        archives_.emplace_back(shareId, archivePath);
    }
    std::vector<std::pair<std::string, std::string>> Archives() {
        std::lock_guard<std::mutex> lock(mutex_);
        return archives_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> archives_;
};

}  // namespace testsupport
