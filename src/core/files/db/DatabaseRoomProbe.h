#pragma once
// While a folder's database is refused writes for want of room, the free
// space of the volume holding it is read once a second on a disk worker.
// The first reading with room after one without, or after the refusal that
// began the wait (the room may be back before the first reading), sends the
// saves at once: the folder, which the refusal blocks until a save ends
// clean, works again a second or two after the room is back instead of at
// the next save interval (half a minute and more). Once per end: a save
// that fails again while the volume reads as roomy waits for its interval,
// until a reading without room comes first. Nothing is written while the
// volume stays full.
//
// Threads: Tick and the reading's completion run on the core thread with the
// core lock held; the reading itself on a disk worker.

#include <cstdint>

class SyncFilesController;

class DatabaseRoomProbe {
public:
    explicit DatabaseRoomProbe(SyncFilesController& fc) : fc_(fc) {}
    DatabaseRoomProbe(const DatabaseRoomProbe&) = delete;
    DatabaseRoomProbe& operator=(const DatabaseRoomProbe&) = delete;

    // Each second: a reading while the database waits for room and none is
    // under way.
    void Tick();

private:
    // freeBytes: -1 when the volume could not be read.
    void OnReading(int64_t freeBytes);

    SyncFilesController& fc_;
    bool reading_ = false;
    // A reading, or the refusal, found no room since the last save it sent.
    bool roomlessSeen_ = false;
    // The wait for room of this block was met.
    bool refusalSeen_ = false;
};
