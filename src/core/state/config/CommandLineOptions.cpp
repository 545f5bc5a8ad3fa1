/*
 * Turns parsed command-line words into configuration and builds the usage text. One option table,
 * built on first use, drives both the check for options lacking a value and the usage listing.
 * Loading reads the configuration files into a SyncConfig and refills the AdvancedSettings queue;
 * applying the options then writes to the same SyncConfig, so it has to come second for its
 * listening port to replace the file's. A failed load reports its reason and returns false at
 * once.
 */
#include "core/state/config/CommandLineOptions.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/state/config/AdvancedSettings.h"
#include "core/state/config/SyncConfig.h"
#include "settings/TransferSettings.h"
#include "core/state/SettingsFile.h"
#include "settings/TransferSettingsRegistry.h"
#include "logging/Log.h"
#include "util/process/ProcessState.h"
#include "util/process/Version.h"
#include "util/posix/PosixFiles.h"
#include "util/string/strfmt.h"

namespace {

// Width to which an option and its placeholder are padded before the description starts.
constexpr int kUsageColumn = 65;

std::vector<CommandLineOption> BuildTable() {
    // The loops below run to kCommandLineOptionCount, not to the vector's size, so a row added or
    // removed here must change that constant as well: a surplus row would never be checked or
    // printed, and a missing one would make them read past the end.
    std::vector<CommandLineOption> t;
    t.reserve(kCommandLineOptionCount);
    t.emplace_back("help", "Print this message", true);
    t.emplace_back("config", "<path>", "Use a configuration file", true);
    t.emplace_back("storage", "<path>", "Storage path for identity", true);
    t.emplace_back("uipath", "<path>", "", false);
    t.emplace_back("proxyport", "<port>",
                   "Proxy listening and data transfer port . Default is 3328. Implies that proxy mode is enabled", true);
    t.emplace_back("socksport", "<port>",
                   "Proxy socks server will listen on this port. Default is 1080. Implies that proxy mode is enabled",
                   true);
    t.emplace_back("bindport", "<port>", "Agent listening and data transfer port. Default is random", true);
    t.emplace_back("foldersstorage", "<dir>", "Set folders storage to specified path. Empty if not set", true);
    t.emplace_back("apiport", "<port>", "Client API should listen on specified port. Default is 3840", true);
    t.emplace_back("setting", "<name>=<value> ...", "Set policy parameter, specified value will be used and stored",
                   true);
    t.emplace_back("proxy", "Run as proxy", false);
    t.emplace_back("debug", "Echo the log to standard output", false);
    t.emplace_back("debugui", "Allow the desktop pages' developer tools", false);
    t.emplace_back("minimized", "Start without opening a window", false);
    t.emplace_back("benc2js", "<file>", "Print a bencoded file as JSON", false);
    t.emplace_back("testdb", "Check a folder database", false);
    return t;
}

// The first value of the last occurrence, or null.
const char* OptionValue(ArgParser& args, const char* name) {
    ArgGroup* g = args.Find(name);
    // An option given without a value counts as absent here.
    return g && g->ValueCount() > 0 ? g->Value(0) : nullptr;
}

// Leading digits decide: "3840x" gives 3840, while "abc" or a null text gives 0, which the
// listening port options treat as no port.
int32_t PortValue(const char* text) { return text ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : 0; }

// A file that parsed but holds a value the agent cannot use is not a syntax
// fault: the line says which.
std::string ConfigFileFailure(const SyncConfig& config, const std::string& path) {
    const std::string file = path.empty() ? std::string() : " \"" + path + "\"";
    if (config.last_file_parsed) return "Can't use config file" + file + ": " + config.last_error;
    return path.empty() ? "Can't parse config file: " + config.last_error
                        : "Can't parse config file" + file + ": \"" + config.last_error + "\"";
}

}  // namespace

const CommandLineOption* GetCommandLineOptions() {
    // Const and static, so the returned pointer stays valid for the rest of the run.
    static const std::vector<CommandLineOption> table = BuildTable();
    return table.data();
}

std::vector<std::string> FindOptionsWithoutValue(ArgParser& args) {
    std::vector<std::string> found;
    const CommandLineOption* defs = GetCommandLineOptions();
    for (int32_t i = 0; i < kCommandLineOptionCount; ++i) {
        if (defs[i].placeholder.empty()) continue;
        // A repeated option is checked at each occurrence: two empty ones give two messages.
        for (ArgGroup* g : args.FindAll(defs[i].name.c_str())) {
            if (g->ValueCount() == 0)
                found.push_back(StrFormat("Option '--%s' needs a value: %s", g->name, defs[i].placeholder.c_str()));
        }
    }
    return found;
}

