#pragma once
// The volume driver: libfuse 3's low-level interface, reached only through
// one process-wide table of entry points. The library is opened with dlopen
// at the first volume start and never linked, so the agent starts and runs
// without it; until the table is filled every use logs "fuse is not
// initialized. Is fuse3 installed?".
//
// Threads: Load and InstallForTesting run on the core thread (a volume's
// start); Get may be called from any thread (the loop threads, the disk pool
// of the kernel notifications, the core). The table, once filled, is never
// changed while a volume lives; the pointer to it is atomic.

#define FUSE_USE_VERSION 314
#include <fuse3/fuse_lowlevel.h>

#include <cstddef>
#include <string>

struct statvfs;

// One to one with the libfuse 3.14 calls of the same names.
struct FuseDriverTable {
    int (*opt_add_arg)(struct fuse_args* args, const char* arg);
    void (*opt_free_args)(struct fuse_args* args);
    struct fuse_session* (*session_new)(struct fuse_args* args, const struct fuse_lowlevel_ops* ops,
                                        size_t opsSize, void* userdata);
    int (*session_mount)(struct fuse_session* se, const char* mountpoint);
    void (*session_unmount)(struct fuse_session* se);
    void (*session_destroy)(struct fuse_session* se);
    int (*session_loop)(struct fuse_session* se);
    void (*session_exit)(struct fuse_session* se);
    void* (*req_userdata)(fuse_req_t req);
    const struct fuse_ctx* (*req_ctx)(fuse_req_t req);
    void (*req_interrupt_func)(fuse_req_t req, fuse_interrupt_func_t func, void* data);
    int (*reply_err)(fuse_req_t req, int err);
    int (*reply_entry)(fuse_req_t req, const struct fuse_entry_param* e);
    int (*reply_attr)(fuse_req_t req, const struct stat* attr, double attrTimeout);
    int (*reply_readlink)(fuse_req_t req, const char* link);
    int (*reply_open)(fuse_req_t req, const struct fuse_file_info* fi);
    int (*reply_create)(fuse_req_t req, const struct fuse_entry_param* e, const struct fuse_file_info* fi);
    int (*reply_write)(fuse_req_t req, size_t count);
    int (*reply_buf)(fuse_req_t req, const char* buf, size_t size);
    int (*reply_data)(fuse_req_t req, struct fuse_bufvec* bufv, enum fuse_buf_copy_flags flags);
    int (*reply_xattr)(fuse_req_t req, size_t count);
    int (*reply_lock)(fuse_req_t req, const struct flock* lock);
    void (*reply_none)(fuse_req_t req);
    int (*reply_statfs)(fuse_req_t req, const struct statvfs* stbuf);
    size_t (*add_direntry)(fuse_req_t req, char* buf, size_t bufsize, const char* name, const struct stat* stbuf,
                           off_t off);
    int (*notify_inval_inode)(struct fuse_session* se, fuse_ino_t ino, off_t off, off_t len);
    int (*notify_inval_entry)(struct fuse_session* se, fuse_ino_t parent, const char* name, size_t namelen);
    int (*notify_delete)(struct fuse_session* se, fuse_ino_t parent, fuse_ino_t child, const char* name,
                         size_t namelen);
};

namespace FuseDriver {

// The library the table is filled from.
inline constexpr const char kLibraryName[] = "libfuse3.so.3";
inline constexpr const char kNotInitializedLine[] = "fuse is not initialized. Is fuse3 installed?";

// Fills the table from the library unless it is filled already; true when
// it is. A library that is missing or lacks an entry point leaves the table
// empty (logged), and the next volume start tries again.
bool Load();
// The table, or null (logged with the "not initialized" line) before it is
// filled.
const FuseDriverTable* Get();
bool IsLoaded();

// Test seams. A table to use in place of the library (null: empty again, the
// next Load opens the library); the caller keeps it alive while in use.
void InstallForTesting(const FuseDriverTable* table);
// The library name Load opens; empty restores kLibraryName.
void SetLibraryNameForTesting(const std::string& name);

}  // namespace FuseDriver
