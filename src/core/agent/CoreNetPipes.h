#pragma once
// What the pipes of the network layer take from the core: the core message
// thread as the default thread of message-thread pipes, and the network
// default time-out that new connection pools keep.
//
// Threads: installed and removed by the core object's construction and
// destruction, while no pool is being made; the configuration then serves
// any thread (it forwards to the core message thread, which locks itself).

// Makes the core message thread the pipes' default and lets new pools read
// the core's network default time-out.
void InstallCoreNetPipes();
// New pools fall back to 30 seconds; the default thread stays (pipes may
// outlive the core object, the message thread lives on).
void RemoveCoreNetPipes();
