#include "fs/storage/SQLiteVFS.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <new>
#include <system_error>
#include <thread>

// File-local, in a namespace of its own: the library is compiled in batches.
namespace sqlite_vfs_impl {
namespace {

using SQLiteVFS::kCopyPiece;
using SQLiteVFS::kReadAheadCache;
using SQLiteVFS::kReadAheadChunk;

// Bytes [offset, offset + valid) of the file are at [memory, memory + valid).
// All zero: nothing was read.
struct ReadAheadBuffer {
    uint8_t* memory = nullptr;
    int64_t length = 0;
    int64_t offset = 0;
    int64_t valid = 0;
};

// The chunk being read and the thread reading it. The thread fills only the
// memory of the buffer it was handed and hands the buffer back through the
// future; its memory is the reader's until then.
class SqliteReadAhead {
public:
    SqliteReadAhead() = default;
    ~SqliteReadAhead() { Join(); }
    SqliteReadAhead(const SqliteReadAhead&) = delete;
    SqliteReadAhead& operator=(const SqliteReadAhead&) = delete;

    // Starts reading buffer through file on a new thread after the previous
    // one has ended. False, with nothing pending, when no thread could start.
    bool Start(sqlite3_file* file, ReadAheadBuffer buffer) {
        std::promise<ReadAheadBuffer> promise;
        pending_ = promise.get_future();
        Join();
        try {
            thread_ = std::thread([file, buffer, promise = std::move(promise)]() mutable {
                ReadAheadBuffer read;
                // A short read at the end of the file counts as a failure too.
                if (file->pMethods->xRead(file, buffer.memory, int(buffer.length), buffer.offset) == SQLITE_OK) {
                    read = buffer;
                    read.valid = buffer.length;
                }
                promise.set_value(read);
            });
        } catch (const std::system_error&) {
            pending_ = std::future<ReadAheadBuffer>();
            return false;
        }
        return true;
    }
    bool Pending() const { return pending_.valid(); }
    // Waits for the chunk; nothing is pending afterwards.
    ReadAheadBuffer Take() { return pending_.get(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::future<ReadAheadBuffer> pending_;
    std::thread thread_;
};

// SQLite allocates this (szOsFile bytes) and the open fills it.
struct VfsFile {
    sqlite3_file base;
    // The same file through the default file system.
    sqlite3_file* real;
    // Whole-file copy only.
    sqlite3_int64 size;
    // The copy, or the read-ahead block; null for an empty file.
    uint8_t* memory;
    size_t memoryLength;
    // Content comes from here, writes are refused and locks not taken.
    bool held;
    ReadAheadBuffer current;
    ReadAheadBuffer next;
    ReadAheadBuffer cache;
    SqliteReadAhead* readAhead;
    // The reader thread's own handle of the file, so the two threads never
    // share one file object.
    sqlite3_file* aheadFile;
};

VfsFile* AsFile(sqlite3_file* file) { return reinterpret_cast<VfsFile*>(file); }
sqlite3_vfs* Real(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The copy and the read-ahead block are mapped in huge pages: on a virtual
// machine each fault of a fresh 4 KiB page is dear, and a 100 MB copy touched
// page by page cost more than the whole scan it serves. The kernel gives huge
// pages only to whole aligned 2 MiB ranges of a mapping, so a block starts on
// a huge-page boundary; anything outside such ranges is faulted page by page.
constexpr size_t kHugePage = size_t(2) << 20;

size_t RoundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

struct Block {
    uint8_t* memory = nullptr;
    // What was mapped: at least the length asked for.
    size_t length = 0;
};

// length bytes, or more when wholeHugePages rounds the block up to a whole
// number of huge pages (a large copy: less than one huge page more).
// Null memory when it cannot be had.
Block MapBlock(size_t length, bool wholeHugePages) {
    static const size_t kPage = size_t(::sysconf(_SC_PAGESIZE));
    Block block;
    block.length = wholeHugePages ? RoundUp(length, kHugePage) : RoundUp(length, kPage);
    if (block.length < kHugePage) {
        void* small = ::mmap(nullptr, block.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (small == MAP_FAILED) return Block();
        block.memory = static_cast<uint8_t*>(small);
        return block;
    }
    // One huge page more than needed, then both ends trimmed to the boundary.
    const size_t reserved = block.length + kHugePage;
    void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return Block();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = RoundUp(start, kHugePage);
    const uintptr_t end = aligned + block.length;
    if (aligned > start) ::munmap(raw, aligned - start);
    if (start + reserved > end) ::munmap(reinterpret_cast<void*>(end), start + reserved - end);
    block.memory = reinterpret_cast<uint8_t*>(aligned);
    ::madvise(block.memory, block.length, MADV_HUGEPAGE);
    return block;
}

void UnmapBlock(const Block& block) {
    if (block.memory != nullptr) ::munmap(block.memory, block.length);
}

int OpenReal(sqlite3_vfs* real, const char* name, int flags, int* outFlags, sqlite3_file** out) {
    auto* file = static_cast<sqlite3_file*>(sqlite3_malloc(real->szOsFile));
    if (file == nullptr) return SQLITE_NOMEM;
    std::memset(file, 0, size_t(real->szOsFile));
    const int rc = real->xOpen(real, name, file, flags, outFlags);
    if (rc != SQLITE_OK) {
        if (file->pMethods != nullptr) file->pMethods->xClose(file);
        sqlite3_free(file);
        return rc;
    }
    *out = file;
    return SQLITE_OK;
}

void CloseReal(sqlite3_file*& file) {
    if (file == nullptr) return;
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    sqlite3_free(file);
    file = nullptr;
}

// Ends the read-ahead: its thread is joined before the block it fills is freed.
void ReleaseHeld(VfsFile* f) {
    delete f->readAhead;
    f->readAhead = nullptr;
    CloseReal(f->aheadFile);
    UnmapBlock({f->memory, f->memoryLength});
    f->memory = nullptr;
    f->memoryLength = 0;
    f->size = 0;
    f->held = false;
}

void StartNext(VfsFile* f) {
    if (f->next.length == 0) return;
    if (!f->readAhead->Start(f->aheadFile, f->next)) f->next = ReadAheadBuffer();
}

int CopyWholeFile(VfsFile* f, sqlite3_file* real) {
    sqlite3_int64 size = 0;
    int rc = real->pMethods->xFileSize(real, &size);
    if (rc != SQLITE_OK) return rc;
    Block copy;
    if (size > 0) {
        copy = MapBlock(size_t(size), size_t(size) >= kHugePage);
        if (copy.memory == nullptr) return SQLITE_NOMEM;
        for (int64_t at = 0; at < size; at += kCopyPiece) {
            const int piece = int(std::min<int64_t>(kCopyPiece, size - at));
            rc = real->pMethods->xRead(real, copy.memory + at, piece, at);
            if (rc != SQLITE_OK) {
                UnmapBlock(copy);
                return rc;
            }
        }
    } else {
        size = 0;
    }
    f->size = size;
    f->memory = copy.memory;
    f->memoryLength = copy.length;
    return SQLITE_OK;
}

int StartReadAhead(VfsFile* f, sqlite3_vfs* real, const char* name, int flags) {
    // Exactly the two chunks and the cache: the chunks fill whole huge pages.
    const Block mapped = MapBlock(size_t(2 * kReadAheadChunk + kReadAheadCache), false);
    if (mapped.memory == nullptr) return SQLITE_NOMEM;
    uint8_t* const block = mapped.memory;
    auto* readAhead = new (std::nothrow) SqliteReadAhead;
    if (readAhead == nullptr) {
        UnmapBlock(mapped);
        return SQLITE_NOMEM;
    }
    const int aheadFlags =
        (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE)) |
        SQLITE_OPEN_READONLY;
    sqlite3_file* aheadFile = nullptr;
    if (const int rc = OpenReal(real, name, aheadFlags, nullptr, &aheadFile); rc != SQLITE_OK) {
        delete readAhead;
        UnmapBlock(mapped);
        return rc;
    }
    f->memory = block;
    f->memoryLength = mapped.length;
    f->readAhead = readAhead;
    f->aheadFile = aheadFile;
    // A complete buffer no read can hit, so the first chunk read hands over.
    f->current = {block, kReadAheadChunk, -kReadAheadChunk, kReadAheadChunk};
    f->next = {block + kReadAheadChunk, kReadAheadChunk, 0, 0};
    f->cache = {block + 2 * kReadAheadChunk, kReadAheadCache, 0, 0};
    // The first chunk is on its way while SQLite reads the header.
    StartNext(f);
    return SQLITE_OK;
}

// ---- File methods ----

template <bool kReadAhead>
const sqlite3_io_methods* Methods();

int Close(sqlite3_file* file) {
    VfsFile* f = AsFile(file);
    ReleaseHeld(f);
    CloseReal(f->real);
    return SQLITE_OK;
}

int ReadCopy(sqlite3_file* file, void* dst, int amount, sqlite3_int64 offset) {
    VfsFile* f = AsFile(file);
    if (!f->held) return f->real->pMethods->xRead(f->real, dst, amount, offset);
    if (offset >= f->size) {
        std::memset(dst, 0, size_t(amount));
        return SQLITE_IOERR_SHORT_READ;
    }
    if (offset + amount > f->size) {
        std::memset(dst, 0, size_t(amount));
        std::memcpy(dst, f->memory + offset, size_t(f->size - offset));
        return SQLITE_IOERR_SHORT_READ;
    }
    std::memcpy(dst, f->memory + offset, size_t(amount));
    return SQLITE_OK;
}

int ReadAhead(sqlite3_file* file, void* dst, int amount, sqlite3_int64 offset) {
    VfsFile* f = AsFile(file);
    if (!f->held) return f->real->pMethods->xRead(f->real, dst, amount, offset);
    auto* d = static_cast<uint8_t*>(dst);
    int64_t n = amount;
    int64_t o = offset;
    auto inside = [&o](const ReadAheadBuffer& b) { return b.length > 0 && o >= b.offset && o < b.offset + b.length; };
    // Copies what b holds from o on; true when the read is complete.
    auto copyFrom = [&](const ReadAheadBuffer& b) {
        const int64_t k = std::min(std::max<int64_t>(b.valid - (o - b.offset), 0), n);
        if (k > 0) std::memcpy(d, b.memory + (o - b.offset), size_t(k));
        d += k;
        o += k;
        n -= k;
        return n == 0;
    };
    if (inside(f->current) && copyFrom(f->current)) return SQLITE_OK;
    if (inside(f->next) && f->readAhead->Pending()) {
        const ReadAheadBuffer received = f->readAhead->Take();
        // An empty chunk (the file's end, or a failure) ends the read-ahead.
        if (received.valid != 0) {
            // The buffer just left is no longer read: it takes the chunk after.
            f->next = f->current.valid == f->current.length ? ReadAheadBuffer{f->current.memory, f->current.length,
                                                                              received.offset + f->current.length, 0}
                                                            : ReadAheadBuffer();
            StartNext(f);
            f->current = received;
            if (inside(f->current) && copyFrom(f->current)) return SQLITE_OK;
        }
    }
    if (inside(f->cache)) {
        if (copyFrom(f->cache)) return SQLITE_OK;
    }
    if (!inside(f->cache)) {
        f->cache.offset = o;
        f->cache.valid = 0;
        if (f->real->pMethods->xRead(f->real, f->cache.memory, int(f->cache.length), o) == SQLITE_OK) {
            f->cache.valid = f->cache.length;
            if (copyFrom(f->cache)) return SQLITE_OK;
        }
    }
    return f->real->pMethods->xRead(f->real, d, int(n), o);
}

int Write(sqlite3_file* file, const void* src, int amount, sqlite3_int64 offset) {
    VfsFile* f = AsFile(file);
    if (f->held) return SQLITE_FULL;
    return f->real->pMethods->xWrite(f->real, src, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    VfsFile* f = AsFile(file);
    if (f->held) return SQLITE_FULL;
    return f->real->pMethods->xTruncate(f->real, size);
}

int Sync(sqlite3_file* file, int flags) {
    VfsFile* f = AsFile(file);
    if (f->held) return SQLITE_OK;
    return f->real->pMethods->xSync(f->real, flags);
}

int FileSizeCopy(sqlite3_file* file, sqlite3_int64* size) {
    VfsFile* f = AsFile(file);
    if (!f->held) return f->real->pMethods->xFileSize(f->real, size);
    *size = f->size;
    return SQLITE_OK;
}

int FileSizeReal(sqlite3_file* file, sqlite3_int64* size) {
    VfsFile* f = AsFile(file);
    return f->real->pMethods->xFileSize(f->real, size);
}

int Lock(sqlite3_file* file, int level) {
    VfsFile* f = AsFile(file);
    if (f->held) return SQLITE_OK;
    return f->real->pMethods->xLock(f->real, level);
}

int Unlock(sqlite3_file* file, int level) {
    VfsFile* f = AsFile(file);
    if (f->held) return SQLITE_OK;
    return f->real->pMethods->xUnlock(f->real, level);
}

int CheckReservedLock(sqlite3_file* file, int* reserved) {
    VfsFile* f = AsFile(file);
    if (!f->held) return f->real->pMethods->xCheckReservedLock(f->real, reserved);
    *reserved = 0;
    return SQLITE_OK;
}

int FileControl(sqlite3_file* file, int op, void* arg) {
    VfsFile* f = AsFile(file);
    if (op == SQLiteVFS::kReleaseFileControl) {
        if (f->held) ReleaseHeld(f);
        return SQLITE_OK;
    }
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* file) {
    VfsFile* f = AsFile(file);
    return f->real->pMethods->xSectorSize(f->real);
}

int DeviceCharacteristics(sqlite3_file* file) {
    VfsFile* f = AsFile(file);
    return f->real->pMethods->xDeviceCharacteristics(f->real);
}

// The log index of a write-ahead-log database lives in the default file
// system's shared memory, held file or not: this SQLite keeps normal
// locking by default, so a read-only reader of such a database asks for it.
bool HasShm(const sqlite3_file* real) { return real->pMethods->iVersion >= 2 && real->pMethods->xShmMap != nullptr; }

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    VfsFile* f = AsFile(file);
    if (!HasShm(f->real)) return SQLITE_IOERR_SHMMAP;
    return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    VfsFile* f = AsFile(file);
    if (!HasShm(f->real)) return SQLITE_IOERR_SHMLOCK;
    return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void ShmBarrier(sqlite3_file* file) {
    VfsFile* f = AsFile(file);
    if (HasShm(f->real)) f->real->pMethods->xShmBarrier(f->real);
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    VfsFile* f = AsFile(file);
    if (!HasShm(f->real)) return SQLITE_OK;
    return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}

bool HasFetch(const sqlite3_file* real) { return real->pMethods->iVersion >= 3 && real->pMethods->xFetch != nullptr; }

// Declining a fetch (null page, OK) makes SQLite read the page instead.
int FetchCopy(sqlite3_file* file, sqlite3_int64 offset, int amount, void** page) {
    VfsFile* f = AsFile(file);
    *page = nullptr;
    if (!f->held) return HasFetch(f->real) ? f->real->pMethods->xFetch(f->real, offset, amount, page) : SQLITE_OK;
    if (f->memory != nullptr && offset >= 0 && offset + amount <= f->size) *page = f->memory + offset;
    return SQLITE_OK;
}

int FetchReal(sqlite3_file* file, sqlite3_int64 offset, int amount, void** page) {
    VfsFile* f = AsFile(file);
    *page = nullptr;
    if (!f->held && HasFetch(f->real)) return f->real->pMethods->xFetch(f->real, offset, amount, page);
    return SQLITE_OK;
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    VfsFile* f = AsFile(file);
    if (!f->held && HasFetch(f->real)) return f->real->pMethods->xUnfetch(f->real, offset, page);
    return SQLITE_OK;
}

template <bool kReadAhead>
const sqlite3_io_methods* Methods() {
    static const sqlite3_io_methods methods = {
        3,
        Close,
        kReadAhead ? ReadAhead : ReadCopy,
        Write,
        Truncate,
        Sync,
        kReadAhead ? FileSizeReal : FileSizeCopy,
        Lock,
        Unlock,
        CheckReservedLock,
        FileControl,
        SectorSize,
        DeviceCharacteristics,
        ShmMap,
        ShmLock,
        ShmBarrier,
        ShmUnmap,
        kReadAhead ? FetchReal : FetchCopy,
        Unfetch,
    };
    return &methods;
}

// ---- File-system operations ----

template <bool kReadAhead>
int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    VfsFile* f = AsFile(file);
    *f = VfsFile();
    sqlite3_vfs* real = Real(vfs);
    sqlite3_file* underlying = nullptr;
    if (const int rc = OpenReal(real, name, flags, outFlags, &underlying); rc != SQLITE_OK) return rc;
    // Temporary files, journals and the like are written: only the database
    // and its log are served from here.
    if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0) {
        const int rc = kReadAhead ? StartReadAhead(f, real, name, flags) : CopyWholeFile(f, underlying);
        if (rc != SQLITE_OK) {
            CloseReal(underlying);
            *f = VfsFile();
            return rc;
        }
        f->held = true;
    }
    f->real = underlying;
    f->base.pMethods = Methods<kReadAhead>();
    return SQLITE_OK;
}

int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) { return Real(vfs)->xDelete(Real(vfs), name, syncDir); }
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return Real(vfs)->xAccess(Real(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return Real(vfs)->xFullPathname(Real(vfs), name, size, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) { return Real(vfs)->xDlOpen(Real(vfs), name); }
void DlError(sqlite3_vfs* vfs, int size, char* out) { Real(vfs)->xDlError(Real(vfs), size, out); }
void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return Real(vfs)->xDlSym(Real(vfs), handle, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* handle) { Real(vfs)->xDlClose(Real(vfs), handle); }
int Randomness(sqlite3_vfs* vfs, int size, char* out) { return Real(vfs)->xRandomness(Real(vfs), size, out); }
int Sleep(sqlite3_vfs* vfs, int micros) { return Real(vfs)->xSleep(Real(vfs), micros); }
int CurrentTime(sqlite3_vfs* vfs, double* out) { return Real(vfs)->xCurrentTime(Real(vfs), out); }
int GetLastError(sqlite3_vfs* vfs, int size, char* out) { return Real(vfs)->xGetLastError(Real(vfs), size, out); }
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) { return Real(vfs)->xCurrentTimeInt64(Real(vfs), out); }
int SetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    return Real(vfs)->xSetSystemCall(Real(vfs), name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* vfs, const char* name) {
    return Real(vfs)->xGetSystemCall(Real(vfs), name);
}
const char* NextSystemCall(sqlite3_vfs* vfs, const char* name) { return Real(vfs)->xNextSystemCall(Real(vfs), name); }

template <bool kReadAhead>
sqlite3_vfs MakeVfs(sqlite3_vfs* real, const char* name) {
    sqlite3_vfs vfs{};
    vfs.iVersion = 3;
    vfs.szOsFile = int(sizeof(VfsFile));
    vfs.mxPathname = real->mxPathname;
    vfs.zName = name;
    vfs.pAppData = real;
    vfs.xOpen = Open<kReadAhead>;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    vfs.xSetSystemCall = SetSystemCall;
    vfs.xGetSystemCall = GetSystemCall;
    vfs.xNextSystemCall = NextSystemCall;
    return vfs;
}

}  // namespace
}  // namespace sqlite_vfs_impl

namespace SQLiteVFS {

int Init() {
    static sqlite3_vfs wholeFile;
    static sqlite3_vfs readAhead;
    static const int result = [] {
        if (const int rc = sqlite3_initialize(); rc != SQLITE_OK) return rc;
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        if (real == nullptr || real->iVersion < 3) return SQLITE_ERROR;
        wholeFile = sqlite_vfs_impl::MakeVfs<false>(real, kWholeFileName);
        readAhead = sqlite_vfs_impl::MakeVfs<true>(real, kReadAheadName);
        if (const int rc = sqlite3_vfs_register(&wholeFile, 0); rc != SQLITE_OK) return rc;
        return sqlite3_vfs_register(&readAhead, 0);
    }();
    return result;
}

}  // namespace SQLiteVFS
