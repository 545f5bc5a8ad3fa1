/*
 * Routes the tasks, timers and thread checks of message-thread pipes to the core message thread,
 * and gives connection pools a callback that reads the core's default time-out. Removal clears
 * only that callback.
 */
#include "core/agent/CoreNetPipes.h"

#include <functional>
#include <memory>
#include <utility>

#include "core/base/CoreServices.h"
#include "core/base/SyncMessageThread.h"
#include "net/ConnectionPool.h"
#include "net/SocketPipeMsgThread.h"
#include "util/threads/ThreadTimer.h"

namespace {

class CoreMessageThreadConfig final : public DataPipeMessageThreadConfig {
public:
    bool Post(std::function<void()> fn) override { return SyncMessageThread::Get().PostTask(std::move(fn)); }
    void RunAfterThread(std::function<void()> fn) override { SyncMessageThread::Get().RunAfterLoop(std::move(fn)); }
    bool IsRunning() override { return SyncMessageThread::Get().IsRunning(); }
    void AddTimer(std::shared_ptr<ThreadTimer> timer) override {
        SyncMessageThread::Get().GetTimers().Add(std::move(timer));
    }
    bool IsCurrentThread() override { return IsMessageThread(); }
};

}  // namespace

void InstallCoreNetPipes() {
    // Never freed: pipes made on it may be deleted after the core object.
    static CoreMessageThreadConfig* config = new CoreMessageThreadConfig();
    // The static is initialised once, so a repeated install hands over the same object.
    DataPipeMessageThreadConfig::SetDefault(config);
    // The callback captures nothing and looks the core up on each call, so it keeps no pointer to
    // a destroyed core.
    ConnectionPool::SetNetDefaultTimeoutReader([]() -> int64_t {
        const CoreServices* core = CoreServices::Get();
        return core != nullptr ? core->GetNetDefaultTimeout() : ConnectionPool::kNetDefaultTimeout;
    });
}

void RemoveCoreNetPipes() { ConnectionPool::SetNetDefaultTimeoutReader(nullptr); }
