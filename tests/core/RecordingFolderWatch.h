#pragma once
// A folder watch that only records what it is asked ("+path", "+path r" when
// recursive, "-path"), and a local bridge that makes it. Give the bridge to a
// SyncFolderScannerHolder; the last watch made is LastRecordingWatch().

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/files/scan/SyncFolderScanner.h"
#include "settings/TransferSettings.h"
#include "fs/notifier/SyncFolderNotify.h"
#include "fs/posix/FSBridgeImpl.h"

namespace coretest {

class RecordingWatch final : public SyncFolderNotify {
public:
    using SyncFolderNotify::SyncFolderNotify;
    void AddPath(const std::string& path, bool recursive) override { Add("+" + path + (recursive ? " r" : "")); }
    void RemovePath(const std::string& path) override { Add("-" + path); }
    bool IsWatching(const std::string&) override { return false; }
    int32_t SetConvert83Names(bool) override { return 0; }
    void Update() override {}
    std::vector<std::string> Ops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ops_;
    }

private:
    void Add(std::string op) {
        std::lock_guard<std::mutex> lock(mutex_);
        ops_.push_back(std::move(op));
    }
    std::mutex mutex_;
    std::vector<std::string> ops_;
};

// Reset it before each test.
inline RecordingWatch*& LastRecordingWatch() {
    static RecordingWatch* last = nullptr;
    return last;
}

class RecordingWatchBridge final : public FSBridgeImpl {
public:
    RecordingWatchBridge() : FSBridgeImpl(std::string(), FSBridgeParams{}) {}
    std::unique_ptr<SyncFolderNotify> CreateFolderNotify(SyncFolderNotifyCallback* callback, bool) const override {
        auto watch = std::make_unique<RecordingWatch>(callback);
        LastRecordingWatch() = watch.get();
        return watch;
    }
};

// A scanner holder whose folders are watched by recording watches; the last
// watch is reset first.
inline std::shared_ptr<SyncFolderScannerHolder> MakeRecordingScannerHolder(TransferSettings& rootSettings) {
    LastRecordingWatch() = nullptr;
    return std::make_shared<SyncFolderScannerHolder>(
        TransferSettings::CreateChild(rootSettings),
        [](int32_t) -> std::shared_ptr<FSBridgeImplBase> { return std::make_shared<RecordingWatchBridge>(); });
}

}  // namespace coretest
