#pragma once
// Taking over from an agent that still runs on the former product's storage
// folder. There is no former application bundle to rename or discard here,
// so the upgrade keeps only its steps: stop that agent, move its login item
// to this program and move its storage folder to the new one.
//
// Threads: any thread but the shell's loop, since stopping the former agent
// may wait up to kFormerInstanceStopSeconds; touches no core object and takes no lock.

#include <cstdint>
#include <string>

// How long the former agent may take to let go of its storage folder.
constexpr uint32_t kFormerInstanceStopSeconds = 300;

// False (with the failure line logged, nothing else changed) when the agent
// holding oldStorage cannot be stopped: the lock is held by a process that
// is not an agent of this user, or it is not freed in time. Otherwise true,
// also when the storage folder could not be moved (it then stays where it is).
bool UpgradeFormerInstance(const std::string& oldStorage, const std::string& newStorage);
