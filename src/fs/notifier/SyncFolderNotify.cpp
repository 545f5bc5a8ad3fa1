/*
 * Defines the interfaces' destructors and a default SetBufferSize that ignores its arguments.
 */
#include "fs/notifier/SyncFolderNotify.h"

SyncFolderNotifyCallback::~SyncFolderNotifyCallback() = default;

SyncFolderNotify::~SyncFolderNotify() = default;

void SyncFolderNotify::SetBufferSize(int32_t, uint32_t) {}
