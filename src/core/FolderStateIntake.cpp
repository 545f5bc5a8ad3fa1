#include "core/FolderState.h"

// Placeholders until the intake of folder events is written here: the
// tracker reports are part of it.

void FolderState::OnTrackersReset() {}

void FolderState::OnTrackerError(const TrackerKey& /*tracker*/, const TrackerFailures& /*failures*/) {}

void FolderState::OnTrackerPeers(const TrackerKey& /*tracker*/, int /*peerCount*/) {}
