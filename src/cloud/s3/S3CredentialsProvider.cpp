#include "cloud/s3/S3CredentialsProvider.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "util/time/CoreClock.h"

namespace {

bool AnyRoleRecord() {
    bool found = false;
    CloudStorage::Instance().ForEachCredentials<S3Credentials>([&](S3Credentials& credentials) {
        if (credentials.authType == CloudAuthType::kInstanceRole) found = true;
    });
    return found;
}

// Gives the instance-role records the secrets; only those without a session
// token when onlyMissing.
void HandOut(const S3Credentials& held, bool onlyMissing) {
    CloudStorage::Instance().ForEachCredentials<S3Credentials>([&](S3Credentials& credentials) {
        if (credentials.authType != CloudAuthType::kInstanceRole) return;
        if (onlyMissing && !credentials.sessionToken.empty()) return;
        credentials.CopyRoleSecrets(held);
    });
}

}  // namespace

struct S3CredentialsProvider::State {
    mutable std::mutex mutex;
    // Cleared by the provider's destructor: a job's late completion then
    // changes nothing.
    bool alive = true;
    int64_t lastStorageCheck = 0;
    int64_t nextAttempt = 0;
    uint32_t failures = 0;
    bool fetchRunning = false;
    bool instanceRole = false;
    S3Credentials held;

    // mutex held.
    void CheckStorageLocked() {
        if (!instanceRole) return;
        const int64_t now = CoreNow.load(std::memory_order_relaxed);
        if (lastStorageCheck != 0 && now - lastStorageCheck < kStorageCheckSeconds) return;
        lastStorageCheck = now;
        if (AnyRoleRecord()) return;
        // Also while fetches keep failing: nothing is left to fetch for.
        held = S3Credentials();
        instanceRole = false;
        nextAttempt = 0;
        failures = 0;
    }
};

S3CredentialsProvider::S3CredentialsProvider(std::shared_ptr<RunContext> context, HttpPoolSource pool)
    : context_(std::move(context)), pool_(std::move(pool)), state_(std::make_shared<State>()) {
    CloudStorage::Instance().AddProviderListener(this, state_, [this] { RefreshCredentials(); });
}

S3CredentialsProvider::~S3CredentialsProvider() {
    CloudStorage::Instance().RemoveCredentialsListener(this);
    // The listener's copies hold the core lock while they look at alive.
    CoreLockGuard core;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->alive = false;
    state_->held = S3Credentials();
}

// ---- Core thread: start, ticks

void S3CredentialsProvider::Init() {
    const bool found = AnyRoleRecord();
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (found) state_->instanceRole = true;
    state_->lastStorageCheck = CoreNow.load(std::memory_order_relaxed);
}

void S3CredentialsProvider::CheckStorage() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->CheckStorageLocked();
}

bool S3CredentialsProvider::IsFetching() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->fetchRunning;
}

void S3CredentialsProvider::SecondsTick() {
    const bool blocking = SyncMessageThread::Exists() && SyncMessageThread::Get().IsInBlockingRequest();
    std::shared_ptr<DiskIO> diskIo;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        State& state = *state_;
        state.CheckStorageLocked();
        if (!state.instanceRole || state.fetchRunning) return;
        if (!state.held.sessionToken.empty() &&
            state.held.expiration - CoreWallNow.load(std::memory_order_relaxed) > kRenewSeconds)
            return;
        // A core thread that waits for these secrets does not wait out the pause.
        if (!blocking && CoreNow.load(std::memory_order_relaxed) < state.nextAttempt) return;
        diskIo = context_ ? std::dynamic_pointer_cast<DiskIO>(context_->diskIoPool.lock()) : nullptr;
        if (!diskIo) return;
        state.fetchRunning = true;
    }
    // Queued without the mutex: a job dropped unrun completes at once.
    auto job = std::make_unique<S3CredentialsJob>(
        [state = state_](S3Credentials&& fetched) { Completed(*state, std::move(fetched)); }, pool_);
    std::unique_ptr<Worker::Job> queued;
    // The core thread serves no completion queue while it waits in a request.
    if (blocking) queued = std::make_unique<Worker::InstantCompleteJob>(std::move(job));
    else queued = std::move(job);
    queued->SetCompletionQueue(SyncMessageThread::Exists() ? SyncMessageThread::Get().GetDiskIoQueueId() : -1);
    diskIo->QueueJob(std::move(queued), DiskIO::kServicePoolId, true);
}

// ---- Core thread, or the worker while the core thread waits: completion

void S3CredentialsProvider::Completed(State& state, S3Credentials&& fetched) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.fetchRunning = false;
    if (!state.alive) return;
    if (fetched.sessionToken.empty()) {
        if (!state.instanceRole) {
            state.nextAttempt = 0;
            state.failures = 0;
            return;
        }
        state.nextAttempt =
            CoreNow.load(std::memory_order_relaxed) + (int64_t{1} << std::min(state.failures, kMaxPauseShift));
        if (state.failures < UINT32_MAX) ++state.failures;
        return;
    }
    state.nextAttempt = 0;
    state.failures = 0;
    if (!state.instanceRole) return;
    state.held = std::move(fetched);
    HandOut(state.held, false);
}

// ---- Core thread (the listener) or a connection's thread: refresh

void S3CredentialsProvider::RefreshCredentials() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->alive) return;
        // New instance-role records get the current secrets at once.
        if (!state_->held.sessionToken.empty()) {
            HandOut(state_->held, true);
            return;
        }
        // A fetch is under way or waits out its pause.
        if (state_->instanceRole) return;
    }
    // A newly added instance-role record starts a fetch at once.
    Init();
    SecondsTick();
}
