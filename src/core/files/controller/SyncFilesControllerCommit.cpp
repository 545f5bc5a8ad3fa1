// The controller's side of a transfer job's commit entry (JobCommitEntry.h)
// and the defaults of the hooks a virtual controller fills.

#include <cstdint>
#include <string>

#include "core/files/controller/JobCommitEntry.h"
#include "core/files/controller/SyncFilesController.h"
#include "core/files/folder/CommitInfo.h"
#include "util/bencode/bencoding.h"

std::optional<CommitInfo> SyncFilesController::GetCommitInfo() { return commitEntry.GetInfo(); }

void SyncFilesController::SetPathForDiskIOIfEmpty(const std::string& diskPath) {
    if (GetPathForDiskIO().empty()) SetPathForDiskIO(diskPath);
}

void SyncFilesController::CreateCommitEntry(int64_t /*expiration*/, BencodedDict /*command*/,
                                            BencodedDict /*completeCommand*/) {}

SyncFileEntry* SyncFilesController::CreateServiceEntry(const std::string& payload, const std::string& name,
                                                       int64_t time) {
    return commitEntry.CreateServiceEntry(payload, name, time);
}
