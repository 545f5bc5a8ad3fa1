// Whole requests of the on-demand volume as the kernel sends them: raw
// messages of the kernel's protocol, read by the real driver library's
// session loop, decoded there and handed to the volume's own handlers over
// a small folder on disk, their replies read back. Nothing is mounted: the
// driver takes "/dev/fd/N" as an already opened device, and one end of a
// packet socket pair stands in for it, one message per read as the device
// gives them. Nothing may crash, every request that takes an answer gets
// one, and each answer is the size its request allows.
//
// Input: the first byte picks the protocol's minor version the kernel
// speaks, the next four are its init flags, the sixth turns the volume's
// log lines on (bit 0). Then requests, each an op byte and its arguments.
// Node numbers and file handles are the ones earlier answers handed out,
// as the kernel only sends those; names avoid "/", NUL, "." and "..".
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/CoreLock.h"
#include "core/NullErrorHandler.h"
#include "core/base/RunContext.h"
#include "core/base/SyncMessageThread.h"
#include "settings/TransferSettings.h"
#include "settings/TransferSettingsRegistry.h"
#include "fs/DiskIO.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "volume/FUSEVolume.h"
#include "volume/FuseDriver.h"
#include "volume/FuseTestFolder.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/DebugOptions.h"
#include "util/threads/PosixThread.h"

namespace {

// Ends through abort(), so the World's atexit handler does not run: the threads are not stopped
// and the temporary folder stays behind.
void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_fuse_session: %s\n", what);
    std::abort();
}

// The device end of this run's mount point, or -1: any other mount fails.
// A volume of an earlier run may restart its loop before its shutdown and
// mount late; it must not take this run's device.
std::mutex g_deviceMutex;
std::string g_devicePoint;
// Whoever swaps or takes the descriptor out of here owns it; what still lies here when the next
// run starts is closed by that run. Read and written under g_deviceMutex, together with
// g_devicePoint.
int g_deviceEnd = -1;
// The library's own mount call, saved before the table entry is replaced, so that MountOnDeviceEnd
// can still reach it.
int (*g_realMount)(struct fuse_session*, const char*) = nullptr;

int (*g_realReplyData)(fuse_req_t, struct fuse_bufvec*, enum fuse_buf_copy_flags) = nullptr;

// The driver splices a large read through a pipe of the replying thread's
// own, made at its first splice and freed only when that thread ends while
// the session lives: a disk worker outlives every session here, so each
// session would leave a pipe behind on it. The data is copied instead.
int ReplyDataCopied(fuse_req_t req, struct fuse_bufvec* bufv, enum fuse_buf_copy_flags flags) {
    // The OR of two C enum values is an int in C++, hence the cast back. The caller's other flags
    // stay as they were.
    return g_realReplyData(req, bufv, static_cast<fuse_buf_copy_flags>(flags | FUSE_BUF_NO_SPLICE));
}

// Stands in the driver table where the library's mount was. It hands out the device end at most
// once: the swap leaves -1 behind, so a second mount of the same point fails until a new run puts
// in another end.
int MountOnDeviceEnd(struct fuse_session* se, const char* mountPoint) {
    int fd = -1;
    {
        const std::lock_guard<std::mutex> lock(g_deviceMutex);
        if (g_devicePoint != mountPoint) return -1;
        // The name check and the taking of the end share one lock, so a new run cannot change the
        // point between them.
        std::swap(fd, g_deviceEnd);
    }
    if (fd < 0) return -1;
    const std::string handed = "/dev/fd/" + std::to_string(fd);
    const int result = g_realMount(se, handed.c_str());
    // After a failed mount the descriptor still belongs to this function. After a good one the
    // session has it, and closing it here would cut the session off from its device.
    if (result != 0) close(fd);
    return result;
}

// The files of every run: the same names, sizes and bytes, all of them
// here (a request for a file not on this machine waits for a download no
// peer serves).
struct Seeded {
    // Relative to the storage folder, with '/' between its parts.
    const char* path;
    FileType type;
    size_t size;
};
// A folder must stand before what lies in it: ResetStorage creates the entries in this order, and
// FillTree looks the parent up among those already made. With "d/b.txt" ahead of "d" the lookup
// would give a null parent.
constexpr Seeded kFiles[] = {
    {"a.txt", FT_FILE, 12000}, {"d", FT_DIRECTORY, 0}, {"d/b.txt", FT_FILE, 5},
    {"e", FT_DIRECTORY, 0},    {"z", FT_FILE, 0},
};
// The first five are the last path parts of kFiles, the others are in no seeded folder. "b.txt" is
// seeded in "d" alone, so asking for it in the root is a miss at first.
constexpr const char* kNames[] = {"a.txt", "d", "b.txt", "e", "z", "n", "n2", ".sync", "f.!sync", "a.txt~"};

