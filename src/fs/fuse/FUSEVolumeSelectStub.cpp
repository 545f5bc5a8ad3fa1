// Stand-in until the local-copies code brings the real selection: asks for
// nothing, so a request parked on a placeholder waits until it times out.
#include "fs/fuse/FUSEVolume.h"

void FUSEVolume::SelectFileForDownload(SyncFileEntry* /*entry*/) {}
