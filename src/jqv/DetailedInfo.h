#pragma once
// The agent's detailed state as "get_detailed_info" sends it: "transfers"
// (every folder and job but those pending deletion, service folders and
// expired jobs), "trackers", "base" (identity, limits, processor, clock)
// and "settings" (what differs from the built-in defaults).
//
// Threads: the core thread with the core lock held; the global settings are
// read under the settings lock.

#include <ctime>
#include <string>

#include "util/bencode/bencoding.h"

class SyncManager;

BencodedDict BuildDetailedInfo(SyncManager& core);

// "YYYY/MM/DD hh:mm:ss GMT+H" in local time: the whole hours of the local
// offset, truncated toward zero, so an offset of -30 minutes reads "GMT+0".
std::string FormatDetailedInfoDate(time_t now);
