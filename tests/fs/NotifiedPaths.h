#pragma once
// A watcher's receiver that keeps every path it was told about, for tests
// that wait for a change to be reported (or check that it was not).

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "fs/notifier/SyncFolderNotify.h"
#include "support/Deadline.h"
#include "support/TestFiles.h"

class NotifiedPaths : public SyncFolderNotifyCallback {
public:
    void OnNotifyFileChange(const std::string& path) override { Add(path); }
    void OnNotifyAttrChange(const std::string& path) override { Add(path); }
    void OnNotifyFileRename(const std::string& from, const std::string& to) override {
        Add(from);
        Add(to);
    }
    void OnNotifyEventsLost(const std::string& path) override { Add(path); }
    void OnNotifyBatchBegin() override {}
    void OnNotifyBatchEnd() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++batches_;
    }
    bool Has(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
    }
    std::string Dump() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const std::string& p : paths_) text += p + "\n";
        return text;
    }
    // Every event queued before the call has been handed over once two more
    // batches have ended.
    bool Drain() const {
        int target;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            target = batches_ + 2;
        }
        return testsupport::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return batches_ >= target;
            },
            kDeadline);
    }

private:
    void Add(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.push_back(path);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    int batches_ = 0;
};
