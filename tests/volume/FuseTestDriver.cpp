#include "volume/FuseTestDriver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fusetest {

namespace {

FuseTestDriver* g_current = nullptr;

int OptAddArg(fuse_args* args, const char* arg) {
    char** grown = static_cast<char**>(std::realloc(args->argv, sizeof(char*) * static_cast<size_t>(args->argc + 2)));
    if (grown == nullptr) return -1;
    args->argv = grown;
    args->argv[args->argc++] = strdup(arg);
    args->argv[args->argc] = nullptr;
    args->allocated = 1;
    return 0;
}

void OptFreeArgs(fuse_args* args) {
    for (int i = 0; i < args->argc; ++i) std::free(args->argv[i]);
    std::free(args->argv);
    args->argv = nullptr;
    args->argc = 0;
    args->allocated = 0;
}

void* ReqUserdata(fuse_req_t req) { return FuseTestDriver::UserdataOf(req); }
const fuse_ctx* ReqCtx(fuse_req_t req) { return FuseTestDriver::ContextOf(req); }
void ReqInterruptFunc(fuse_req_t, fuse_interrupt_func_t, void*) {}
int ReplyErr(fuse_req_t req, int err) { return FuseTestDriver::NoteFor(req, "reply_err:" + std::to_string(err)); }
int ReplyEntry(fuse_req_t req, const fuse_entry_param* e) {
    return FuseTestDriver::NoteFor(req, "reply_entry:" + std::to_string(e->ino));
}
int ReplyAttr(fuse_req_t req, const struct stat* st, double) {
    return FuseTestDriver::NoteFor(req, "reply_attr:" + std::to_string(st->st_ino));
}
int ReplyReadlink(fuse_req_t req, const char* link) { return FuseTestDriver::NoteFor(req, std::string("reply_readlink:") + link); }
int ReplyOpen(fuse_req_t req, const fuse_file_info* fi) {
    return FuseTestDriver::NoteFor(req, "reply_open:" + std::to_string(fi->fh) + (fi->keep_cache ? ":keep_cache" : ""));
}
int ReplyCreate(fuse_req_t req, const fuse_entry_param* e, const fuse_file_info*) {
    return FuseTestDriver::NoteFor(req, "reply_create:" + std::to_string(e->ino));
}
int ReplyWrite(fuse_req_t req, size_t count) { return FuseTestDriver::NoteFor(req, "reply_write:" + std::to_string(count)); }
int ReplyBuf(fuse_req_t req, const char*, size_t size) { return FuseTestDriver::NoteFor(req, "reply_buf:" + std::to_string(size)); }
// The bytes a descriptor buffer holds are read as the driver would: a
// failing read is answered with its errno, a short one with what it got.
int ReplyData(fuse_req_t req, fuse_bufvec* data, fuse_buf_copy_flags) {
    size_t total = 0;
    for (size_t i = data->idx; i < data->count; ++i) {
        const fuse_buf& buf = data->buf[i];
        const size_t size = i == data->idx ? buf.size - data->off : buf.size;
        if ((buf.flags & FUSE_BUF_IS_FD) == 0) {
            total += size;
            continue;
        }
        std::string bytes(size, '\0');
        const off_t at = (buf.flags & FUSE_BUF_FD_SEEK) != 0 ? buf.pos : 0;
        const ssize_t n = ::pread(buf.fd, bytes.data(), size, at);
        if (n < 0) return FuseTestDriver::NoteFor(req, "reply_err:" + std::to_string(errno));
        total += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < size) break;
    }
    return FuseTestDriver::NoteFor(req, "reply_data:" + std::to_string(total));
}
int ReplyXattr(fuse_req_t req, size_t count) { return FuseTestDriver::NoteFor(req, "reply_xattr:" + std::to_string(count)); }
int ReplyLock(fuse_req_t req, const struct flock* lock) {
    return FuseTestDriver::NoteFor(req, "reply_lock:" + std::to_string(lock->l_type));
}
void ReplyNone(fuse_req_t req) { FuseTestDriver::NoteFor(req, "reply_none"); }
int ReplyStatfs(fuse_req_t req, const struct statvfs*) { return FuseTestDriver::NoteFor(req, "reply_statfs"); }
size_t AddDirentry(fuse_req_t, char*, size_t, const char* name, const struct stat*, off_t) {
    return std::strlen(name);
}
int NotifyInvalInode(fuse_session*, fuse_ino_t ino, off_t off, off_t len) {
    return FuseTestDriver::Note("inval_inode:" + std::to_string(ino) + ":" + std::to_string(off) + ":" +
                                std::to_string(len));
}
int NotifyInvalEntry(fuse_session*, fuse_ino_t parent, const char* name, size_t length) {
    return FuseTestDriver::Note("inval_entry:" + std::to_string(parent) + ":" + std::string(name, length));
}
int NotifyDelete(fuse_session*, fuse_ino_t parent, fuse_ino_t child, const char* name, size_t length) {
    return FuseTestDriver::Note("delete:" + std::to_string(parent) + ":" + std::to_string(child) + ":" +
                                std::string(name, length));
}

}  // namespace

