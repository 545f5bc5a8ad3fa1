#include "cloud/od/ODCredentialsProvider.h"

#include <algorithm>
#include <utility>

#include "cloud/od/requests/ODGetAccessTokenRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "core/base/CoreLock.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/print/LogPrint.h"
#include "util/time/CoreClock.h"

namespace {

constexpr const char* kProviderSource = QS_ASSERT_SOURCE("cloud/od/ODCredentialsProvider");
constexpr int kDefaultIdsTtl = 300;

int64_t WallNow() { return CoreWallNow.load(std::memory_order_relaxed); }
int64_t TickNow() { return CoreNow.load(std::memory_order_relaxed); }

// One blocking Graph or identity request; never null.
std::shared_ptr<HttpServerResponse> Send(HttpConnectionPool& pool, HttpRequest&& request) {
    request.checkCertificate = true;
    request.hideResponseBody = true;
    return pool.SendRequest(std::move(request));
}

ErrorInfo NoPoolError() { return ErrorInfo(SE_FS_CLOUD_ERROR, "no HTTP connections to renew with"); }

// The error a failed reply leaves in the record.
ErrorInfo RenewalError(const CloudResponse& response) {
    ErrorInfo error(response.error.code, response.error.Format(false));
    error.http_status = response.error.http_status;
    return error;
}

}  // namespace

// ---- Renewables

bool ODCredentialsProvider::RenewableToken::NeedsRenewal(const ODCredentials& record) const {
    if (inProgress) return false;
    if (record.IsTokenExpired()) return true;
    return record.expiration - WallNow() < kTokenMarginSeconds;
}

void ODCredentialsProvider::RenewableToken::Apply(ODCredentials& target, const ODCredentials& source) const {
    target.accessToken.clear();
    target.accessToken = source.accessToken;
    target.expiration = source.expiration;
    target.error = source.error;
}

std::unique_ptr<Worker::Job> ODCredentialsProvider::RenewableToken::CreateJob(const std::shared_ptr<RunContext>&,
                                                                             const ODCredentials& record,
                                                                             Completion completion,
                                                                             const HttpPoolSource& pool) const {
    return std::make_unique<ODCredentialsJob>(record, std::move(completion), pool);
}

bool ODCredentialsProvider::RenewableIds::NeedsRenewal(const ODCredentials& record) const {
    if (inProgress) return false;
    if (record.rootName.empty() || record.IsTokenExpired()) return false;
    if (record.AreIdsExpired()) return true;
    return record.idsExpiration - WallNow() < kIdsMarginSeconds;
}

void ODCredentialsProvider::RenewableIds::Apply(ODCredentials& target, const ODCredentials& source) const {
    target.siteId = source.siteId;
    target.driveId = source.driveId;
    target.idsExpiration = source.idsExpiration;
    target.error = source.error;
}

std::unique_ptr<Worker::Job> ODCredentialsProvider::RenewableIds::CreateJob(const std::shared_ptr<RunContext>& context,
                                                                           const ODCredentials& record,
                                                                           Completion completion,
                                                                           const HttpPoolSource& pool) const {
    return std::make_unique<ODResolveIdsJob>(record, std::move(completion), context, pool);
}

// ---- Provider state

struct ODCredentialsProvider::State {
    struct Entry {
        ODCredentials record;
        std::array<std::shared_ptr<RenewableCredentialsExtra>, 2> renewables;
    };

    mutable std::mutex mutex;
    // Cleared by the provider's destructor: a late completion changes nothing.
    bool alive = true;
    bool active = false;
    int64_t poolId = -1;
    std::vector<Entry> entries;

    Entry* Find(const std::string& key) {
        for (Entry& entry : entries)
            if (entry.record.GetKey() == key) return &entry;
        return nullptr;
    }

