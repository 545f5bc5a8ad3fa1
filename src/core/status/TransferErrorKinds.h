#pragma once
// The concrete error kinds of a folder, and the throttling warning that
// behaves like them. Each fixes its scope and code and refines some
// operations of TransferError / TransferWarning.
//
// Threads: as every transfer error, changed and read on the core thread once
// the folder state holds it. The clocks are the core's cached ones.

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/status/TransferError.h"

class BaseFileEntryError;
class JobActivityMonitor;

// An error a component reported through its error reporter; it blocks
// downloads and uploads unless its scope is 14.
class TransferCriticalError : public TransferError {
public:
    TransferCriticalError(ErrorScope scope, SYNC_ERROR code, std::string text);
    explicit TransferCriticalError(const BencodedDict& stored);

    bool IsCritical() const override;
    // Adds "is_critical".
    void Save(BencodeWriter& out) const override;
    // Equal to another error only when that one is critical too.
    bool IsEqual(const std::shared_ptr<BaseTransferError>& other) const override;
};

// The clean-up of old archived files failed; the description is its text.
class TransferErrorCleanupFailed : public TransferError {
public:
    explicit TransferErrorCleanupFailed(std::string text);

    bool IsValid() const override { return true; }
};

// A per-file download error shown as a folder error (scope 8).
class TransferErrorFileEntry : public TransferError {
public:
    explicit TransferErrorFileEntry(std::shared_ptr<BaseFileEntryError> fileError);

    int Recheck(BaseTransfer& transfer, bool full) override;
    uint64_t GetSize() const override;
    int Update(const std::shared_ptr<BaseTransferError>& other) override;
    bool IsEqual(const std::shared_ptr<BaseTransferError>& other) const override;
    std::string GetDescription() const override;
    std::string GetText() const override;
    // Also the wrapped error's limit.
    void SetLimit(uint64_t newLimit) override;

    const std::shared_ptr<BaseFileEntryError>& GetFileError() const { return file_error_; }

private:
    std::shared_ptr<BaseFileEntryError> file_error_;
};

// Worker jobs of the folder make no progress (scope 9); lives while the
// monitor has stuck jobs.
class TransferErrorStuckJobs : public TransferError {
public:
    explicit TransferErrorStuckJobs(std::shared_ptr<JobActivityMonitor> monitor);

    bool IsValid() const override;
    int Recheck(BaseTransfer& transfer, bool full) override;
    int Update(const std::shared_ptr<BaseTransferError>& other) override;
    // Also the same monitor.
    bool IsEqual(const std::shared_ptr<BaseTransferError>& other) const override;
    // The code's message, ": " and the stuck jobs, one per line.
    std::string GetDescription() const override;

private:
    std::shared_ptr<JobActivityMonitor> monitor_;
};

// Applications keep files of the folder's on-demand volume open and prevent
// a job from restarting (scope 11). Stands for 60 seconds after the last
// report.
class TransferErrorFuseRestart : public TransferError {
public:
    static constexpr int64_t kStandSeconds = 60;

    // key tells two such errors apart; it takes no other part.
    TransferErrorFuseRestart(std::string key, std::set<std::string> apps);

    int Recheck(BaseTransfer& transfer, bool full) override;
    // Takes the newer list of applications; 1 when it differs.
    int Update(const std::shared_ptr<BaseTransferError>& other) override;
    // Also the same key.
    bool IsEqual(const std::shared_ptr<BaseTransferError>& other) const override;
    std::string GetDescription() const override;
    std::string GetText() const override;

    const std::set<std::string>& GetApps() const { return apps_; }

private:
    std::string key_;
    std::set<std::string> apps_;
    // CoreNow second until which the error stands without a new report.
    int64_t deadline_;
    // The list changed since the last recheck.
    bool changed_ = false;
};

// Change notifications were lost for some paths (scope 12). Keeps up to four
// paths; names three of them.
class TransferErrorLostFSNotifications : public TransferError {
public:
    static constexpr size_t kMaxPaths = 4;
    static constexpr size_t kNamedPaths = 3;

    explicit TransferErrorLostFSNotifications(std::string path);

    // Any error of this scope and code: the later time, and its path while
    // fewer than four are held.
    int Update(const std::shared_ptr<BaseTransferError>& other) override;
    bool IsEqual(const std::shared_ptr<BaseTransferError>& other) const override;

    const std::set<std::string>& GetPaths() const { return paths_; }

private:
    void BuildDescription();

    // Byte order.
    std::set<std::string> paths_;
};

// The cloud service throttles the agent's requests (warning_type 29). Gone at
// the first recheck 300 seconds after the last report. Saved, never rebuilt.
class TransferWarningBeingThrottled : public TransferWarning {
public:
    static constexpr int32_t kWarningType = 29;
    static constexpr int64_t kQuietSeconds = 300;

    // The creator calls Touch at once.
    TransferWarningBeingThrottled();

    // One more report, now.
    void Touch();

    bool IsValid() const override { return throttled_; }
    int Recheck(BaseTransfer& transfer, bool full) override;
    uint64_t GetSize() const override { return 1; }
    // Adds "last_time" and "count".
    void Save(BencodeWriter& out) const override;
    // Writes nothing.
    void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t maxItems) const override;
    // Adds up the reports of another throttling warning.
    int Update(const std::shared_ptr<BaseTransferError>& other) override;
    std::string GetDescription() const override;
    SYNC_ERROR GetErrorCode() const override;

    uint64_t GetCount() const { return count_; }

private:
    // CoreNow second of the last report.
    int64_t last_time_ = 0;
    uint64_t count_ = 1;
    bool throttled_ = true;
};
