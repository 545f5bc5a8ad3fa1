#include "logging/ThreadLineArena.h"

#include <pthread.h>

#include <cstdlib>
#include <list>
#include <mutex>

namespace {

thread_local ThreadLineArena* t_lineArena = nullptr;
thread_local bool t_lineArenaTornDown = false;

// Blocks left behind by finished threads. Never destroyed: threads may still
// end after the exit handler ran and must find the mutex alive.
struct ParkedLineArenas {
    std::mutex mutex;
    bool freeing = true;  // false from exit on
    std::list<MemArenaList> entries;
};

ParkedLineArenas& Parked() {
    static ParkedLineArenas* const parked = new ParkedLineArenas();
    return *parked;
}

void OnThreadExit(void* value) {
    auto* arena = static_cast<ThreadLineArena*>(value);
    t_lineArenaTornDown = true;
    if (!arena->ReleaseIdle()) {
        std::list<MemArenaList> emptied;
        ParkedLineArenas& parked = Parked();
        {
            std::lock_guard<std::mutex> lock(parked.mutex);
            if (parked.freeing) {
                parked.entries.emplace_back(std::move(arena->cursor().blocks()));
                for (auto it = parked.entries.begin(); it != parked.entries.end();) {
                    it->ReleaseFree();
                    auto next = std::next(it);
                    if (it->empty()) emptied.splice(emptied.end(), parked.entries, it);
                    it = next;
                }
            } else {
                // The final flush may still read these lines: kept, never
                // freed, yet reachable, so a leak checker sees no loss.
                parked.entries.emplace_back(std::move(arena->cursor().blocks()));
            }
        }
    }
    delete arena;
    if (t_lineArena == arena) t_lineArena = nullptr;
}

pthread_key_t LineArenaKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, &OnThreadExit) != 0) std::abort();
        return k;
    }();
    return key;
}

// Lines still queued for the log writer's last flush point into parked
// blocks, so from exit on nothing parked is freed; the lists stay in the
// never-destroyed holder, where the blocks remain reachable.
void OnProcessExit() {
    ParkedLineArenas& parked = Parked();
    std::lock_guard<std::mutex> lock(parked.mutex);
    parked.freeing = false;
}

const bool g_registered = [] {
    LineArenaKey();
    Parked();
    std::atexit(&OnProcessExit);
    return true;
}();

}  // namespace

ThreadLineArena::ThreadLineArena() : cursor_("logLines", nullptr, kBlockSize) {}

bool ThreadLineArena::ReleaseIdle() {
    cursor_.DropCurrent();
    cursor_.blocks().ReleaseFree();
    return cursor_.blocks().empty();
}

ThreadLineArena* ThreadLineArena::ForThread(bool create) {
    ThreadLineArena* arena = t_lineArena;
    if (arena != nullptr || !create) return arena;
    arena = new ThreadLineArena();
    t_lineArena = arena;
    pthread_setspecific(LineArenaKey(), arena);
    return arena;
}

ThreadLineArena* ThreadLineArena::ForThreadUnlessTornDown() { return ForThread(!t_lineArenaTornDown); }

bool IsThreadLineArenaTornDown() { return t_lineArenaTornDown; }

size_t ParkedLineArenaCount() {
    ParkedLineArenas& parked = Parked();
    std::lock_guard<std::mutex> lock(parked.mutex);
    return parked.entries.size();
}
