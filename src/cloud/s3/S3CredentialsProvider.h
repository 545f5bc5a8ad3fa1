#pragma once
// Instance-role credentials: the access key, secret and session token of
// the machine's role, fetched from the cloud's instance metadata service
// (version 2, with a session token) and renewed before they expire. One
// provider serves every instance-role record of the S3 store: the registry
// creates it first among its providers and ticks it once a second; it runs
// S3CredentialsJob on a disk-I/O worker and hands what the job fetched to
// each instance-role record. The secrets are never stored: records carry
// them in memory only.
//
// Threads: Init, CheckStorage and SecondsTick on the core thread under the
// core lock; RefreshCredentials there too (the change listener), and also
// from a connection's own thread that found its credentials expired; the
// job's completion on the core thread, or on the worker while the core
// thread itself waits in a blocking request. The provider's flags, times,
// failure count and held secrets are under its own mutex, which is taken
// before a store's and never held while a job is queued or the core lock
// is taken.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud/CloudStorage.h"
#include "cloud/s3/S3CredentialsJob.h"
#include "core/transfer/CloudCredentials.h"

struct RunContext;

class S3CredentialsProvider final : public CloudCredentialsProvider {
public:
    // How long a finding of no instance-role record holds before the stores
    // are looked at again.
    static constexpr int64_t kStorageCheckSeconds = 600;
    // Renewal starts when this many seconds or fewer remain.
    static constexpr int64_t kRenewSeconds = 299;
    // The pause after n failures in a row is 2^min(n, kMaxPauseShift) seconds.
    static constexpr uint32_t kMaxPauseShift = 6;

    explicit S3CredentialsProvider(std::shared_ptr<RunContext> context, HttpPoolSource pool = CloudHttpPoolSource());
    ~S3CredentialsProvider() override;
    S3CredentialsProvider(const S3CredentialsProvider&) = delete;
    S3CredentialsProvider& operator=(const S3CredentialsProvider&) = delete;

    void Init() override;
    void SecondsTick() override;
    void RefreshCredentials() override;
    // Every tick's first step: once no instance-role record is left, the
    // held secrets go (after at most kStorageCheckSeconds).
    void CheckStorage();

    // A fetch is under way.
    bool IsFetching() const;

private:
    // What a running job's completion reaches; outlives the provider while
    // a job holds it.
    struct State;

    static void Completed(State& state, S3Credentials&& fetched);

    std::shared_ptr<RunContext> context_;
    HttpPoolSource pool_;
    std::shared_ptr<State> state_;
};
