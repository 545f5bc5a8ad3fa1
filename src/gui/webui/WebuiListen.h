#pragma once
// The "webui.listen" record of the settings file: host and port separated
// by ":". While the settings file holds none, the configuration's "webui"
// "listen" is the record's value.
//
// Threads: any thread; every function takes the settings lock.

#include <string>

std::string ReadWebuiListen();
// Replaces the record.
void WriteWebuiListen(const std::string& text);
// Keep the other half and write "%s:%d".
void SetWebuiListenHost(const std::string& host);
void SetWebuiListenPort(int port);
int GetWebuiListenPort();