    // On the core thread, or the pool's thread for a wrapped job.
    static void Completed(const std::shared_ptr<State>& state, ODCredentials&& result, bool success, Type type) {
        ODCredentials applied;
        std::shared_ptr<RenewableCredentialsExtra> renewable;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            Entry* entry = state->Find(result.GetKey());
            if (entry == nullptr) return;
            renewable = entry->renewables[type];
            renewable->inProgress = false;
            if (success) {
                renewable->nextAttempt = 0;
                renewable->failures = 0;
                if (!state->alive || !state->active) return;
                result.error = ErrorInfo();
            } else {
                if (!state->alive || !state->active) {
                    renewable->nextAttempt = 0;
                    renewable->failures = 0;
                    return;
                }
                renewable->nextAttempt = TickNow() + (int64_t{1} << std::min(renewable->failures, kMaxPauseShift));
                if (renewable->failures < INT32_MAX) ++renewable->failures;
                if (!result.error.HasError()) return;
            }
            renewable->Apply(entry->record, result);
            applied = entry->record;
        }
        // The store's mutex is never taken under ours.
        const std::string key = applied.GetKey();
        CloudStorage::Instance().ForEachCredentials<ODCredentials>([&](ODCredentials& stored) {
            if (stored.GetKey() == key) renewable->Apply(stored, applied);
        });
    }
};

ODCredentialsProvider::ODCredentialsProvider(std::shared_ptr<RunContext> context, HttpPoolSource pool)
    : context_(std::move(context)), pool_(std::move(pool)), state_(std::make_shared<State>()) {
    CloudStorage::Instance().AddProviderListener(this, state_, [this] { RefreshCredentials(); });
}

ODCredentialsProvider::~ODCredentialsProvider() {
    CloudStorage::Instance().RemoveCredentialsListener(this);
    CoreLockGuard core;
    SetActive(false);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->alive = false;
    state_->entries.clear();
}

bool ODCredentialsProvider::IsActive() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->active;
}

int64_t ODCredentialsProvider::GetPoolId() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->poolId;
}

bool ODCredentialsProvider::IsRenewing() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const State::Entry& entry : state_->entries)
        for (const auto& renewable : entry.renewables)
            if (renewable->inProgress) return true;
    return false;
}

bool ODCredentialsProvider::GetEntry(const std::string& key, ODCredentials* record, int32_t* failures,
                                     int64_t* nextAttempt, Type type) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const State::Entry* entry = state_->Find(key);
    if (entry == nullptr) return false;
    if (record != nullptr) *record = entry->record;
    if (failures != nullptr) *failures = entry->renewables[type]->failures;
    if (nextAttempt != nullptr) *nextAttempt = entry->renewables[type]->nextAttempt;
    return true;
}

void ODCredentialsProvider::SetActive(bool active) {
    int64_t destroy = -1;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->active = active;
    }
    const std::shared_ptr<DiskIO> diskIo =
        context_ ? std::dynamic_pointer_cast<DiskIO>(context_->diskIoPool.lock()) : nullptr;
    if (!diskIo) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (active && state_->poolId == -1) {
            state_->poolId = diskIo->CreateAnonymousPool(1, false);
        } else if (!active && state_->poolId != -1) {
            destroy = state_->poolId;
            state_->poolId = -1;
        }
    }
    // Its queued jobs are deleted unrun and report from their destructors.
    if (destroy != -1) diskIo->DestroyPool(destroy);
}

// ---- Core thread

void ODCredentialsProvider::Init() {
    std::vector<ODCredentials> records;
    CloudStorage::Instance().ForEachCredentials<ODCredentials>([&](ODCredentials& stored) {
        if (stored.authType == CloudAuthType::kClientSecret) records.push_back(stored);
    });
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        std::vector<State::Entry> previous = std::move(state_->entries);
        state_->entries.clear();
        for (ODCredentials& record : records) {
            State::Entry entry;
            const std::string key = record.GetKey();
            entry.record = std::move(record);
            // A renewal under way or waiting out its pause goes on as it was.
            const auto kept = std::find_if(previous.begin(), previous.end(),
                                           [&](const State::Entry& old) { return old.record.GetKey() == key; });
            if (kept != previous.end()) {
                entry.renewables = kept->renewables;
            } else {
                entry.renewables[kToken] = std::make_shared<RenewableToken>();
                entry.renewables[kIds] = std::make_shared<RenewableIds>();
            }
            state_->entries.push_back(std::move(entry));
        }
    }
    SetActive(!records.empty());
}

