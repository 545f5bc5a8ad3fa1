/*
 * Resolves the FUSE calls by name at run time and publishes them to the process as one table
 * pointer. Load fills a local table under the mutex, copies it to static storage and only then
 * stores the pointer, so Get and IsLoaded read it without a lock. A failed load publishes nothing
 * and leaves the pointer null. The test functions share that mutex and replace the pointer or the
 * name that Load reads.
 */
#include "volume/FuseDriver.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "util/print/LogPrint.h"

namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// filled slots behind it.
std::atomic<const FuseDriverTable*> g_table{nullptr};
// Guards the load and the library name.
std::mutex& LoadMutex() {
    // Allocated and never deleted, so it stays usable while static objects are destroyed at exit.
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}
std::string& LibraryName() {
    static std::string* const name = new std::string(FuseDriver::kLibraryName);
    return *name;
}

// F is deduced from the slot, but dlsym yields a bare address: nothing checks the signature, so
// the slot's declaration must match the library's function.
template <class F>
bool Resolve(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    if (slot != nullptr) return true;
    LogPrint(LOG_FILES, "fuse: %s has no entry point %s", LibraryName().c_str(), name);
    return false;
}

bool Fill(void* library, FuseDriverTable& t) {
    // The &= does not short-circuit: after a miss the remaining names are still looked up, and one
    // attempt logs each missing one.
    bool ok = true;
    ok &= Resolve(library, "fuse_opt_add_arg", t.opt_add_arg);
    ok &= Resolve(library, "fuse_opt_free_args", t.opt_free_args);
    ok &= Resolve(library, "fuse_session_new", t.session_new);
    ok &= Resolve(library, "fuse_session_mount", t.session_mount);
    ok &= Resolve(library, "fuse_session_unmount", t.session_unmount);
    ok &= Resolve(library, "fuse_session_destroy", t.session_destroy);
    ok &= Resolve(library, "fuse_session_loop", t.session_loop);
    ok &= Resolve(library, "fuse_session_exit", t.session_exit);
    ok &= Resolve(library, "fuse_req_userdata", t.req_userdata);
    ok &= Resolve(library, "fuse_req_ctx", t.req_ctx);
    ok &= Resolve(library, "fuse_req_interrupt_func", t.req_interrupt_func);
    ok &= Resolve(library, "fuse_reply_err", t.reply_err);
    ok &= Resolve(library, "fuse_reply_entry", t.reply_entry);
    ok &= Resolve(library, "fuse_reply_attr", t.reply_attr);
    ok &= Resolve(library, "fuse_reply_readlink", t.reply_readlink);
    ok &= Resolve(library, "fuse_reply_open", t.reply_open);
    ok &= Resolve(library, "fuse_reply_create", t.reply_create);
    ok &= Resolve(library, "fuse_reply_write", t.reply_write);
    ok &= Resolve(library, "fuse_reply_buf", t.reply_buf);
    ok &= Resolve(library, "fuse_reply_data", t.reply_data);
    ok &= Resolve(library, "fuse_reply_xattr", t.reply_xattr);
    ok &= Resolve(library, "fuse_reply_lock", t.reply_lock);
    ok &= Resolve(library, "fuse_reply_none", t.reply_none);
    ok &= Resolve(library, "fuse_reply_statfs", t.reply_statfs);
    ok &= Resolve(library, "fuse_add_direntry", t.add_direntry);
    ok &= Resolve(library, "fuse_lowlevel_notify_inval_inode", t.notify_inval_inode);
    ok &= Resolve(library, "fuse_lowlevel_notify_inval_entry", t.notify_inval_entry);
    ok &= Resolve(library, "fuse_lowlevel_notify_delete", t.notify_delete);
    return ok;
}

}  // namespace

namespace FuseDriver {

bool Load() {
    const std::lock_guard<std::mutex> lock(LoadMutex());
    if (g_table.load(std::memory_order_acquire) != nullptr) return true;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    void* library = dlopen(LibraryName().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // Reading dlerror clears it, so the result is kept for both the null test and the message.
        const char* why = dlerror();
        LogPrint(LOG_FILES, "fuse: can't load %s: %s", LibraryName().c_str(), why != nullptr ? why : "?");
        return false;
    }
    // Kept for the life of the process, as is the library; a test that put
    // its own table in between finds the same one again.
    static FuseDriverTable loaded;
    FuseDriverTable table{};
    if (!Fill(library, table)) {
        dlclose(library);
        return false;
    }
    loaded = table;
    g_table.store(&loaded, std::memory_order_release);
    return true;
}

const FuseDriverTable* Get() {
    const FuseDriverTable* table = g_table.load(std::memory_order_acquire);
    if (table == nullptr) LogPrint(LOG_FILES, "%s", kNotInitializedLine);
    return table;
}

bool IsLoaded() { return g_table.load(std::memory_order_acquire) != nullptr; }

// With a non-null table in place, Load returns true without opening the library.
void InstallForTesting(const FuseDriverTable* table) {
    const std::lock_guard<std::mutex> lock(LoadMutex());
    g_table.store(table, std::memory_order_release);
}

// Has no effect on a table already in place; the next Load that finds none uses the name.
void SetLibraryNameForTesting(const std::string& name) {
    const std::lock_guard<std::mutex> lock(LoadMutex());
    LibraryName() = name.empty() ? std::string(kLibraryName) : name;
}

}  // namespace FuseDriver
