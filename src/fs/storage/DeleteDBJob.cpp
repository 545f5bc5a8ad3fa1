#include "fs/storage/DeleteDBJob.h"

#include <utility>

#include "fs/posix/LocalFS.h"

DeleteDBJob::DeleteDBJob(std::string path) : path_(std::move(path)) {}

bool DeleteDBJob::Perform() {
    // The log first: a crash in between leaves a database without its log,
    // never a log that a new database would take for its own.
    for (const char* suffix : {"-wal", "-shm", "-applied", ""}) LocalFS::DeleteFile((path_ + suffix).c_str());
    SetDone(true);
    return true;
}
