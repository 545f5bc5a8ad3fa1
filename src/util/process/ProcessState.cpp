#include "util/process/ProcessState.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<int32_t> g_exitCode{0};
std::atomic<bool> g_exitForced{false};
// The message is a string, so it gets a lock even though writer and readers
// normally do not overlap: a reader that races the writer must not see a
// half-copied text.
std::mutex g_exitMessageMutex;
std::string g_exitMessage;

std::atomic<FoldersStoragePathReader> g_foldersStoragePathReader{nullptr};
std::atomic<bool> g_uiDebug{false};
std::atomic<bool> g_startMinimized{false};

}  // namespace

void SetExitStatus(int32_t code, const std::string& message, bool forced) {
    {
        std::lock_guard<std::mutex> lock(g_exitMessageMutex);
        g_exitMessage = message;
    }
    g_exitForced.store(forced, std::memory_order_release);
    g_exitCode.store(code, std::memory_order_release);
}

int32_t GetExitCode() { return g_exitCode.load(std::memory_order_acquire); }

std::string GetExitMessage() {
    std::lock_guard<std::mutex> lock(g_exitMessageMutex);
    return g_exitMessage;
}

bool IsExitForced() { return g_exitForced.load(std::memory_order_acquire); }

void SetFoldersStoragePathReader(FoldersStoragePathReader reader) {
    g_foldersStoragePathReader.store(reader, std::memory_order_release);
}

std::string GetFoldersStoragePath() {
    const FoldersStoragePathReader reader = g_foldersStoragePathReader.load(std::memory_order_acquire);
    return reader != nullptr ? reader() : std::string();
}

void SetUiDebugFlag(bool on) { g_uiDebug.store(on, std::memory_order_relaxed); }

bool GetUiDebugFlag() { return g_uiDebug.load(std::memory_order_relaxed); }

void SetStartMinimizedFlag(bool on) { g_startMinimized.store(on, std::memory_order_relaxed); }

bool GetStartMinimizedFlag() { return g_startMinimized.load(std::memory_order_relaxed); }