// The core thread, its pools and the driver table, made once.
struct World {
    World() {
        char pattern[] = "/tmp/fuzz_fuse_session.XXXXXX";
        // mkdtemp writes the final name over the X's, so the pattern has to be a writable array,
        // and base is copied from it only afterwards.
        if (mkdtemp(pattern) == nullptr) Fail("no temporary folder");
        base = pattern;
        // The core thread and the pools stop before the process's own
        // objects go.
        std::atexit([] {
            // The World is made with new and never deleted, so its members are still there when
            // this runs at exit. The folder goes last, once the threads that work in it have
            // stopped.
            World& w = Get();
            SyncMessageThread::Get().Stop(w.thread);
            w.workers->Stop();
            w.diskIo->StopServiceThreads();
            std::filesystem::remove_all(w.base);
        });
        CreateDebugOptions();
        GetDebugOptions()->logMask.store(0);
        RegisterTransferSettings(*rootSettings);
        context = std::make_shared<RunContext>(diskIo, workers);
        SyncMessageThread& mt = SyncMessageThread::Get();
        mt.DiscardQueuedTasks();
        if (!mt.Start(thread, context)) Fail("the core thread did not start");
        while (mt.GetLoopThread() == 0) std::this_thread::yield();
        // One pool for all runs: its number is kept and given to each run's controller by
        // UseDiskPool.
        pool = diskIo->CreateAnonymousPool(2, false);
        // A plain file of one byte takes the place of the device node. The stream is a temporary,
        // so the byte is flushed and the file closed before the next line passes its path on.
        std::ofstream(base + "/fuse").put('d');
        FUSEVolume::SetDevicePathForTesting(base + "/fuse");
        FUSEVolume::SetSystemCallsForTesting(&fusetest::kFailingCalls);
        if (!FuseDriver::Load()) Fail("the driver library did not load");
        // The changes go into a copy of the loaded table. Each real pointer is saved before its
        // entry is overwritten; the other way round, the replacements would call themselves
        // without end.
        table = *FuseDriver::Get();
        g_realMount = table.session_mount;
        table.session_mount = &MountOnDeviceEnd;
        g_realReplyData = table.reply_data;
        table.reply_data = &ReplyDataCopied;
        // The address of a member is installed, which holds because the World outlives every
        // session, also one that ends late.
        FuseDriver::InstallForTesting(&table);
        // Keeps the volume that the controller asks for, as the run needs it to wait for the mount
        // and for the stop. The reference in the World has to be dropped at the end of the run, or
        // the volume would live on.
        FuseVolume::SetMaker([this](SyncFilesController* fc, const std::string& path, std::weak_ptr<ErrorHandler> e) {
            volume = std::make_shared<FUSEVolume>(fc, path, std::move(e));
            return volume;
        });
    }
    // Built at the first call, by whichever run comes first. The static is a pointer, so no
    // destructor runs at exit while threads may still use the object.
    static World& Get() {
        static World* const world = new World();
        return *world;
    }
    template <class F>
    void OnCore(F fn) {
        // get() blocks until the task has run, which is why callers may capture their locals by
        // reference.
        SyncMessageThread::Get().RunAsync<void>(std::function<void()>(fn)).get();
    }

    std::string base;
    std::shared_ptr<TransferSettings> rootSettings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>("fuzz-workers", 1, false);
    std::shared_ptr<DiskIO> diskIo = std::make_shared<DiskIO>(nullptr);
    std::shared_ptr<RunContext> context;
    PosixThread thread;
    int64_t pool = 0;
    FuseDriverTable table{};
    std::shared_ptr<FUSEVolume> volume;
    std::shared_ptr<NullErrorHandler> errors = std::make_shared<NullErrorHandler>();
};