std::string FormatUsageText(bool proxyMode) {
    const char* product = proxyMode ? kProxyProductName : kAgentProductName;
    const Version v = GetAppVersion();
    std::string out = StrFormat("\n%s %s (%d)\n", product, v.ToString().c_str(), v.revision);
    out += StrFormat("Usage:\n\t  %s [ options ... ]\n", product);
    out += "Options:\n";
    const CommandLineOption* defs = GetCommandLineOptions();
    for (int32_t i = 0; i < kCommandLineOptionCount; ++i) {
        const CommandLineOption& d = defs[i];
        if (!d.visible || !d.visible()) continue;
        const std::string head = StrFormat("%s%s %s", "--", d.name.c_str(), d.placeholder.c_str());
        // Left-justified padding: "--config <path>" has 15 characters and gets 50 spaces. A longer
        // head is not cut; it pushes its description to the right.
        out += StrFormat("\t%-*s %s\n", kUsageColumn, head.c_str(), d.description.c_str());
    }
    out += "\nFor additional info please visit help center.\n";
    out += kHelpCenterAddress;
    out += '\n';
    return out;
}

void PrintUsage(bool proxyMode) {
    const std::string text = FormatUsageText(proxyMode);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool IsProxyModeRequested(ArgParser& args, const char* programPath) {
    if (args.Find("proxy")) return true;
    if (!programPath) return false;
    // Only the part after the last slash is searched: "/opt/proxy/agent" does not match,
    // "/opt/bin/Agent-Proxy" does, once lowered.
    const char* slash = std::strrchr(programPath, '/');
    std::string lower(slash ? slash + 1 : programPath);
    // tolower needs a value in the unsigned char range; a negative char would be undefined
    // behaviour.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("proxy") != std::string::npos;
}

bool LoadConfigFilesFromCommandLine(ArgParser& args, SyncConfig& config) {
    bool read = false;
    // Reading files queues advanced settings, so entries of an earlier load are dropped first.
    AdvancedSettings::GetInstance().ClearQueue();
    // The files all go into the same config: a plain value in a later file replaces the earlier
    // one, while lists grow. The first failure stops the loop and leaves what was already read in
    // place.
    for (ArgGroup* g : args.FindAll("config")) {
        if (g->ValueCount() < 1) {
            ReportExitReason("Specify config file name.");
            return false;
        }
        std::string path = g->Value(0);
        if (!IsAbsolutePath(path.c_str())) {
            // The returned buffer is owned here and released with free. Without a current
            // directory the path stays relative.
            if (char* cwd = GetCurrentDirectory()) {
                path = std::string(cwd) + "/" + path;
                std::free(cwd);
            }
        }
        if (!config.ReadConfigFile(path)) {
            ReportExitReason(ConfigFileFailure(config, path));
            return false;
        }
        read = true;
    }
    if (read) return true;
    if (!config.LoadDefaultConfigFile()) {
        // The failed read cleared config_path; name the file all the same.
        ReportExitReason(ConfigFileFailure(config, DefaultStoragePath(true) + "/sync.conf"));
        return false;
    }
    // Success with an empty config_path is taken as no default file read, which is what lets the
    // executable's folder be tried.
    if (!config.config_path.empty()) return true;
    if (!config.LoadExecutableFolderConfigFile()) {
        ReportExitReason(ConfigFileFailure(config, std::string()));
        return false;
    }
    return true;
}

void ApplyCommandLineOptions(ArgParser& args, SyncConfig& config, const char* programPath) {
    TransferSettings& layer = *config.config_layer;
    if (IsProxyModeRequested(args, programPath)) layer.Set<bool>(tsid::proxy_server_enabled, true, true);
    if (const char* v = OptionValue(args, "uipath")) config.ui_path = v;
    SetStartMinimizedFlag(args.Find("minimized") != nullptr);

    if (args.Find("bindport")) {
        const int32_t port = PortValue(OptionValue(args, "bindport"));
        if (port != 0) config.listening_port = port;
    }
    if (args.Find("proxyport")) {
        // Runs after bindport and writes the same field: with --bindport 4000 --proxyport 3328 the
        // listening port ends as 3328.
        const int32_t port = PortValue(OptionValue(args, "proxyport"));
        if (port != 0) config.listening_port = port;
        // Set even when the port was missing or 0: naming the option is enough.
        layer.Set<bool>(tsid::proxy_server_enabled, true, true);
    }
    if (args.Find("socksport")) {
        if (const char* v = OptionValue(args, "socksport")) layer.Set<int>(tsid::socks_server_port, PortValue(v), true);
        layer.Set<bool>(tsid::proxy_server_enabled, true, true);
    }
    if (const char* v = OptionValue(args, "apiport")) {
        layer.Set<int>(tsid::client_api_port, PortValue(v), true);
        // Naming the API's port is how the command line switches the API on.
        config.api_enabled = true;
    }

    for (ArgGroup* g : args.FindAll("setting")) {
        for (int32_t i = 0; i < g->ValueCount(); ++i) {
            const char* arg = g->Value(i);
            // Split at the first '=', so "a=b=c" gives the name "a" and the value "b=c".
            const char* eq = std::strchr(arg, '=');
            if (!eq) {
                LogPrint(LOG_GENERAL, "Can't parse setting %s", arg);
                continue;
            }
            // The first value given for a name stays.
            BencEntity value;
            value.SetString(eq + 1, -1);
            // Goes to policy_params, not to the AdvancedSettings queue.
            config.policy_params.Emplace(std::string(arg, size_t(eq - arg)), std::move(value));
        }
    }
}
