#pragma once
// The user interface's step of core start-up. The UI library sits above the
// core, so it hands the step in before the core starts; without one the step
// does nothing (a core on its own, tests).
//
// Threads: installed once before InitCore runs; applied by InitCore on its
// thread after the settings and the configuration are in place and before
// the core object loads its state.

class SyncConfig;

using UIStartupStep = void (*)(const SyncConfig& config);

// Null removes it.
void SetUIStartupStep(UIStartupStep step);
void ApplyUIStartupOptions(const SyncConfig& config);