// A cursor over the fuzzer's bytes. Past the end Byte() gives 0 instead of failing, so a request
// cut off in its arguments is still carried out, with zeros for the rest.
class Input {
public:
    Input(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
    bool empty() const { return at_ == end_; }
    uint8_t Byte() { return at_ == end_ ? 0 : *at_++; }
    uint32_t U32() {
        uint32_t v = 0;
        // The lowest byte comes first: 01 02 00 00 gives 0x0201, which is 513.
        for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
        return v;
    }
    uint64_t U64() { return U32() | uint64_t(U32()) << 32; }
    // Mostly a name the folder has or had, else any bytes the kernel passes.
    std::string Name() {
        const uint8_t pick = Byte();
        // Three quarters of the byte values pick from the table: 0x0D is 13, and 13 % 10 gives
        // entry 3, "e". From 0xC0 up the same byte sets the length: 0xC0 is 192, a multiple of 24,
        // so one byte is read, and 215 gives the longest, 24.
        if (pick < 0xC0) return kNames[pick % std::size(kNames)];
        std::string name;
        for (size_t n = 1 + pick % 24; n > 0 && at_ != end_; --n) {
            // A NUL would end the string early inside the message and make the rest look like
            // another argument; a slash cannot be part of one name.
            const char c = char(*at_++);
            name.push_back(c == '/' || c == '\0' ? 'x' : c);
        }
        // Empty happens when the input ran out. "." becomes ".x" and ".." becomes "..x".
        if (name.empty() || name == "." || name == "..") name.push_back('x');
        return name;
    }
    // At most `most` bytes, fewer when the input ends, taken as they are with NULs. With most =
    // 255 the length byte counts as it is; with 64 it is taken modulo 65.
    std::string Data(size_t most) {
        std::string data;
        for (size_t n = Byte() % (most + 1); n > 0 && at_ != end_; --n) data.push_back(char(*at_++));
        return data;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

// What the kernel knows: node numbers with their lookup counts, open files
// and folders with the node they are open on.
struct Kernel {
    // The root is put in at the start and both forget requests pass it over, so the map is never
    // empty and the modulo in Node() never divides by zero.
    std::map<uint64_t, uint64_t> lookups{{FUSE_ROOT_ID, 1}};
    // Pairs of node number and file handle, since a request on an open file carries both. One node
    // may stand here several times, once for each open.
    std::vector<std::pair<uint64_t, uint64_t>> files;
    std::vector<std::pair<uint64_t, uint64_t>> dirs;
    // The type of each known node as its last answer gave it: the kernel
    // asks below folders only, opens files and folders only (the rest it
    // serves itself) and lists folders only.
    std::map<uint64_t, uint32_t> types{{FUSE_ROOT_ID, S_IFDIR}};
    // The folder each node was last found in.
    std::map<uint64_t, uint64_t> parents;
    // Whether a is b or a folder above it, as far as the kernel knows.
    bool Encloses(uint64_t a, uint64_t b) const {
        // Climbs from b towards the root. With folder 2 in the root and 3 in 2, Encloses(2, 3)
        // steps from 3 to 2 and is true, while Encloses(3, 2) reaches the root and is false. A
        // node counts as enclosing itself. A chain of 256 steps, as a loop would give, counts as
        // enclosing too, so the rename is left out.
        for (int depth = 0; depth < 256; ++depth) {
            if (a == b) return true;
            const auto up = parents.find(b);
            if (b == FUSE_ROOT_ID || up == parents.end()) return false;
            b = up->second;
        }
        return true;
    }
    uint64_t Node(uint8_t b) const {
        auto it = lookups.begin();
        // The map is ordered by node number, so the byte picks by rank: with nodes 1, 5 and 9 a
        // byte of 4 gives 4 % 3 = 1, which is node 5.
        std::advance(it, b % lookups.size());
        return it->first;
    }
    uint64_t Of(uint8_t b, uint32_t type) const {
        std::vector<uint64_t> of;
        for (const auto& [node, count] : lookups)
            if (const auto t = types.find(node); t != types.end() && t->second == type) of.push_back(node);
        // 0 means that no known node has the type; it is not mistaken for a node, because
        // entryAnswer files no node 0.
        return of.empty() ? 0 : of[b % of.size()];
    }
    uint64_t Dir(uint8_t b) const { return Of(b, S_IFDIR); }
    // The three maps are cleared together, so that a number handed out again starts without an old
    // type or parent. Children keep their link to the node that went; Encloses stops there and
    // answers false.
    void Forget(uint64_t node) {
        lookups.erase(node);
        types.erase(node);
        parents.erase(node);
    }
};

class Device {
public:
    // Borrows the descriptor: the run closes it. The buffer is 2 MiB because a packet socket cuts
    // off what does not fit, and the largest read asked for is 256 KiB plus the header.
    explicit Device(int fd) : fd_(fd), packet_(1 << 21) {}
    // Sends one message: header, fixed part, then the strings each with
    // its NUL.
    uint64_t Send(uint32_t opcode, uint64_t nodeid, const void* arg, size_t argSize,
                  const std::vector<std::string>& strings = {}, const std::string& tail = {}) {
        fuse_in_header h{};
        h.opcode = opcode;
        // Counts from 1. Number 0 is what notifications carry, so no request may use it.
        h.unique = ++unique_;
        h.nodeid = nodeid;
        h.uid = getuid();
        h.gid = getgid();
        h.pid = uint32_t(getpid());
        std::string body(static_cast<const char*>(arg), argSize);
        for (const std::string& s : strings) body.append(s).push_back('\0');
        // The tail follows the strings without a NUL of its own: written data, an attribute's
        // value or the items of a batch forget.
        body += tail;
        // Covers the header too and is set once the body is complete. A lookup of "d" is 40 bytes
        // of header and 2 of name with its NUL, 42 in all.
        h.len = uint32_t(sizeof h + body.size());
        // Kept for the message about an unanswered request. An interrupt would otherwise hide the
        // opcode of the request it is meant for.
        if (opcode != FUSE_INTERRUPT) opcode_ = opcode;
        std::string message(reinterpret_cast<const char*>(&h), sizeof h);
        message += body;
        // One send makes one packet, which the session reads as one message; in two sends the
        // header would arrive as a message alone. MSG_NOSIGNAL turns a closed other end into an
        // error reported here instead of a SIGPIPE.
        if (send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size()))
            Fail("the session no longer reads");
        // Forgets take no answer, so their callers drop this number. Waiting on it would run into
        // the deadline.
        return h.unique;
    }
    // The answer to unique, notifications passed over; a lock wait is
    // interrupted once as the kernel does for a signal.
    std::string Answer(uint64_t unique, bool interruptible) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // For a request that cannot be interrupted this starts as true, so the interrupt branch is
        // never entered.
        bool interrupted = !interruptible;
        // Stays 0 until an interrupt is sent. Packets numbered 0 are passed over before the
        // comparison, so none matches it by chance.
        uint64_t interrupt = 0;
        for (;;) {
            // A lock wait gets 200 ms to succeed by itself, then the interrupt goes out. After
            // that, and for other requests from the start, the wait goes in steps of one second up
            // to the deadline.
            const int waitMs = interrupted ? 1000 : 200;
            pollfd p{fd_, POLLIN, 0};
            const int ready = poll(&p, 1, waitMs);
            if (ready == 0) {
                if (!interrupted) {
                    interrupted = true;
                    // Names the request to break off; the interrupt itself goes out under a new
                    // number, kept to recognise its own answer.
                    fuse_interrupt_in in{unique};
                    interrupt = Send(FUSE_INTERRUPT, 0, &in, sizeof in);
                }
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "fuzz_fuse_session: opcode %u\n", opcode_);
                    Fail("a request was never answered");
                }
                continue;
            }
            const ssize_t got = recv(fd_, packet_.data(), packet_.size(), 0);
            // The size is cast to a signed type so that recv's -1 counts as short as well;
            // compared unsigned, it would pass as a huge length. The helpers that subtract the
            // header size from an answer rely on this check.
            if (got < ssize_t(sizeof(fuse_out_header))) Fail("a short answer");
            std::string packet(packet_.data(), size_t(got));
            fuse_out_header out;
            std::memcpy(&out, packet.data(), sizeof out);
            if (out.len != packet.size()) Fail("an answer's length is not its size");
            if (out.unique == 0) continue;
            // An interrupt that came before its request was seen is
            // answered EAGAIN under its own number.
            if (out.unique != unique) {
                if (out.unique != interrupt || out.error != -EAGAIN) Fail("an answer to another request");
                continue;
            }
            // The protocol sends 0 or a negated errno: -2 for ENOENT passes, 2 and -1000 do not.
            if (out.error > 0 || out.error <= -1000) Fail("an answer's error is out of range");
            return packet;
        }
    }

