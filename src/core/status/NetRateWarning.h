#pragma once
// Connects the bandwidth globals' too-low warning to the core's error list.
//
// Threads: installed and removed by the core object's construction and
// destruction (the globals stop calling a sink before its removal returns);
// the sink is called on the quota thread and hands its work to CoreState,
// which queues it for the core thread.

class CoreState;

// The warning reaches this core state from now on.
void InstallRateWarningSink(CoreState& state);
// The warning reaches no core state any more.
void RemoveRateWarningSink();