void ODCredentialsProvider::SecondsTick() {
    const bool blocking = SyncMessageThread::Exists() && SyncMessageThread::Get().IsInBlockingRequest();
    std::vector<std::unique_ptr<Worker::Job>> jobs;
    std::shared_ptr<DiskIO> diskIo;
    int64_t poolId = -1;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->active || !state_->alive) return;
        poolId = state_->poolId;
        for (State::Entry& entry : state_->entries) {
            for (int type = kToken; type <= kIds; ++type) {
                RenewableCredentialsExtra& renewable = *entry.renewables[type];
                if (!blocking) {
                    if (!renewable.NeedsRenewal(entry.record) || TickNow() < renewable.nextAttempt) continue;
                } else {
                    // A core thread waiting for credentials skips the pauses,
                    // never a renewal under way; a tenant-wide record has no
                    // ids to resolve.
                    if (renewable.inProgress) continue;
                    if (type == kIds && entry.record.rootName.empty()) continue;
                }
                if (!diskIo) diskIo = context_ ? std::dynamic_pointer_cast<DiskIO>(context_->diskIoPool.lock()) : nullptr;
                if (!diskIo) break;
                renewable.inProgress = true;
                const std::shared_ptr<State> state = state_;
                jobs.push_back(renewable.CreateJob(
                    context_, entry.record,
                    [state](ODCredentials&& result, bool success, Type kind) {
                        State::Completed(state, std::move(result), success, kind);
                    },
                    pool_));
            }
            if (!diskIo && !jobs.empty()) break;
        }
    }
    if (!jobs.empty() && poolId == -1) {
        // Activated before the disk pools existed: in the service pool the
        // renewal would queue behind a folder's job that waits for it.
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->active && state_->poolId == -1) state_->poolId = diskIo->CreateAnonymousPool(1, false);
        poolId = state_->poolId;
    }
    const int32_t queue = SyncMessageThread::Exists() ? SyncMessageThread::Get().GetDiskIoQueueId() : -1;
    for (std::unique_ptr<Worker::Job>& job : jobs) {
        std::unique_ptr<Worker::Job> queued;
        // The core thread serves no completion queue while it waits in a request.
        if (blocking) queued = std::make_unique<Worker::InstantCompleteJob>(std::move(job));
        else queued = std::move(job);
        queued->SetCompletionQueue(queue);
        diskIo->QueueJob(std::move(queued), poolId, true);
    }
}

void ODCredentialsProvider::RefreshCredentials() {
    Init();
    SecondsTick();
}

// ---- Jobs

ODCredentialsJob::ODCredentialsJob(ODCredentials record, ODCredentialsProvider::Completion completion,
                                   HttpPoolSource pool)
    : completion_(std::move(completion)), record_(std::move(record)), pool_(std::move(pool)) {}

ODCredentialsJob::~ODCredentialsJob() { Deliver(); }

void ODCredentialsJob::Deliver() {
    if (!completion_) return;
    ODCredentialsProvider::Completion completion = std::move(completion_);
    completion_ = nullptr;
    completion(std::move(record_), success_, ODCredentialsProvider::kToken);
}

bool ODCredentialsJob::Complete() {
    Deliver();
    return true;
}

bool ODCredentialsJob::Perform() {
    HttpConnectionPool* pool = pool_ ? pool_() : nullptr;
    if (pool == nullptr) {
        // No connections (the agent is stopping): no token, and the record
        // says why rather than pass for renewed.
        record_.error = NoPoolError();
        success_ = false;
        return true;
    }
    const std::string key = record_.GetKey();
    ODGetAccessTokenRequest request;
    const std::shared_ptr<HttpServerResponse> reply = Send(*pool, request.BuildHttpRequest(record_));
    request.OnResponse(*reply);
    const ODGetAccessTokenResponse& response = request.response;
    if (response.IsError()) {
        LogPrint(LOG_NET, "OD_CREDS[%s]: token request failed, error = %u (%u)", key.c_str(),
                 static_cast<unsigned>(response.error.code), static_cast<unsigned>(response.error.http_status));
        record_.error = RenewalError(response);
        success_ = false;
        return true;
    }
    LogPrint(LOG_NET, "OD_CREDS[%s]: new token issued, ttl = %u", key.c_str(),
             static_cast<unsigned>(response.expiresIn));
    record_.accessToken.clear();
    record_.accessToken = response.accessToken;
    record_.expiration = WallNow() + response.expiresIn;
    return true;
}