private:
    int fd_;
    std::vector<char> packet_;
    uint64_t unique_ = 0;
    uint32_t opcode_ = 0;
};

int32_t ErrorOf(const std::string& answer) {
    fuse_out_header out;
    std::memcpy(&out, answer.data(), sizeof out);
    return out.error;
}
size_t PayloadOf(const std::string& answer) { return answer.size() - sizeof(fuse_out_header); }
// Copies no more than arrived and leaves the rest zero. An init answer to an older minor version
// is shorter than fuse_init_out, so its missing fields read as 0.
template <class T>
T BodyOf(const std::string& answer) {
    T t{};
    std::memcpy(&t, answer.data() + sizeof(fuse_out_header), std::min(sizeof t, PayloadOf(answer)));
    return t;
}

void ResetStorage(const std::string& storage) {
    // Removes what the requests of the run before changed, so that an input starts from the same
    // files each time. It relies on that run having waited until its folder was released.
    std::filesystem::remove_all(storage);
    std::filesystem::create_directories(storage);
    for (const Seeded& f : kFiles) {
        const std::string path = storage + "/" + f.path;
        if (f.type == FT_DIRECTORY) {
            std::filesystem::create_directory(path);
        } else {
            std::ofstream out(path, std::ios::binary);
            // The letters a to w in turn: byte 25 is 25 % 23 = 2, a 'c'.
            for (size_t i = 0; i < f.size; ++i) out.put(char('a' + i % 23));
        }
    }
}

// The folder's tree as the files on disk: every entry local.
void FillTree(SyncFilesController& fc) {
    SyncFileEntryTree& tree = *fc.GetTree();
    tree.Root().SetFlag(SyncFileEntry::exists, true);
    std::map<std::string, SyncFileEntry*> made;
    for (const Seeded& f : kFiles) {
        const std::string path = f.path;
        const size_t slash = path.rfind('/');
        // For "d/b.txt" the slash is at 1, so the parent is made["d"] and the name starts at 2.
        SyncFileEntry* parent = slash == std::string::npos ? &tree.Root() : made[path.substr(0, slash)];
        void* memory = tree.GetAllocator().Alloc(sizeof(SyncFileEntry));
        // Without a slash the position is npos, and npos + 1 wraps to 0, so the whole path is the
        // name. The entry is built in memory from the tree's own allocator, not with a plain new.
        auto* e = new (memory) SyncFileEntry(parent, path.substr(slash + 1), tree.GetAllocator());
        parent->AddChild(e);
        e->SetTypeRaw(f.type);
        e->SetStateRaw(SyncFileEntry::kCreated);
        e->SetSizeRaw(f.size);
        // One piece in total and one at hand, so that nothing is missing. Folders and the empty
        // file get the same counts.
        e->SetTotalPiecesRaw(1);
        e->SetHavePiecesRaw(1);
        e->SetFlag(SyncFileEntry::exists, true);
        e->SetSelected(true);
        made[path] = e;
    }
}

