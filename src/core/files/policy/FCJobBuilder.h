#pragma once
// A one-off job of a folder's files controller made from callbacks, so that a
// short piece of work on an entry runs in the controller's job order without
// a job class of its own. The builder is a value: Queue copies it into the
// job and leaves the original with the caller. Besides the plain form, a
// builder may carry a context value (a text or a flag) that every callback
// receives.
//
// Threads: the builder is filled and queued on the core thread. The job's
// state step, completion, outdated hook and destruction run on the core
// thread; the perform callback runs on a disk thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/files/folder/FCJobTypes.h"
#include "util/path/PathVector.h"

class SyncFileEntry;
class SyncFilesController;

struct NoContext {};

// The fields every builder has.
struct FCJobBuilderBase {
    FCPriority priority = FCPriority::Normal;
    // Null: "AnonJob".
    const char* name = nullptr;
    SyncFileEntry* entry = nullptr;
    // Used when there is no entry; both empty binds the folder root.
    std::string path;
    // When not empty: the path the job holds while it runs and logs.
    PathVectorT<std::string> lockPath;
};

template <class Context>
class FCJobBuilder : public FCJobBuilderBase {
public:
    // Answers the job's state; without it a job with a perform callback
    // works on the disk pool, one without goes straight to its completion.
    std::function<EntryJobState(Context&)> prepare;
    std::function<void(Context&)> perform;
    std::function<void(Context&)> complete;
    // The job was found outdated.
    std::function<void(Context&)> onOutdated;
    // The flag: the job was never set up.
    std::function<void(Context&, bool)> onDestroy;
    Context context{};

    // Creates the job and hands it to the controller's queue.
    void Queue(SyncFilesController* controller, const QueueJobParams& params) const;
};

template <>
class FCJobBuilder<NoContext> : public FCJobBuilderBase {
public:
    std::function<EntryJobState()> prepare;
    std::function<void()> perform;
    std::function<void()> complete;
    std::function<void()> onOutdated;
    std::function<void(bool)> onDestroy;

    void Queue(SyncFilesController* controller, const QueueJobParams& params) const;
};

extern template class FCJobBuilder<std::string>;
extern template class FCJobBuilder<bool>;