ODResolveIdsJob::ODResolveIdsJob(ODCredentials record, ODCredentialsProvider::Completion completion,
                                 std::shared_ptr<RunContext> context, HttpPoolSource pool)
    : completion_(std::move(completion)), record_(std::move(record)), context_(std::move(context)),
      pool_(std::move(pool)) {}

ODResolveIdsJob::~ODResolveIdsJob() { Deliver(); }

void ODResolveIdsJob::Deliver() {
    if (!completion_) return;
    ODCredentialsProvider::Completion completion = std::move(completion_);
    completion_ = nullptr;
    completion(std::move(record_), success_, ODCredentialsProvider::kIds);
}

bool ODResolveIdsJob::Complete() {
    Deliver();
    return true;
}

void ODResolveIdsJob::Fail(const ErrorInfo& error) {
    record_.error = error;
    success_ = false;
}

bool ODResolveIdsJob::Perform() {
    HttpConnectionPool* pool = pool_ ? pool_() : nullptr;
    if (pool == nullptr) {
        Fail(NoPoolError());
        return true;
    }
    if (record_.rootName.empty()) ReportAssertFailure(kProviderSource, __LINE__, kAssertCode);
    const std::string key = record_.GetKey();
    // A token renewed since this job was made (the pool runs one job at a
    // time, the token's first) is the one to ask with.
    if (record_.IsTokenExpired()) {
        const ODCredentials stored = CloudStorage::Instance().Store<ODCredentials>().Get(key);
        if (!stored.IsTokenExpired()) {
            record_.accessToken = stored.accessToken;
            record_.expiration = stored.expiration;
        }
    }

    ODListSitesRequest sites(-1, std::string());
    while (!sites.OnResponse(*Send(*pool, sites.BuildHttpRequest(record_)))) {
    }
    if (sites.response.IsError()) {
        LogPrint(LOG_NET, "OD_CREDS[%s]: sites request failed, error = %u (%u)", key.c_str(),
                 static_cast<unsigned>(sites.response.error.code),
                 static_cast<unsigned>(sites.response.error.http_status));
        Fail(RenewalError(sites.response));
        return true;
    }
    const auto site = std::find_if(sites.response.sites.begin(), sites.response.sites.end(),
                                   [&](const ODSiteInfo& s) { return s.name == record_.rootName; });
    if (site == sites.response.sites.end()) {
        LogPrint(LOG_NET, "OD_CREDS[%s]: cannot find root %s", key.c_str(), record_.rootName.c_str());
        ErrorInfo error(SE_OBJECT_NOT_FOUND, "Cannot find root \"" + record_.rootName + "\"");
        error.http_status = 404;
        Fail(error);
        return true;
    }
    record_.siteId = site->id;
    LogPrint(LOG_NET, "OD_CREDS[%s]: found site %s:%s", key.c_str(), record_.rootName.c_str(), record_.siteId.c_str());

    if (!record_.driveName.empty()) {
        ODListDrivesRequest drives;
        drives.OnResponse(*Send(*pool, drives.BuildHttpRequest(record_)));
        if (drives.response.IsError()) {
            LogPrint(LOG_NET, "OD_CREDS[%s]: drives request failed, error = %u (%u)", key.c_str(),
                     static_cast<unsigned>(drives.response.error.code),
                     static_cast<unsigned>(drives.response.error.http_status));
            Fail(RenewalError(drives.response));
            return true;
        }
        const auto drive = std::find_if(drives.response.drives.begin(), drives.response.drives.end(),
                                        [&](const ODDriveInfo& d) { return d.name == record_.driveName; });
        if (drive == drives.response.drives.end()) {
            LogPrint(LOG_NET, "OD_CREDS[%s]: cannot find drive %s", key.c_str(), record_.driveName.c_str());
            ErrorInfo error(SE_OBJECT_NOT_FOUND, "Cannot find drive \"" + record_.driveName + "\"");
            error.http_status = 404;
            Fail(error);
            return true;
        }
        record_.driveId = drive->id;
        LogPrint(LOG_NET, "OD_CREDS[%s]: found drive %s:%s", key.c_str(), record_.driveName.c_str(),
                 record_.driveId.c_str());
    }
    const int ttl = context_ && context_->settings ? context_->settings->Get<int>(tsid::fs_od_ids_cache_ttl)
                                                   : kDefaultIdsTtl;
    record_.idsExpiration = WallNow() + ttl;
    return true;
}