// The kernel's side of one session: init, then the requests of the input.
void RunSession(Device& dev, Input& in, uint32_t minor, uint32_t flags) {
    fuse_init_in init{};
    init.major = FUSE_KERNEL_VERSION;
    init.minor = minor;
    init.max_readahead = 1 << 17;
    init.flags = flags;
    // The first message of a session has to be the init. Here as below, Send is followed by its
    // Answer before the next request goes out, so apart from an interrupt one request is under way
    // at a time.
    const std::string initAnswer = dev.Answer(dev.Send(FUSE_INIT, 0, &init, sizeof init), false);
    if (ErrorOf(initAnswer) != 0) return;
    const auto initOut = BodyOf<fuse_init_out>(initAnswer);
    // The limit the session answered with, which caps the writes below; 0 is replaced by 4096.
    const uint32_t maxWrite = initOut.max_write != 0 ? initOut.max_write : 4096;

    Kernel k;
    // Takes in the answers that name a node and books them in k, giving back the node number, or 0
    // for an error or a missing name. For a create, extra is the size of the open part that
    // follows the entry.
    const auto entryAnswer = [&](const std::string& answer, uint64_t parent, size_t extra) -> uint64_t {
        if (ErrorOf(answer) != 0) return 0;
        if (PayloadOf(answer) != sizeof(fuse_entry_out) + extra) Fail("an entry answer of the wrong size");
        const auto e = BodyOf<fuse_entry_out>(answer);
        // An answer without an error may still carry node 0: the name does not exist, and there is
        // no lookup to count.
        if (e.nodeid != 0) {
            // One more for each answer that names the node. The forget requests give back from
            // this count, so it must match what the volume handed out.
            ++k.lookups[e.nodeid];
            k.types[e.nodeid] = e.attr.mode & S_IFMT;
            k.parents[e.nodeid] = parent;
        }
        if (extra != 0) {
            fuse_open_out o;
            std::memcpy(&o, answer.data() + sizeof(fuse_out_header) + sizeof(fuse_entry_out), sizeof o);
            if (e.nodeid == 0) Fail("a created file without a number");
            k.files.emplace_back(e.nodeid, o.fh);
        }
        return e.nodeid;
    };
    // An error passes at any size here; the size of a success is what is tested.
    const auto expectSize = [](const std::string& answer, size_t size) {
        if (ErrorOf(answer) == 0 && PayloadOf(answer) != size) Fail("an answer of the wrong size");
    };
    const auto atMost = [](const std::string& answer, size_t size) {
        if (ErrorOf(answer) == 0 && PayloadOf(answer) > size) Fail("an answer longer than asked for");
    };
    // The pointer goes into the vector, so it holds until the next open or release changes the
    // list.
    const auto fileOf = [&](uint8_t b) -> std::pair<uint64_t, uint64_t>* {
        return k.files.empty() ? nullptr : &k.files[b % k.files.size()];
    };
    const auto dirOf = [&](uint8_t b) -> std::pair<uint64_t, uint64_t>* {
        return k.dirs.empty() ? nullptr : &k.dirs[b % k.dirs.size()];
    };

    // Ends with the input or after 64 requests, which bounds the time of one run.
    for (int ops = 0; !in.empty() && ops < 64; ++ops) {
        const uint8_t op = in.Byte();
        switch (op % 26) {
            case 0: {
                // Parent and name are read in statements of their own: the order in which a call's
                // arguments are evaluated is not fixed, and the same input must give the same
                // requests.
                const uint64_t parent = k.Dir(in.Byte());
                const std::string name = in.Name();
                entryAnswer(dev.Answer(dev.Send(FUSE_LOOKUP, parent, nullptr, 0, {name}), false), parent, 0);
                break;
            }
            case 1: {  // forget some of a node's lookups, or all
                const uint64_t node = k.Node(in.Byte());
                if (node == FUSE_ROOT_ID) break;
                uint64_t& count = k.lookups[node];
                // Between 1 and the whole count, never more than was handed out: with a count of 3
                // a byte of 5 gives 1 + 5 % 3 = 3, all of them. The count is at least 1, since a
                // node that reaches 0 is removed.
                fuse_forget_in f{1 + in.Byte() % count};
                count -= f.nlookup;
                // Ends the life of the reference count; the message below uses the copy in f.
                if (count == 0) k.Forget(node);
                dev.Send(FUSE_FORGET, node, &f, sizeof f);
                break;
            }
            case 2: {
                fuse_getattr_in g{};
                expectSize(dev.Answer(dev.Send(FUSE_GETATTR, k.Node(in.Byte()), &g, sizeof g), false),
                           sizeof(fuse_attr_out));
                break;
            }
            case 3: {
                fuse_setattr_in s{};
                const uint64_t node = k.Node(in.Byte());
                // Only the listed bits pass; the fields they speak of are filled in below. The
                // owner is set to the process's own ids, whatever the input says.
                s.valid = in.U32() & (FATTR_MODE | FATTR_UID | FATTR_GID | FATTR_SIZE | FATTR_ATIME | FATTR_MTIME |
                                      FATTR_ATIME_NOW | FATTR_MTIME_NOW | FATTR_CTIME | FATTR_FH);
                s.mode = in.U32() & 07777;
                s.size = in.Byte() * 977;
                s.atime = in.U32();
                s.mtime = in.U32();
                s.uid = getuid();
                s.gid = getgid();
                if (s.valid & FATTR_FH) {
                    // A handle goes along only if it is open on this very node; otherwise its bit
                    // is cleared, so that the handler does not read a handle of 0.
                    if (auto* f = fileOf(in.Byte()); f != nullptr && f->first == node) s.fh = f->second;
                    else s.valid &= ~uint32_t(FATTR_FH);
                }
                expectSize(dev.Answer(dev.Send(FUSE_SETATTR, node, &s, sizeof s), false), sizeof(fuse_attr_out));
                break;
            }
            case 4:
                if (const uint64_t link = k.Of(in.Byte(), S_IFLNK); link != 0)
                    dev.Answer(dev.Send(FUSE_READLINK, link, nullptr, 0), false);
                break;
            case 5: {
                const uint64_t parent = k.Dir(in.Byte());
                const std::string name = in.Name();
                // A target made by Name() has no slash and is not "..", so the link points at a
                // name in its own folder.
                const std::string target = in.Name();
                entryAnswer(dev.Answer(dev.Send(FUSE_SYMLINK, parent, nullptr, 0, {name, target}), false), parent, 0);
                break;
            }
            case 6: {
                fuse_mknod_in m{};
                const uint64_t parent = k.Dir(in.Byte());
                const uint8_t kind = in.Byte();
                m.mode = (kind & 1 ? S_IFIFO : S_IFREG) | 0644;
                m.umask = 022;
                entryAnswer(dev.Answer(dev.Send(FUSE_MKNOD, parent, &m, sizeof m, {in.Name()}), false), parent, 0);
                break;
            }
            case 7: {
                fuse_mkdir_in m{0755, 022};
                const uint64_t parent = k.Dir(in.Byte());
                entryAnswer(dev.Answer(dev.Send(FUSE_MKDIR, parent, &m, sizeof m, {in.Name()}), false), parent, 0);
                break;
            }
            case 8:
            case 9: {
                const uint64_t parent = k.Dir(in.Byte());
                // Either request may meet either kind of entry: an unlink of a folder or an rmdir
                // of a file is meant to come back as an error, and any valid error is accepted.
                dev.Answer(dev.Send(op % 26 == 8 ? FUSE_UNLINK : FUSE_RMDIR, parent, nullptr, 0, {in.Name()}), false);
                break;
            }
            case 10: {
                const uint64_t parent = k.Dir(in.Byte());
                const std::string name = in.Name();
                fuse_rename2_in r{};
                r.newdir = k.Dir(in.Byte());
                const uint8_t how = in.Byte();
                // Bit 0 wins over bit 1: 3 means NOREPLACE, 2 EXCHANGE, and 0 a plain rename that
                // may replace.
                r.flags = how & 1 ? RENAME_NOREPLACE : how & 2 ? RENAME_EXCHANGE : 0;
                const std::string newName = in.Name();
                // The kernel finds both names first and never moves a
                // folder below itself.
                const auto find = [&](uint64_t dir, const std::string& n) {
                    // Goes through entryAnswer, so both lookups are counted and the parents that
                    // Encloses climbs are fresh.
                    return entryAnswer(dev.Answer(dev.Send(FUSE_LOOKUP, dir, nullptr, 0, {n}), false), dir, 0);
                };
                const uint64_t moved = find(parent, name);
                const uint64_t replaced = find(r.newdir, newName);
                if (moved == 0 || (r.flags == RENAME_EXCHANGE && replaced == 0)) break;
                // An exchange moves two entries, so the check is made both ways. Moving "d" into
                // "d" or into a folder below it is left out here.
                if (k.Encloses(moved, r.newdir) || (r.flags == RENAME_EXCHANGE && k.Encloses(replaced, parent)))
                    break;
                dev.Answer(dev.Send(FUSE_RENAME2, parent, &r, sizeof r, {name, newName}), false);
                break;
            }
            case 11: {
                fuse_link_in l{k.Node(in.Byte())};
                // A folder cannot have hard links, and the kernel refuses this by itself.
                if (k.types[l.oldnodeid] == S_IFDIR) break;
                const uint64_t parent = k.Dir(in.Byte());
                entryAnswer(dev.Answer(dev.Send(FUSE_LINK, parent, &l, sizeof l, {in.Name()}), false), parent, 0);
                break;
            }
            case 12:
            case 13: {  // open, create
                const uint8_t how = in.Byte();
                // The access modes are 0, 1 and 2; the value 3 is none of them and becomes O_RDWR.
                const int flags = (how & 3) == 3 ? O_RDWR : how & 3;
                if (op % 26 == 12) {
                    fuse_open_in o{};
                    const uint64_t node = k.Of(in.Byte(), S_IFREG);
                    if (node == 0) break;
                    o.flags = uint32_t(flags | (how & 4 ? O_TRUNC : 0) | (how & 8 ? O_APPEND : 0));
                    const std::string answer = dev.Answer(dev.Send(FUSE_OPEN, node, &o, sizeof o), false);
                    expectSize(answer, sizeof(fuse_open_out));
                    if (ErrorOf(answer) == 0) k.files.emplace_back(node, BodyOf<fuse_open_out>(answer).fh);
                } else {
                    fuse_create_in c{};
                    const uint64_t parent = k.Dir(in.Byte());
                    // The same bits mean other flags than for an open: 4 is O_EXCL and 8 is
                    // O_TRUNC. A byte of 5 opens for writing and fails if the name exists.
                    c.flags = uint32_t(flags | O_CREAT | (how & 4 ? O_EXCL : 0) | (how & 8 ? O_TRUNC : 0));
                    c.mode = S_IFREG | 0644;
                    c.umask = 022;
                    entryAnswer(dev.Answer(dev.Send(FUSE_CREATE, parent, &c, sizeof c, {in.Name()}), false),
                                parent, sizeof(fuse_open_out));
                }
                break;
            }
            case 14: {
                auto* f = fileOf(in.Byte());
                if (f == nullptr) break;
                fuse_read_in r{};
                r.fh = f->second;
                // Reaches 255 * 1531 = 390405. In the seeded a.txt of 12000 bytes a byte of 7 is
                // still inside at 10717, and 8 is past the end at 12248.
                r.offset = in.Byte() * 1531ull;
                r.size = 1 + in.U32() % (1 << 18);
                atMost(dev.Answer(dev.Send(FUSE_READ, f->first, &r, sizeof r), false), r.size);
                break;
            }
            case 15: {
                auto* f = fileOf(in.Byte());
                if (f == nullptr) break;
                fuse_write_in w{};
                w.fh = f->second;
                w.offset = in.Byte() * 1531ull;
                const std::string data = in.Data(255);
                w.size = uint32_t(std::min<size_t>(data.size(), maxWrite));
                const std::string answer = dev.Answer(dev.Send(FUSE_WRITE, f->first, &w, sizeof w, {}, data), false);
                expectSize(answer, sizeof(fuse_write_out));
                // A short write is allowed, a count above the bytes announced is not.
                if (ErrorOf(answer) == 0 && BodyOf<fuse_write_out>(answer).size > w.size)
                    Fail("more written than sent");
                break;
            }
            case 16:
                expectSize(dev.Answer(dev.Send(FUSE_STATFS, k.Node(in.Byte()), nullptr, 0), false),
                           sizeof(fuse_statfs_out));
                break;
            case 17:
            case 18: {  // release a file or a folder
                const bool dir = op % 26 == 18;
                std::vector<std::pair<uint64_t, uint64_t>>& open = dir ? k.dirs : k.files;
                if (open.empty()) break;
                const size_t i = in.Byte() % open.size();
                fuse_release_in r{};
                r.fh = open[i].second;
                const uint64_t node = open[i].first;
                // Removed before the request goes out, with node and handle copied first: a
                // released handle must not be picked again.
                open.erase(open.begin() + long(i));
                expectSize(dev.Answer(dev.Send(dir ? FUSE_RELEASEDIR : FUSE_RELEASE, node, &r, sizeof r), false), 0);
                break;
            }
            case 19: {
                const bool dir = in.Byte() & 1;
                auto* f = dir ? dirOf(in.Byte()) : fileOf(in.Byte());
                if (f == nullptr) break;
                fuse_fsync_in s{f->second, in.Byte() & 1u, 0};
                expectSize(dev.Answer(dev.Send(dir ? FUSE_FSYNCDIR : FUSE_FSYNC, f->first, &s, sizeof s), false), 0);
                break;
            }
            case 20: {  // extended attributes
                const uint64_t node = k.Node(in.Byte());
                const uint8_t which = in.Byte();
                std::string name = which & 8 ? "user." + in.Name() : in.Name();
                // The name from the input is read even when it is replaced here, so the bytes
                // after it keep their meaning.
                if (which & 16) name = "com.apple.ResourceFork";
                // The two lowest bits choose set, get, list or remove. A byte of 41 is 32 + 8 + 1:
                // a get with a "user." name.
                switch (which % 4) {
                    case 0: {
                        const std::string value = in.Data(64);
                        fuse_setxattr_in s{};
                        s.size = uint32_t(value.size());
                        s.flags = which & 32 ? XATTR_CREATE : which & 64 ? XATTR_REPLACE : 0;
                        dev.Answer(dev.Send(FUSE_SETXATTR, node, &s, sizeof s, {name}, value), false);
                        break;
                    }
                    case 1:
                    case 2: {
                        fuse_getxattr_in g{};
                        // Size 0 asks how long the value is and is answered with a
                        // fuse_getxattr_out. Otherwise the next byte is the room offered, which
                        // may be 0 as well and then means the same.
                        g.size = in.Byte() % 3 == 0 ? 0 : in.Byte();
                        const bool list = which % 4 == 2;
                        const std::string answer =
                            list ? dev.Answer(dev.Send(FUSE_LISTXATTR, node, &g, sizeof g), false)
                                 : dev.Answer(dev.Send(FUSE_GETXATTR, node, &g, sizeof g, {name}), false);
                        if (g.size == 0) expectSize(answer, sizeof(fuse_getxattr_out));
                        else atMost(answer, g.size);
                        break;
                    }
                    default:
                        dev.Answer(dev.Send(FUSE_REMOVEXATTR, node, nullptr, 0, {name}), false);
                        break;
                }
                break;
            }
            case 21: {
                const uint64_t node = k.Dir(in.Byte());
                fuse_open_in o{};
                o.flags = O_RDONLY | O_DIRECTORY;
                const std::string answer = dev.Answer(dev.Send(FUSE_OPENDIR, node, &o, sizeof o), false);
                expectSize(answer, sizeof(fuse_open_out));
                if (ErrorOf(answer) == 0) k.dirs.emplace_back(node, BodyOf<fuse_open_out>(answer).fh);
                break;
            }
            case 22: {  // list a folder, from an offset an earlier listing gave or any
                auto* d = dirOf(in.Byte());
                if (d == nullptr) break;
                fuse_read_in r{};
                r.fh = d->second;
                const uint8_t at = in.Byte();
                // Mostly one of the first eight positions, at times any 64-bit number, as a caller
                // may seek anywhere.
                r.offset = at < 0xF0 ? at % 8 : in.U64();
                // From 48 to 4128 bytes. The smallest holds one entry with a name of 24 bytes, the
                // longest that Name() makes.
                r.size = 48 + in.Byte() * 16;
                const std::string answer = dev.Answer(dev.Send(FUSE_READDIR, d->first, &r, sizeof r), false);
                atMost(answer, r.size);
                // Read as the kernel reads it: whole entries up to one cut
                // short at the end. Each is a name of its own and moves the
                // listing on, else the kernel would list for ever.
                uint64_t last = r.offset;
                for (size_t pos = sizeof(fuse_out_header);
                     ErrorOf(answer) == 0 && answer.size() - pos >= FUSE_NAME_OFFSET;) {
                    fuse_dirent de;
                    // Only the fixed part is copied, as the name follows the structure with its
                    // own length.
                    std::memcpy(&de, answer.data() + pos, FUSE_NAME_OFFSET);
                    if (de.namelen == 0 || de.namelen > 255) Fail("a listed name of no or too many bytes");
                    const size_t length = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + de.namelen);
                    // An entry takes its length rounded up to 8: "a.txt" is 24 + 5 = 29, so 32.
                    // Stopping here at a cut entry also keeps pos within the answer, so the
                    // subtraction in the loop's condition cannot wrap.
                    if (length > answer.size() - pos) break;
                    const std::string_view name(answer.data() + pos + FUSE_NAME_OFFSET, de.namelen);
                    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
                        Fail("a listed name with a slash or a NUL");
                    if (de.off <= last) Fail("a listed entry that does not move the listing on");
                    last = de.off;
                    pos += length;
                }
                break;
            }
            case 23: {  // locks: test, take, take and wait, and the whole-file kind
                auto* f = fileOf(in.Byte());
                if (f == nullptr) break;
                fuse_lk_in l{};
                l.fh = f->second;
                const uint8_t how = in.Byte();
                // Three owners share the open files, so that locks conflict and a wait can really
                // block. A byte of 37 gives owner 2, a read lock (9 % 3 = 0) and the waiting kind
                // (2 % 3 = 2).
                l.owner = 1 + how % 3;
                l.lk.type = (how >> 2) % 3 == 0 ? F_RDLCK : (how >> 2) % 3 == 1 ? F_WRLCK : F_UNLCK;
                l.lk.start = in.Byte();
                // Never below the start. INT64_MAX stands for a lock up to the end of the file,
                // however far it grows.
                l.lk.end = how & 64 ? INT64_MAX : l.lk.start + in.Byte();
                l.lk.pid = uint32_t(getpid());
                l.lk_flags = how & 128 ? FUSE_LK_FLOCK : 0;
                const uint32_t kind = (how >> 4) % 3 == 0 ? FUSE_GETLK : (how >> 4) % 3 == 1 ? FUSE_SETLK : FUSE_SETLKW;
                // Only the waiting kind may be interrupted: it can block on another owner's lock,
                // and this loop sends nothing that would free it meanwhile.
                const std::string answer = dev.Answer(dev.Send(kind, f->first, &l, sizeof l), kind == FUSE_SETLKW);
                expectSize(answer, kind == FUSE_GETLK ? sizeof(fuse_lk_out) : 0);
                break;
            }
            case 24: {
                fuse_access_in a{in.Byte() & 7u, 0};
                expectSize(dev.Answer(dev.Send(FUSE_ACCESS, k.Node(in.Byte()), &a, sizeof a), false), 0);
                break;
            }
            default: {  // fallocate, or a batch of forgets
                if (in.Byte() & 1) {
                    auto* f = fileOf(in.Byte());
                    if (f == nullptr) break;
                    fuse_fallocate_in a{};
                    a.fh = f->second;
                    a.offset = in.Byte() * 512ull;
                    // At least 1, so that the length is never 0.
                    a.length = 1 + in.Byte() * 512ull;
                    a.mode = in.Byte() & 3;
                    expectSize(dev.Answer(dev.Send(FUSE_FALLOCATE, f->first, &a, sizeof a), false), 0);
                } else {
                    std::string items;
                    fuse_batch_forget_in b{};
                    // Ends early once the root is the last node left. A pick of the root uses up
                    // one turn.
                    for (int n = in.Byte() % 4; n > 0 && k.lookups.size() > 1; --n) {
                        const uint64_t node = k.Node(in.Byte());
                        if (node == FUSE_ROOT_ID) continue;
                        // Gives back all lookups of the node at once. The count is copied before
                        // the next line removes it from the map.
                        fuse_forget_one one{node, k.lookups[node]};
                        k.Forget(node);
                        items.append(reinterpret_cast<const char*>(&one), sizeof one);
                        // Must match the number of items in the tail, which the receiver walks by
                        // this count.
                        ++b.count;
                    }
                    dev.Send(FUSE_BATCH_FORGET, 0, &b, sizeof b, {}, items);
                }
                break;
            }
        }
    }
}

}  // namespace

