#pragma once
// A core for the archive clean-up: clocks and settings the test sets, the
// disk pools it gives, and a core thread that is the test's own thread:
// tasks handed over from other threads wait until the test runs them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/services/ArchiveCleanupController.h"
#include "fs/FSBridge.h"
#include "util/bencode/bencoding.h"
#include "util/bencode/bencstream.h"

class ArchiveCleanupTestHost final : public ArchiveCleanupHost {
public:
    TransferSettings* GetSettings() override { return settings; }
    DiskIO* GetDiskIO() override { return io; }
    int32_t GetCompletionQueueId() override { return queueId; }
    int64_t GetWallNow() override { return wallNow; }
    int64_t GetCoarseNow() override { return coarseNow; }
    void RequestStateSave() override { ++saveRequests; }
    void RunInMessageThread(std::function<void()> task) override {
        if (std::this_thread::get_id() == coreThread) {
            task();
            return;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        posted_.push_back(std::move(task));
    }
    std::shared_ptr<FSBridgeImplBase> MakeBridge(StorageType type, const std::string& path) override {
        return makeBridge ? makeBridge(type, path) : CreateFSBridge(type, path, FSBridgeParams());
    }

    // Runs what other threads handed over.
    void RunPosted() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            tasks.swap(posted_);
        }
        for (auto& task : tasks) task();
    }

    TransferSettings* settings = nullptr;
    DiskIO* io = nullptr;
    int32_t queueId = 0;
    int64_t wallNow = 1700000000;
    int64_t coarseNow = 946080000 + 1000;
    int saveRequests = 0;
    std::thread::id coreThread = std::this_thread::get_id();
    std::function<std::shared_ptr<FSBridgeImplBase>(StorageType, const std::string&)> makeBridge;

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
};

// One scheduled entry as the stored form has it.
struct StoredArchiveEntry {
    int64_t time = 0;
    std::string path;
    int32_t storageType = 0;
    int32_t workerCount = 0;
    bool operator==(const StoredArchiveEntry&) const = default;
};

// The controller's schedule read back from its stored form, in order.
inline std::vector<StoredArchiveEntry> StoredArchiveEntries(const ArchiveCleanupController& controller) {
    BencodeWriter out;
    controller.Save(out);
    const BencodedDict stored(out.Bytes());
    std::vector<StoredArchiveEntry> entries;
    const BencEntity* paths = stored.Get("paths");
    if (paths == nullptr || paths->GetType() != BENC_LIST) return entries;
    const BencodedList& list = *static_cast<const BencodedList*>(paths);
    for (size_t i = 0; i < list.GetCount(); ++i) {
        const BencodedDict* item = list.GetDict(i);
        entries.push_back({item->GetInt64("time"), item->GetStringCopy("path"), item->GetInt("fs_bridge_id"),
                           item->GetInt("worker_pool_size")});
    }
    return entries;
}
