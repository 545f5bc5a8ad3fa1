#pragma once
// A one-off job of a folder's files controller made from callbacks, so that a
// short piece of work on an entry runs in the controller's job order without
// a job class of its own. The builder is a value: Queue copies it into the
// job and leaves the original with the caller.
//
// Threads: the builder is filled and queued on the core thread. The job's
// state step, completion, entry-resolved hook and destruction run on the core
// thread; the perform callback runs on a worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/path/PathVector.h"

class SyncFileEntry;
class SyncFilesController;
struct QueueJobParams;

struct NoContext {};

template <class Context>
class FCJobBuilder;

template <>
class FCJobBuilder<NoContext> {
public:
    int32_t queueIndex = 3;
    // Null: "AnonJob".
    const char* name = nullptr;
    SyncFileEntry* entry = nullptr;
    // Used when there is no entry; both empty binds the folder root.
    std::string path;
    PathVectorT<std::string> targetPath;
    // Answers the job's state; without it a job with a perform callback
    // works on a worker, one without goes straight to its completion.
    std::function<int()> stateStep;
    std::function<void()> perform;
    std::function<void()> complete;
    std::function<void(SyncFileEntry*)> entryResolved;
    // true when the state step never ran.
    std::function<void(bool)> onDestroy;

    // Creates the job and hands it to the controller's queue.
    void Queue(const std::shared_ptr<SyncFilesController>& controller, const QueueJobParams& params) const;
};
