#pragma once
// The settings side of the interface bindings: the checker of
// "bind_interface" in the global settings table, where the bindings read
// that value, and publishing bindings from the settings at network start.
//
// Threads: InstallInterfaceBindingsHooks runs once at start-up before the
// settings are read. InitInterfaceBindingsFromSettings runs on the core
// thread at network start; it takes the settings lock to read the values,
// as ReadBindInterfaceText does on any thread.

#include <string>

void InstallInterfaceBindingsHooks();
void InitInterfaceBindingsFromSettings();
// "bind_interface" as it stands now.
std::string ReadBindInterfaceText();
