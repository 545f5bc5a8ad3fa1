// "testNetworkSpeed": the network speed test between this agent and
// another that was given the same secret. The holder job owns the test
// while it runs and turns each of its status lines into a message of the
// action's own form ("info", "complete" 0 or 1, "ext"). The messages are
// posted to the core thread and sent there under the core lock, in the
// order the test emits them; nothing follows the final one.
//
// The job does no work: it waits in the action pool's queue, looked at
// whenever the pool's worker wakes, and completes at the first look after
// the final status, which wakes the worker itself.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/discovery/NetSpeedTest.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "crypto/FolderKey.h"
#include "fs/DiskIO.h"
#include "jqv/MCActionsHandler.h"
#include "util/string/strfmt.h"

namespace {
namespace test_network_speed {

constexpr char kPoolGoneText[] = "Can't acquire thread pool, seems like I'm about to shutdown";

class SpeedTestHolderJob final : public MCActionsHandler::BaseMCActionJob {
public:
    // Registers under the token and starts the test, whose first status is
    // posted at once.
    SpeedTestHolderJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                       std::unique_ptr<NetSpeedTest> test, std::weak_ptr<DiskIO> diskIo, int64_t poolId)
        : BaseMCActionJob(handler, std::move(token)),
          test_(std::move(test)),
          diskIo_(std::move(diskIo)),
          poolId_(poolId) {
        slot_ = test_->AttachStatusSlot(
            [this](const std::string& text, bool ext, bool complete) { OnStatus(text, ext, complete); });
        test_->Start();
    }

    ~SpeedTestHolderJob() override {
        if (test_) test_->DetachStatusSlot(slot_);
        test_.reset();
    }

    const char* GetName() override { return "SpeedTestHolderJob"; }

    // Action pool thread.
    bool Perform() override {
        if (done_.load(std::memory_order_acquire) || IsCancelled()) return true;
        const std::shared_ptr<DiskIO> diskIo = diskIo_.lock();
        if (!diskIo) return true;
        EndActivity();
        // Back into the queue without waking the worker; nothing of the job
        // may be touched after this, a stopping pool deletes it at once.
        diskIo->QueueJob(std::unique_ptr<Worker::Job>(this), poolId_, false);
        return false;
    }

    // Core thread: the final status was the final message.
    bool Complete() override {
        Unregister();
        return true;
    }

    // Core thread ("action_cancel"): the test ends with "cancelled" as its
    // final status.
    void Cancel() override {
        BaseMCActionJob::Cancel();
        if (test_ && !test_->IsFinished()) test_->Cancel();
        Wake();
    }

private:
    // The thread the test emits from.
    void OnStatus(const std::string& text, bool ext, bool complete) {
        if (done_.load(std::memory_order_acquire)) return;
        BencodedDict message;
        message.InsertStringChecked("m", "action");
        message.InsertStringChecked("token", GetToken());
        message.InsertStringChecked("info", text);
        message.InsertInt("complete", complete ? 1 : 0);
        message.InsertBool("ext", ext);
        SyncMessageThread::Get().PostTask([handler = std::weak_ptr<MCActionsHandler>(LockHandler()), message = std::move(message)]() mutable {
            CoreLockGuard lock;
            if (const std::shared_ptr<MCActionsHandler> live = handler.lock()) live->SendMessage(std::move(message));
        });
        if (!complete) return;
        done_.store(true, std::memory_order_release);
        Wake();
    }

    // The queued job is looked at now rather than at the worker's next tick.
    void Wake() {
        if (const std::shared_ptr<DiskIO> diskIo = diskIo_.lock()) diskIo->RunAsync(poolId_, [] {}, [] {});
    }

    std::unique_ptr<NetSpeedTest> test_;
    uint64_t slot_ = 0;
    std::atomic<bool> done_{false};
    std::weak_ptr<DiskIO> diskIo_;
    int64_t poolId_;
};

int64_t ReadInteger(const BencodedDict& request, const char* key) {
    const BencEntity* value = request.Get(key);
    if (value == nullptr || (value->GetType() != BENC_INT && value->GetType() != BENC_BIGINT)) return 0;
    return value->GetInt64(0);
}

}  // namespace test_network_speed
}  // namespace

bool MCActionsHandler::ActionTestNetworkSpeed(const std::string& token, const BencodedDict& request) {
    using namespace test_network_speed;
    for (const char* key : {"secret", "direction"}) {
        if (request.Get(key) != nullptr) continue;
        SendActionError(token, StrFormat("'%S' key is missing", key));
        return false;
    }
    const std::shared_ptr<RunContext> client = GetRunContext();
    const std::shared_ptr<DiskIO> diskIo = GetPools().diskIo.lock();
    if (!client || !client->settings || !diskIo) {
        SendActionError(token, kPoolGoneText);
        return false;
    }
    // The request's preferences act for this test only: a layer of its own
    // above the client's.
    auto context = std::make_shared<RunContext>(*client);
    context->settings = TransferSettings::CreateChild(*client->settings);
    const BencEntity* preferences = request.Get("preferences");
    if (preferences != nullptr && preferences->GetType() == BENC_DICT)
        context->settings->Deserialize(static_cast<const BencodedDict&>(*preferences));
    const BencEntity* secret = request.Get("secret");
    std::shared_ptr<FolderKey> key =
        secret->GetType() == BENC_STRING ? FolderKey::Create(secret->GetString(), 1) : nullptr;
    if (!key) {
        SendActionError(token, "Invalid secret");
        return false;
    }

    auto test = std::make_unique<NetSpeedTest>();
    // The context first: the packet size, the window limit and the key's
    // exchanges come from its settings; the request's values override them.
    test->SetContext(context);
    test->SetKey(std::move(key));
    test->SetDuration(uint64_t(std::max<int64_t>(ReadInteger(request, "duration"), 0)));
    // The test knows three directions; any other value asks for both.
    const int64_t direction = ReadInteger(request, "direction");
    test->SetDirection(direction == NetSpeedTest::kDownload || direction == NetSpeedTest::kUpload ? int(direction)
                                                                                                  : NetSpeedTest::kBoth);
    if (const int64_t packetSize = ReadInteger(request, "packetSize"); packetSize > 0)
        test->SetPacketSize(uint64_t(packetSize));
    if (const int64_t bufferSize = ReadInteger(request, "bufferSize"); bufferSize > 0)
        test->SetMaxBdp(uint64_t(bufferSize));
    test->SetConnectionAllowance(uint64_t(std::max<int64_t>(ReadInteger(request, "connectTimeout"), 0)));

    const int64_t poolId = GetPools().actionPoolId;
    auto job = std::make_unique<SpeedTestHolderJob>(shared_from_this(), token, std::move(test), diskIo, poolId);
    // Signalled once: a test that ended within Start completes at once.
    diskIo->QueueJob(std::move(job), poolId, true);
    return true;
}