struct FuseTestDriver::Session {
    std::vector<std::string> args;
    fuse_lowlevel_ops ops{};
    void* userdata = nullptr;
    bool exited = false;
    bool looping = false;
    // Calls to run on the loop thread, as the kernel's requests would.
    std::deque<std::function<void()>> work;
};

struct FuseTestDriver::Request {
    void* userdata = nullptr;
    fuse_ctx ctx{};
    std::vector<std::string> answers;
};

FuseTestDriver* FuseTestDriver::Current() { return g_current; }

FuseTestDriver::FuseTestDriver() {
    table_.opt_add_arg = OptAddArg;
    table_.opt_free_args = OptFreeArgs;
    table_.session_new = SessionNew;
    table_.session_mount = SessionMount;
    table_.session_unmount = SessionUnmount;
    table_.session_destroy = SessionDestroy;
    table_.session_loop = SessionLoop;
    table_.session_exit = SessionExit;
    table_.req_userdata = ReqUserdata;
    table_.req_ctx = ReqCtx;
    table_.req_interrupt_func = ReqInterruptFunc;
    table_.reply_err = ReplyErr;
    table_.reply_entry = ReplyEntry;
    table_.reply_attr = ReplyAttr;
    table_.reply_readlink = ReplyReadlink;
    table_.reply_open = ReplyOpen;
    table_.reply_create = ReplyCreate;
    table_.reply_write = ReplyWrite;
    table_.reply_buf = ReplyBuf;
    table_.reply_data = ReplyData;
    table_.reply_xattr = ReplyXattr;
    table_.reply_lock = ReplyLock;
    table_.reply_none = ReplyNone;
    table_.reply_statfs = ReplyStatfs;
    table_.add_direntry = AddDirentry;
    table_.notify_inval_inode = NotifyInvalInode;
    table_.notify_inval_entry = NotifyInvalEntry;
    table_.notify_delete = NotifyDelete;
    g_current = this;
    FuseDriver::InstallForTesting(&table_);
}

FuseTestDriver::~FuseTestDriver() {
    FuseDriver::InstallForTesting(nullptr);
    g_current = nullptr;
    for (Session* s : sessions_) delete s;
}

void FuseTestDriver::FailSessionNew(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    failSessionNew_ = fail;
}

void FuseTestDriver::FailMount(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    failMount_ = fail;
}

void FuseTestDriver::EndLoop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Session* s : sessions_)
        if (s->looping) s->exited = true;
    changed_.notify_all();
}

bool FuseTestDriver::WaitForLoops(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return loopsStarted_ >= count; });
}

std::vector<FuseTestDriver::Mount> FuseTestDriver::Mounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mounts_;
}
size_t FuseTestDriver::SessionsCreated() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionsCreated_;
}
size_t FuseTestDriver::LoopsStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loopsStarted_;
}
size_t FuseTestDriver::Exits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exits_;
}
size_t FuseTestDriver::Unmounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unmounts_;
}
size_t FuseTestDriver::Destroys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroys_;
}
std::vector<std::string> FuseTestDriver::Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

int FuseTestDriver::NoteFor(fuse_req_t req, std::string event) {
    FuseTestDriver& d = *g_current;
    std::lock_guard<std::mutex> lock(d.mutex_);
    if (req != nullptr) reinterpret_cast<Request*>(req)->answers.push_back(event);
    d.events_.push_back(std::move(event));
    return 0;
}

void* FuseTestDriver::UserdataOf(fuse_req_t req) {
    return req != nullptr ? reinterpret_cast<Request*>(req)->userdata : nullptr;
}

const fuse_ctx* FuseTestDriver::ContextOf(fuse_req_t req) {
    return req != nullptr ? &reinterpret_cast<Request*>(req)->ctx : nullptr;
}

