#pragma once
// What a folder database needs of the core, which sits above this library:
// the folder's error reporting for the database scope, and the disk pool
// that deletes its files. The files controller hands one host to each
// folder database; tests hand a fake.
//
// Threads: ReportError and SetErrorHandler are called by the database's
// user, one thread at a time; RunDeleteJob by the thread that destroys the
// database or deletes its files.

#include <memory>
#include <string_view>

#include "errors/SyncErrors.h"

class DeleteDBJob;
class ErrorHandler;

class SyncDbHost {
public:
    virtual ~SyncDbHost() = default;

    // Stores the folder's error handler.
    virtual void SetErrorHandler(std::weak_ptr<ErrorHandler> handler) = 0;
    // Hands the database's state to the folder's error handler: a code, or
    // 0 when it is fine again. An unchanged code is dropped unless forced.
    virtual void ReportError(SYNC_ERROR code, bool force, std::string_view text) = 0;
    // Runs a job deleting a database file: on a disk thread, completing on
    // the core thread; performed and completed at once on the calling thread
    // while the core shuts down or has no disk service.
    virtual void RunDeleteJob(std::unique_ptr<DeleteDBJob> job) = 0;
};
