#pragma once
// Keeps the OneDrive credentials usable: for every stored record that
// authenticates with a client secret it obtains access tokens (OAuth2
// client credentials) and resolves the ids of the named site and drive,
// before they are needed and again before they go stale, and writes what it
// got (or the error) into its working copy and into the stored record,
// where the OneDrive connections read it. The requests run as jobs on a
// private disk I/O pool of one thread, which exists while a client-secret
// record is stored. A failed renewal waits 1, 2, 4 ... 64 seconds (core
// tick seconds) before the next attempt; a success resets the wait.
//
// A renewable keeps its failure count, next attempt and in-progress mark
// across Init (records added or changed rebuild the entries): a change of
// the stores never restarts a renewal that is under way or waiting out its
// pause, so the token endpoint sees no burst.
//
// Threads: Init, SecondsTick and RefreshCredentials on the core thread or
// under the core lock (the change listener takes it); the jobs perform on
// the pool's thread and complete on the core thread, or on the pool's
// thread right after performing when the core thread waits inside a
// blocking request. The entries are under the provider's mutex, which is
// never held while a store's mutex is taken, a job queued or the core lock
// taken.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/CloudStorage.h"
#include "cloud/s3/S3CredentialsJob.h"
#include "fs/Worker.h"
#include "core/transfer/CloudCredentials.h"

struct RunContext;

class ODCredentialsProvider final : public CloudCredentialsProvider {
public:
    // A token is renewed when fewer seconds than this remain.
    static constexpr int64_t kTokenMarginSeconds = 300;
    // Ids when fewer than this remain of their cache time.
    static constexpr int64_t kIdsMarginSeconds = 30;
    // The wait after n failures in a row is 2^min(n, kMaxPauseShift) seconds.
    static constexpr int32_t kMaxPauseShift = 6;

    // The index of a renewable in its entry, and the kind of a job's result.
    enum Type : int { kToken = 0, kIds = 1 };
    using Completion = std::function<void(ODCredentials&& result, bool success, Type type)>;

    // One thing to renew of one record.
    class RenewableCredentialsExtra {
    public:
        virtual ~RenewableCredentialsExtra() = default;
        virtual bool NeedsRenewal(const ODCredentials& record) const = 0;
        // What a job's result gives the target.
        virtual void Apply(ODCredentials& target, const ODCredentials& source) const = 0;
        virtual std::unique_ptr<Worker::Job> CreateJob(const std::shared_ptr<RunContext>& context,
                                                       const ODCredentials& record, Completion completion,
                                                       const HttpPoolSource& pool) const = 0;

        bool inProgress = false;
        int32_t failures = 0;
        // Core tick seconds.
        int64_t nextAttempt = 0;
    };
    class RenewableToken final : public RenewableCredentialsExtra {
    public:
        bool NeedsRenewal(const ODCredentials& record) const override;
        void Apply(ODCredentials& target, const ODCredentials& source) const override;
        std::unique_ptr<Worker::Job> CreateJob(const std::shared_ptr<RunContext>& context, const ODCredentials& record,
                                               Completion completion, const HttpPoolSource& pool) const override;
    };
    class RenewableIds final : public RenewableCredentialsExtra {
    public:
        bool NeedsRenewal(const ODCredentials& record) const override;
        void Apply(ODCredentials& target, const ODCredentials& source) const override;
        std::unique_ptr<Worker::Job> CreateJob(const std::shared_ptr<RunContext>& context, const ODCredentials& record,
                                               Completion completion, const HttpPoolSource& pool) const override;
    };

    explicit ODCredentialsProvider(std::shared_ptr<RunContext> context, HttpPoolSource pool = CloudHttpPoolSource());
    ~ODCredentialsProvider() override;
    ODCredentialsProvider(const ODCredentialsProvider&) = delete;
    ODCredentialsProvider& operator=(const ODCredentialsProvider&) = delete;

    void Init() override;
    void SecondsTick() override;
    void RefreshCredentials() override;

    bool IsActive() const;
    // The private pool's id; -1 while there is none.
    int64_t GetPoolId() const;
    // A job is under way for some record.
    bool IsRenewing() const;
    // The working copy of a key's record, and its renewable of a kind;
    // false when the key has no entry.
    bool GetEntry(const std::string& key, ODCredentials* record, int32_t* failures, int64_t* nextAttempt,
                  Type type) const;

private:
    struct State;

    void SetActive(bool active);

    std::shared_ptr<RunContext> context_;
    HttpPoolSource pool_;
    std::shared_ptr<State> state_;
};

// The token by the client-credentials grant, for the job's record.
class ODCredentialsJob final : public Worker::Job {
public:
    ODCredentialsJob(ODCredentials record, ODCredentialsProvider::Completion completion, HttpPoolSource pool);
    ~ODCredentialsJob() override;
    bool Perform() override;
    bool Complete() override;
    const char* GetName() override { return "ODCredentialsJob"; }

private:
    void Deliver();

    ODCredentialsProvider::Completion completion_;
    ODCredentials record_;
    bool success_ = true;
    HttpPoolSource pool_;
};

// The ids of the record's site (the first of its name) and drive.
class ODResolveIdsJob final : public Worker::Job {
public:
    ODResolveIdsJob(ODCredentials record, ODCredentialsProvider::Completion completion,
                    std::shared_ptr<RunContext> context, HttpPoolSource pool);
    ~ODResolveIdsJob() override;
    bool Perform() override;
    bool Complete() override;
    const char* GetName() override { return "ODResolveIdsJob"; }

private:
    void Deliver();
    void Fail(const ErrorInfo& error);

    ODCredentialsProvider::Completion completion_;
    ODCredentials record_;
    bool success_ = true;
    std::shared_ptr<RunContext> context_;
    HttpPoolSource pool_;
};