// One run: fresh files and a new device pair, a volume started on them, the requests, and then the
// way down in steps, each waited for. The runs share the World and the storage folder, so nothing
// of this run may be left at work when it returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = World::Get();
    Input in(data, size);
    // All from 12 on, where entry and attribute answers have their full size and the make and
    // create messages carry a umask, as RunSession builds and checks them.
    constexpr uint32_t kMinors[] = {12, 23, 31, 36, FUSE_KERNEL_MINOR_VERSION};
    const uint32_t minor = kMinors[in.Byte() % std::size(kMinors)];
    const uint32_t flags = in.U32();
    GetDebugOptions()->logMask.store((in.Byte() & 1) != 0 ? 0xFFFFFFFF : 0);

    const std::string storage = w.base + "/store";
    static uint64_t runs = 0;
    // A new name for every run lets MountOnDeviceEnd tell a late mount of an earlier volume from
    // the one of this run.
    const std::string mountPoint = w.base + "/mnt" + std::to_string(++runs);
    ResetStorage(storage);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) Fail("no socket pair");
    {
        const std::lock_guard<std::mutex> lock(g_deviceMutex);
        // Still set if the last run's volume never took its end. Closed here, or each such run
        // would leave a descriptor open.
        if (g_deviceEnd >= 0) close(g_deviceEnd);
        g_devicePoint = mountPoint;
        g_deviceEnd = ends[1];
    }

    std::shared_ptr<fusetest::SelectiveController> fc =
        fusetest::SelectiveController::Make(TransferSettings::CreateChild(*w.rootSettings));
    // The tree is complete before StartOnDemand, since the volume answers from it as soon as it is
    // mounted. That call also goes through the maker, which fills w.volume.
    w.OnCore([&] {
        fc->PrepareTree(storage);
        FillTree(*fc);
        fc->UseDiskPool(w.diskIo, w.pool);
        fc->StartOnDemand(mountPoint, w.errors);
    });
    std::shared_ptr<FUSEVolume> volume = w.volume;
    if (!volume) Fail("no volume was made");
    // An empty string means mounted; anything else ends the run.
    if (!fusetest::WaitForMount(*volume, std::chrono::seconds(30)).empty()) Fail("the volume did not mount");

    Device dev(ends[0]);
    RunSession(dev, in, minor, flags);

    // The device closes: the session loop ends, the volume stops.
    close(ends[0]);
    // The loop has to be over before the shutdown below, so that no request is still being handled
    // in a folder that is going away.
    if (!testsupport::WaitUntil([&] { return volume->GetState() == FUSEVolume::STOPPED; }, std::chrono::seconds(60)))
        Fail("the volume did not stop");
    {
        const CoreLockGuard lock;
        fc->Shutdown();
    }
    if (!testsupport::WaitUntil(
            [&] {
                // The lock is taken anew for each look and released between them; held throughout,
                // it would keep the core from finishing the work waited for.
                const CoreLockGuard lock;
                return fc->IsIdle();
            },
            std::chrono::seconds(60)))
        Fail("the folder did not come to rest");
    // The unmount the shutdown queued holds the folder until it ran: the
    // next run starts once it is gone.
    const std::weak_ptr<SyncFilesController> gone = fc;
    {
        const CoreLockGuard lock;
        // All strong references of this function and the World have to go. One left behind would
        // keep the folder from being released and the wait below would time out.
        w.volume.reset();
        volume.reset();
        fc.reset();
    }
    if (!testsupport::WaitUntil([&] { return gone.expired(); }, std::chrono::seconds(60)))
        Fail("the folder was never released");
    // Left by a restart that found no device.
    rmdir(mountPoint.c_str());
    return 0;
}
