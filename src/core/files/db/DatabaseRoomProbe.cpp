// The room probe of a folder database refused writes (DatabaseRoomProbe.h).

#include "core/files/db/DatabaseRoomProbe.h"

#include <memory>
#include <string>

#include "core/files/controller/SyncFilesController.h"
#include "fs/posix/LocalFS.h"
#include "fs/storage/SqliteDb.h"
#include "fs/storage/SyncDb.h"
#include "util/memory/ByteVector.h"
#include "util/print/LogPrint.h"

// ---- Core thread: the tick

void DatabaseRoomProbe::Tick() {
    SyncDb* db = fc_.Database().Get();
    if (db == nullptr || !db->BlocksFolder()) {
        roomlessSeen_ = false;
        refusalSeen_ = false;
        return;
    }
    // A save under way holds no code: its end tells.
    if (reading_ || !db->WaitsForRoom()) return;
    // The refusal that began the block found no room: room back before the
    // first reading must send the saves too.
    if (!refusalSeen_) roomlessSeen_ = true;
    refusalSeen_ = true;
    reading_ = true;
    std::string path = db->GetMainDb().GetName();
    auto freeBytes = std::make_shared<int64_t>(-1);
    auto perform = [freeBytes, path = std::move(path)] { *freeBytes = LocalFS::GetFreeSpaceForPath(path.c_str()); };
    std::weak_ptr<SyncFilesController> weak = fc_.weak_from_this();
    auto complete = [weak, freeBytes] {
        if (const std::shared_ptr<SyncFilesController> fc = weak.lock()) fc->RoomProbe().OnReading(*freeBytes);
    };
    fc_.QueueJob(std::move(perform), std::move(complete), FCPriority::Normal, QueueJobParams(), "DatabaseRoomProbe");
}

// ---- Core thread: the reading's completion

void DatabaseRoomProbe::OnReading(int64_t freeBytes) {
    reading_ = false;
    if (freeBytes < 0) return;
    SyncDb* db = fc_.Database().Get();
    if (db == nullptr || !db->WaitsForRoom()) return;
    if (freeBytes < SyncDb::kRoomForASave) {
        roomlessSeen_ = true;
        return;
    }
    if (!roomlessSeen_) return;
    roomlessSeen_ = false;
    const ByteVector name = fc_.LogName();
    LogPrintMasked(LOG_FILES, "FC[%R]: room for the database again (%Ld bytes free), saving", &name, freeBytes);
    fc_.SaveFiles(true, true);
}
