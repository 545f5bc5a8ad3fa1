#pragma once
// The core's command-line options and its usage text. The parser is built
// from the table, so an unknown word is refused; the core reads the options
// by name. Rows that are not listed are accepted all the same.

#include <cstdint>
#include <string>
#include <vector>

#include "util/process/ArgParser.h"

class SyncConfig;

using CommandLineOption = ArgDef;

// Ten listed options and six unlisted ones (proxy, debug, debugui,
// minimized and the tools).
constexpr int32_t kCommandLineOptionCount = 16;
constexpr char kAgentProductName[] = "Orvanti Quorbel Agent";
constexpr char kProxyProductName[] = "Orvanti Quorbel Proxy";
constexpr char kHelpCenterAddress[] = "https://help.orvanti.com/quorbel";

// The definitions in table order, built on first use.
const CommandLineOption* GetCommandLineOptions();

// One message per option of the table that takes a value but was given none,
// in table order ("Option '--storage' needs a value: <path>").
std::vector<std::string> FindOptionsWithoutValue(ArgParser& args);

// The usage text, with the proxy's product name when proxyMode.
std::string FormatUsageText(bool proxyMode);
// Writes the usage text to standard output.
void PrintUsage(bool proxyMode);

// Proxy mode was asked for: the "proxy" option, or "proxy" in the file name
// of the program as started (any case; the folders above it do not count).
bool IsProxyModeRequested(ArgParser& args, const char* programPath);

// Reads the configuration files: every "config" occurrence in order, else
// the default file, else the one beside the executable. False (the start
// fails) after a file could not be read or a "config" had no file name; the
// reason is printed on standard output and logged.
bool LoadConfigFilesFromCommandLine(ArgParser& args, SyncConfig& config);

// Applies "uipath", "proxy", "bindport", "proxyport", "socksport", "apiport" (which
// also switches the local API on) and "setting" to the configuration, after
// its files were read, and "minimized" to the start-minimized flag.
void ApplyCommandLineOptions(ArgParser& args, SyncConfig& config, const char* programPath);
