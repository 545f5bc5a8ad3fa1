#pragma once
// The core's documented command-line options and its usage text. The table
// documents only: the parser is given no table, so every "--name" word is
// accepted and the core reads its options by name.

#include <cstdint>
#include <string>

#include "util/process/ArgParser.h"

class SyncConfig;

using CommandLineOption = ArgDef;

constexpr int32_t kCommandLineOptionCount = 10;
constexpr char kAgentProductName[] = "Orvanti Quorbel Agent";
constexpr char kProxyProductName[] = "Orvanti Quorbel Proxy";
constexpr char kHelpCenterAddress[] = "https://help.orvanti.com/quorbel";

// The ten definitions in table order, built on first use.
const CommandLineOption* GetCommandLineOptions();

// The usage text, with the proxy's product name when proxyMode.
std::string FormatUsageText(bool proxyMode);
// Writes the usage text to standard output.
void PrintUsage(bool proxyMode);

// Proxy mode was asked for: the "proxy" option, or "proxy" in the program's
// path as started (any case).
bool IsProxyModeRequested(ArgParser& args, const char* programPath);

// Reads the configuration files: every "config" occurrence in order, else
// the default file, else the one beside the executable. False (the start
// fails) after a file could not be read or a "config" had no file name; the
// reason is printed on standard output and logged.
bool LoadConfigFilesFromCommandLine(ArgParser& args, SyncConfig& config);

// Applies "proxy", "bindport", "proxyport", "socksport", "apiport" (which
// also switches the local API on) and "setting" to the configuration, after
// its files were read.
void ApplyCommandLineOptions(ArgParser& args, SyncConfig& config, const char* programPath);