void FuseTestDriver::SetCaller(fuse_req_t req, uint32_t uid, uint32_t gid, uint32_t umask) {
    fuse_ctx& ctx = reinterpret_cast<Request*>(req)->ctx;
    ctx.uid = uid;
    ctx.gid = gid;
    ctx.umask = umask;
}

fuse_req_t FuseTestDriver::NewRequest(uint32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto request = std::make_unique<Request>();
    request->userdata = sessions_.empty() ? nullptr : sessions_.back()->userdata;
    request->ctx.pid = static_cast<pid_t>(pid);
    requests_.push_back(std::move(request));
    return reinterpret_cast<fuse_req_t>(requests_.back().get());
}

std::vector<std::string> FuseTestDriver::AnswersTo(fuse_req_t req) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reinterpret_cast<Request*>(req)->answers;
}

fuse_lowlevel_ops FuseTestDriver::Ops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.empty() ? fuse_lowlevel_ops{} : sessions_.back()->ops;
}

bool FuseTestDriver::RunOnLoop(std::function<void()> fn) {
    auto done = std::make_shared<bool>(false);
    std::unique_lock<std::mutex> lock(mutex_);
    Session* looping = nullptr;
    for (Session* s : sessions_)
        if (s->looping) looping = s;
    if (looping == nullptr) return false;
    looping->work.push_back([this, fn = std::move(fn), done] {
        fn();
        std::lock_guard<std::mutex> relock(mutex_);
        *done = true;
        changed_.notify_all();
    });
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return *done; });
}

int FuseTestDriver::Note(std::string event) {
    FuseTestDriver& d = *g_current;
    std::lock_guard<std::mutex> lock(d.mutex_);
    d.events_.push_back(std::move(event));
    return 0;
}

fuse_session* FuseTestDriver::SessionNew(fuse_args* args, const fuse_lowlevel_ops* ops, size_t size, void* user) {
    FuseTestDriver& d = *g_current;
    std::lock_guard<std::mutex> lock(d.mutex_);
    if (d.failSessionNew_) return nullptr;
    auto* s = new Session();
    for (int i = 0; i < args->argc; ++i) s->args.emplace_back(args->argv[i]);
    std::memcpy(&s->ops, ops, std::min(size, sizeof(s->ops)));
    s->userdata = user;
    d.sessions_.push_back(s);
    ++d.sessionsCreated_;
    return reinterpret_cast<fuse_session*>(s);
}

int FuseTestDriver::SessionMount(fuse_session* se, const char* mountPoint) {
    FuseTestDriver& d = *g_current;
    std::lock_guard<std::mutex> lock(d.mutex_);
    if (d.failMount_) return -1;
    d.mounts_.push_back(Mount{mountPoint, reinterpret_cast<Session*>(se)->args});
    return 0;
}

void FuseTestDriver::SessionUnmount(fuse_session*) {
    FuseTestDriver& d = *g_current;
    std::lock_guard<std::mutex> lock(d.mutex_);
    ++d.unmounts_;
}

void FuseTestDriver::SessionDestroy(fuse_session* se) {
    FuseTestDriver& d = *g_current;
    std::lock_guard<std::mutex> lock(d.mutex_);
    auto* s = reinterpret_cast<Session*>(se);
    std::erase(d.sessions_, s);
    delete s;
    ++d.destroys_;
}

int FuseTestDriver::SessionLoop(fuse_session* se) {
    FuseTestDriver& d = *g_current;
    std::unique_lock<std::mutex> lock(d.mutex_);
    auto* s = reinterpret_cast<Session*>(se);
    s->looping = true;
    ++d.loopsStarted_;
    d.changed_.notify_all();
    for (;;) {
        d.changed_.wait(lock, [&] { return s->exited || !s->work.empty(); });
        if (s->exited) break;
        std::function<void()> call = std::move(s->work.front());
        s->work.pop_front();
        lock.unlock();
        call();
        lock.lock();
    }
    s->looping = false;
    // As libfuse's loop does, the session may loop again after it returned.
    s->exited = false;
    return 0;
}

void FuseTestDriver::SessionExit(fuse_session* se) {
    FuseTestDriver& d = *g_current;
    std::lock_guard<std::mutex> lock(d.mutex_);
    reinterpret_cast<Session*>(se)->exited = true;
    ++d.exits_;
    d.changed_.notify_all();
}

}  // namespace fusetest
