#pragma once
// A recording volume driver: a table of the driver's entry points that
// notes every call instead of reaching a kernel. Its session loop blocks
// until the session is told to exit or the test ends it (as an unmount from
// outside would). Install it for a test's lifetime with Installed.
//
// Threads: the loop runs on the volume's loop thread, the rest wherever the
// volume calls; every field is read and written under the driver's mutex.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "volume/FuseDriver.h"

namespace fusetest {

class FuseTestDriver {
public:
    struct Mount {
        std::string mountPoint;
        // The arguments the session was created with.
        std::vector<std::string> args;
    };

    // The one instance whose table is installed; null when none is.
    static FuseTestDriver* Current();

    FuseTestDriver();
    ~FuseTestDriver();
    FuseTestDriver(const FuseTestDriver&) = delete;
    FuseTestDriver& operator=(const FuseTestDriver&) = delete;

    // Answers to give.
    void FailSessionNew(bool fail);
    void FailMount(bool fail);

    // Ends a running loop as the kernel does when the volume is unmounted.
    void EndLoop();
    // Waits (bounded) until `count` loops have started.
    bool WaitForLoops(size_t count);

    std::vector<Mount> Mounts();
    size_t SessionsCreated();
    size_t LoopsStarted();
    size_t Exits();
    size_t Unmounts();
    size_t Destroys();
    // "what:detail" of the replies and notifications, in order.
    std::vector<std::string> Events();

    // Records a reply or notification; 0, as the driver answers.
    static int Note(std::string event);
    // A reply, also noted as an answer of the request (null: none).
    static int NoteFor(fuse_req_t req, std::string event);
    static void* UserdataOf(fuse_req_t req);
    static const fuse_ctx* ContextOf(fuse_req_t req);
    // The caller's ids and umask as the request's context reports them.
    static void SetCaller(fuse_req_t req, uint32_t uid, uint32_t gid, uint32_t umask);

    // A request handle of the newest session (its user data is the volume),
    // from process pid; it lives as long as the driver.
    fuse_req_t NewRequest(uint32_t pid = 0);
    // The replies given to req, in order, as in Events.
    std::vector<std::string> AnswersTo(fuse_req_t req);
    // The operation table the newest session was created with.
    fuse_lowlevel_ops Ops();
    // Runs fn on the thread of a running loop, as the kernel's requests
    // arrive, and waits (bounded) until it returned; false when no loop runs.
    bool RunOnLoop(std::function<void()> fn);
    // The table's entry points.
    static fuse_session* SessionNew(fuse_args* args, const fuse_lowlevel_ops* ops, size_t size, void* user);
    static int SessionMount(fuse_session* se, const char* mountPoint);
    static void SessionUnmount(fuse_session* se);
    static void SessionDestroy(fuse_session* se);
    static int SessionLoop(fuse_session* se);
    static void SessionExit(fuse_session* se);

private:
    struct Session;
    struct Request;

    FuseDriverTable table_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool failSessionNew_ = false;
    bool failMount_ = false;
    std::vector<std::string> pendingArgs_;
    std::vector<Mount> mounts_;
    std::vector<Session*> sessions_;
    size_t sessionsCreated_ = 0;
    size_t loopsStarted_ = 0;
    size_t exits_ = 0;
    size_t unmounts_ = 0;
    size_t destroys_ = 0;
    std::vector<std::string> events_;
    std::vector<std::unique_ptr<Request>> requests_;
};

}  // namespace fusetest
