#pragma once
// The core's side of a folder database: its errors go to the folder's error
// handler as the database scope, and its files are deleted on the core's
// disk pool.
//
// Threads: ReportError and SetErrorHandler run on the database user's
// thread, one at a time (the reporter's fields carry no lock); RunDeleteJob
// on any thread.

#include <memory>
#include <string_view>

#include "core/status/ErrorReporter.h"
#include "fs/storage/SyncDbHost.h"

class SyncDbCoreHost final : public SyncDbHost, private ErrorReporter<kErrorScopeDatabase> {
public:
    SyncDbCoreHost() = default;

    void SetErrorHandler(std::weak_ptr<ErrorHandler> handler) override;
    void ReportError(SYNC_ERROR code, bool force, std::string_view text) override;
    void RunDeleteJob(std::unique_ptr<DeleteDBJob> job) override;
};
